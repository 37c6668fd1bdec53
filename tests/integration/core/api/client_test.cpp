/*
 * Exercises the API client against a local HTTPS server that records the requests reaching it, so
 * a test can check both what a call returned and what went over the wire. Routes are registered
 * before the server starts; calls then run through a zl::Client, and the recorded requests are
 * compared in order of arrival. Handlers run on the server's threads, so a value that changes
 * while they serve is atomic. The last test goes below the client and calls zl::http::Perform
 * directly.
 */
#include "core/api/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/api/transport.h"
#include "support/https_fixture.h"

namespace {

using namespace std::chrono_literals;
using zltest::HttpsServer;
using zltest::TestCA;

orv::Context Bg() { return orv::Context::Background(); }

void Json(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

// Registers the session routes that several tests share but leaves the server stopped, so that a
// test can add routes of its own before it calls Start.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& r = server.Routes();
    r.Post("/api/auth/login", [](const httplib::Request&, httplib::Response& res) {
      // Everything after the first semicolon is an instruction to the cookie holder. A client
      // sends back just the name and value, which is why the tests expect the Cookie header
      // "zl_session=s3ss10n".
      res.set_header("Set-Cookie", "zl_session=s3ss10n; Path=/; HttpOnly; Secure");
      Json(res, 200, R"({"ok":true})");
    });
    r.Post("/api/auth/logout", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    r.Get("/api/auth/me", [](const httplib::Request&, httplib::Response& res) {
      // The two quota counts are JSON strings, not numbers. The extra object is a key the client
      // has no use for: CurrentUser succeeding on this reply shows that unknown keys do not fail
      // decoding.
      Json(res, 200,
           R"({"id":"u1","email":"ann@example.com","role":"user","plan":"starter","plan_name":"Starter",)"
           R"("tunnel_limit":"3","tunnel_used":"1","extra":{"ignored":[1,2]}})");
    });
  }
  // The suffix goes onto the origin unchanged, which lets a test pass trailing slashes. The CA
  // file is needed because the server's certificate comes from the test's own CA, unknown to the
  // system roots. Callers start the server first.
  std::unique_ptr<zl::Client> NewClient(const std::string& suffix = "") {
    return std::make_unique<zl::Client>(server.Origin() + suffix, ca.CertFile());
  }

  TestCA ca;
  // Declared after ca because it is built from it. Members are destroyed in reverse order, so the
  // server also goes away before its CA.
  HttpsServer server{ca};
};

TEST_F(ClientTest, LoginCookieGoesWithLaterCallsOfTheSameClientOnly) {
  server.Start();
  auto a = NewClient();
  auto b = NewClient();
  // Login returns an error, which converts to true on failure, so ASSERT_FALSE means success. The
  // results of calls that return a value convert the other way round: true means the value is
  // there.
  ASSERT_FALSE(a->Login(Bg(), "ann@example.com", "pw"));
  auto me = a->CurrentUser(Bg());
  ASSERT_TRUE(me) << me.error().Text();
  EXPECT_EQ(me->Email, "ann@example.com");
  EXPECT_EQ(me->TunnelLimit, "3");
  // Client b never signed in, but the route answers anyone, so the call succeeds and the missing
  // cookie shows only in the recorded request.
  ASSERT_TRUE(b->CurrentUser(Bg()));

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[0].HasHeader("Cookie"));
  EXPECT_EQ(seen[1].Header("Cookie"), "zl_session=s3ss10n");
  EXPECT_FALSE(seen[2].HasHeader("Cookie"));
}

