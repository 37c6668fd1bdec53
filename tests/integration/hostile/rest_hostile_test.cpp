// The REST client and the session controller against an HTTPS service that
// misbehaves: bodies far beyond any record, bodies that never end, records
// with the wrong JSON types, and replies that drip one byte a second. Every
// exchange ends with an error value that says what went wrong, memory stays
// bounded by the reply limit, and the time limit and cancellation hold.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/api/client.h"
#include "core/controller/controller.h"
#include "support/hostile_service.h"

namespace {

using namespace std::chrono_literals;
using hostiletest::HostileService;
using Behaviour = HostileService::Behaviour;

// One MiB is 1,048,576 bytes; being unsigned, it keeps products such as 200 * kMiB in std::size_t
// and matches the type of the byte counters compared with it.
constexpr std::size_t kMiB = 1u << 20;

// Each case gets a new service and client, so the byte count checked at the end belongs to one
// exchange only. All four must fail with the same text, whether the length was declared, the body
// was chunked or the status was an error.
TEST(HostileRest, OversizedAndEndlessBodiesFailAtTheReplyLimit) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    int status;
  };
  const Case cases[] = {
      {"200 MiB with its length declared", Behaviour::kHugeDeclared, 200},
      {"200 MiB chunked", Behaviour::kHugeChunked, 200},
      {"endless chunked", Behaviour::kEndless, 200},
      {"endless chunked error page", Behaviour::kEndless, 502},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HostileService svc;
    svc.Serve("/api/tunnels", tc.behaviour, tc.status);
    zl::Client client(svc.Origin(), svc.CaFile());
    auto got = client.ListTunnels(orv::Context::Background());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "GET /api/tunnels: response body larger than 16 MiB");
    // An error status normally becomes an APIError, but the size limit wins: even the 502 case
    // must report the oversized body and carry no status.
    EXPECT_EQ(got.error().As<zl::APIError>(), nullptr);
    // The service saw the client go away: it sent at most about the limit.
    EXPECT_TRUE(svc.WaitIdle(30s));
    // The bound is deliberately loose, because bytes already in flight when the client hangs up
    // still count as sent. It is enough to show that the transfer stopped before a 200 MiB body
    // was through.
    EXPECT_LT(svc.BytesSent(), 200 * kMiB);
  }
}

// Pins both sides of the boundary: a body of exactly kMaxResponseBody bytes is parsed, and one
// byte more is refused.
TEST(HostileRest, ABodyOfExactlyTheLimitIsRead) {
  HostileService svc;
  std::string body = R"([{"id":"t1","name":"web","type":"http","local_addr":"127.0.0.1:80"}])";
  // JSON allows whitespace after the closing bracket, so padding with spaces brings the body to
  // the exact size while it still holds one valid record.
  body.resize(zl::http::kMaxResponseBody, ' ');
  svc.ServeBody("/api/tunnels", body);
  zl::Client client(svc.Origin(), svc.CaFile());
  auto got = client.ListTunnels(orv::Context::Background());
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Name, "web");

  // The extra byte is only another space, so the JSON stays valid and the size alone can cause the
  // failure.
  body.push_back(' ');
  svc.ServeBody("/api/tunnels", body);
  auto over = client.ListTunnels(orv::Context::Background());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "GET /api/tunnels: response body larger than 16 MiB");
}

// Covers both sources of an APIError message: the raw page when the body is not JSON, and the
// "error" key when it is. Either way the text is cut at 512 bytes and an ellipsis is added.
TEST(HostileRest, ErrorPagesAreCutToAShortMessage) {
  HostileService svc;
  std::string page = "<html>" + std::string(1 * kMiB, 'x') + "</html>";
  svc.ServeBody("/api/tunnels", page, 502);
  // A multi-byte character across the cut is not split.
  std::string wide = std::string(511, 'a') + "\xc3\xa9" + std::string(100, 'b');
  svc.ServeBody("/api/auth/me", R"({"error":")" + wide + R"("})", 500);
  zl::Client client(svc.Origin(), svc.CaFile());

  auto got = client.ListTunnels(orv::Context::Background());
  ASSERT_FALSE(got);
  const auto* api = got.error().As<zl::APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 502);
  // The opening tag takes 6 bytes and 506 of the x's fill the rest: 6 + 506 = 512.
  EXPECT_EQ(api->Message, "<html>" + std::string(506, 'x') + "…");

  auto me = client.CurrentUser(orv::Context::Background());
  ASSERT_FALSE(me);
  api = me.error().As<zl::APIError>();
  ASSERT_NE(api, nullptr);
  // The two-byte character starts after 511 bytes, so a cut at 512 would keep half of it. The cut
  // moves back to 511 and drops the character whole.
  EXPECT_EQ(api->Message, std::string(511, 'a') + "…");
}

