/*
 * Turns the command line's engine setup into run options and makes the engine runner from them.
 */
#include "cli/engine.h"

#include "core/runner/run.h"

namespace zl::cli {

EngineRunner tunnelEngine(const EngineSetup& setup) {
  RunOptions opts;
  opts.trustedCaFile = setup.caFile;
  opts.service.inspector = setup.inspector;
  return MakeEngineRunner(std::move(opts));
}

}  // namespace zl::cli
