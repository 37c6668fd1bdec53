#include "cli/engine.h"

#include "core/runner/run.h"

namespace zl::cli {

EngineRunner tunnelEngine() { return MakeEngineRunner(); }

}  // namespace zl::cli
