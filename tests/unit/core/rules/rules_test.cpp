/*
 * Checks the rules that turn account, quota, access and tunnel data into labels, messages, tones
 * and yes-or-no decisions. Small builders fill in just the fields a rule reads, and tables pair
 * such inputs with the exact result. The current time is passed to the rules as an argument,
 * mostly as one fixed instant, so results do not depend on the clock. Date texts do depend on the
 * local zone, which a static initialiser sets before the tests run.
 */
#include "core/rules/rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

// Date texts are in the local zone: fix it at UTC+05:30 (a POSIX zone
// string, so no time zone database is needed) for this whole program.
const bool kZoneSet = [] {
  // POSIX zone strings give the offset to add to local time to reach UTC, so -05:30 means a zone
  // that is 5 hours 30 minutes ahead. The angle brackets are needed because the zone name contains
  // a sign and digits.
  setenv("TZ", "<+0530>-05:30", 1);
  // Makes the C library read the new TZ value; some of its conversion functions are not required
  // to look at the variable again by themselves.
  tzset();
  // The value exists so that the lambda can initialise a constant. Initialisers in a source file
  // run from top to bottom, so the zone is fixed before the time constants below are built.
  return true;
}();

using namespace std::chrono_literals;
using zl::Time;

// One step of the clock's resolution. Adding it to a limit shows on which side the limit itself
// falls.
constexpr auto kNs = 1ns;

// The parse result is dereferenced unchecked, so the text must be a valid timestamp.
Time At(const char* text) { return *Time::Parse(text); }

// This is 17:30 on 15 June in the local zone, so both zones agree on the date, and adding whole
// days keeps them in agreement.
const Time kNow = At("2026-06-15T12:00:00Z");

// Code and display name are set separately because the plan rule looks at the code first and falls
// back to the name.
zl::Me Plan(std::string code, std::string name = "") {
  zl::Me me;
  me.Plan = std::move(code);
  me.PlanName = std::move(name);
  return me;
}

zl::Verification Access(std::string status, std::optional<Time> trialEnd = std::nullopt) {
  zl::Verification v;
  v.Status = std::move(status);
  v.TrialExpiresAt = trialEnd;
  return v;
}

// Stands for a failed lookup; a default-built error, written {} in the tables, means the lookup
// succeeded.
const orv::Error kFail = orv::Error::New("boom");
// The rule receives the support contact as an argument and puts it into the message for suspended
// accounts.
const char* kSupport = "help@zephlane.test";

// The singular form belongs to exactly 1, so 0 and -1 take the plural.
TEST(Rules, Pluralize) {
  EXPECT_EQ(zl::pluralize(1, "day", "days"), "1 day");
  EXPECT_EQ(zl::pluralize(0, "day", "days"), "0 days");
  EXPECT_EQ(zl::pluralize(-1, "day", "days"), "-1 days");
  EXPECT_EQ(zl::pluralize(3, "tunnel", "tunnels"), "3 tunnels");
}

// The code is trimmed and compared without regard to case, and a known code beats the display
// name: "professional" gives Pro although the name says something else. With an unknown or empty
// code the display name is tried, and if that is not recognised either the result is Free trial.
TEST(Rules, NormalizePlanName) {
  EXPECT_EQ(zl::normalizePlanName(Plan(" Starter ")), "Starter");
  EXPECT_EQ(zl::normalizePlanName(Plan("PRO")), "Pro");
  EXPECT_EQ(zl::normalizePlanName(Plan("professional", "Whatever")), "Pro");
  EXPECT_EQ(zl::normalizePlanName(Plan("gold", " Pro ")), " Pro ");  // kept as received
  EXPECT_EQ(zl::normalizePlanName(Plan("", "Starter")), "Starter");
  EXPECT_EQ(zl::normalizePlanName(Plan("", "pro")), "Free trial");  // display name is case-sensitive
  EXPECT_EQ(zl::normalizePlanName(Plan("trial", "Free")), "Free trial");
}

