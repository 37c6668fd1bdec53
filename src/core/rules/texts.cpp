/*
 * Chooses the sentence for a sign-in error by status code or wording, and checks an address by the
 * places of its colons and brackets alone.
 */
#include "core/rules/texts.h"

#include "core/api/client.h"

namespace zl {

std::string humanLoginErr(const orv::Error& err) {
  if (const auto* api = err.As<APIError>()) {
    if (api->Status == 401) return "Incorrect email or password.";
    if (api->Status == 403) return "Verify your email first. Check your inbox for the verification link.";
  }
  std::string text = err.Text();
  // This depends on the wording of the error; a changed phrase would fall through to the plain
  // text.
  if (text.find("mint desktop token") != std::string::npos) {
    return "Signed in, but could not create desktop token: " + text;
  }
  return text;
}

bool validLocalAddr(std::string_view addr) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return false;
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    return host.substr(1, host.size() - 2).find_first_of("[]") == std::string_view::npos;
  }
  // An IPv6 host needs brackets: "::1:80" leaves "::1" as host, which still holds colons.
  return host.find_first_of(":[]") == std::string_view::npos;
}

}  // namespace zl