TEST_F(ClientTest, HeadersAndBodiesOnTheWire) {
  server.Routes().Post("/api/client-tokens", [](const httplib::Request&, httplib::Response& res) {
    Json(res, 201, R"({"id":"t1","label":"L","token":"dtok"})");
  });
  server.Routes().Post("/api/tunnels", [](const httplib::Request&, httplib::Response& res) {
    Json(res, 201, R"({"id":"n1","name":"web","type":"http","local_addr":"127.0.0.1:3000","runnable":true})");
  });
  server.Start();
  auto c = NewClient();
  // The quote inside the password must arrive escaped in the JSON body; pasted in unescaped, it
  // would end the string early.
  ASSERT_FALSE(c->Login(Bg(), "ann@example.com", "p\"w"));
  ASSERT_FALSE(c->Logout(Bg()));
  auto tok = c->CreateToken(Bg(), "desktop-x");
  ASSERT_TRUE(tok) << tok.error().Text();
  EXPECT_EQ(tok->Plaintext, "dtok");
  // Empty name and subdomain must be left out of the body altogether, not sent as empty strings.
  // Compare the bodies expected for seen[3] and seen[4].
  ASSERT_TRUE(c->CreateTunnel(Bg(), "http", "", "", "127.0.0.1:3000"));
  ASSERT_TRUE(c->CreateTunnel(Bg(), "tcp", "db", "sub", "localhost:5432"));

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 5u);
  // These calls identify themselves by the session cookie, so no Authorization header may appear,
  // not even after CreateToken has returned a token.
  for (const auto& s : seen) {
    EXPECT_EQ(s.Header("Origin"), server.Origin()) << s.path;
    EXPECT_FALSE(s.HasHeader("Authorization"));
  }
  EXPECT_EQ(seen[0].body, R"({"email":"ann@example.com","password":"p\"w"})");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  // Logout posts no body, and a request without a body must not announce a content type.
  EXPECT_EQ(seen[1].body, "");
  EXPECT_FALSE(seen[1].HasHeader("Content-Type"));
  EXPECT_EQ(seen[2].body, R"({"label":"desktop-x"})");
  EXPECT_EQ(seen[3].body, R"({"type":"http","local_addr":"127.0.0.1:3000"})");
  EXPECT_EQ(seen[4].body, R"({"type":"tcp","name":"db","subdomain":"sub","local_addr":"localhost:5432"})");
}

TEST_F(ClientTest, GetCarriesNoContentType) {
  server.Start();
  ASSERT_TRUE(NewClient()->CurrentUser(Bg()));
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].HasHeader("Content-Type"));
  EXPECT_EQ(seen[0].Header("Origin"), server.Origin());
}

// A failure status becomes a zl::APIError. Its message is the text under "error" when that is a
// non-empty string, and otherwise the raw body with the white space around it trimmed.
TEST_F(ClientTest, ErrorBodiesBecomeAPIErrors) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  // In the second row "error" is an empty string and so of no use: the message is the body,
  // {"error":""}, without its outer blanks. In the last row "error" is the number 42, not a
  // string, so the body is kept there too.
  const std::vector<Case> cases = {
      {403, R"({"error":"tunnel quota exceeded","code":17})", "tunnel quota exceeded"},
      {400, R"(  {"error":""}  )", R"({"error":""})"},
      {400, R"({"message":"no error key"})", R"({"message":"no error key"})"},
      {500, "  \t internal failure, try later \n", "internal failure, try later"},
      {502, "", ""},
      {401, R"({"error":42})", R"({"error":42})"},
  };
  // Tells the handler, which runs on a server thread, which row to serve. Only this index changes;
  // the table itself is constant.
  std::atomic<std::size_t> which{0};
  server.Routes().Get("/api/tunnels", [&](const httplib::Request&, httplib::Response& res) {
    const Case& c = cases[which.load()];
    res.status = c.status;
    // Sets the body without declaring it JSON, so finding the "error" key cannot depend on an
    // application/json reply header.
    res.body = c.body;
  });
  server.Start();
  auto client = NewClient();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    which = i;
    auto got = client->ListTunnels(Bg());
    ASSERT_FALSE(got) << i;
    const auto* api = got.error().As<zl::APIError>();
    ASSERT_NE(api, nullptr) << got.error().Text();
    EXPECT_EQ(api->Status, cases[i].status);
    EXPECT_EQ(api->Message, cases[i].message);
    // Status and message are joined by a blank even when the message is empty: the 502 row gives
    // "502 " with the blank at its end.
    EXPECT_EQ(got.error().Text(), std::to_string(cases[i].status) + " " + cases[i].message);
    // Still reachable through a wrapping prefix.
    auto wrapped = orv::errorf("load account quota: {}", got.error());
    ASSERT_NE(wrapped.As<zl::APIError>(), nullptr);
    EXPECT_EQ(wrapped.As<zl::APIError>()->Status, cases[i].status);
  }
}

