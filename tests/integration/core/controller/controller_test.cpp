/*
 * Drives the controller against a fake HTTPS service, a fake UI platform and an engine function
 * supplied by the test. FakeService answers from a table of replies and can hold its handlers
 * back, FakePlatform queues posted functions until the test pumps them, and log lines and status
 * strings go into one event log whose order is compared. The fixture's Make builds the controller
 * and has to be called again after a change of a time limit, while replies and engine are looked
 * up on use and can change without it. A fixed clock and time zone make labels and log stamps
 * predictable.
 */
#include "core/controller/controller.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <regex>

#include "base/text.h"
#include "core/runner/run.h"
#include "support/event_log.h"
#include "support/https_fixture.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// Runs during static initialisation, before any test asks for local time. POSIX states the offset
// as what must be added to local time to reach UTC, hence the minus sign for a zone ahead of UTC.
const bool kZoneSet = [] {
  setenv("TZ", "<+0530>-05:30", 1);  // local time UTC+05:30 for this program
  tzset();
  return true;
}();

// This text and the token below are distinctive, so a search for them in logs and errors cannot
// match by accident.
const std::string kPassword = "pw-Secr3t!";
const std::string kDesktopToken = "dt-VERY-SECRET-123";

struct Reply {
  int status;
  std::string body;
};

// The service's side, with replies the test may change at any time.
class FakeService {
 public:
  // The default replies describe a service where everything works: sign-in passes, one of three
  // tunnels is used, access is active and the handshake returns three proxies. The server starts
  // at the end, so its origin is ready when the fixture builds the controller.
  FakeService() {
    set("login", 200, R"({"ok":true})");
    set("me", 200, MeBody("3", "1"));
    set("token", 201, R"({"id":"tok-1","label":"x","token":")" + kDesktopToken + R"("})");
    set("beta", 200, R"({"suspended":false,"expires_at":null})");
    set("handshake", 200,
        R"({"server_addr":"127.0.0.1:7000","client_token":"ct-1","proxies":[)"
        R"({"type":"http","name":"a","local_addr":"127.0.0.1:3000"},)"
        R"({"type":"tcp","name":"b","remote_port":20001,"local_addr":"127.0.0.1:5432"},)"
        R"({"type":"tcp","name":"c","local_addr":"127.0.0.1:22"}]})");
    auto& r = server.Routes();
    r.Post("/api/auth/login", [this](const httplib::Request&, httplib::Response& res) {
      maybeHang();
      auto rep = get("login");
      // The cookie comes with a 200 only, so a refused sign-in leaves the client without a
      // session.
      if (rep.status == 200) res.set_header("Set-Cookie", "zl_session=abc; Path=/; HttpOnly; Secure");
      res.status = rep.status;
      res.set_content(rep.body, "application/json");
    });
    serve(r, "GET", "/api/auth/me", "me");
    serve(r, "POST", "/api/client-tokens", "token");
    serve(r, "GET", "/api/beta", "beta");
    serve(r, "POST", "/api/client/handshake", "handshake");
    r.Post("/api/auth/logout", [this](const httplib::Request&, httplib::Response& res) {
      maybeHang();
      res.status = 204;
    });
    r.Delete(R"(/api/client-tokens/(.*))", [this](const httplib::Request&, httplib::Response& res) {
      maybeHang();
      // Noted before the reply goes out, so in the event log the revoke precedes whatever the
      // controller does once it has the answer.
      note("svc:revoke");
      res.status = 204;
    });
    server.Start();
  }

  // Handlers still waiting read the replies below: stop them first.
  ~FakeService() { server.Stop(); }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // The arguments are pasted into the JSON text without escaping. A caller that wants a line break
  // in the value passes a backslash and an n, which the JSON parser turns into one.
  static std::string MeBody(const std::string& limit, const std::string& used) {
    return R"({"id":"u1","email":"ann@example.com","plan":"starter","plan_name":"Starter","tunnel_limit":")" + limit +
           R"(","tunnel_used":")" + used + R"("})";
  }

  void set(const std::string& key, int status, std::string body) {
    std::lock_guard lock(mu_);
    replies_[key] = {status, std::move(body)};
  }
  // Returns a copy made under the lock, so a handler can use it while the test replaces the entry.
  // A key never set yields status 0 and an empty body.
  Reply get(const std::string& key) {
    std::lock_guard lock(mu_);
    return replies_[key];
  }

  // From now on the handler of `key` waits until the returned gate opens (or the server stops).
  std::shared_ptr<zltest::Gate> Hold(const std::string& key) {
    auto g = server.NewGate();
    std::lock_guard lock(mu_);
    holds_[key] = g;
    return g;
  }

  // Where handlers note what they did, in the order of the test's other events.
  void NoteTo(zl::test::EventLog* notes) {
    std::lock_guard lock(mu_);
    notes_ = notes;
  }

  // From now on every handler waits (until the server stops).
  void Hang() {
    auto g = server.NewGate();
    std::lock_guard lock(mu_);
    hang_ = g;
  }

  zltest::TestCA ca;
  zltest::HttpsServer server{ca};

 private:
  void maybeHang() {
    std::shared_ptr<zltest::Gate> g;
    {
      std::lock_guard lock(mu_);
      g = hang_;
    }
    // Waits without the lock, because set, get and the other handlers need the mutex in the
    // meantime.
    if (g) g->Wait(30s);
  }

  void note(const std::string& what) {
    // The lock is kept during Add, so once NoteTo(nullptr) has returned, no handler can still be
    // writing to the old log.
    std::lock_guard lock(mu_);
    if (notes_) notes_->Add(what);
  }

  void serve(httplib::Server& r, const std::string& method, const std::string& path, std::string key) {
    auto fn = [this, key](const httplib::Request&, httplib::Response& res) {
      maybeHang();
      std::shared_ptr<zltest::Gate> hold;
      {
        std::lock_guard lock(mu_);
        if (auto it = holds_.find(key); it != holds_.end()) hold = it->second;
      }
      if (hold) {
        // Noted before the wait, so a test that sees this note knows the request is in flight and
        // stuck here.
        note("svc:holding " + key);
        hold->Wait(60s);
      }
      // Read after the gate has opened, so a test may still change the reply while the handler is
      // held.
      auto rep = get(key);
      res.status = rep.status;
      res.set_content(rep.body, "application/json");
    };
    // GET and POST are the methods known here; with any other, no route would be registered.
    if (method == "GET") r.Get(path, fn);
    if (method == "POST") r.Post(path, fn);
  }

  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::shared_ptr<zltest::Gate> hang_;
  std::map<std::string, std::shared_ptr<zltest::Gate>> holds_;
  zl::test::EventLog* notes_ = nullptr;
};

// Runs `fn` when the test leaves its scope, also on a failed assertion.
struct OnExit {
  std::function<void()> fn;
  ~OnExit() { fn(); }
};

// Opens a gate when the test leaves its scope, also on a failed assertion, so that nothing the
// controller still runs waits for it.
struct OpenOnExit {
  std::shared_ptr<zltest::Gate> gate;
  ~OpenOnExit() { gate->Open(); }
};

