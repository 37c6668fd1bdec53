#include "cli/engine.h"

#include "core/runner/run.h"

namespace zl::cli {

EngineRunner tunnelEngine(const std::string& caFile) {
  RunOptions opts;
  opts.trustedCaFile = caFile;
  return MakeEngineRunner(std::move(opts));
}

}  // namespace zl::cli
