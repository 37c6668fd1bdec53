// The tunnel engine as the controller runs it.
#pragma once

#include "core/controller/controller.h"

namespace zl::cli {

// Trusts `caFile` (empty: the system's roots) for the tunnel server.
EngineRunner tunnelEngine(const std::string& caFile);

}  // namespace zl::cli