// The UI thread as the controller sees it: posted functions queue up here.
class FakePlatform : public zl::Platform {
 public:
  void PostToUi(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(fn));
  }
  orv::Error OpenURL(const std::string& url) override {
    std::lock_guard lock(mu_);
    // The URL is recorded even when the call is set to fail.
    opened_.push_back(url);
    return openErr_;
  }
  int Queued() {
    std::lock_guard lock(mu_);
    return static_cast<int>(posted_.size());
  }
  // Runs what was queued at the moment of the call, on the calling thread, and returns how many
  // functions that was. The queue is swapped out under the lock and run without it, so a function
  // that posts again does not deadlock; its new entry waits for the next Pump.
  int Pump() {
    std::deque<std::function<void()>> run;
    {
      std::lock_guard lock(mu_);
      run.swap(posted_);
    }
    for (auto& fn : run) fn();
    return static_cast<int>(run.size());
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  void FailOpen(orv::Error e) {
    std::lock_guard lock(mu_);
    openErr_ = std::move(e);
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> posted_;
  std::vector<std::string> opened_;
  orv::Error openErr_;
};

// Log lines and status strings in the order the sinks saw them.
using Events = zl::test::EventLog;

// The three quarters of a second would show up if a fraction leaked into the labels or log stamps,
// which carry whole seconds.
const zl::Time kNow = *zl::Time::Parse("2026-06-15T12:00:00.75Z");

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }

  // Replaces the controller with one built from the fixture's current settings. The old one goes
  // first, so that two never share the service, the platform and the event log. The sinks are set
  // here as well, so a test that wants its own must set them after Make.
  void Make(std::function<orv::Result<std::string>()> host = [] { return orv::Result<std::string>("dev box"); }) {
    ctl.reset();
    zl::ControllerOptions o;
    o.apiURL = svc.server.Origin();
    o.caFile = svc.ca.CertFile();
    o.supportEmail = "help@zephlane.test";
    o.platform = &platform;
    o.hostName = std::move(host);
    o.now = [] { return kNow; };
    o.logoutTimeout = logoutTimeout;
    o.disconnectWait = disconnectWait;
    // Calls the fixture's engine member at each run instead of copying it, so a test can assign
    // another engine later. That has to happen before Connect, which starts the run in the
    // background.
    o.runEngine = [this](const orv::Context& ctx, const zl::HandshakeResponse& reply) { return engine(ctx, reply); };
    ctl = std::make_unique<zl::Controller>(std::move(o));
    ctl->SetLogSink([this](const std::string& line) { events.Add("log:" + line); });
    ctl->SetStatusSink([this](const std::string& s) { events.Add("status:" + s); });
  }

  void TearDown() override {
    // The controller ends first, so that nothing more is logged while the events are searched
    // below.
    ctl.reset();
    // events is declared after svc and is therefore destroyed before it, so the service must let
    // go of the log here.
    svc.NoteTo(nullptr);
    // Secrets never reach a log line or a status.
    for (const auto& e : events.Get()) {
      EXPECT_EQ(e.find(kPassword), std::string::npos) << e;
      EXPECT_EQ(e.find(kDesktopToken), std::string::npos) << e;
    }
  }

  static void ExpectNoSecret(const orv::Error& err) {
    EXPECT_EQ(err.Text().find(kPassword), std::string::npos);
    EXPECT_EQ(err.Text().find(kDesktopToken), std::string::npos);
  }

  // Labels are visible only in the bodies of the token requests, so they are read back from the
  // server's record, oldest first.
  std::vector<std::string> Labels() {
    std::vector<std::string> out;
    for (const auto& r : svc.server.Requests()) {
      if (r.path == "/api/client-tokens" && r.method == "POST") out.push_back(nlohmann::json::parse(r.body)["label"]);
    }
    return out;
  }

  FakeService svc;
  FakePlatform platform;
  Events events{20s};
  std::chrono::milliseconds logoutTimeout{5000};
  // Long, so that a Disconnect that waits without need is seen; tests of the bound shorten it.
  std::chrono::milliseconds disconnectWait{20000};
  // The engine stand-in: by default runs until its context ends.
  std::function<orv::Error(const orv::Context&, const zl::HandshakeResponse&)> engine =
      [](const orv::Context& ctx, const zl::HandshakeResponse&) {
        ctx.Wait();
        // The error wraps the context's own. After a cancel the controller is expected to report
        // such an end as a clean exit and not as a run error.
        return orv::errorf("control session: {}", ctx.Err());
      };
  // Declared last and so destroyed first, before the service, platform and engine it uses.
  std::unique_ptr<zl::Controller> ctl;
};

TEST_F(ControllerTest, LoginMintsATokenWithTheHostAndLocalTime) {
  ASSERT_FALSE(ctl->IsLoggedIn());
  auto err = ctl->Login("ann@example.com", kPassword);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(ctl->IsLoggedIn());
  EXPECT_EQ(ctl->UserEmail(), "ann@example.com");
  // 12:00:00.75Z is 17:30:00 at UTC+05:30; the blank becomes "-".
  EXPECT_EQ(Labels(), (std::vector<std::string>{"desktop-dev-box-2026-06-15T17:30:00+05:30"}));
  // A successful sign-in keeps the service session open; the test of failed sign-ins expects the
  // opposite.
  EXPECT_EQ(svc.server.Count("POST", "/api/auth/logout"), 0);
  // The token request rides on the session cookie.
  for (const auto& r : svc.server.Requests()) {
    if (r.path == "/api/client-tokens") {
      EXPECT_EQ(r.Header("Cookie"), "zl_session=abc");
    }
  }
}

TEST_F(ControllerTest, TokenLabelHostPart) {
  struct Case {
    std::function<orv::Result<std::string>()> host;
    std::string want;
  };
  // A character other than a letter, digit, underscore or dash becomes one dash, counted by
  // character and not by byte. In "my host.é_x-1" the dot and the two-byte é give one dash each,
  // hence "my-host--_x-1". An empty name and a failed lookup both give "unknown".
  const std::vector<Case> cases = {
      {[] { return orv::Result<std::string>("my host.é_x-1"); }, "desktop-my-host--_x-1-"},
      {[] { return orv::Result<std::string>(""); }, "desktop-unknown-"},
      {[] { return orv::Result<std::string>(orv::Error::New("no name")); }, "desktop-unknown-"},
      {[] {
         // The byte 0xff is not valid UTF-8 and still gives a single dash. The literal is split
         // because the b would otherwise be read as one more hex digit of the escape.
         return orv::Result<std::string>(
             std::string("a\xff"
                         "b"));
       },
       "desktop-a-b-"},
  };
  for (const auto& c : cases) {
    Make(c.host);
    ASSERT_FALSE(ctl->Login("ann@example.com", kPassword));
    auto labels = Labels();
    ASSERT_FALSE(labels.empty());
    // The service keeps the requests of earlier rows, so the label of this row is the last one.
    EXPECT_EQ(labels.back(), c.want + "2026-06-15T17:30:00+05:30");
  }
  // The three characters before the z take two, three and four bytes and yield three dashes.
  EXPECT_EQ(zl::sanitize("a b.c\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z"), "a-b-c---z");
}