// Status words are trimmed and matched without regard to case. An empty status reads as Inactive,
// while an unfamiliar word gets its own text, so a new server value is not mistaken for an
// inactive account.
TEST(Rules, VerificationStatusText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Inactive"},          {"unverified", "Inactive"},          {" Pending", "Pending"},
      {"VERIFIED", "Active"},    {"expired", "Trial ended"},          {"Suspended ", "Suspended"},
      {"failed", "Unavailable"}, {"banana", "Access status unknown"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(zl::verificationStatusText(in), want) << in;
}

// The arguments are plan name, limit and used count. A limit of zero is decided before the plan is
// looked at, so even Pro gets the advice to choose a plan and not a count of 0 / 0.
TEST(Rules, NoQuotaMessage) {
  EXPECT_EQ(zl::noQuotaMessage("Pro", 0, 0), "No tunnel slots available. Choose a plan to create tunnels.");
  EXPECT_EQ(zl::noQuotaMessage("Free trial", 1, 1),
            "Your free trial includes 1 tunnel (used 1 / 1). Upgrade to add more.");
  EXPECT_EQ(zl::noQuotaMessage("Free trial", 2, 5),
            "Your free trial includes 2 tunnel (used 5 / 2). Upgrade to add more.");
  EXPECT_EQ(zl::noQuotaMessage("Starter", 3, 3),
            "Starter plan tunnel limit reached (used 3 / 3). Delete an unused tunnel or upgrade your plan.");
}

// A failed lookup blocks the decision but hides just its own half of the result: without the quota
// the plan is unknown while the access label stays, and without the access status the label is
// unknown while the plan stays. When both lookups succeed, the access status and then the slot
// count decide the outcome.
TEST(Rules, ResolveCreationPermission) {
  struct Case {
    const char* what;
    zl::Me me;
    std::int64_t limit, used;
    orv::Error qErr;
    zl::Verification v;
    orv::Error vErr;
    zl::createAccessStatus status;
    std::string plan, label, message;
    std::int64_t remaining;
    bool suspended;
  };
  // An expired status refers to the trial, so on a paid plan it counts as active and on the free
  // trial it blocks creation. Remaining slots are limit minus used where creation is allowed, so 3
  // and 1 give 2. Otherwise the result is 0: a pending account with three free slots reports 0,
  // and 5 used of 2 gives 0, not -3.
  const std::vector<Case> cases = {
      {"quota lookup failed",
       Plan("pro"),
       0,
       0,
       kFail,
       Access("verified"),
       {},
       zl::createAccessUnknown,
       "Unknown plan",
       "Active",
       "Could not check eligibility. Check your network and retry.",
       0,
       false},
      {"access lookup failed",
       Plan("starter"),
       3,
       1,
       {},
       Access("verified"),
       kFail,
       zl::createAccessUnknown,
       "Starter",
       "Access status unknown",
       "Could not check eligibility. Check your network and retry.",
       0,
       false},
      {"both failed", Plan(""), 0, 0, kFail, Access(""), kFail, zl::createAccessUnknown, "Unknown plan",
       "Access status unknown", "Could not check eligibility. Check your network and retry.", 0, false},
      {"active with free slots",
       Plan("starter"),
       3,
       1,
       {},
       Access(" Verified "),
       {},
       zl::createAccessAllowed,
       "Starter",
       "Active",
       "Account active. Available tunnel slots: 2.",
       2,
       false},
      {"expired on a paid plan counts as active",
       Plan("pro"),
       5,
       0,
       {},
       Access("expired"),
       {},
       zl::createAccessAllowed,
       "Pro",
       "Active",
       "Account active. Available tunnel slots: 5.",
       5,
       false},
      {"expired on the free trial",
       Plan(""),
       1,
       0,
       {},
       Access("expired"),
       {},
       zl::createAccessInactive,
       "Free trial",
       "Trial ended",
       "Your 30-day free trial has ended. Choose a plan to keep creating tunnels.",
       0,
       false},
      {"all slots used",
       Plan("starter"),
       3,
       3,
       {},
       Access("verified"),
       {},
       zl::createAccessNoSlots,
       "Starter",
       "Active",
       "Starter plan tunnel limit reached (used 3 / 3). Delete an unused tunnel or upgrade your plan.",
       0,
       false},
      {"trial with its one slot used",
       Plan(""),
       1,
       1,
       {},
       Access("verified"),
       {},
       zl::createAccessNoSlots,
       "Free trial",
       "Active",
       "Your free trial includes 1 tunnel (used 1 / 1). Upgrade to add more.",
       0,
       false},
      {"limit zero",
       Plan("pro"),
       0,
       0,
       {},
       Access("verified"),
       {},
       zl::createAccessNoSlots,
       "Pro",
       "Active",
       "No tunnel slots available. Choose a plan to create tunnels.",
       0,
       false},
      {"used beyond limit",
       Plan("pro"),
       2,
       5,
       {},
       Access("verified"),
       {},
       zl::createAccessNoSlots,
       "Pro",
       "Active",
       "Pro plan tunnel limit reached (used 5 / 2). Delete an unused tunnel or upgrade your plan.",
       0,
       false},
      {"suspended with a trailing blank",
       Plan("pro"),
       5,
       0,
       {},
       Access("Suspended "),
       {},
       zl::createAccessInactive,
       "Pro",
       "Suspended",
       "This account is suspended. Contact help@zephlane.test for help.",
       0,
       true},
      {"pending",
       Plan("starter"),
       3,
       0,
       {},
       Access("pending"),
       {},
       zl::createAccessInactive,
       "Starter",
       "Pending",
       "Your account access is inactive. Choose a plan to create tunnels.",
       0,
       false},
      {"unknown access value",
       Plan("starter"),
       3,
       0,
       {},
       Access("weird"),
       {},
       zl::createAccessInactive,
       "Starter",
       "Access status unknown",
       "Your account access is inactive. Choose a plan to create tunnels.",
       0,
       false},
  };
  // The rows share one test, so the row's description is added to each message to show which one
  // failed.
  for (const auto& c : cases) {
    auto p = zl::resolveCreationPermission(c.me, c.limit, c.used, c.qErr, c.v, c.vErr, kSupport);
    EXPECT_EQ(p.status, c.status) << c.what;
    EXPECT_EQ(p.planName, c.plan) << c.what;
    EXPECT_EQ(p.verificationLabel, c.label) << c.what;
    EXPECT_EQ(p.message, c.message) << c.what;
    EXPECT_EQ(p.remaining, c.remaining) << c.what;
    EXPECT_EQ(p.suspended, c.suspended) << c.what;
    // Limit and used must come back as given, even when a lookup failed or more slots are used
    // than the limit allows.
    EXPECT_EQ(p.limit, c.limit) << c.what;
    EXPECT_EQ(p.used, c.used) << c.what;
  }
  // The table rows carry no trial end, so the passing on of that date from the access record is
  // checked here.
  auto withTrial = zl::resolveCreationPermission(Plan(""), 1, 0, {}, Access("verified", kNow), {}, kSupport);
  ASSERT_TRUE(withTrial.trialEndsAt.has_value());
  EXPECT_EQ(*withTrial.trialEndsAt, kNow);
}

// A started day counts as a whole one: 24 hours give 1, and one nanosecond more gives 2. A trial
// that has ended stays at 0 instead of going negative.
TEST(Rules, TrialDaysLeft) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::int64_t>> cases = {
      {-1h, 0}, {0ns, 0}, {kNs, 1}, {24h, 1}, {24h + kNs, 2}, {72h, 3}, {72h + kNs, 4},
  };
  for (const auto& [span, want] : cases) {
    EXPECT_EQ(zl::trialDaysLeft(kNow.Add(span), kNow), want) << span.count();
  }
}

