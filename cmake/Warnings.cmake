# Project-wide warning and sanitizer flags, applied to our own targets only.
add_library(zl_warnings INTERFACE)
target_compile_options(zl_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wcast-align
  -Woverloaded-virtual -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)
# GCC 12's optimised builds report paths its own inlining invents: a null scheduler inside Asio's
# completion handlers and overlapping copies inside string concatenation. Debug and sanitizer builds
# keep both checks.
target_compile_options(zl_warnings INTERFACE
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-null-dereference -Wno-restrict>)
if(ZL_WERROR)
  target_compile_options(zl_warnings INTERFACE -Werror)
endif()

if(ZL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Environment every test runs with: sanitizer settings and the offscreen Qt platform.
set(ZL_TEST_ENV
  "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0"
  "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
  "QT_QPA_PLATFORM=offscreen")
