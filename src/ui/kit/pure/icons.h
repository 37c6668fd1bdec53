// Outline pictograms, tinted on request and cached as SVG documents.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui/kit/pure/geom.h"

namespace zl::kit {

// A named in-memory resource.
struct Resource {
  std::string name;
  std::string content;
};

// The 23 glyph names.
const std::vector<std::string_view>& iconNames();

// "<name>-rrggbb-aa" from the colour's premultiplied 16-bit channels.
std::string iconCacheKey(std::string_view name, Color c);

// The SVG document for the glyph (the "info" glyph when the name is unknown) stroked in the colour.
std::string iconSvg(std::string_view name, Color c);

// The cached resource "icon-<key>.svg"; the same object for the same name and colour. Never fails;
// safe from any thread.
std::shared_ptr<const Resource> iconRes(std::string_view name, Color c);

}  // namespace zl::kit