TEST(Rules, PlanBadge) {
  // Builds the permission by hand, so the badge is tested apart from the rules that normally
  // produce it.
  auto perm = [](std::string plan, std::string label, zl::createAccessStatus st, bool suspended = false,
                 std::optional<Time> trial = std::nullopt) {
    zl::creationPermission p;
    p.planName = std::move(plan);
    p.verificationLabel = std::move(label);
    p.status = st;
    p.suspended = suspended;
    p.trialEndsAt = trial;
    return p;
  };
  struct Case {
    bool loaded;
    zl::creationPermission p;
    std::string text;
    zl::tone kind;
  };
  // The first matching state decides the badge. While loading, even an allowed permission shows
  // the checking text; a suspended account shows Suspended and not "Pro · Inactive". Used-up slots
  // leave the plan badge as it is. For a trial the tone follows the rounded day count: exactly
  // three days give 3 and a warning, one nanosecond more gives 4 and the info tone.
  const std::vector<Case> cases = {
      {false, perm("Pro", "Active", zl::createAccessAllowed), "Checking plan…", zl::toneNeutral},
      {true, perm("Unknown plan", "Active", zl::createAccessUnknown), "Plan unavailable", zl::toneNeutral},
      {true, perm("Pro", "Suspended", zl::createAccessInactive, true), "Suspended", zl::toneDanger},
      {true, perm("Free trial", "Trial ended", zl::createAccessInactive), "Trial ended", zl::toneWarning},
      {true, perm("Starter", "Pending", zl::createAccessInactive), "Starter · Inactive", zl::toneWarning},
      {true, perm("Pro", "Active", zl::createAccessNoSlots), "Pro", zl::toneSuccess},
      {true, perm("Free trial", "Active", zl::createAccessAllowed), "Free trial", zl::toneInfo},
      {true, perm("Free trial", "Active", zl::createAccessAllowed, false, kNow.Add(3 * 24h)),
       "Free trial · 3 days left", zl::toneWarning},
      {true, perm("Free trial", "Active", zl::createAccessAllowed, false, kNow.Add(3 * 24h + kNs)),
       "Free trial · 4 days left", zl::toneInfo},
      {true, perm("Free trial", "Active", zl::createAccessAllowed, false, kNow.Add(kNs)), "Free trial · 1 day left",
       zl::toneWarning},
      {true, perm("Free trial", "Active", zl::createAccessAllowed, false, kNow.Add(-1h)), "Free trial · 0 days left",
       zl::toneWarning},
  };
  for (const auto& c : cases) {
    // The same fixed instant serves as now and as the base of the trial ends in the table, so the
    // day counts are exact.
    auto b = zl::planBadge(c.loaded, kNow, c.p);
    EXPECT_EQ(b.text, c.text);
    EXPECT_EQ(b.kind, c.kind) << c.text;
  }
}