// Logout and DeleteTunnel expect no record back, so an empty reply is a success for them.
// VerificationStatus has to decode one, so for it an empty 200 is a failure.
TEST_F(ClientTest, EmptySuccessBodyIsFineOnlyWithoutAReplyRecord) {
  server.Routes().Get("/api/beta", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  server.Routes().Delete(R"(/api/tunnels/(.*))",
                         [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  server.Start();
  auto c = NewClient();
  EXPECT_FALSE(c->Logout(Bg()));
  EXPECT_FALSE(c->DeleteTunnel(Bg(), "t1"));
  auto v = c->VerificationStatus(Bg());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().As<zl::APIError>(), nullptr);
  // With position 0, rfind can match only at the very start, so npos means that the text does not
  // begin with "GET ".
  EXPECT_EQ(v.error().Text().rfind("GET ", 0), std::string::npos) << "decoding errors carry no request prefix";
  EXPECT_NE(v.error().Text().find("parse error"), std::string::npos) << v.error().Text();
}

TEST_F(ClientTest, QuotaCountsAsNumbersFailDecoding) {
  // The fixture's server already has a route for this path from SetUp, and httplib takes the first
  // route that matches, so a second server is needed to give another reply.
  HttpsServer numeric(ca);
  numeric.Routes().Get("/api/auth/me", [](const httplib::Request&, httplib::Response& res) {
    Json(res, 200, R"({"id":"u1","tunnel_limit":3,"tunnel_used":"0"})");
  });
  numeric.Start();
  zl::Client c(numeric.Origin(), ca.CertFile());
  auto me = c.CurrentUser(Bg());
  ASSERT_FALSE(me);
  // The other values in this reply are strings as expected, so tunnel_limit is the only key that
  // can fail, and the error has to name it.
  EXPECT_NE(me.error().Text().find("tunnel_limit"), std::string::npos) << me.error().Text();
  EXPECT_EQ(me.error().As<zl::APIError>(), nullptr);
}

TEST_F(ClientTest, TrailingSlashesOfTheOriginGiveOneSlash) {
  server.Start();
  // One slash and three must both disappear. A slash left over would make the target
  // "//api/auth/me" and the Origin header differ from the server's.
  for (const char* suffix : {"/", "///"}) {
    auto c = NewClient(suffix);
    EXPECT_EQ(c->BaseURL(), server.Origin());
    ASSERT_TRUE(c->CurrentUser(Bg()));
  }
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.target, "/api/auth/me");
    EXPECT_EQ(s.Header("Origin"), server.Origin());
  }
}