TEST_F(ControllerTest, FailedSignInEndsTheServiceSession) {
  struct Case {
    std::string key;
    int status;
    std::string body;
    std::string error;  // exact text, or prefix when `prefix`
    bool prefix;
    int apiStatus;  // APIError status reachable in the chain, 0 for none
  };
  // In these rows the password was accepted, so a session exists that has to be ended. The quota
  // rows show how strictly counts are read: a negative number, an empty text, a trailing blank and
  // a line break are refused, and the message quotes the text with its escapes.
  const std::vector<Case> cases = {
      {"me", 500, R"({"error":"database down"})", "load account quota: 500 database down", false, 500},
      {"me", 200, R"({"id":"u1","tunnel_limit":3,"tunnel_used":"0"})", "load account quota: json", true, 0},
      {"me", 200, FakeService::MeBody("-1", "0"), R"(invalid tunnel limit "-1")", false, 0},
      {"me", 200, FakeService::MeBody("", "0"), R"(invalid tunnel limit "")", false, 0},
      {"me", 200, FakeService::MeBody("3 ", "0"), R"(invalid tunnel limit "3 ")", false, 0},
      {"me", 200, FakeService::MeBody("3", "x\\n"), R"(invalid tunnel used "x\n")", false, 0},
      {"me", 200, FakeService::MeBody("3", "-2"), R"(invalid tunnel used "-2")", false, 0},
      {"token", 500, "token store offline\n", "mint desktop token: 500 token store offline", false, 500},
      {"token", 201, R"({"id":"t","token":")" + kDesktopToken, "mint desktop token: [json.exception", true, 0},
  };
  int logouts = 0;
  for (const auto& c : cases) {
    // Puts the good replies back first, so a row spoils just the one it names.
    svc.set("me", 200, FakeService::MeBody("3", "1"));
    svc.set("token", 201, R"({"id":"tok-1","label":"x","token":")" + kDesktopToken + R"("})");
    svc.set(c.key, c.status, c.body);
    auto err = ctl->Login("ann@example.com", kPassword);
    ASSERT_TRUE(err) << c.body;
    if (c.prefix) {
      EXPECT_EQ(err.Text().rfind(c.error, 0), 0u) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.error);
    }
    const auto* api = err.As<zl::APIError>();
    // The APIError must stay reachable behind the added prefix. Rows that fail on decoding or on a
    // count have none and expect 0.
    EXPECT_EQ(api ? api->Status : 0, c.apiStatus) << err.Text();
    // Matters most for the last row, whose body breaks off right after the token: the parser fails
    // with the secret in its input and must not quote it.
    ExpectNoSecret(err);
    EXPECT_FALSE(ctl->IsLoggedIn());
    // The server counts over the whole test, so the expected number grows by one with each failed
    // sign-in.
    EXPECT_EQ(svc.server.Count("POST", "/api/auth/logout"), ++logouts) << c.body;
  }
}

TEST_F(ControllerTest, RefusedSignInIsReturnedAsItIs) {
  svc.set("login", 401, R"({"error":"invalid credentials"})");
  auto err = ctl->Login("ann@example.com", kPassword);
  ASSERT_TRUE(err);
  ASSERT_NE(err.As<zl::APIError>(), nullptr);
  EXPECT_EQ(err.As<zl::APIError>()->Status, 401);
  EXPECT_EQ(err.Text(), "401 invalid credentials");
  // No session was opened, so there is none to end, and the quota is not asked for either.
  EXPECT_EQ(svc.server.Count("POST", "/api/auth/logout"), 0);
  EXPECT_EQ(svc.server.Count("GET", "/api/auth/me"), 0);
  EXPECT_FALSE(ctl->IsLoggedIn());
}

TEST_F(ControllerTest, AccountQuota) {
  auto q = ctl->AccountQuota();
  ASSERT_FALSE(q.err) << q.err.Text();
  EXPECT_EQ(q.limit, 3);
  EXPECT_EQ(q.used, 1);
  EXPECT_EQ(q.me.PlanName, "Starter");
  svc.set("me", 200, FakeService::MeBody("+4", "0x1"));
  q = ctl->AccountQuota();
  // Counts are read as decimal numbers, so "0x1" is refused and not taken for 1.
  EXPECT_EQ(q.err.Text(), R"(invalid tunnel used "0x1")");
  // A failure returns no partial result: the limit stays 0 and the account record empty, although
  // the reply itself decoded.
  EXPECT_EQ(q.limit, 0);
  EXPECT_EQ(q.me.ID, "");
  svc.set("me", 503, "");
  q = ctl->AccountQuota();
  // No prefix is added here, unlike "load account quota: " at sign-in. The empty body leaves just
  // the status and the blank after it.
  EXPECT_EQ(q.err.Text(), "503 ");
}

TEST_F(ControllerTest, LogoutRevokesEndsAndForgets) {
  ASSERT_FALSE(ctl->Login("ann@example.com", kPassword));
  ctl->Logout();
  EXPECT_FALSE(ctl->IsLoggedIn());
  EXPECT_EQ(ctl->UserEmail(), "");
  auto seen = svc.server.Requests();
  ASSERT_GE(seen.size(), 2u);
  // The revoke goes out while the session still exists; ending the session is the last request.
  EXPECT_EQ(seen[seen.size() - 2].method, "DELETE");
  EXPECT_EQ(seen[seen.size() - 2].target, "/api/client-tokens/tok-1");
  EXPECT_EQ(seen.back().path, "/api/auth/logout");
  EXPECT_EQ(seen.back().Header("Cookie"), "zl_session=abc");
  EXPECT_TRUE(events.Get().empty()) << "nothing failed, nothing logged";
  // The fresh client holds no cookie.
  ASSERT_TRUE(ctl->AccountQuota().err.ok());
  EXPECT_FALSE(svc.server.Requests().back().HasHeader("Cookie"));
}

TEST_F(ControllerTest, LogoutWithoutATokenSkipsTheRevoke) {
  // Nothing was minted, so there is no token ID to revoke, but the session sign-out is sent all
  // the same.
  ctl->Logout();
  EXPECT_EQ(svc.server.Count("POST", "/api/auth/logout"), 1);
  for (const auto& r : svc.server.Requests()) EXPECT_NE(r.method, "DELETE");
}

// Sign-out with no answer from the service: the session ends here all the same, within the
// sign-out's time limit, and each failed step is logged.
struct LogoutCase {
  const char* name;
  bool hang;  // the service takes the requests and never answers; else nothing listens
  std::chrono::milliseconds limit;
  std::chrono::milliseconds atLeast, below;
  std::string reason;  // the end of both log lines; empty: any text
};
// gtest finds this function by its name and argument type and prints the case's name in place of
// the raw bytes of the struct.
void PrintTo(const LogoutCase& c, std::ostream* os) { *os << c.name; }

class LogoutWithoutTheService : public ControllerTest, public ::testing::WithParamInterface<LogoutCase> {};