TEST(Rules, SlotsSummary) {
  zl::creationPermission p;
  p.planName = "Starter";
  p.limit = 3;
  p.used = 1;
  EXPECT_EQ(zl::slotsSummary(false, p), "Checking your plan…");
  EXPECT_EQ(zl::slotsSummary(true, p), "1 of 3 tunnel slots used");
  // Nothing but the plan name changes between this call and the one before, so this exact text is
  // what marks a failed load. The permission rule has to keep producing the same words.
  p.planName = "Unknown plan";
  EXPECT_EQ(zl::slotsSummary(true, p), "Could not load your plan");
}

// The status is matched at the start of the trimmed text, without regard to case. A search
// anywhere in the text would find "connected" inside "disconnected" and report the wrong state.
TEST(Rules, StatusStrings) {
  EXPECT_EQ(zl::parseStatus("  Connected (2 active)"), zl::statusConnected);
  EXPECT_EQ(zl::parseActiveCount("  Connected (2 active)"), 2);
  EXPECT_EQ(zl::parseStatus("connecting…"), zl::statusConnecting);
  EXPECT_EQ(zl::parseStatus("disconnected"), zl::statusIdle);
  EXPECT_EQ(zl::parseStatus(""), zl::statusIdle);
  // A count needs an opening bracket, a number and the word active. When a part is missing the
  // answer is 0, so callers cannot tell that apart from a real count of zero.
  EXPECT_EQ(zl::parseActiveCount("connected"), 0);
  EXPECT_EQ(zl::parseActiveCount("connected (3 active)"), 3);
  EXPECT_EQ(zl::parseActiveCount("connected ( 7 active)"), 7);
  EXPECT_EQ(zl::parseActiveCount("connected (x active)"), 0);
  EXPECT_EQ(zl::parseActiveCount("connected (3)"), 0);
  EXPECT_EQ(zl::parseActiveCount("connected ("), 0);
  EXPECT_EQ(zl::parseActiveCount("connected (-1 active)"), -1);

  // These are status words of a tunnel record, not of the connection text above. Several words
  // share one variant, and a stopped or empty status counts as idle.
  const std::vector<std::pair<std::string, zl::statusVariant>> tunnels = {
      {"pending", zl::statusConnecting},  {" Starting", zl::statusConnecting}, {"connecting", zl::statusConnecting},
      {"ACTIVE", zl::statusConnected},    {"online", zl::statusConnected},     {"running", zl::statusConnected},
      {"connected", zl::statusConnected}, {"stopped", zl::statusIdle},         {"", zl::statusIdle},
  };
  for (const auto& [in, want] : tunnels) EXPECT_EQ(zl::tunnelStatusVariant(in), want) << in;
}

// The whole text must be a decimal integer with at most one sign. The result is optional, so a
// refusal differs from a parsed 0. A number one above the largest 64-bit value is refused, not
// wrapped or clamped.
TEST(Rules, ParseDecimal) {
  EXPECT_EQ(zl::parseDecimal("42"), 42);
  EXPECT_EQ(zl::parseDecimal("+7"), 7);
  EXPECT_EQ(zl::parseDecimal("-3"), -3);
  EXPECT_EQ(zl::parseDecimal("9223372036854775807"), INT64_MAX);
  for (const char* bad : {"", " 1", "1 ", "1.0", "0x10", "+-1", "+", "-", "9223372036854775808", "1e3"}) {
    EXPECT_FALSE(zl::parseDecimal(bad).has_value()) << bad;
  }
}

