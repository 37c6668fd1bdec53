// HAR 1.2 export of captured exchanges.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/traffic/exchange.h"

namespace zl::traffic {

struct HarOptions {
  // Credential headers and parameters as captured; otherwise they read "<redacted>".
  bool includeCredentials = false;
  // The creator's version: the application's.
  std::string creatorVersion;
};

// The public base URL ("https://storefront.zephlane.test") of the tunnel an
// exchange came through; an entry's URL is that followed by the target.
using PublicBaseUrl = std::function<std::string(const Exchange&)>;

// The HAR 1.2 text (log.version "1.2", creator "Zephlane") with one entry per
// exchange, in the order given. Bodies are as captured: content codings are
// not undone, so content.size is the payload as sent. A body that is not
// UTF-8 text is given in base64 (content.encoding "base64"; for postData,
// which has no such field, "_encoding"). Entries whose body was cut at
// capture, that are incomplete or that are replays say so in their comment.
// Timings: send 0, wait up to the first response byte, receive the rest.
std::string harJson(std::span<const Exchange> exchanges, const PublicBaseUrl& baseUrl, const HarOptions& opts = {});
// The same with one base URL for all.
std::string harJson(std::span<const Exchange> exchanges, std::string_view publicBaseUrl, const HarOptions& opts = {});

}  // namespace zl::traffic