TEST_P(LogoutWithoutTheService, StillSignsOut) {
  const LogoutCase& c = GetParam();
  // Reaches the controller only through the Make that follows, because options are handed over at
  // construction.
  logoutTimeout = c.limit;
  Make();
  ASSERT_FALSE(ctl->Login("ann@example.com", kPassword));
  // The service is taken away after the sign-in, which still needs its answers.
  if (c.hang) {
    svc.Hang();
  } else {
    svc.server.Stop();
  }
  auto start = std::chrono::steady_clock::now();
  ctl->Logout();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, c.atLeast);
  EXPECT_LT(took, c.below);
  EXPECT_FALSE(ctl->IsLoggedIn());
  auto ev = events.Get();
  // One line per step: a failed revoke must not keep the session sign-out from being tried.
  ASSERT_EQ(ev.size(), 2u);
  const std::string heads[] = {"log:[logout] revoke token: DELETE /api/client-tokens/tok-1: ",
                               "log:[logout] server: POST /api/auth/logout: "};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(ev[i].rfind(heads[i], 0), 0u) << ev[i];
    if (c.reason.empty()) {
      EXPECT_GT(ev[i].size(), heads[i].size()) << ev[i];
    } else {
      EXPECT_EQ(ev[i], heads[i] + c.reason);
    }
  }
}

// Down accepts any reason, as a refused connection is worded by the transport. Hanging has to last
// about as long as its 800 ms limit, with 100 ms of tolerance below, and its ceiling of 5 s is far
// under the 30 s the handlers would wait.
INSTANTIATE_TEST_SUITE_P(Service, LogoutWithoutTheService,
                         ::testing::Values(LogoutCase{"Down", false, 5000ms, 0ms, 7s, ""},
                                           LogoutCase{"Hanging", true, 800ms, 700ms, 5s, "context deadline exceeded"}),
                         [](const ::testing::TestParamInfo<LogoutCase>& p) { return std::string(p.param.name); });

TEST_F(ControllerTest, AccessPollingStopsOnceAccessIsActive) {
  svc.set("beta", 200, R"({"suspended":true})");
  std::atomic<int> active{0};
  // The returned context ends once the polling has stopped, which gives the test something to wait
  // for.
  const orv::Context ended = ctl->StartAccessPolling(orv::Context::Background(), 50ms, [&] { ++active; });
  // Two checks of a suspended account show that the polling repeats and does not stop at the first
  // answer.
  ASSERT_TRUE(zl::test::waitUntil([&] { return svc.server.Count("GET", "/api/beta") >= 2; }));
  EXPECT_FALSE(ended.Done());
  EXPECT_EQ(platform.Pump(), 0);
  svc.set("beta", 200, R"({"suspended":false})");
  svc.set("me", 200, FakeService::MeBody("1", "1"));  // active, no slot free: still ends the polling
  ASSERT_TRUE(ended.WaitFor(20s)) << "polling went on after access became active";
  // The callback is not run by the polling itself: it is posted to the UI queue, exactly once, and
  // runs in this Pump.
  EXPECT_EQ(platform.Pump(), 1);
  EXPECT_EQ(active.load(), 1);
  EXPECT_TRUE(events.Get().empty());
}

TEST_F(ControllerTest, AccessPollingWithAnEndedContextChecksNothing) {
  auto [ctx, cancel] = orv::Context::WithCancel(orv::Context::Background());
  cancel();
  bool called = false;
  // At an interval of 1 ms checks would follow quickly if polling had begun, which gives the zero
  // counts below their weight.
  const orv::Context ended = ctl->StartAccessPolling(ctx, 1ms, [&] { called = true; });
  ASSERT_TRUE(ended.WaitFor(20s));
  EXPECT_EQ(platform.Pump(), 0);
  EXPECT_FALSE(called);
  EXPECT_EQ(svc.server.Count("GET", "/api/beta"), 0);
  EXPECT_EQ(svc.server.Count("GET", "/api/auth/me"), 0);
}

// Failing checks do not end the polling; cancelling does, at once, also in the middle of a check
// (the one under way is abandoned and none starts after it).
TEST_F(ControllerTest, AccessPollingKeepsGoingThroughFailuresUntilCancelled) {
  // Both routes fail, yet a check asks both of them even so. The comparison of the two counts at
  // the end relies on that.
  svc.set("me", 500, "down");
  svc.set("beta", 502, "");
  auto [ctx, cancel] = orv::Context::WithCancel(orv::Context::Background());
  bool called = false;
  const orv::Context ended = ctl->StartAccessPolling(ctx, 30ms, [&] { called = true; });
  ASSERT_TRUE(zl::test::waitUntil([&] { return svc.server.Count("GET", "/api/beta") >= 3; }));
  zl::test::EventLog notes{20s};
  svc.NoteTo(&notes);
  // notes dies with this test body while the service lives on in the fixture, so the service must
  // drop it on every way out.
  const OnExit noMoreNotes{[&] { svc.NoteTo(nullptr); }};
  auto held = svc.Hold("beta");
  const OpenOnExit release{held};
  // From here on a check is known to be waiting inside the handler, so the cancel falls in the
  // middle of it.
  ASSERT_TRUE(notes.WaitFor("svc:holding beta"));
  svc.NoteTo(nullptr);
  // While that check is held no further one begins, so this count stands still until the cancel.
  const int checks = svc.server.Count("GET", "/api/auth/me");
  cancel();
  ASSERT_TRUE(ended.WaitFor(20s)) << "the check under way was not abandoned";
  held->Open();
  EXPECT_EQ(svc.server.Count("GET", "/api/auth/me"), checks) << "a check started after the cancel";
  // A check asks each route once, so the beta count must equal the number of checks as well.
  EXPECT_EQ(svc.server.Count("GET", "/api/beta"), checks);
  EXPECT_EQ(platform.Pump(), 0);
  EXPECT_FALSE(called);
  EXPECT_TRUE(events.Get().empty());
}