TEST(HostileRest, RecordsWithWrongJsonTypesFailWithTheKeyNamed) {
  struct Case {
    const char* path;
    std::string body;
    std::string error;  // the expected text (empty: any error)
  };
  // Cases with an empty error text only need to fail with a short message. The value
  // 18446744073709551615 is 2^64 - 1, above the int64 maximum of 9223372036854775807, so it is a
  // type error and must not wrap. The run of opening brackets is far below the reply limit, so it
  // reaches the parser and tests very deep nesting.
  const std::vector<Case> cases = {
      {"/api/tunnels", R"([{"id":5}])", R"(json: cannot unmarshal number into field "id" of type string)"},
      {"/api/tunnels", R"([{"id":"t","remote_port":"80"}])",
       R"(json: cannot unmarshal string into field "remote_port" of type int64)"},
      {"/api/tunnels", R"([{"id":"t","remote_port":1e400}])", ""},
      {"/api/tunnels", R"([{"id":"t","remote_port":18446744073709551615}])",
       R"(json: cannot unmarshal number into field "remote_port" of type int64)"},
      {"/api/tunnels", R"([{"id":"t","runnable":"yes"}])",
       R"(json: cannot unmarshal string into field "runnable" of type bool)"},
      {"/api/tunnels", R"([{"id":"t","expires_at":12}])", ""},
      {"/api/tunnels", R"([{"id":"t","expires_at":"yesterday"}])", ""},
      {"/api/tunnels", R"({"tunnels":[]})", ""},
      {"/api/tunnels", R"([1,2,3])", ""},
      {"/api/tunnels", std::string(1 * kMiB, '['), ""},
      {"/api/tunnels", "", ""},
      {"/api/auth/me", R"({"email":["a@b"]})", R"(json: cannot unmarshal array into field "email" of type string)"},
      {"/api/auth/me", R"({"tunnel_limit":{"n":3}})",
       R"(json: cannot unmarshal object into field "tunnel_limit" of type string)"},
      {"/api/auth/me", R"("me")", ""},
      {"/api/client/updates", R"({"version":"2.0.0","platforms":{"linux-amd64":"http://x"}})", ""},
      {"/api/client/updates", R"({"version":"2.0.0","platforms":[1]})", ""},
      {"/api/beta", R"({"suspended":"no"})", R"(json: cannot unmarshal string into field "suspended" of type bool)"},
  };
  // One service and one client serve the whole table; the reply for the path is replaced before
  // each request, so a failed parse must not disturb the next exchange.
  HostileService svc;
  zl::Client client(svc.Origin(), svc.CaFile());
  const auto bg = orv::Context::Background();
  for (const auto& tc : cases) {
    // The body is cut to 80 characters because one case is 1 MiB long and would flood the failure
    // output.
    SCOPED_TRACE(std::string(tc.path) + " " + tc.body.substr(0, 80));
    svc.ServeBody(tc.path, tc.body);
    orv::Error err;
    // The copy into a std::string makes the comparisons below compare text; two const char
    // pointers would compare addresses.
    const std::string path = tc.path;
    if (path == "/api/tunnels") {
      err = client.ListTunnels(bg).error();
    } else if (path == "/api/auth/me") {
      err = client.CurrentUser(bg).error();
    } else if (path == "/api/client/updates") {
      err = client.LatestRelease(bg).error();
    } else {
      // Every path not named above lands here, which today is only /api/beta. A case for a new
      // path needs its own branch, or the wrong call is tested.
      err = client.VerificationStatus(bg).error();
    }
    ASSERT_TRUE(err);
    if (!tc.error.empty()) {
      EXPECT_EQ(err.Text(), tc.error);
    }
    // Keeps the error from echoing the reply, which matters most for the 1 MiB body.
    EXPECT_LT(err.Text().size(), 300u) << err.Text();
  }
}

// Three ways to end the same kind of stalled reply, each with its own error: the client's time
// limit, the deadline of the caller's context, and a cancel from another thread.
TEST(HostileRest, ASlowDripEndsAtTheTimeLimitOrAtCancellation) {
  HostileService svc;
  svc.Serve("/api/tunnels", Behaviour::kDrip);
  svc.Serve("/api/auth/login", Behaviour::kDrip);

  // The client's own limit.
  zl::Client quick(svc.Origin(), svc.CaFile(), 1500ms);
  auto t0 = std::chrono::steady_clock::now();
  auto got = quick.ListTunnels(orv::Context::Background());
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(got);
  // Calling rfind with position 0 is a prefix test, so any detail that follows the timeout text is
  // accepted.
  EXPECT_EQ(got.error().Text().rfind("GET /api/tunnels: Timeout was reached", 0), 0u) << got.error().Text();
  // The lower bound shows that the client really waited for its limit and did not fail early; 100
  // ms of slack allows for timer rounding. The upper bound is wide so that a loaded machine does
  // not fail the test.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 15s);

  // The caller's deadline, shorter than the client's limit.
  zl::Client patient(svc.Origin(), svc.CaFile());
  auto [dctx, dcancel] = orv::Context::WithTimeout(orv::Context::Background(), 1500ms);
  t0 = std::chrono::steady_clock::now();
  auto late = patient.ListTunnels(dctx);
  took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(late);
  // The deadline must be recognisable as an error value, so callers can tell it from the client's
  // own limit without reading the text.
  EXPECT_TRUE(late.error().Is(orv::ErrDeadlineExceeded())) << late.error().Text();
  EXPECT_LT(took, 15s);
  dcancel();

  // Cancellation from another thread while the reply drips.
  auto [cctx, cancel] = orv::Context::WithCancel(orv::Context::Background());
  // Login blocks this thread, so the cancel has to come from another one. The init capture gives
  // that thread its own copy of the cancel function.
  std::thread canceller([&, c = cancel] {
    // Waiting for the exchange to start, then a little longer, makes the cancel land during the
    // reply and not before the request is sent.
    svc.WaitStarted("/api/auth/login", 30s);
    std::this_thread::sleep_for(300ms);
    c();
  });
  t0 = std::chrono::steady_clock::now();
  orv::Error err = patient.Login(cctx, "drip@example.test", "pw-secret-123");
  took = std::chrono::steady_clock::now() - t0;
  // The join must come before the assertions: a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(orv::ErrCanceled())) << err.Text();
  EXPECT_LT(took, 15s);
  EXPECT_EQ(err.Text().find("pw-secret"), std::string::npos);
}

TEST(HostileRest, ControllerSignInEndsWithTheErrorAndNoSessionLeft) {
  struct Case {
    const char* name;
    const char* path;  // the exchange that misbehaves
    Behaviour behaviour;
    std::string error;  // start of the sign-in error
  };
  // The expected texts follow the order of sign-in: login, account record, then token. The later
  // two steps put their own prefix before the request's error, so the failing step can be read
  // from the text.
  const Case cases[] = {
      {"endless sign-in reply", "/api/auth/login", Behaviour::kEndless,
       "POST /api/auth/login: response body larger than 16 MiB"},
      {"dripping sign-in reply", "/api/auth/login", Behaviour::kDrip, "POST /api/auth/login: Timeout was reached"},
      {"huge account record", "/api/auth/me", Behaviour::kHugeChunked,
       "load account quota: GET /api/auth/me: response body larger than 16 MiB"},
      {"dripping token reply", "/api/client-tokens", Behaviour::kDrip,
       "mint desktop token: POST /api/client-tokens: Timeout was reached"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HostileService svc;
    svc.ServeBody("/api/auth/login", R"({"ok":true})");
    svc.ServeBody("/api/auth/me", R"({"id":"u1","email":"a@example.test","tunnel_limit":"3","tunnel_used":"0"})");
    svc.ServeBody("/api/client-tokens", R"({"id":"tok1","label":"x","token":"dt-secret"})");
    svc.ServeBody("/api/auth/logout", "{}");
    // This must come after the healthy replies above, since it replaces one of them; the other
    // steps keep working and sign-in gets as far as the chosen exchange.
    svc.Serve(tc.path, tc.behaviour);

    zl::ControllerOptions o;
    o.apiURL = svc.Origin();
    o.caFile = svc.CaFile();
    // The short limit ends the dripping cases quickly; the oversized ones are expected to hit the
    // size limit first.
    o.requestTimeout = 1500ms;
    o.runEngine = [](const orv::Context&, const zl::HandshakeResponse&) { return orv::Error::New("no engine"); };
    zl::Controller c(std::move(o));
    orv::Error err = c.Login("a@example.test", "pw-secret-123");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind(tc.error, 0), 0u) << err.Text();
    EXPECT_FALSE(c.IsLoggedIn());
    // When the login exchange itself fails there is no session to end, so a logout request is
    // expected only for the later steps.
    if (std::string(tc.path) != "/api/auth/login") {
      // Signed in at the service, then failed: the session is ended again.
      EXPECT_TRUE(svc.Server().WaitFor("POST", "/api/auth/logout", 10s));
    }
    // Error texts may be shown or logged, so neither the password that was sent nor the token in
    // the service's reply may appear in them.
    EXPECT_EQ(err.Text().find("pw-secret"), std::string::npos);
    EXPECT_EQ(err.Text().find("dt-secret"), std::string::npos);
  }
}

}  // namespace
