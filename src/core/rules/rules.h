// Pure rules that turn service data into what the main window shows: may
// the account create a tunnel, plan badge and slot texts, the connection
// status strings, and each tunnel's pill, lease line and attention count.
// No state, no widgets; safe on any thread. "now" is always passed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/api/records.h"
#include "core/api/time.h"

namespace zl {

// Colour family of pills, callouts and status texts.
enum tone : int {
  toneNeutral = -1,
  toneInfo = 0,
  toneWarning = 1,
  toneDanger = 2,
  toneSuccess = 3,
};

enum createAccessStatus : int {
  createAccessUnknown = 0,
  createAccessInactive = 1,
  createAccessNoSlots = 2,
  createAccessAllowed = 3,
};

enum statusVariant : int {
  statusIdle = 0,
  statusConnecting = 1,
  statusConnected = 2,
};

enum page : int {
  pageTunnels = 0,
  pageActivity = 1,
  pageAccount = 2,
  pageTraffic = 3,
};
inline constexpr int kPageCount = 4;

struct creationPermission {
  createAccessStatus status = createAccessUnknown;
  std::string planName;
  std::string verificationLabel;
  std::int64_t limit = 0;
  std::int64_t used = 0;
  std::int64_t remaining = 0;
  std::string message;
  bool suspended = false;
  std::optional<Time> trialEndsAt;
};

// Results of the two background lookups that feed resolveCreationPermission.
struct quotaResult {
  Me me;
  std::int64_t limit = 0;
  std::int64_t used = 0;
  orv::Error err;
};

struct verificationResult {
  Verification verification;
  orv::Error err;
};

// A text and its colour family.
struct toned {
  std::string text;
  tone kind = toneNeutral;
};

// A tunnel of the list with its selection mark.
struct selectableTunnel {
  Tunnel tunnel;
  bool selected = false;
};

// `supportEmail` is the service's support address (a build setting), named in
// the message for a suspended account.
creationPermission resolveCreationPermission(const Me& me, std::int64_t limit, std::int64_t used,
                                             const orv::Error& quotaErr, const Verification& verification,
                                             const orv::Error& verifyErr, std::string_view supportEmail);
std::string normalizePlanName(const Me& me);
std::string verificationStatusText(std::string_view status);
std::string noQuotaMessage(std::string_view planName, std::int64_t limit, std::int64_t used);
std::int64_t trialDaysLeft(const Time& end, const Time& now);
toned planBadge(bool loaded, const Time& now, const creationPermission& p);
std::string slotsSummary(bool loaded, const creationPermission& p);
statusVariant parseStatus(std::string_view status);
std::int64_t parseActiveCount(std::string_view status);
statusVariant tunnelStatusVariant(std::string_view status);
// Month abbreviation and day ("Mar 7"), with ", 2027" when the year differs
// from now's; both taken in the local time zone.
std::string shortDate(const Time& date, const Time& now);
toned leaseSummary(const Time& now, const Tunnel& t);
toned tunnelPill(statusVariant runState, const Time& now, const Tunnel& t);
std::string remainingTimeText(std::chrono::nanoseconds span);
bool tunnelLeaseNeedsRenewal(const Time& now, const Tunnel& t);
std::string leaseNoticeText(const std::vector<Tunnel>& tunnels, const Time& now);
bool tunnelIsRunnable(const Tunnel& t);
std::vector<std::string> runnableSelectedIDs(const std::vector<selectableTunnel>& rows);
std::string pluralize(std::int64_t count, std::string_view singular, std::string_view plural);

// A decimal integer in the standard form: optional sign, digits only, no
// blanks, within 64 bits. Empty when the text is not one.
std::optional<std::int64_t> parseDecimal(std::string_view text);

}  // namespace zl
