/*
 * Formats a colour as uppercase hex text, adding the alpha pair only when alpha is below 255.
 */
#include "ui/kit/pure/geom.h"

#include <cstdio>

namespace zl::kit {

std::string colorHex(Color c) {
  char buf[16];
  if (c.a == 255) {
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X", c.r, c.g, c.b);
  } else {
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X%02X", c.r, c.g, c.b, c.a);
  }
  return buf;
}

}  // namespace zl::kit
