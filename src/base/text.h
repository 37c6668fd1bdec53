// Small text helpers shared by the engine and the core.
#pragma once

#include <string>
#include <string_view>

namespace orv {

// The text in double quotes with Go-style escapes (\" \\ \n \t, \xNN for
// control bytes and invalid UTF-8, \uNNNN for invisible code points) — the
// form log lines and error texts use for "%q".
std::string Quote(std::string_view text);

// Surrounding white space (space, \t, \n, \v, \f, \r) removed.
std::string_view TrimSpace(std::string_view text);

// ASCII lower case.
std::string ToLower(std::string_view text);

}  // namespace orv