TEST(Rules, ShortDateUsesTheLocalZone) {
  // Local zone is UTC+05:30 for this test program.
  EXPECT_EQ(zl::shortDate(At("2026-03-07T10:00:00Z"), kNow), "Mar 7");
  // The year is added when it differs from the year of the second argument.
  EXPECT_EQ(zl::shortDate(At("2027-03-07T10:00:00Z"), kNow), "Mar 7, 2027");
  // 20:00 UTC on 31 December is already 1 January locally.
  EXPECT_EQ(zl::shortDate(At("2026-12-31T20:00:00Z"), At("2027-01-05T00:00:00Z")), "Jan 1");
  // 18:00 UTC is 23:30 local time, still the old year, so the year has to appear. Together with
  // the case before, this shows that the year is compared after conversion to local time.
  EXPECT_EQ(zl::shortDate(At("2026-12-31T18:00:00Z"), At("2027-01-05T00:00:00Z")), "Dec 31, 2026");
}

// The unit is picked from the exact span and the number is then rounded up within that unit. One
// nanosecond under an hour is therefore 60min and not 1h, and one nanosecond over a day is 2d.
// Zero and negative spans share one text.
TEST(Rules, RemainingTimeText) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {-1s, "0 min"}, {0ns, "0 min"},   {kNs, "1min"},      {5min, "5min"}, {1h - kNs, "60min"},
      {1h, "1h"},     {1h + kNs, "2h"}, {24h - kNs, "24h"}, {24h, "1d"},    {24h + kNs, "2d"},
  };
  for (const auto& [span, want] : cases) EXPECT_EQ(zl::remainingTimeText(span), want) << span.count();
}

// A default-built time is the zero time, which the lease rules read as having no expiry date.
zl::Tunnel Lease(std::string lease, Time expires = Time(), bool runnable = true) {
  zl::Tunnel t;
  t.ID = "t";
  t.LeaseStatus = std::move(lease);
  t.ExpiresAt = expires;
  t.Runnable = runnable;
  return t;
}

// Runs each tunnel through three rules that have to agree: the summary line, the short pill and
// the question whether to offer renewal.
TEST(Rules, LeaseSummaryPillAndRenewal) {
  constexpr auto kWeek = 7 * 24h;
  // The release time is optional; a missing one and a zero one must give the same text.
  auto suspended = [](std::optional<Time> releaseAfter) {
    zl::Tunnel t = Lease("suspended");
    t.ReleaseAfter = releaseAfter;
    return t;
  };
  struct Case {
    const char* what;
    zl::Tunnel t;
    std::string summary;
    zl::tone summaryTone;
    std::string pill;
    zl::tone pillTone;
    bool renew;
  };
  // Expiry at this very instant already counts as expired. Seven days is the inclusive limit for
  // both the warning tone and renewal: exactly seven days show 7d and ask for renewal, while one
  // nanosecond more rounds up to 8d and does not. The date on the line is still Jun 22 in both
  // rows. The row for next year lies 230 and a half days ahead, hence 231d.
  const std::vector<Case> cases = {
      {"no expiry", Lease("active"), "No expiry date", zl::toneInfo, "Ready", zl::toneNeutral, false},
      {"expires at now", Lease("active", kNow), "Expired Jun 15", zl::toneDanger, "Expired", zl::toneWarning, true},
      {"expired yesterday", Lease("Active ", kNow.Add(-24h)), "Expired Jun 14", zl::toneDanger, "Expired",
       zl::toneWarning, true},
      {"exactly seven days", Lease("active", kNow.Add(kWeek)), "Expires Jun 22 · 7d left", zl::toneWarning, "Ready",
       zl::toneNeutral, true},
      {"seven days and a nanosecond", Lease("active", kNow.Add(kWeek + kNs)), "Expires Jun 22 · 8d left", zl::toneInfo,
       "Ready", zl::toneNeutral, false},
      {"in five minutes", Lease("active", kNow.Add(5min), false), "Expires Jun 15 · 5min left", zl::toneWarning,
       "Unavailable", zl::toneNeutral, true},
      {"next year", Lease("active", At("2027-02-01T00:00:00Z")), "Expires Feb 1, 2027 · 231d left", zl::toneInfo,
       "Ready", zl::toneNeutral, false},
      {"released", Lease("released"), "Released", zl::toneInfo, "Released", zl::toneNeutral, false},
      {"suspended, kept", suspended(kNow.Add(2h)), "Suspended · kept for 2h", zl::toneWarning, "Suspended",
       zl::toneWarning, true},
      {"suspended, release time passed", suspended(kNow), "Suspended · awaiting release", zl::toneDanger, "Suspended",
       zl::toneWarning, true},
      {"suspended, zero release time", suspended(Time()), "Suspended · resource retained", zl::toneWarning, "Suspended",
       zl::toneWarning, true},
      {"suspended, no release time", suspended(std::nullopt), "Suspended · resource retained", zl::toneWarning,
       "Suspended", zl::toneWarning, true},
      {"being released", Lease("release_pending"), "Being released", zl::toneDanger, "Releasing", zl::toneDanger, true},
      {"unknown lease", Lease("mystery", Time(), false), "Unknown lease status", zl::toneInfo, "Unavailable",
       zl::toneNeutral, false},
  };
  for (const auto& c : cases) {
    auto s = zl::leaseSummary(kNow, c.t);
    EXPECT_EQ(s.text, c.summary) << c.what;
    EXPECT_EQ(s.kind, c.summaryTone) << c.what;
    // An idle run state lets the lease decide the pill; the checks after the loop cover the other
    // run states.
    auto p = zl::tunnelPill(zl::statusIdle, kNow, c.t);
    EXPECT_EQ(p.text, c.pill) << c.what;
    EXPECT_EQ(p.kind, c.pillTone) << c.what;
    EXPECT_EQ(zl::tunnelLeaseNeedsRenewal(kNow, c.t), c.renew) << c.what;
  }
  // The run state wins over the lease.
  EXPECT_EQ(zl::tunnelPill(zl::statusConnected, kNow, suspended(std::nullopt)).text, "Forwarding");
  EXPECT_EQ(zl::tunnelPill(zl::statusConnected, kNow, Lease("active")).kind, zl::toneSuccess);
  EXPECT_EQ(zl::tunnelPill(zl::statusConnecting, kNow, Lease("released")).text, "Connecting");
}

