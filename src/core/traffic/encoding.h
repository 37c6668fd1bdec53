// Byte helpers for the texts made from captured traffic.
#pragma once

#include <string>
#include <string_view>

namespace zl::traffic {

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isUtf8(std::string_view bytes);

// Standard base64 with padding.
std::string base64(std::string_view bytes);

// %XX escapes decoded (a malformed one stays as it is); with `plusIsSpace`, '+' reads as a space.
std::string percentDecode(std::string_view text, bool plusIsSpace);

}  // namespace zl::traffic
