# The two set-up commands: `make demo` and `make test`. Everything else is a helper.
SHELL := /bin/bash
JOBS ?= $(shell nproc)

.PHONY: all deps build test demo demo-check soak fuzz bench package format format-check clean

all: build

deps:
	scripts/install-deps

build: deps
	cmake --preset asan
	cmake --build build/asan -j $(JOBS)

test: build
	scripts/run-tests build/asan

# The demo installs what is missing itself, so that step is timed with the others.
demo:
	scripts/demo

# The demo app's build settings (both demo presets share them) against what the dev service
# really serves; the service of the asan tree serves the same as the demo's, when there is one.
demo-check:
	cmake --preset demo >/dev/null
	if [ -x build/asan/devserver/zephlane-devserver ]; then \
	  scripts/demo-check build/demo-tree build/asan; \
	else \
	  cmake --build build/demo-tree -j $(JOBS) --target zephlane-devserver && scripts/demo-check build/demo-tree; \
	fi

# Longer runs than `make test` holds: reliability under faults, fuzzing at scale, the benchmark
# table, and the Debian package.
soak: build
	scripts/soak build/asan

fuzz: deps
	scripts/fuzz

bench: deps
	bench/run

package: deps
	scripts/package

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check:
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

clean:
	rm -rf build