TEST(Rules, LeaseNoticeText) {
  // One lease has no expiry and the other ends in thirty days, outside the seven-day limit, so
  // neither counts and the notice stays empty.
  std::vector<zl::Tunnel> list = {Lease("active"), Lease("active", kNow.Add(30 * 24h))};
  EXPECT_EQ(zl::leaseNoticeText(list, kNow), "");
  list.push_back(Lease("suspended"));
  EXPECT_EQ(zl::leaseNoticeText(list, kNow),
            "1 tunnel is expiring or suspended. Renew or upgrade your plan to keep it running.");
  // The second affected tunnel changes three words at once: tunnels, are and them.
  list.push_back(Lease("active", kNow));
  EXPECT_EQ(zl::leaseNoticeText(list, kNow),
            "2 tunnels are expiring or suspended. Renew or upgrade your plan to keep them running.");
}

// A lease that is released or being released rules a tunnel out even if it is flagged runnable. A
// suspended lease does not, and an active lease cannot make up for a missing flag.
TEST(Rules, RunnableSelection) {
  EXPECT_FALSE(zl::tunnelIsRunnable(Lease("released", Time(), true)));
  EXPECT_FALSE(zl::tunnelIsRunnable(Lease("release_pending", Time(), true)));
  EXPECT_TRUE(zl::tunnelIsRunnable(Lease("suspended", Time(), true)));
  EXPECT_FALSE(zl::tunnelIsRunnable(Lease("active", Time(), false)));

  auto row = [](std::string id, std::string lease, bool runnable, bool selected) {
    zl::Tunnel t = Lease(std::move(lease), Time(), runnable);
    // The lease builder gives its tunnels the same ID, so a distinct one is set here to tell the
    // rows apart in the result.
    t.ID = std::move(id);
    return zl::selectableTunnel{t, selected};
  };
  // Of the five rows, b is not selected, c is released and d is not runnable. That leaves a and e,
  // in their input order.
  std::vector<zl::selectableTunnel> rows = {row("a", "active", true, true), row("b", "active", true, false),
                                            row("c", "released", true, true), row("d", "active", false, true),
                                            row("e", "active", true, true)};
  EXPECT_EQ(zl::runnableSelectedIDs(rows), (std::vector<std::string>{"a", "e"}));
  EXPECT_TRUE(zl::runnableSelectedIDs({}).empty());
}

}  // namespace
