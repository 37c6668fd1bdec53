// Credentials in captured traffic: the values of the Authorization,
// Proxy-Authorization, Cookie and Set-Cookie headers, and of query parameters
// named like a token, key, secret or password. They are the user's own data,
// shown masked until the user asks, and never written to a log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/traffic/exchange.h"

namespace zl::traffic {

// What a masked credential reads as.
inline constexpr std::string_view kRedacted = "<redacted>";

// Authorization, Proxy-Authorization, Cookie, Set-Cookie; any letter case.
bool isCredentialHeader(std::string_view name);

// A query parameter whose name contains "token", "key", "secret" or
// "password" in any letter case ("api_key", "access_token", "Password").
// The name is compared as sent, without decoding percent escapes.
bool isCredentialParam(std::string_view name);

// The request target with the value of every credential parameter replaced
// by `mask`; the path, the other parameters, their order and a fragment stay
// as they were. A parameter without "=" has no value and stays.
std::string redactTarget(std::string_view target, std::string_view mask = kRedacted);

// The headers with the value of every credential header replaced by `mask`,
// names and order unchanged.
std::vector<Header> redactHeaders(const std::vector<Header>& headers, std::string_view mask = kRedacted);

// The exchange with both header lists, both trailer lists and the target
// masked. Bodies are left as they are.
Exchange redactExchange(const Exchange& e, std::string_view mask = kRedacted);

}  // namespace zl::traffic