TEST_F(ClientTest, IDsTravelAsOnePathSegment) {
  // The pattern accepts any tail after the collection name; the real check is on the raw targets
  // recorded below.
  server.Routes().Delete(R"(/api/(tunnels|client-tokens)/(.*))",
                         [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.Start();
  auto c = NewClient();
  ASSERT_FALSE(c->DeleteTunnel(Bg(), "9f8e7d6c-0001-ABCD_x~y.z"));
  ASSERT_FALSE(c->DeleteToken(Bg(), "tok_123"));
  ASSERT_FALSE(c->DeleteTunnel(Bg(), "../auth/logout?x=1#frag"));
  ASSERT_FALSE(c->DeleteToken(Bg(), ".."));
  ASSERT_FALSE(c->DeleteTunnel(Bg(), "a b/%"));
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 5u);
  // Letters, digits and the characters - . _ ~ have no special meaning in a URL and pass
  // unchanged.
  EXPECT_EQ(seen[0].target, "/api/tunnels/9f8e7d6c-0001-ABCD_x~y.z");
  EXPECT_EQ(seen[1].target, "/api/client-tokens/tok_123");
  // Slash, question mark, equals sign and hash become %2F, %3F, %3D and %23, so the ID can neither
  // add segments nor start a query or fragment. The leading dots may stay, since the segment holds
  // more than dots.
  EXPECT_EQ(seen[2].target, "/api/tunnels/..%2Fauth%2Flogout%3Fx%3D1%23frag");
  // Left as they are, two dots alone mean "one level up", and URL handling would reduce the path
  // to /api/. Encoding the dots keeps the request on the token.
  EXPECT_EQ(seen[3].target, "/api/client-tokens/%2E%2E");
  EXPECT_EQ(seen[4].target, "/api/tunnels/a%20b%2F%25");
  for (const auto& s : seen) EXPECT_EQ(s.method, "DELETE");
}

TEST_F(ClientTest, TransportFailureNamesMethodAndPath) {
  server.Start();
  int port = server.Port();
  server.Stop();  // nothing listens there any more
  zl::Client c("https://127.0.0.1:" + std::to_string(port), ca.CertFile());
  auto me = c.CurrentUser(Bg());
  ASSERT_FALSE(me);
  // Equality with 0 makes this a starts-with test. The rest of the text comes from the transport
  // and can vary, so just the prefix is fixed.
  EXPECT_EQ(me.error().Text().rfind("GET /api/auth/me: ", 0), 0u) << me.error().Text();
  EXPECT_EQ(me.error().As<zl::APIError>(), nullptr);
  auto err = c.Logout(Bg());
  EXPECT_EQ(err.Text().rfind("POST /api/auth/logout: ", 0), 0u) << err.Text();
}

TEST_F(ClientTest, UntrustedServersAreRefused) {
  TestCA stranger("Some Other CA");
  // Issued by the CA that the client is told to trust, but for another name, so the chain of trust
  // holds and only the host name check can refuse it.
  HttpsServer wrongName(ca, {"DNS:service.invalid"});
  wrongName.Routes().Get("/api/auth/me",
                         [](const httplib::Request&, httplib::Response& res) { Json(res, 200, R"({"id":"u1"})"); });
  server.Start();
  wrongName.Start();
  struct Case {
    const char* what;
    std::string origin;
    std::string caFile;
  };
  // An empty caFile selects the system roots, which do not know the test CA.
  const std::vector<Case> cases = {
      {"unknown CA", server.Origin(), stranger.CertFile()},
      {"system roots", server.Origin(), ""},
      {"wrong host name", wrongName.Origin(), ca.CertFile()},
  };
  for (const auto& c : cases) {
    zl::Client client(c.origin, c.caFile);
    auto me = client.CurrentUser(Bg());
    ASSERT_FALSE(me) << c.what;
    EXPECT_EQ(me.error().Text().rfind("GET /api/auth/me: ", 0), 0u) << c.what << ": " << me.error().Text();
  }
  // The refusal has to come while the TLS connection is set up, before any request is written, so
  // neither server may have recorded one.
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_TRUE(wrongName.Requests().empty());
}

TEST_F(ClientTest, CancellationAndTimeLimitsEndAStalledExchange) {
  // The handler waits up to 60 s on this gate, far beyond the limits tested, so the calls below
  // can end only by cancellation or by running out of time.
  auto gate = server.NewGate();
  server.Routes().Get("/api/tunnels", [gate](const httplib::Request&, httplib::Response& res) {
    gate->Wait(60s);
    Json(res, 200, "[]");
  });
  server.Start();

  // Cancelled from another thread while the reply is awaited.
  {
    auto c = NewClient();
    auto [ctx, cancel] = orv::Context::WithCancel(Bg());
    std::thread canceller([&, cancel = cancel] {
      // Cancelling after the server has seen the request makes sure that the cancel meets a call
      // waiting for its reply, not one that has yet to begin.
      server.WaitFor("GET", "/api/tunnels", 20s);
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto got = c->ListTunnels(ctx);
    auto took = std::chrono::steady_clock::now() - start;
    // Joined before the assertions: an ASSERT that returned early would destroy a thread still
    // joinable, which ends the program.
    canceller.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "GET /api/tunnels: context canceled");
    EXPECT_TRUE(orv::IsContextError(got.error()));
    EXPECT_LT(took, 10s);
  }
  // Already cancelled: nothing is sent.
  {
    auto c = NewClient();
    auto [ctx, cancel] = orv::Context::WithCancel(Bg());
    cancel();
    // Earlier blocks have already sent requests, so the test compares counts instead of expecting
    // none.
    auto before = server.Requests().size();
    auto err = c->Logout(ctx);
    EXPECT_EQ(err.Text(), "POST /api/auth/logout: context canceled");
    EXPECT_EQ(server.Requests().size(), before);
  }
  // The context's deadline.
  {
    auto c = NewClient();
    auto [ctx, cancel] = orv::Context::WithTimeout(Bg(), 300ms);
    auto got = c->ListTunnels(ctx);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "GET /api/tunnels: context deadline exceeded");
    cancel();
  }
  // The client's own limit per exchange.
  {
    // The third argument limits each exchange of this client. The background context never ends,
    // so this failure is no context error, and its text speaks of a timeout instead.
    zl::Client c(server.Origin(), ca.CertFile(), 300ms);
    auto start = std::chrono::steady_clock::now();
    auto got = c.ListTunnels(Bg());
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text().rfind("GET /api/tunnels: ", 0), 0u) << got.error().Text();
    EXPECT_NE(got.error().Text().find("Timeout"), std::string::npos) << got.error().Text();
    EXPECT_FALSE(orv::IsContextError(got.error()));
    EXPECT_LT(took, 10s);
  }
  // Frees the handlers still parked by the blocks above, so they need not sit out their 60 s.
  gate->Open();
}

