// Texts both front ends show for the same outcomes: the sign-in failure text
// and the local-address check of tunnel creation. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zl {

// The text shown for a failed sign-in: 401 and 403 get their own sentences,
// a token-minting failure is prefixed, anything else is shown as it is.
std::string humanLoginErr(const orv::Error& err);

// host:port as tunnel creation accepts it: a colon, the port after the last
// one; a bracketed host ends right before that colon, an unbracketed one has
// no colon; host and port may be empty.
bool validLocalAddr(std::string_view addr);

}  // namespace zl
