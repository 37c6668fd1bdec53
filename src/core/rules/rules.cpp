/*
 * Turns account, quota, verification and tunnel records into the labels, tones and yes/no answers
 * shown to the user. On the account path, resolveCreationPermission folds both lookups into one
 * creationPermission, which planBadge and slotsSummary then read. Those two recognise some cases
 * by exact text, such as "Unknown plan" or "Trial ended", so such a literal must change in all
 * places together. On the tunnel path, each lease rule normalises LeaseStatus first and then
 * weighs the expiry time against the caller's now.
 */
#include "core/rules/rules.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <ctime>

#include "base/text.h"

namespace zl {
namespace {

using std::chrono::nanoseconds;

// Units in nanoseconds, to compare directly with the count() of a time span. The LL keeps the
// product in 64 bits: one minute is already 60,000,000,000.
constexpr std::int64_t kMinute = 60LL * 1'000'000'000;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;
constexpr std::int64_t kWeek = 7 * kDay;

// Status and plan codes pass through here before being compared, so the literals they are compared
// with must be lower case and without outer blanks.
std::string norm(std::string_view s) { return orv::ToLower(orv::TrimSpace(s)); }

// Whole units, rounded up; `n` is positive.
std::int64_t ceilDiv(std::int64_t n, std::int64_t unit) { return n / unit + (n % unit != 0 ? 1 : 0); }

// localtime_r writes into the caller's own struct, so the two conversions in shortDate do not
// overwrite each other.
std::tm localTm(const Time& t) {
  std::time_t secs = static_cast<std::time_t>(t.UnixSeconds());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

// from_chars reads a minus sign but not a plus sign, so a plus is removed by hand first: "+7"
// gives 7 and "-7" gives -7.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::int64_t v = 0;
  const char* first = digits.data();
  const char* last = digits.data() + digits.size();
  // Without this check the text left after the plus would be read as -1.
  if (*first == '-' && text.front() == '+') return std::nullopt;  // "+-1"
  auto [end, ec] = std::from_chars(first, last, v);
  // The error code covers missing digits and overflow. The end check covers leftovers, so "12a" is
  // rejected instead of giving 12.
  if (ec != std::errc() || end != last) return std::nullopt;
  return v;
}

// Exactly 1 takes the singular. Zero takes the plural, as in "0 days".
std::string pluralize(std::int64_t count, std::string_view singular, std::string_view plural) {
  if (count == 1) return fmt::format("1 {}", singular);
  return fmt::format("{} {}", count, plural);
}

// The plan code decides first, in any letter case. The display name is a fallback whose case must
// match, and when neither is recognised the account counts as a free trial.
std::string normalizePlanName(const Me& me) {
  std::string code = norm(me.Plan);
  if (code == "starter") return "Starter";
  if (code == "pro" || code == "professional") return "Pro";
  std::string_view display = orv::TrimSpace(me.PlanName);
  if (display == "Pro" || display == "Starter") return me.PlanName;
  return "Free trial";
}

std::string verificationStatusText(std::string_view status) {
  std::string s = norm(status);
  // A blank status means the same as an unverified one.
  if (s.empty() || s == "unverified") return "Inactive";
  if (s == "pending") return "Pending";
  // resolveCreationPermission can pass "verified" for an expired trial on a paid plan, and the
  // label then reads "Active".
  if (s == "verified") return "Active";
  if (s == "expired") return "Trial ended";
  if (s == "suspended") return "Suspended";
  if (s == "failed") return "Unavailable";
  return "Access status unknown";
}

std::string noQuotaMessage(std::string_view planName, std::int64_t limit, std::int64_t used) {
  // Tested before the plan name, so a free trial with no slots is told to choose a plan and does
  // not read "includes 0 tunnel".
  if (limit == 0) return "No tunnel slots available. Choose a plan to create tunnels.";
  if (planName == "Free trial") {
    return fmt::format("Your free trial includes {} tunnel (used {} / {}). Upgrade to add more.", limit, used, limit);
  }
  return fmt::format("{} plan tunnel limit reached (used {} / {}). Delete an unused tunnel or upgrade your plan.",
                     planName, used, limit);
}

// The answer starts as unknown and is narrowed step by step: lookup errors first, then a verified
// account with or without slots, then the reasons for being inactive. Only a verified status with
// used below limit reaches createAccessAllowed.
creationPermission resolveCreationPermission(const Me& me, std::int64_t limit, std::int64_t used,
                                             const orv::Error& quotaErr, const Verification& verification,
                                             const orv::Error& verifyErr, std::string_view supportEmail) {
  std::string status = norm(verification.Status);
  std::string plan = normalizePlanName(me);
  // A paid plan outlives the trial, so an expired trial then counts as verified. This needs a
  // successful quota lookup, because the plan comes from that result, and it must happen before
  // the label is derived from status below.
  if (status == "expired" && !quotaErr && plan != "Free trial") status = "verified";

  creationPermission p;
  p.status = createAccessUnknown;
  p.planName = plan;
  p.verificationLabel = verificationStatusText(status);
  p.limit = limit;
  p.used = used;
  p.trialEndsAt = verification.TrialExpiresAt;

  // planBadge and slotsSummary detect a failed quota lookup by this exact text.
  if (quotaErr) p.planName = "Unknown plan";
  if (verifyErr) p.verificationLabel = "Access status unknown";
  // One failed lookup is enough to leave the status unknown and remaining at 0, even though limit
  // and used are already copied.
  if (quotaErr || verifyErr) {
    p.message = "Could not check eligibility. Check your network and retry.";
    return p;
  }
  if (status == "verified") {
    // Usage can exceed the limit, for instance after the limit shrinks: limit 2 with used 3 gives
    // 0, not -1.
    p.remaining = limit - used < 0 ? 0 : limit - used;
    if (used < limit) {
      p.status = createAccessAllowed;
      p.message = fmt::format("Account active. Available tunnel slots: {}.", p.remaining);
    } else {
      p.status = createAccessNoSlots;
      p.message = noQuotaMessage(p.planName, limit, used);
    }
    return p;
  }
  // Every status other than verified ends here, including pending, failed and unrecognised ones.
  // They share the general message unless expired or suspended.
  p.status = createAccessInactive;
  // Still expired at this point means the plan is "Free trial", since other plans were turned into
  // verified above.
  if (status == "expired") {
    p.message = "Your 30-day free trial has ended. Choose a plan to keep creating tunnels.";
  } else if (status == "suspended") {
    p.suspended = true;
    p.message = fmt::format("This account is suspended. Contact {} for help.", supportEmail);
  } else {
    p.message = "Your account access is inactive. Choose a plan to create tunnels.";
  }
  return p;
}

// A started day counts as a whole one: 25 hours left gives 2, one nanosecond gives 1. The early
// return keeps ceilDiv's input positive.
std::int64_t trialDaysLeft(const Time& end, const Time& now) {
  std::int64_t span = end.Sub(now).count();
  if (span <= 0) return 0;
  return ceilDiv(span, kDay);
}

// The order of the tests matters. Suspended and ended-trial accounts also have the status
// createAccessInactive, so their own badges must be tried before the general inactive one.
toned planBadge(bool loaded, const Time& now, const creationPermission& p) {
  if (!loaded) return {"Checking plan…", toneNeutral};
  if (p.planName == "Unknown plan") return {"Plan unavailable", toneNeutral};
  if (p.suspended) return {"Suspended", toneDanger};
  if (p.verificationLabel == "Trial ended") return {"Trial ended", toneWarning};
  if (p.status == createAccessInactive) return {p.planName + " · Inactive", toneWarning};
  if (p.planName != "Free trial") return {p.planName, toneSuccess};
  // The trial's end may be absent; the badge then leaves out the countdown.
  if (!p.trialEndsAt) return {"Free trial", toneInfo};
  std::int64_t d = trialDaysLeft(*p.trialEndsAt, now);
  // The tone changes with the rounded day count: 72 hours left is 3 days and a warning, anything
  // longer is at least 4 and still informational.
  return {"Free trial · " + pluralize(d, "day", "days") + " left", d > 3 ? toneInfo : toneWarning};
}

std::string slotsSummary(bool loaded, const creationPermission& p) {
  if (!loaded) return "Checking your plan…";
  if (p.planName == "Unknown plan") return "Could not load your plan";
  return fmt::format("{} of {} tunnel slots used", p.used, p.limit);
}

// Matches by prefix, so text may follow the word, such as a count in parentheses. "Disconnected"
// does not start with either word and is idle.
statusVariant parseStatus(std::string_view status) {
  std::string s = norm(status);
  if (s.starts_with("connected")) return statusConnected;
  if (s.starts_with("connecting")) return statusConnecting;
  return statusIdle;
}

// Reads the first word after the opening parenthesis: "Connected (3 active)" gives the piece "3"
// and so 3. The number must be followed by a blank or the end of the text; a missing or unreadable
// number gives 0.
std::int64_t parseActiveCount(std::string_view status) {
  auto open = status.find('(');
  if (open == std::string_view::npos) return 0;
  std::string_view rest = orv::TrimSpace(status.substr(open + 1));
  auto end = rest.find_first_of(" \t\n\v\f\r");
  std::string_view piece = rest.substr(0, end);
  return parseDecimal(piece).value_or(0);
}

// Unlike parseStatus, this compares the whole word, so trailing text makes the status idle.
statusVariant tunnelStatusVariant(std::string_view status) {
  std::string s = norm(status);
  if (s == "pending" || s == "starting" || s == "connecting") return statusConnecting;
  if (s == "active" || s == "online" || s == "running" || s == "connected") return statusConnected;
  return statusIdle;
}

std::string shortDate(const Time& date, const Time& now) {
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm d = localTm(date);
  std::tm n = localTm(now);
  // tm_mon runs from 0 to 11 and indexes the table directly.
  std::string out = fmt::format("{} {}", kMonths[static_cast<std::size_t>(d.tm_mon)], d.tm_mday);
  // tm_year counts from 1900, so 127 prints as 2027.
  if (d.tm_year != n.tm_year) out += fmt::format(", {:04d}", d.tm_year + 1900);
  return out;
}

// Rounds up within the unit chosen by the span: 61 seconds gives "2min", 59 minutes 30 seconds
// gives "60min", and 25 hours gives "2d".
std::string remainingTimeText(nanoseconds span) {
  std::int64_t n = span.count();
  if (n <= 0) return "0 min";
  if (n < kHour) return fmt::format("{}min", ceilDiv(n, kMinute));
  if (n < kDay) return fmt::format("{}h", ceilDiv(n, kHour));
  return fmt::format("{}d", ceilDiv(n, kDay));
}

toned leaseSummary(const Time& now, const Tunnel& t) {
  std::string lease = norm(t.LeaseStatus);
  if (lease == "active") {
    // A zero time stands for no expiry, so it must be caught before the subtraction, which would
    // otherwise make the lease look long expired.
    if (t.ExpiresAt.IsZero()) return {"No expiry date", toneInfo};
    nanoseconds span = t.ExpiresAt.Sub(now);
    if (span.count() <= 0) return {"Expired " + shortDate(t.ExpiresAt, now), toneDanger};
    std::string text = "Expires " + shortDate(t.ExpiresAt, now) + " · " + remainingTimeText(span) + " left";
    // Exactly seven days left is already a warning, the same boundary that tunnelLeaseNeedsRenewal
    // uses.
    return {text, span.count() > kWeek ? toneInfo : toneWarning};
  }
  if (lease == "released") return {"Released", toneInfo};
  if (lease == "suspended") {
    // An absent release time and a zero one both mean that no date is known, which leads to the
    // "resource retained" text below.
    if (t.ReleaseAfter && !t.ReleaseAfter->IsZero()) {
      if (t.ReleaseAfter->After(now)) {
        return {"Suspended · kept for " + remainingTimeText(t.ReleaseAfter->Sub(now)), toneWarning};
      }
      return {"Suspended · awaiting release", toneDanger};
    }
    return {"Suspended · resource retained", toneWarning};
  }
  if (lease == "release_pending") return {"Being released", toneDanger};
  return {"Unknown lease status", toneInfo};
}

// The live run state outranks the lease, so a tunnel that is forwarding shows that even when its
// lease is suspended or expired.
toned tunnelPill(statusVariant runState, const Time& now, const Tunnel& t) {
  if (runState == statusConnecting) return {"Connecting", toneWarning};
  if (runState == statusConnected) return {"Forwarding", toneSuccess};
  std::string lease = norm(t.LeaseStatus);
  // The exact moment of expiry counts as expired, as in leaseSummary.
  if (lease == "active" && !t.ExpiresAt.IsZero() && !t.ExpiresAt.After(now)) return {"Expired", toneWarning};
  if (lease == "released") return {"Released", toneNeutral};
  if (lease == "suspended") return {"Suspended", toneWarning};
  if (lease == "release_pending") return {"Releasing", toneDanger};
  if (t.Runnable) return {"Ready", toneNeutral};
  return {"Unavailable", toneNeutral};
}

bool tunnelLeaseNeedsRenewal(const Time& now, const Tunnel& t) {
  std::string lease = norm(t.LeaseStatus);
  if (lease == "suspended" || lease == "release_pending") return true;
  // A lease already past its end has a negative span and therefore counts too.
  if (lease == "active" && !t.ExpiresAt.IsZero()) return t.ExpiresAt.Sub(now).count() <= kWeek;
  return false;
}

// An empty result means that no tunnel needs attention.
std::string leaseNoticeText(const std::vector<Tunnel>& tunnels, const Time& now) {
  std::int64_t n = 0;
  for (const auto& t : tunnels) n += tunnelLeaseNeedsRenewal(now, t) ? 1 : 0;
  if (n == 0) return "";
  if (n == 1) return "1 tunnel is expiring or suspended. Renew or upgrade your plan to keep it running.";
  return fmt::format("{} tunnels are expiring or suspended. Renew or upgrade your plan to keep them running.", n);
}

// The two release states override the service's Runnable flag. For other states, suspended
// included, the flag decides.
bool tunnelIsRunnable(const Tunnel& t) {
  std::string lease = norm(t.LeaseStatus);
  if (lease == "released" || lease == "release_pending") return false;
  return t.Runnable;
}

// Keeps the order of the rows. A row that stays selected after its tunnel stops being runnable is
// left out.
std::vector<std::string> runnableSelectedIDs(const std::vector<selectableTunnel>& rows) {
  std::vector<std::string> ids;
  for (const auto& r : rows) {
    if (r.selected && tunnelIsRunnable(r.tunnel)) ids.push_back(r.tunnel.ID);
  }
  return ids;
}

}  // namespace zl
