/*
 * Replaces credential values with a mask, working on copies so that the captured exchange keeps
 * its own. Two name tests decide what is masked: a header must match a listed name whole, while a
 * query parameter need only contain a listed word. redactExchange applies redactTarget and
 * redactHeaders to the target, headers and trailers.
 */
#include "core/traffic/redact.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace zl::traffic {
namespace {

// std::tolower is undefined for a negative char, hence the cast.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool equalFold(std::string_view a, std::string_view b) {
  // Sizes are compared first because this form of std::equal takes b's length on trust.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool containsFold(std::string_view hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                     [](char x, char y) { return lower(x) == lower(y); }) != hay.end();
}

}  // namespace

bool isCredentialHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kNames = {"Authorization", "Proxy-Authorization", "Cookie",
                                                             "Set-Cookie"};
  return std::any_of(kNames.begin(), kNames.end(), [&](std::string_view n) { return equalFold(n, name); });
}

bool isCredentialParam(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kWords = {"token", "key", "secret", "password"};
  return std::any_of(kWords.begin(), kWords.end(), [&](std::string_view w) { return containsFold(name, w); });
}

std::string redactTarget(std::string_view target, std::string_view mask) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  const auto hash = target.find('#', q);
  const std::string_view query =
      target.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
  // "/a?api_key=1&x=2#f" is copied up to the "?", then gains "api_key=<redacted>", "&", "x=2" and
  // finally "#f".
  std::string out(target.substr(0, q + 1));
  std::size_t pos = 0;
  while (true) {
    const auto amp = query.find('&', pos);
    const std::string_view param =
        query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    const auto eq = param.find('=');
    if (eq != std::string_view::npos && isCredentialParam(param.substr(0, eq))) {
      // The first "=" splits the parameter, so "token=a=b" loses all of "a=b". Replay recognises a
      // masked parameter by its value being exactly kRedacted, so the mask must stand for the
      // entire value.
      out.append(param.substr(0, eq + 1));
      out.append(mask);
    } else {
      out.append(param);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    // After a trailing "&" this equals query.size(), which substr accepts; the last round then
    // appends an empty parameter and ends.
    pos = amp + 1;
  }
  if (hash != std::string_view::npos) out.append(target.substr(hash));
  return out;
}

std::vector<Header> redactHeaders(const std::vector<Header>& headers, std::string_view mask) {
  std::vector<Header> out = headers;
  for (auto& h : out)
    if (isCredentialHeader(h.name)) h.value = std::string(mask);
  return out;
}

Exchange redactExchange(const Exchange& e, std::string_view mask) {
  Exchange out = e;
  out.target = redactTarget(e.target, mask);
  out.request.headers = redactHeaders(e.request.headers, mask);
  out.request.trailers = redactHeaders(e.request.trailers, mask);
  out.response.headers = redactHeaders(e.response.headers, mask);
  out.response.trailers = redactHeaders(e.response.trailers, mask);
  return out;
}

}  // namespace zl::traffic