// The caller limits the polling with its context's deadline (the Tunnels page: 5 minutes): the
// polling stops at that limit whatever the checks find, and never reports access.
TEST_F(ControllerTest, AccessPollingStopsAtTheDeadlineOfItsContext) {
  struct Case {
    std::string name;
    std::string key;
    Reply reply;
  };
  const std::vector<Case> cases = {
      {"checks keep failing", "me", {500, "down"}},
      {"account stays suspended", "beta", {200, R"({"suspended":true})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    svc.set("me", 200, FakeService::MeBody("3", "1"));
    svc.set("beta", 200, R"({"suspended":false})");
    // Spoils one reply after both were reset, because the service and its request counts carry
    // over from the row before.
    svc.set(c.key, c.reply.status, c.reply.body);
    const int before = svc.server.Count("GET", "/api/auth/me");
    constexpr auto kLimit = 400ms;
    auto [ctx, cancel] = orv::Context::WithTimeout(orv::Context::Background(), kLimit);
    bool called = false;
    const orv::Context ended = ctl->StartAccessPolling(ctx, 20ms, [&] { called = true; });
    ASSERT_TRUE(ended.WaitFor(20s)) << "the polling outlived its limit";
    // Tells the deadline from an early stop: had the polling given up sooner, the context would
    // not have expired yet.
    EXPECT_TRUE(ctx.Err().Is(orv::ErrDeadlineExceeded())) << "ended before its limit: " << ctx.Err().Text();
    // At 20 ms apart the 400 ms leave time for many checks. Asking for two proves repetition and
    // still lets a slow machine pass.
    EXPECT_GE(svc.server.Count("GET", "/api/auth/me") - before, 2) << "checked until the limit";
    EXPECT_EQ(platform.Pump(), 0);
    EXPECT_FALSE(called);
    cancel();
  }
}

TEST_F(ControllerTest, ConnectRunsHandshakeThenEngineUntilDisconnect) {
  ASSERT_FALSE(ctl->Login("ann@example.com", kPassword));
  std::atomic<int> runs{0};
  // Written on the engine's thread and read only after "disconnected" has been seen, so the two do
  // not overlap.
  zl::HandshakeResponse seenReply;
  engine = [&](const orv::Context& ctx, const zl::HandshakeResponse& reply) {
    seenReply = reply;
    ++runs;
    ctx.Wait();
    return orv::errorf("control session: {}", ctx.Err());
  };
  ctl->Connect({"t-a", "t-b"});
  // True as soon as the task exists, even if the handshake has not been answered yet.
  EXPECT_TRUE(ctl->IsConnected());
  auto ids = ctl->ActiveTunnelIDs();
  EXPECT_EQ(ids, (std::vector<std::string>{"t-a", "t-b"}));
  // The caller gets a copy of the list, so changing it must leave the controller's own untouched.
  ids.push_back("changed");
  EXPECT_EQ(ctl->ActiveTunnelIDs().size(), 2u);
  // The 3 is the number of proxies in the handshake reply, not of the two IDs given to Connect.
  ASSERT_TRUE(events.WaitFor("status:connected (3 active)"));
  ctl->Connect({"t-c"});  // ignored while a task exists
  EXPECT_EQ(ctl->ActiveTunnelIDs(), (std::vector<std::string>{"t-a", "t-b"}));

  auto start = std::chrono::steady_clock::now();
  ctl->Disconnect();
  // The fixture's bound is 20 s, so a return within 2 s shows that Disconnect wakes when the task
  // ends and does not sleep until the bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE(events.WaitFor("status:disconnected"));
  EXPECT_FALSE(ctl->IsConnected());
  EXPECT_TRUE(ctl->ActiveTunnelIDs().empty());
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(seenReply.ServerAddr, "127.0.0.1:7000");
  EXPECT_EQ(seenReply.ClientToken, "ct-1");
  ASSERT_EQ(seenReply.Proxies.size(), 3u);
  EXPECT_EQ(seenReply.Proxies[1].RemotePort, 20001);

  // The stamp is kNow, 12:00:00.75 UTC, in the program's zone and without its fraction.
  const std::vector<std::string> want = {
      "status:connecting…",
      "log:[17:30:00] handshaking " + svc.server.Origin(),
      "log:[handshake ok] server=127.0.0.1:7000 proxies=3",
      "status:connected (3 active)",
      "log:[disconnect] cancelling…",
      "log:[shutdown] orv client exited cleanly",
      "status:disconnected",
  };
  EXPECT_EQ(events.Get(), want);

  // The handshake carried the bearer token, the IDs, and nothing of the session.
  ASSERT_EQ(svc.server.Count("POST", "/api/client/handshake"), 1);
  for (const auto& r : svc.server.Requests()) {
    if (r.path != "/api/client/handshake") continue;
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + kDesktopToken);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_FALSE(r.HasHeader("Cookie"));
    EXPECT_FALSE(r.HasHeader("Origin"));
    EXPECT_EQ(r.body, R"({"tunnels":["t-a","t-b"]})");
  }
}

// A refused handshake logs its error and goes straight to disconnected: no engine runs.
TEST_F(ControllerTest, FailedHandshakeGoesStraightToDisconnected) {
  ASSERT_FALSE(ctl->Login("ann@example.com", kPassword));
  struct Case {
    Reply reply;
    std::string line;
  };
  // The bodies are plain text here; they follow the status with their outer white space trimmed.
  const Case cases[] = {
      {{401, "  token revoked \n"}, "log:[handshake error] handshake 401: token revoked"},
      {{403, "  no tunnels for you \n"}, "log:[handshake error] handshake 403: no tunnels for you"},
  };
  bool ran = false;
  engine = [&](const orv::Context&, const zl::HandshakeResponse&) {
    ran = true;
    return orv::Error();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    events.Clear();
    svc.set("handshake", c.reply.status, c.reply.body);
    ctl->Connect({"t-a"});
    ASSERT_TRUE(events.WaitFor("status:disconnected"));
    const std::vector<std::string> want = {
        "status:connecting…",
        "log:[17:30:00] handshaking " + svc.server.Origin(),
        c.line,
        "status:disconnected",
    };
    EXPECT_EQ(events.Get(), want);
    EXPECT_FALSE(ran);
    // A Connect is ignored while a task exists, so the next row may start only when this one's
    // task is gone.
    EXPECT_TRUE(zl::test::waitUntil([&] { return !ctl->IsConnected(); }));
  }
}

TEST_F(ControllerTest, EngineEndingByItselfIsReported) {
  ASSERT_FALSE(ctl->Login("ann@example.com", kPassword));
  struct Case {
    orv::Error result;
    std::string line;
  };
  // The last row wraps a deadline error although nobody cancelled the run. It has to be reported,
  // so a context error alone must not pass for a clean stop. An empty error, as in the second row,
  // is a clean end.
  const std::vector<Case> cases = {
      {orv::Error::New("login to server: connection refused"), "log:[run error] login to server: connection refused"},
      {orv::Error(), "log:[shutdown] orv client exited cleanly"},
      {orv::errorf("dial: {}", orv::ErrDeadlineExceeded()), "log:[run error] dial: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    engine = [&](const orv::Context&, const zl::HandshakeResponse&) { return c.result; };
    Make();
    ctl->SetLogSink([this](const std::string& line) { events.Add("log:" + line); });
    ASSERT_FALSE(ctl->Login("ann@example.com", kPassword));
    Events mine{20s};
    ctl->SetLogSink([&](const std::string& line) { mine.Add("log:" + line); });
    ctl->SetStatusSink([&](const std::string& s) { mine.Add("status:" + s); });
    ctl->Connect({"t-a"});
    ASSERT_TRUE(mine.WaitFor("status:disconnected"));
    auto ev = mine.Get();
    // Connecting, handshaking, handshake ok and connected come first, so the line under test has
    // index 4 and "disconnected" follows it.
    ASSERT_EQ(ev.size(), 6u);
    EXPECT_EQ(ev[4], c.line);
    // The sinks refer to mine, which ends with this row while the controller lives on, so they are
    // taken out here.
    ctl->SetLogSink(nullptr);
    ctl->SetStatusSink(nullptr);
  }
}

zl::ConnectionState State(zl::ConnectionPhase phase, std::vector<std::string> ids = {}, std::int64_t active = 0,
                          std::string lastError = "") {
  zl::ConnectionState s;
  s.phase = phase;
  s.tunnelIDs = std::move(ids);
  s.activeCount = active;
  s.lastError = std::move(lastError);
  return s;
}

// Gives gtest a readable line for both sides of a mismatch. The {:?} format prints the error
// quoted and escaped, which makes stray blanks visible.
std::string Describe(const zl::ConnectionState& s) {
  std::string ids;
  for (const auto& id : s.tunnelIDs) ids += (ids.empty() ? "" : ",") + id;
  return fmt::format("phase={} ids=[{}] active={} error={:?}", static_cast<int>(s.phase), ids, s.activeCount,
                     s.lastError);
}

std::vector<std::string> Describe(const std::vector<zl::ConnectionState>& states) {
  std::vector<std::string> out;
  for (const auto& s : states) out.push_back(Describe(s));
  return out;
}

// The states one observer saw, and the status strings the sink got, in order.
std::vector<std::string> StatusStrings(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    // 7 is the length of "status:", so what remains is the string the sink received.
    if (e.starts_with("status:")) out.push_back(e.substr(7));
  }
  return out;
}

TEST_F(ControllerTest, ConnectionStateFollowsEveryConnection) {
  using zl::ConnectionPhase;
  const std::vector<std::string> ids = {"t-a", "t-b"};
  struct Case {
    std::string name;
    Reply handshake;
    orv::Error engineResult;  // when the engine ends by itself
    bool disconnect;          // else the engine serves until Disconnect
    std::vector<zl::ConnectionState> want;
  };
  const Reply ok = svc.get("handshake");
  // The IDs are carried while connecting and online and are gone once the run has ended. A failure
  // keeps its text with outer blanks trimmed: "connection refused " in the third row loses its
  // last character.
  const std::vector<Case> cases = {
      {"disconnected by the user",
       ok,
       {},
       true,
       {State(ConnectionPhase::connecting, ids), State(ConnectionPhase::online, ids, 3),
        State(ConnectionPhase::offline)}},
      {"handshake refused",
       {403, "  tunnel t-b is not runnable \n"},
       {},
       false,
       {State(ConnectionPhase::connecting, ids),
        State(ConnectionPhase::failed, {}, 0, "handshake 403: tunnel t-b is not runnable")}},
      {"engine fails after the handshake",
       ok,
       orv::Error::New("login to server: connection refused "),
       false,
       {State(ConnectionPhase::connecting, ids), State(ConnectionPhase::online, ids, 3),
        State(ConnectionPhase::failed, {}, 0, "login to server: connection refused")}},
      {"engine ends cleanly by itself",
       ok,
       {},
       false,
       {State(ConnectionPhase::connecting, ids), State(ConnectionPhase::online, ids, 3),
        State(ConnectionPhase::offline)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc.set("handshake", c.handshake.status, c.handshake.body);
    engine = [&](const orv::Context& ctx, const zl::HandshakeResponse&) {
      if (c.disconnect) ctx.Wait();
      return c.engineResult;
    };
    Make();
    Events mine{20s};
    ctl->SetLogSink([&](const std::string& line) { mine.Add("log:" + line); });
    ctl->SetStatusSink([&](const std::string& s) { mine.Add("status:" + s); });
    ASSERT_FALSE(ctl->Login("ann@example.com", kPassword));
    EXPECT_EQ(Describe(ctl->Connection()), Describe(State(ConnectionPhase::offline)));
    // Needs no lock, because observers run inside Pump, which this thread calls.
    std::vector<zl::ConnectionState> seen;
    auto sub = ctl->ObserveConnection([&](const zl::ConnectionState& s) { seen.push_back(s); });

    ctl->Connect(ids);
    // Connect itself moves the state, before any reply.
    EXPECT_EQ(Describe(ctl->Connection()), Describe(c.want.front()));
    if (c.disconnect) {
      ASSERT_TRUE(mine.WaitFor("status:connected (3 active)"));
      EXPECT_EQ(Describe(ctl->Connection()), Describe(c.want[1]));
      ctl->Disconnect();
    }
    ASSERT_TRUE(mine.WaitFor("status:disconnected"));
    EXPECT_EQ(Describe(ctl->Connection()), Describe(c.want.back()));
    EXPECT_FALSE(ctl->IsConnected());
    EXPECT_TRUE(seen.empty()) << "observers run on the UI thread only";
    // The status string goes out just before the state is posted.
    EXPECT_TRUE(zl::test::waitUntil([&] {
      platform.Pump();
      return seen.size() >= c.want.size();
    }));
    EXPECT_EQ(Describe(seen), Describe(c.want));
    // Every change also published its status string, in the same order.
    std::vector<std::string> strings;
    // Translating the observed states with statusString ties the two channels together: observers
    // and status sink must tell the same story.
    for (const auto& s : seen) strings.push_back(zl::statusString(s));
    EXPECT_EQ(StatusStrings(mine.Get()), strings);
    // The failure text is the one of the log line.
    if (c.want.back().phase == ConnectionPhase::failed) {
      const auto ev = mine.Get();
      const auto line = std::find_if(ev.begin(), ev.end(), [](const std::string& e) {
        return e.starts_with("log:[handshake error] ") || e.starts_with("log:[run error] ");
      });
      ASSERT_NE(line, ev.end());
      // Takes what follows the first closing bracket, so "log:[run error] login to server:
      // connection refused" leaves just the text that lastError must hold.
      EXPECT_EQ(std::string(orv::TrimSpace(line->substr(line->find(']') + 1))), c.want.back().lastError);

      // A new session starts without the last one's failure; no status string is published.
      const size_t before = mine.Get().size();
      ctl->Logout();  // posts the change before it returns
      platform.Pump();
      EXPECT_EQ(Describe(ctl->Connection()), Describe(State(ConnectionPhase::offline)));
      // Clearing the failure is a change of its own, so the observer gets one state more than the
      // run produced.
      ASSERT_EQ(seen.size(), c.want.size() + 1);
      EXPECT_EQ(Describe(seen.back()), Describe(State(ConnectionPhase::offline)));
      const auto after = mine.Get();
      EXPECT_TRUE(
          StatusStrings(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(before), after.end()))
              .empty());
    }
    // The observer and the sinks refer to seen and mine, so subscription and controller both end
    // before this row's variables do.
    sub.reset();
    ctl.reset();
  }
}

TEST_F(ControllerTest, EveryObserverSeesEveryChangeInOrderUntilItUnsubscribes) {
  ASSERT_FALSE(ctl->Login("ann@example.com", kPassword));
  std::vector<std::string> a, b, c;
  auto subA = ctl->ObserveConnection([&](const zl::ConnectionState& s) { a.push_back(zl::statusString(s)); });
  auto subB = ctl->ObserveConnection([&](const zl::ConnectionState& s) { b.push_back(zl::statusString(s)); });
  // An observer that drops another one: that one misses the change that did it.
  zl::Controller::Subscription subC;
  auto subD = ctl->ObserveConnection([&](const zl::ConnectionState& s) {
    if (s.phase == zl::ConnectionPhase::online) subC.reset();
  });
  // Registered after D, so D is told first and drops this observer during "online". The controller
  // must then skip C although the same change is still being delivered.
  subC = ctl->ObserveConnection([&](const zl::ConnectionState& s) { c.push_back(zl::statusString(s)); });

  ctl->Connect({"t-a"});
  ASSERT_TRUE(zl::test::waitUntil([&] {
    platform.Pump();
    return a.size() == 2;
  }));
  const std::vector<std::string> upToOnline = {"connecting…", "connected (3 active)"};
  EXPECT_EQ(a, upToOnline);
  EXPECT_EQ(b, upToOnline);
  EXPECT_EQ(c, std::vector<std::string>{"connecting…"});

  // The end is posted before B goes away; B still never sees it.
  ctl->Disconnect();
  ASSERT_TRUE(events.WaitFor("status:disconnected"));
  // The final state is now queued but not delivered. Unsubscribing at this moment shows that
  // membership is checked on delivery, not when the state is posted.
  ASSERT_TRUE(zl::test::waitUntil([&] { return platform.Queued() == 1; }));
  subB.reset();
  platform.Pump();
  EXPECT_EQ(a, (std::vector<std::string>{"connecting…", "connected (3 active)", "disconnected"}));
  EXPECT_EQ(b, upToOnline);
  EXPECT_EQ(c, std::vector<std::string>{"connecting…"});

  // Moving a subscription keeps one registration; a subscription may outlive the controller,
  // and so may a notification still waiting on the UI thread.
  zl::Controller::Subscription moved = std::move(subA);
  subA.reset();  // the moved-from handle owns nothing
  // Only a's observer still records, through the moved handle; that the move kept its registration
  // shows in the count below.
  ctl->Connect({"t-a"});
  // The controller's end has to see the task through, since the single Pump that follows must find
  // every state the run posted.
  ctl.reset();
  platform.Pump();
  // Three states from the first run and three from the second make six.
  EXPECT_EQ(a.size(), 6u);  // connecting, online and the end of the second run
  moved.reset();
}

TEST_F(ControllerTest, DisconnectWithoutATaskDoesNothing) {
  // The bound is 20 s here: a Disconnect that waited for no task would take that long.
  auto start = std::chrono::steady_clock::now();
  ctl->Disconnect();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(events.Get().empty());
  EXPECT_FALSE(ctl->IsConnected());
}

// The events after `mark` (an index into events.Get()).
std::vector<std::string> Since(zl::test::EventLog& log, std::size_t mark) {
  auto all = log.Get();
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
}

// The handshake cannot be interrupted, and neither can an engine that is slow to stop: Disconnect
// waits out its bound and returns with the task still there; the task then finishes alone (the
// engine started after the cancel is the real one and returns at once) and "disconnected" comes
// last.
TEST_F(ControllerTest, DisconnectReturnsAtItsBoundWhileTheTaskCannotStopYet) {
  struct Case {
    std::string name;
    bool holdHandshake;  // else the engine holds its return
    std::vector<std::string> afterRelease;
  };
  const std::vector<Case> cases = {
      {"handshake in flight",
       true,
       {"log:[handshake ok] server=127.0.0.1:7000 proxies=3", "status:connected (3 active)",
        "log:[shutdown] orv client exited cleanly", "status:disconnected"}},
      {"engine slow to stop", false, {"log:[shutdown] orv client exited cleanly", "status:disconnected"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disconnectWait = 300ms;
    std::atomic<int> runs{0};
    std::atomic<bool> cancelledOnEntry{false};
    std::atomic<std::chrono::steady_clock::duration> engineTook{};
    // Made directly and not by the server, so only this test opens it.
    auto engineGate = std::make_shared<zltest::Gate>();
    const OnExit endController{[&] { ctl.reset(); }};  // after the gates below are open
    const OpenOnExit releaseEngine{engineGate};
    engine = [&](const orv::Context& ctx, const zl::HandshakeResponse& reply) {
      ++runs;
      // Tells whether the cancel arrived before the engine began, as it must when the handshake
      // was the part held up.
      cancelledOnEntry = ctx.Done();
      const auto t0 = std::chrono::steady_clock::now();
      orv::Error err;
      if (c.holdHandshake) {
        // The real engine, handed a context that was cancelled during the handshake; the time
        // taken here shows how fast it gives up.
        err = zl::Run(ctx, reply);
      } else {
        ctx.Wait();
        engineGate->Wait(60s);
        err = orv::errorf("control session: {}", ctx.Err());
      }
      engineTook = std::chrono::steady_clock::now() - t0;
      return err;
    };
    Make();
    ASSERT_FALSE(ctl->Login("ann@example.com", kPassword));
    std::shared_ptr<zltest::Gate> handshake;
    if (c.holdHandshake) handshake = svc.Hold("handshake");
    // The guard opens its gate without checking for null, so the row that holds no handshake gets
    // a spare gate that nobody waits on.
    const OpenOnExit releaseHandshake{handshake ? handshake : std::make_shared<zltest::Gate>()};
    events.Clear();
    ctl->Connect({"t-a"});
    // Waits until the task is where it cannot stop: in the handler of the handshake, or inside the
    // engine.
    if (c.holdHandshake) {
      ASSERT_TRUE(svc.server.WaitFor("POST", "/api/client/handshake", 20s));
    } else {
      ASSERT_TRUE(events.WaitFor("status:connected (3 active)"));
    }
    const std::size_t mark = events.Get().size();

    const auto start = std::chrono::steady_clock::now();
    ctl->Disconnect();
    const auto took = std::chrono::steady_clock::now() - start;
    // The wait is set to 300 ms for this test. Disconnect must use it up in full, and the upper
    // check allows 10 s more for a slow machine.
    EXPECT_GE(took, disconnectWait);
    EXPECT_LT(took, disconnectWait + 10s);
    EXPECT_TRUE(ctl->IsConnected()) << "the task is still finishing";
    ctl->Connect({"t-z"});  // ignored: a task still exists
    EXPECT_EQ(ctl->ActiveTunnelIDs(), std::vector<std::string>{"t-a"});
    EXPECT_EQ(Since(events, mark), std::vector<std::string>{"log:[disconnect] cancelling…"});

    if (handshake) handshake->Open();
    engineGate->Open();
    ASSERT_TRUE(events.WaitFor("status:disconnected"));
    std::vector<std::string> want = {"log:[disconnect] cancelling…"};
    want.insert(want.end(), c.afterRelease.begin(), c.afterRelease.end());
    // In the handshake row the task still passes through "connected" after the cancel, because the
    // cancel takes effect in the engine and not between handshake and engine.
    EXPECT_EQ(Since(events, mark), want);
    EXPECT_FALSE(ctl->IsConnected());
    EXPECT_TRUE(ctl->ActiveTunnelIDs().empty());
    // One run, although Connect was called twice.
    EXPECT_EQ(runs.load(), 1);
    if (c.holdHandshake) {
      EXPECT_TRUE(cancelledOnEntry.load()) << "the engine started on the cancelled run";
      EXPECT_LT(engineTook.load(), 5s) << "the engine of a cancelled run returns at once";
    }
  }
}

// Sign-out while the handshake is still under way: the token is revoked once the handshake has
// returned and the task has ended, when that happens within Disconnect's bound; past the bound,
// sign-out goes on without it (revoking a token the handshake may still be using) and the task
// finishes alone later.
TEST_F(ControllerTest, SignOutWhileTheHandshakeIsInFlight) {
  struct Case {
    std::string name;
    std::chrono::milliseconds disconnectWait;
    bool releaseDuringLogout;
    // Log lines, status strings and the revoke, in order; "disconnected" (published by the task
    // as it ends, whichever way) is checked on its own: it is the last status.
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"handshake returns within the bound",
       20s,
       true,
       {"log:[disconnect] cancelling…", "log:[handshake ok] server=127.0.0.1:7000 proxies=3",
        "status:connected (3 active)", "log:[shutdown] orv client exited cleanly", "svc:revoke"}},
      {"handshake outlasts the bound",
       300ms,
       false,
       {"log:[disconnect] cancelling…", "svc:revoke", "log:[handshake ok] server=127.0.0.1:7000 proxies=3",
        "status:connected (3 active)", "log:[shutdown] orv client exited cleanly"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disconnectWait = c.disconnectWait;
    std::atomic<bool> cancelledOnEntry{false};
    engine = [&](const orv::Context& ctx, const zl::HandshakeResponse& reply) {
      cancelledOnEntry = ctx.Done();
      return zl::Run(ctx, reply);
    };
    // Declared before the guard that opens the gate and so run after it. A controller reset with
    // the handshake still held would have to wait for it.
    const OnExit endController{[&] {
      svc.NoteTo(nullptr);
      ctl.reset();
    }};
    Make();
    ASSERT_FALSE(ctl->Login("ann@example.com", kPassword));
    auto handshake = svc.Hold("handshake");
    const OpenOnExit release{handshake};
    events.Clear();
    svc.NoteTo(&events);
    ctl->Connect({"t-a"});
    // The handler notes this just before it waits, so the handshake is now in flight and cannot
    // finish by itself.
    ASSERT_TRUE(events.WaitFor("svc:holding handshake"));
    const std::size_t mark = events.Get().size();

    // Logout blocks while the handshake is held, and it is this thread that releases it, so the
    // sign-out needs a thread of its own.
    std::thread signOut([&] { ctl->Logout(); });
    if (c.releaseDuringLogout) {
      // An EXPECT and not an ASSERT: returning here with signOut still joinable would end the
      // program.
      EXPECT_TRUE(events.WaitFor("log:[disconnect] cancelling…"));
      handshake->Open();
      signOut.join();
      EXPECT_FALSE(ctl->IsConnected());
    } else {
      signOut.join();
      EXPECT_TRUE(ctl->IsConnected()) << "the task is still finishing";
      handshake->Open();
    }
    EXPECT_FALSE(ctl->IsLoggedIn());
    ASSERT_TRUE(events.WaitFor("status:disconnected"));
    // The revoke and the final status come from different threads and either may be the later one,
    // so both are awaited before the log is read.
    ASSERT_TRUE(events.WaitFor("svc:revoke"));
    svc.NoteTo(nullptr);
    auto seen = Since(events, mark);
    std::erase(seen, "status:disconnected");
    EXPECT_EQ(seen, c.want);
    const auto all = events.Get();
    EXPECT_EQ(StatusStrings(all).back(), "disconnected");
    EXPECT_EQ(std::count(all.begin(), all.end(), "status:disconnected"), 1);
    EXPECT_FALSE(ctl->IsConnected());
    EXPECT_TRUE(cancelledOnEntry.load());
  }
}

TEST_F(ControllerTest, LogoutStopsTheEngineFirst) {
  ASSERT_FALSE(ctl->Login("ann@example.com", kPassword));
  ctl->Connect({"t-a"});
  ASSERT_TRUE(events.WaitFor("status:connected (3 active)"));
  ctl->Logout();
  EXPECT_FALSE(ctl->IsConnected());
  EXPECT_FALSE(ctl->IsLoggedIn());
  // Read without waiting, since the task has published its end by the time Logout returns. A
  // failed revoke or session sign-out would have added lines after the last status.
  auto ev = events.Get();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[ev.size() - 3], "log:[disconnect] cancelling…");
  EXPECT_EQ(ev[ev.size() - 2], "log:[shutdown] orv client exited cleanly");
  EXPECT_EQ(ev.back(), "status:disconnected");
}

TEST_F(ControllerTest, OpenDashboardPages) {
  ctl->OpenAccountPage();
  ctl->OpenPricingPage();
  ctl->openDashboard("/docs");
  EXPECT_EQ(platform.Opened(),
            (std::vector<std::string>{svc.server.Origin() + "/dashboard", svc.server.Origin() + "/dashboard/billing",
                                      svc.server.Origin() + "/docs"}));
  platform.FailOpen(orv::Error::New("no browser"));
  ctl->openDashboard("/support");
  // A browser that fails to open is logged and not returned to the caller. The three calls that
  // worked left no line.
  EXPECT_EQ(events.Get(), (std::vector<std::string>{"log:[account] open browser: no browser"}));
}

TEST_F(ControllerTest, WrappersUseTheCurrentSession) {
  svc.server.Routes().Get("/api/tunnels", [](const httplib::Request& req, httplib::Response& res) {
    // Refuses a request without a cookie, so the two list calls around the sign-in show that the
    // wrapper uses the client holding the session.
    res.status = req.get_header_value("Cookie").empty() ? 401 : 200;
    res.set_content(
        res.status == 200 ? R"([{"id":"t1","lease_status":"active","runnable":true}])" : R"({"error":"unauthorized"})",
        "application/json");
  });
  auto before = ctl->ListTunnels();
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Text(), "401 unauthorized");
  ASSERT_FALSE(ctl->Login("ann@example.com", kPassword));
  auto list = ctl->ListTunnels();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  auto v = ctl->VerificationStatus();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Status, "verified");
}

TEST_F(ControllerTest, SignOutDoesNotWaitForARunningExchange) {
  auto gate = svc.server.NewGate();
  svc.server.Routes().Get("/api/tunnels", [gate](const httplib::Request&, httplib::Response& res) {
    gate->Wait(30s);
    res.set_content("[]", "application/json");
  });
  ASSERT_FALSE(ctl->Login("ann@example.com", kPassword));
  // Starts out as an error, so a reload that never stored its result cannot pass for a success.
  orv::Result<std::vector<zl::Tunnel>> listed = orv::Error::New("not yet");
  std::thread reload([&] { listed = ctl->ListTunnels(); });
  ASSERT_TRUE(svc.server.WaitFor("GET", "/api/tunnels", 20s));

  auto start = std::chrono::steady_clock::now();
  ctl->Logout();
  // The handler could hold its reply for 30 s, so finishing within 3 s shows that the sign-out
  // does not wait for the running call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(ctl->IsLoggedIn());
  gate->Open();
  reload.join();
  // The reload finished on the client it started with, session cookie and all.
  ASSERT_TRUE(listed) << listed.error().Text();
  for (const auto& r : svc.server.Requests()) {
    if (r.path == "/api/tunnels") {
      EXPECT_EQ(r.Header("Cookie"), "zl_session=abc");
    }
  }
}

}  // namespace
