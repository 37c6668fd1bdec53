// Version comparison, download addresses, check outcomes and the silent loop.
#include "core/update/update.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zl {
namespace {

using namespace std::chrono_literals;

TEST(UpdateVersion, ParseVersion) {
  struct Case {
    const char* text;
    // The leading numeric parts. The text is split at '.' and '-', empty parts are skipped, and
    // the first part that is not a number ends the list: "2.x.3" gives {2}, and "v1.6" gives
    // nothing because "v1" is no number. A part too large for 64 bits ends it as well.
    std::vector<std::int64_t> want;
  } cases[] = {
      {"1.5.1", {1, 5, 1}},
      {"1.6.0-beta", {1, 6, 0}},
      {"1.5.1-rc.1", {1, 5, 1}},
      {"v1.6", {}},
      {"", {}},
      {"..1..2.", {1, 2}},
      {"2.x.3", {2}},
      {"1.2.3-4", {1, 2, 3, 4}},
      {"1.99999999999999999999", {1}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseVersion(c.text), c.want) << c.text;
}

TEST(UpdateVersion, IsNewerVersion) {
  struct Case {
    const char* latest;
    const char* current;
    // Parts compare as numbers and missing ones count as zero, so 1.10 beats 1.9 while 1.6 equals
    // 1.6.0. A release candidate equals its release, since "rc" ends the parsed list. Against an
    // empty or "dev" current version, any non-empty latest in the table is newer, even the
    // unparsable "v9".
    bool want;
  } cases[] = {
      {"1.5.2", "1.5.1", true}, {"1.5.1-rc.1", "1.5.1", false}, {"v1.6", "1.5.1", false}, {"1.5.1", "1.5.1", false},
      {"1.6", "1.6.0", false},  {"1.6.0.1", "1.6", true},       {"1.10", "1.9", true},    {"1.4.9", "1.5.1", false},
      {"1.0", "", true},        {"0.0.1", "dev", true},         {"v9", "dev", true},      {"", "dev", false},
      {"", "1.5.1", false},     {"dev", "1.5.1", false},        {"2", "1.99.99", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isNewerVersion(c.latest, c.current), c.want) << c.latest << " vs " << c.current;
}

TEST(UpdateURL, ResolveURL) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"https://svc.test", "", ""},
      {"https://svc.test", "/downloads/zephlane.deb", "https://svc.test/downloads/zephlane.deb"},
      {"https://svc.test/", "downloads", "https://svc.test/downloads"},
      {"https://svc.test//", "//downloads", "https://svc.test/downloads"},
      {"https://svc.test", "https://cdn.test/z.deb", "https://cdn.test/z.deb"},
      {"https://svc.test", "http://cdn.test/z.deb", "http://cdn.test/z.deb"},
      {"https://svc.test", "HTTPS://cdn.test/z.deb", "https://svc.test/HTTPS://cdn.test/z.deb"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveURL(c.base, c.ref), c.want) << c.ref;
}

TEST(UpdateURL, CheckBrowserURLOpensOnlyWebAddresses) {
  for (const char* ok : {"https://a.test/x", "http://127.0.0.1:8080/", "HTTPS://A.TEST"}) {
    // An error converts to true, so false here means the address is accepted. Unlike resolveURL,
    // this check ignores the scheme's case.
    EXPECT_FALSE(checkBrowserURL(ok)) << ok;
  }
  for (const char* bad : {"", "file:///etc/passwd", "javascript:alert(1)", "ftp://a.test/", "tcp://a.test:20001",
                          "a.test:20001", "not a url"}) {
    orv::Error err = checkBrowserURL(bad);
    EXPECT_TRUE(err) << bad;
  }
  EXPECT_NE(checkBrowserURL("file:///etc/passwd").Text().find("only http and https"), std::string::npos);
}

ReleaseManifest manifest(std::string version, std::map<std::string, ReleaseArtifact> platforms) {
  ReleaseManifest m;
  m.Version = std::move(version);
  m.Platforms = std::move(platforms);
  return m;
}

TEST(UpdateCheck, OutcomesAndMessages) {
  const ReleaseArtifact pkg{"/downloads/z.deb", ""};
  struct Case {
    const char* name;
    // Holds either the fetch error or the manifest, so each row starts from one or the other.
    orv::Result<ReleaseManifest> fetched;
    const char* current;
    updateOutcome want;
    // Empty for an available update, for which updateOutcomeMessage has no text.
    std::string message;
  } cases[] = {
      {"fetch failed", orv::Error::New("GET /api/client/updates: timeout"), "1.5.1", updateOutcome::fetchFailed,
       "Could not connect to the update service.\n\nGET /api/client/updates: timeout"},
      {"same", manifest("1.5.1", {{"linux-amd64", pkg}}), "1.5.1", updateOutcome::upToDate,
       "You are running the latest version, v1.5.1."},
      {"empty version", manifest("", {{"linux-amd64", pkg}}), "", updateOutcome::upToDate,
       "You are running the latest version, vdev."},
      {"newer", manifest("1.5.2", {{"linux-amd64", pkg}}), "1.5.1", updateOutcome::available, ""},
      {"other platform only", manifest("1.5.2", {{"darwin-arm64", pkg}}), "1.5.1", updateOutcome::noPackage,
       "New version v1.5.2, but there is no package for linux-amd64."},
      {"url-less package", manifest("1.5.2", {{"linux-amd64", ReleaseArtifact{"", "abc"}}}), "1.5.1",
       updateOutcome::noPackage, "New version v1.5.2, but there is no package for linux-amd64."},
      {"dev build", manifest("0.1", {{"linux-amd64", pkg}}), "dev", updateOutcome::available, ""},
  };
  for (const auto& c : cases) {
    // No platform is passed in: the rows expect linux-amd64 to be the running one. A package entry
    // without a URL counts as no package at all.
    updateCheckResult r = classifyUpdate(c.fetched, c.current);
    EXPECT_EQ(r.outcome, c.want) << c.name;
    EXPECT_EQ(updateOutcomeMessage(r, c.current), c.message) << c.name;
    if (c.want == updateOutcome::available) {
      // Stops before the next line can read an empty optional.
      ASSERT_TRUE(r.artifact.has_value()) << c.name;
      EXPECT_EQ(r.artifact->URL, "/downloads/z.deb");
    }
  }
}

TEST(UpdateCheck, AppVersionText) {
  EXPECT_EQ(appVersionText(""), "dev build");
  EXPECT_EQ(appVersionText("dev"), "dev build");
  EXPECT_EQ(appVersionText("1.5.1"), "v1.5.1");
}

TEST(UpdateCheck, GateAdmitsOneCheckAtATime) {
  updateCheckGate gate;
  std::atomic<int> admitted{0};
  std::vector<std::thread> ts;
  // No thread calls end(), so exactly one of the eight gets in, whatever order they run in.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { admitted += gate.tryBegin() ? 1 : 0; });
  for (auto& t : ts) t.join();
  EXPECT_EQ(admitted.load(), 1);
  EXPECT_TRUE(gate.busy());
  gate.end();
  EXPECT_TRUE(gate.tryBegin());
}

TEST(UpdateLoop, ChecksFirstThenEachIntervalUntilTheSessionEnds) {
  auto [ctx, cancel] = orv::Context::WithCancel(orv::Context::Background());
  std::atomic<int> checks{0};
  std::atomic<int> asked{0};
  // The session ends after the third check.
  runUpdateCheckLoop(
      ctx, {1ms, 1ms},
      [&] {
        // Traced: check 1 runs unasked, the questions after checks 1 and 2 see 1 and 2 and go on,
        // and the one after check 3 sees 3 and ends the loop. That makes three of each.
        ++asked;
        return checks.load() < 3;
      },
      [&] { ++checks; });
  EXPECT_EQ(checks.load(), 3);
  EXPECT_EQ(asked.load(), 3) << "the first check does not ask; every later round asks once";
  cancel();
}

TEST(UpdateLoop, EndsWhenCancelledWithoutChecking) {
  auto [ctx, cancel] = orv::Context::WithCancel(orv::Context::Background());
  std::atomic<int> checks{0};
  // The thread holds its own copy of the context. Cancelling may come before or during the first
  // wait; the loop has to return in both cases. The counter is captured by reference, so the
  // thread must be joined before this scope ends.
  std::thread t([&, c = ctx] {
    runUpdateCheckLoop(
        c, {}, [] { return true; }, [&] { ++checks; });
  });
  cancel();
  t.join();  // would hang for the 3 s first delay plus a day without the cancellation
  EXPECT_EQ(checks.load(), 0);
}

}  // namespace
}  // namespace zl
