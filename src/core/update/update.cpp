/*
 * Decides whether a fetched release manifest offers something newer for this platform, and words
 * the result for the user. classifyUpdate ties the pieces together: isNewerVersion compares the
 * number lists from parseVersion, findPackage then looks up the download, and updateOutcomeMessage
 * turns the outcome into text. resolveURL and checkBrowserURL handle addresses apart from that
 * path. Nothing here fetches a manifest or keeps state between calls; runUpdateCheckLoop just
 * times a check that the caller supplies.
 */
#include "core/update/update.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "base/text.h"

namespace zl {
namespace {

bool isDevVersion(std::string_view v) { return v.empty() || v == "dev"; }

// Strips one end per call: the front when `leading` is true, the back otherwise. A string made of
// slashes alone becomes empty.
std::string trimSlashes(std::string_view s, bool leading) {
  if (leading) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  } else {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  }
  return std::string(s);
}

}  // namespace

std::vector<std::int64_t> parseVersion(std::string_view text) {
  std::vector<std::int64_t> out;
  std::size_t start = 0;
  // With no separator left, `end` is the text's size and `start` becomes one more, which ends the
  // loop. Empty text takes one pass with an empty piece and gives an empty list.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(".-", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    // Doubled or trailing separators add no component, so "1..2" gives 1, 2.
    if (piece.empty()) continue;
    std::int64_t n = 0;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // A piece must be a number through to its last character, and one too large for 64 bits also
    // stops the parse. Stopping rather than skipping keeps later digits out: "1.6-rc.3" gives 1, 6
    // and not 1, 6, 3.
    if (ec != std::errc() || ptr != piece.data() + piece.size() || piece.front() == '-' || piece.front() == '+') break;
    out.push_back(n);
  }
  return out;
}

bool isNewerVersion(std::string_view latest, std::string_view current) {
  // The development cases come first because "dev" parses to an empty list, which the loop below
  // would treat as version 0.
  if (isDevVersion(current)) return !latest.empty();
  if (isDevVersion(latest)) return false;
  auto a = parseVersion(latest);
  auto b = parseVersion(current);
  std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The shorter list is padded with zeros, so "1.6" equals "1.6.0". Against "1.6.2", "1.10" wins
    // at the second component, 10 over 6, where a text comparison would put it behind.
    std::int64_t x = i < a.size() ? a[i] : 0;
    std::int64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::string resolveURL(std::string_view base, std::string_view reference) {
  if (reference.empty()) return {};
  if (reference.starts_with("http://") || reference.starts_with("https://")) return std::string(reference);
  return trimSlashes(base, false) + "/" + trimSlashes(reference, true);
}

orv::Error checkBrowserURL(std::string_view url) {
  if (url.empty()) return orv::Error::New("no address");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return orv::Error::New("cannot parse addresses");
  std::string text(url);
  // The flag lets libcurl accept schemes it has no support for, so such an address gets as far as
  // the scheme test below and is refused with that reason instead of as invalid.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return orv::Error::New(fmt::format("{} is not a valid address", orv::Quote(text)));
  }
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
    return orv::Error::New(fmt::format("{} has no scheme", orv::Quote(text)));
  }
  // The scheme is copied before curl_free releases libcurl's buffer, and lowered so that the
  // comparison ignores case.
  std::string s = orv::ToLower(scheme);
  curl_free(scheme);
  if (s != "http" && s != "https") {
    return orv::Error::New(fmt::format("refusing {}: only http and https addresses are opened", orv::Quote(text)));
  }
  return {};
}

std::optional<ReleaseArtifact> findPackage(const ReleaseManifest& m, std::string_view platform) {
  auto it = m.Platforms.find(std::string(platform));
  // An entry without a URL counts as no package, since there would be nothing to download.
  if (it == m.Platforms.end() || it->second.URL.empty()) return std::nullopt;
  return it->second;
}

updateCheckResult classifyUpdate(const orv::Result<ReleaseManifest>& fetched, std::string_view currentVersion,
                                 std::string_view platform) {
  updateCheckResult r;
  if (!fetched) {
    r.outcome = updateOutcome::fetchFailed;
    r.err = fetched.error();
    return r;
  }
  r.manifest = *fetched;
  // An empty manifest version has to be caught here: it would otherwise parse as zeros. The
  // manifest is already stored, so callers have it for every outcome but fetchFailed.
  if (r.manifest.Version.empty() || !isNewerVersion(r.manifest.Version, currentVersion)) {
    r.outcome = updateOutcome::upToDate;
    return r;
  }
  r.artifact = findPackage(r.manifest, platform);
  r.outcome = r.artifact ? updateOutcome::available : updateOutcome::noPackage;
  return r;
}

std::string updateOutcomeMessage(const updateCheckResult& r, std::string_view currentVersion,
                                 std::string_view platform) {
  switch (r.outcome) {
    case updateOutcome::fetchFailed:
      return "Could not connect to the update service.\n\n" + r.err.Text();
    case updateOutcome::upToDate:
      return fmt::format("You are running the latest version, v{}.", currentVersion.empty() ? "dev" : currentVersion);
    case updateOutcome::noPackage:
      return fmt::format("New version v{}, but there is no package for {}.", r.manifest.Version, platform);
    case updateOutcome::available:
      break;
  }
  return {};
}

std::string appVersionText(std::string_view version) {
  if (isDevVersion(version)) return "dev build";
  return "v" + std::string(version);
}

void runUpdateCheckLoop(const orv::Context& ctx, const updateLoopOptions& opts,
                        const std::function<bool()>& sessionActive, const std::function<void()>& check) {
  // A true result from WaitFor ends the loop, as the context is done. The first check runs without
  // asking `sessionActive`; later ones ask after the wait, so a session that ended during the
  // interval gets no further check.
  if (ctx.WaitFor(opts.firstDelay)) return;
  check();
  for (;;) {
    if (ctx.WaitFor(opts.interval)) return;
    if (!sessionActive()) return;
    check();
  }
}

}  // namespace zl