TEST_F(ClientTest, ReplyRecordsDecode) {
  server.Routes().Get("/api/tunnels", [](const httplib::Request&, httplib::Response& res) {
    // Between them the two records hold nulls, absent keys, an unknown key, a time with an offset
    // and a created_at that is no time. Both must decode, since the list is returned as one
    // result.
    Json(res, 200, R"([
      {"id":"a","name":"web","type":"http","subdomain":"shop","local_addr":"127.0.0.1:3000","status":"active",
       "lease_status":"active","expires_at":"2027-03-07T10:00:00.5+02:00","release_after":null,
       "runnable":true,"public_url":"https://shop.example","created_at":"yesterday","surprise":true},
      {"id":"b","type":"tcp","remote_port":20001,"public_port":30001,"local_addr":":5432","expires_at":null,
       "suspended_at":"2026-01-02T03:04:05Z","release_after":"2026-02-01T00:00:00Z","runnable":false}
    ])");
  });
  server.Routes().Get("/api/client/updates", [](const httplib::Request&, httplib::Response& res) {
    Json(res, 200,
         R"({"version":"1.6.0","notes":"n","published_at":"2027-01-01",)"
         R"("platforms":{"linux-amd64":{"url":"/downloads/x.tar.gz","sha256":"ab"},"darwin-arm64":{"url":"u"}}})");
  });
  server.Start();
  auto c = NewClient();
  auto list = c->ListTunnels(Bg());
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  const auto& a = (*list)[0];
  EXPECT_EQ(a.Subdomain, "shop");
  EXPECT_FALSE(a.RemotePort.has_value());
  // 10:00:00.5 at +02:00 is 08:00:00.5 in UTC: times are compared as instants, and the half second
  // is kept.
  EXPECT_EQ(a.ExpiresAt, *zl::Time::Parse("2027-03-07T08:00:00.5Z"));
  EXPECT_FALSE(a.ReleaseAfter.has_value());
  EXPECT_TRUE(a.Runnable);
  EXPECT_EQ(a.CreatedAt, "yesterday");
  const auto& b = (*list)[1];
  EXPECT_EQ(b.RemotePort, 20001);
  EXPECT_EQ(b.PublicPort, 30001);
  // ExpiresAt is a plain time that null leaves at zero, whereas fields such as ReleaseAfter are
  // optional and hold no value on null.
  EXPECT_TRUE(b.ExpiresAt.IsZero());
  ASSERT_TRUE(b.SuspendedAt.has_value());
  EXPECT_EQ(b.SuspendedAt->Format(), "2026-01-02T03:04:05Z");
  EXPECT_FALSE(b.ReleasedAt.has_value());

  auto rel = c->LatestRelease(Bg());
  ASSERT_TRUE(rel) << rel.error().Text();
  EXPECT_EQ(rel->Version, "1.6.0");
  EXPECT_EQ(rel->Platforms.at("linux-amd64").URL, "/downloads/x.tar.gz");
  EXPECT_EQ(rel->Platforms.at("linux-amd64").SHA256, "ab");
  EXPECT_EQ(rel->Platforms.at("darwin-arm64").SHA256, "");
}

TEST_F(ClientTest, VerificationStatusFromBetaReply) {
  // The replies are judged against the real clock. One second ago has already passed, and 48 hours
  // ahead cannot be overtaken by a slow run.
  const auto past = zl::Time::Now().Add(-std::chrono::seconds(1)).Format();
  const auto future = zl::Time::Now().Add(std::chrono::hours(48)).Format();
  struct Case {
    std::string body;
    std::string status;
    bool hasTrialEnd;
  };
  // Suspension outranks the date: the last row is both suspended and past its end and still reads
  // "suspended". A null or absent date means no end, hence "verified".
  const std::vector<Case> cases = {
      {R"({"suspended":false,"expires_at":null})", "verified", false},
      {R"({"suspended":false})", "verified", false},
      {R"({"suspended":false,"expires_at":")" + past + R"("})", "expired", true},
      {R"({"suspended":false,"expires_at":")" + future + R"("})", "verified", true},
      {R"({"suspended":true,"expires_at":")" + future + R"("})", "suspended", true},
      {R"({"suspended":true,"expires_at":")" + past + R"("})", "suspended", true},
  };
  std::atomic<std::size_t> which{0};
  server.Routes().Get(
      "/api/beta", [&](const httplib::Request&, httplib::Response& res) { Json(res, 200, cases[which.load()].body); });
  server.Start();
  auto c = NewClient();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    which = i;
    auto v = c->VerificationStatus(Bg());
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(v->Status, cases[i].status) << cases[i].body;
    EXPECT_EQ(v->Provider, "email");
    EXPECT_EQ(v->TrialExpiresAt.has_value(), cases[i].hasTrialEnd) << cases[i].body;
  }
}

