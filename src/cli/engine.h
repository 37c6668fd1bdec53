// The tunnel engine as the controller runs it.
#pragma once

#include "cli/app.h"

namespace zl::cli {

// Trusts `setup.caFile` (empty: the system's roots) for the tunnel server and
// hands the engine `setup.inspector` when there is one.
EngineRunner tunnelEngine(const EngineSetup& setup);

}  // namespace zl::cli
