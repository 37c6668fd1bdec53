// The tunnel engine as the controller runs it.
#pragma once

#include "core/controller/controller.h"

namespace zl::cli {

EngineRunner tunnelEngine();

}  // namespace zl::cli