TEST_F(ClientTest, OneClientServesManyThreadsAtOnce) {
  server.Start();
  auto c = NewClient();
  // Signing in before the threads start means that each of their 24 calls, 6 threads times 4, must
  // carry the cookie.
  ASSERT_FALSE(c->Login(Bg(), "ann@example.com", "pw"));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        // A fatal gtest assertion returns only from the function it stands in, so the threads
        // count failures and the test judges them after the join.
        if (!c->CurrentUser(Bg())) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& s : server.Requests()) {
    if (s.path == "/api/auth/me") {
      EXPECT_EQ(s.Header("Cookie"), "zl_session=s3ss10n");
    }
  }
}

// One exchange on its own, below the client: methods and bodies on the wire, any status
// handed back as a value, reply limits in bytes, and header lines that would split.
TEST_F(ClientTest, OneExchangeSendsWhatItIsGivenAndKeepsToItsLimits) {
  // Exactly 100 bytes, so limits of 100 and 99 lie on either side of the boundary.
  const std::string hundred(100, 'h');
  server.Routes().Delete("/echo", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.Routes().Delete("/teapot", [](const httplib::Request&, httplib::Response& res) { res.status = 418; });
  // set_content announces the length up front. The chunked route below announces none, so there
  // the limit has to be applied to the bytes as they arrive.
  server.Routes().Get("/declared",
                      [&](const httplib::Request&, httplib::Response& res) { res.set_content(hundred, "text/plain"); });
  server.Routes().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
      sink.write(hundred.data(), hundred.size());
      sink.done();
      return true;
    });
  });
  server.Start();

  struct Case {
    const char* what;
    std::string method, path;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    std::size_t maxBody;
    long status;        // the reply's, when it succeeds
    std::string reply;  // its body
    std::string error;  // else the failure's text
    bool sent;          // the server saw the request, with `body` (or none)
  };
  // A 418 counts as a success, because Perform hands any status back as a value. In the last row
  // the line break would let "X-B: 2" go out as a header of its own, so the request must fail
  // before anything is sent.
  const Case cases[] = {
      {"DELETE with a body", "DELETE", "/echo", {}, "x=1", zl::http::kMaxResponseBody, 204, "", "", true},
      {"DELETE without a body", "DELETE", "/teapot", {}, std::nullopt, zl::http::kMaxResponseBody, 418, "", "", true},
      {"reply of exactly the limit", "GET", "/declared", {}, std::nullopt, 100, 200, hundred, "", true},
      {"declared reply over the limit",
       "GET",
       "/declared",
       {},
       std::nullopt,
       99,
       0,
       "",
       "response body larger than 99 bytes",
       true},
      {"chunked reply over the limit",
       "GET",
       "/chunked",
       {},
       std::nullopt,
       99,
       0,
       "",
       "response body larger than 99 bytes",
       true},
      {"chunked reply within the limit", "GET", "/chunked", {}, std::nullopt, 2u << 20, 200, hundred, "", true},
      {"header with a line break",
       "GET",
       "/declared",
       {"X-A: 1\r\nX-B: 2"},
       std::nullopt,
       100,
       0,
       "",
       "invalid header value",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = server.Requests().size();
    zl::http::Request req;
    req.method = c.method;
    req.url = server.Origin() + c.path;
    req.headers = c.headers;
    req.body = c.body;
    req.caFile = ca.CertFile();
    req.maxBody = c.maxBody;
    auto got = zl::http::Perform(Bg(), req);
    // An empty error text marks a row that has to succeed.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->status, c.status);
      EXPECT_EQ(got->body, c.reply);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    }
    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), before + (c.sent ? 1 : 0));
    if (c.sent) {
      EXPECT_EQ(seen.back().method, c.method);
      // To the server an absent body and an empty one look the same, hence the fallback to an
      // empty string.
      EXPECT_EQ(seen.back().body, c.body.value_or(""));
    }
  }
}

}  // namespace
