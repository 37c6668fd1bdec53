// The logo mark and the navy background, computed per device pixel.
#pragma once

#include "ui/kit/canvas.h"

namespace zl::kit {

// The logo at size by size units (minimum and initial size).
Raster* newZephlaneLogo(float size);

// The navy background, stretched over whatever its container gives it; `glow` adds two soft lights.
Raster* navyBackground(bool glow);

}  // namespace zl::kit
