// The desktop app's release check without the window: version comparison,
// the download address, the outcome of one check and the silent check loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/api/records.h"

namespace zl {

// The manifest key of this build's package.
inline constexpr std::string_view kUpdatePlatform = "linux-amd64";

// Numeric components from the left, split at "." and "-", up to the first
// piece that is not a decimal number ("1.6.0-beta" gives 1, 6, 0; "v1.6"
// gives nothing).
std::vector<std::int64_t> parseVersion(std::string_view text);

// Whether `latest` is newer than `current`. A development build (empty or
// "dev") takes every non-empty version as newer.
bool isNewerVersion(std::string_view latest, std::string_view current);

// The reference itself when it starts with "http://" or "https://", else the
// reference joined to `base` with exactly one "/"; empty for an empty one.
std::string resolveURL(std::string_view base, std::string_view reference);

// Nothing when `url` parses as an absolute http or https address; otherwise
// why it must not be handed to the browser.
orv::Error checkBrowserURL(std::string_view url);

// The package for `platform`, when the manifest lists one with a URL.
std::optional<ReleaseArtifact> findPackage(const ReleaseManifest& m, std::string_view platform);

// What one check found.
enum class updateOutcome {
  fetchFailed,  // the manifest could not be fetched
  upToDate,     // no version, or not newer than this build
  available,    // newer, with a package for this platform
  noPackage,    // newer, but no usable package for this platform
};

struct updateCheckResult {
  updateOutcome outcome = updateOutcome::fetchFailed;
  ReleaseManifest manifest;
  std::optional<ReleaseArtifact> artifact;  // set when available
  orv::Error err;                           // set when fetchFailed
};

updateCheckResult classifyUpdate(const orv::Result<ReleaseManifest>& fetched, std::string_view currentVersion,
                                 std::string_view platform = kUpdatePlatform);

// The information text an on-demand check shows for every outcome but
// `available` (empty for that one).
std::string updateOutcomeMessage(const updateCheckResult& r, std::string_view currentVersion,
                                 std::string_view platform = kUpdatePlatform);

// "dev build" for a development build, else "v" and the version.
std::string appVersionText(std::string_view version);

// One on-demand check at a time: `tryBegin` wins for exactly one caller until
// `end`.
class updateCheckGate {
 public:
  bool tryBegin() { return !busy_.exchange(true); }
  void end() { busy_.store(false); }
  bool busy() const { return busy_.load(); }

 private:
  std::atomic<bool> busy_{false};
};

struct updateLoopOptions {
  std::chrono::milliseconds firstDelay{3000};
  std::chrono::milliseconds interval{std::chrono::hours(24)};
};

// The silent loop: `check` after the first delay, then once per interval
// until the session it was started for has ended (`sessionActive` false) or
// `ctx` ends. Blocks; run it on a background task.
void runUpdateCheckLoop(const orv::Context& ctx, const updateLoopOptions& opts,
                        const std::function<bool()>& sessionActive, const std::function<void()>& check);

}  // namespace zl
