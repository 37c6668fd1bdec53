#include "core/traffic/curl.h"

#include <fmt/format.h>

#include <array>

#include "base/text.h"
#include "core/traffic/encoding.h"
#include "core/traffic/redact.h"

namespace zl::traffic {

namespace {

// Headers curl writes itself from the URL and the body, and those that only
// concern one connection.
bool curlSetsOrHopByHop(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kSkip = {"host",       "content-length",   "connection",
                                                            "keep-alive", "proxy-connection", "transfer-encoding",
                                                            "te",         "trailer",          "upgrade"};
  const std::string lower = orv::ToLower(name);
  for (auto s : kSkip)
    if (lower == s) return true;
  return false;
}

bool hasHeader(const std::vector<Header>& headers, std::string_view name) {
  const std::string lower = orv::ToLower(name);
  for (const auto& h : headers)
    if (orv::ToLower(h.name) == lower) return true;
  return false;
}

// Text a terminal shows as it is: UTF-8 without control bytes but tab and line feed.
bool isPrintableText(std::string_view body) {
  for (char ch : body) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return false;
  }
  return isUtf8(body);
}

// A printf format that writes `body` byte for byte: printable ASCII as it
// is, % and \ escaped, every other byte as a three-digit octal escape.
std::string printfFormat(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (char ch : body) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '%') {
      out += "%%";
    } else if (ch == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += ch;
    } else {
      out += fmt::format("\\{:03o}", c);
    }
  }
  return out;
}

// A word the shell reads as it is, or the word quoted.
std::string word(std::string_view text) {
  bool plain = !text.empty();
  for (char c : text) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    plain = plain && ok;
  }
  return plain ? std::string(text) : shellQuote(text);
}

}  // namespace

std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string curlCommand(const Exchange& captured, std::string_view publicBaseUrl, const CurlOptions& opts) {
  const std::string target = opts.includeCredentials ? captured.target : redactTarget(captured.target);
  const std::vector<Header> headers =
      opts.includeCredentials ? captured.request.headers : redactHeaders(captured.request.headers);
  const std::string& body = captured.request.body;
  const bool cut = captured.request.bodyTruncated;
  const bool withBody = !body.empty() && !cut;
  const bool textBody = withBody && isPrintableText(body);

  std::string cmd;
  if (withBody && !textBody) cmd = "printf " + shellQuote(printfFormat(body)) + " | ";
  cmd += "curl";
  // curl sends GET, or POST once it has data; HEAD needs --head so that no
  // body is waited for.
  const std::string& method = captured.method;
  if (method == "HEAD")
    cmd += " --head";
  else if (!(method == "GET" && !withBody) && !(method == "POST" && withBody))
    cmd += " -X " + word(method);
  if (captured.version == "HTTP/1.0") cmd += " --http1.0";

  std::string_view base = publicBaseUrl;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  if (!target.empty() && target.front() == '/') {
    url += target;
  } else {
    // "*" or an absolute URL: sent as the request target over the base URL.
    url += '/';
    cmd += " --request-target " + shellQuote(target);
  }
  // curl would read [] and {} as URL patterns, and would resolve /./ and /../.
  if (url.find_first_of("[]{}") != std::string::npos) cmd += " -g";
  const std::string_view path = std::string_view(url).substr(0, url.find('?'));
  if (path.find("/./") != std::string_view::npos || path.find("/../") != std::string_view::npos ||
      path.ends_with("/.") || path.ends_with("/.."))
    cmd += " --path-as-is";
  cmd += " " + shellQuote(url);

  for (const auto& h : headers) {
    if (curlSetsOrHopByHop(h.name)) continue;
    // "Name:" would make curl drop the header; "Name;" sends it empty.
    cmd += " -H " + shellQuote(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // Without a Content-Type of its own curl would announce a form.
  if (withBody && !hasHeader(headers, "Content-Type")) cmd += " -H 'Content-Type:'";

  if (withBody) cmd += textBody ? " --data-binary " + shellQuote(body) : " --data-binary @-";
  if (cut) {
    cmd += fmt::format(" # the request body was cut at {} of {} bytes when captured and is left out", body.size(),
                       captured.request.bodySize);
  }
  return cmd;
}

}  // namespace zl::traffic
