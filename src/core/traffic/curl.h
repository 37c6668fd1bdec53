// "Copy as curl": a captured request as a shell command that sends it again
// to the tunnel's public address.
#pragma once

#include <string>
#include <string_view>

#include "core/traffic/exchange.h"

namespace zl::traffic {

struct CurlOptions {
  // Credential headers and parameters as captured; otherwise they read "<redacted>".
  bool includeCredentials = false;
};

// One POSIX shell command (a text body keeps its line breaks): `curl` with the method (-X when the method is not
// the one curl picks by itself, --head for HEAD), the public URL (the base
// URL, e.g. "https://storefront.zephlane.test", followed by the target), each
// captured header as -H 'Name: value' in order (without Host, Content-Length
// and the hop-by-hop ones, which curl writes itself) and the body. A body
// that is printable text goes as --data-binary '...'; any other body is
// written by printf with octal escapes into --data-binary @- (a NUL byte
// cannot be part of an argument, and $'...' is not POSIX shell). A body cut
// at capture is left out, with a shell comment saying so.
std::string curlCommand(const Exchange& e, std::string_view publicBaseUrl, const CurlOptions& opts = {});

// `text` in single quotes, each ' written as '\'' : the shell reads back
// every byte but NUL unchanged.
std::string shellQuote(std::string_view text);

}  // namespace zl::traffic
