/*
 * Exercises zl::Handshake over real TLS against an HTTPS server in the same process. The fixture's
 * one route answers with whatever status and body the test last stored through Reply, so a test
 * sets the reply, makes the call, then checks the decoded result or error text and the request the
 * server recorded. The stored reply is shared between the test thread and the server's handler,
 * and a mutex guards it. The last test needs a stalled service, so it builds a second server of
 * its own with the same CA.
 */
#include "core/runner/handshake.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/https_fixture.h"

namespace {

using namespace std::chrono_literals;

class HandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Routes().Post("/api/client/handshake", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu);
      res.status = status;
      res.set_content(body, "application/json");
    });
    server.Start();
  }
  // Takes effect for the next request, so it must run before the Handshake call it is meant for;
  // the table test calls it once per row on the same server.
  void Reply(int s, std::string b) {
    std::lock_guard lock(mu);
    status = s;
    body = std::move(b);
  }
  zl::HandshakeOptions Opts() { return {ca.CertFile(), 15000ms}; }

  // Declared before the server because the server is constructed from it; Opts hands the same CA's
  // file to the client so that verification succeeds.
  zltest::TestCA ca;
  zltest::HttpsServer server{ca};
  std::mutex mu;
  int status = 200;
  std::string body;
};

TEST_F(HandshakeTest, SendsBearerTokenAndIDsAndDecodesTheReply) {
  Reply(200, R"({"server_addr":"[::1]:7000","client_token":"ct","extra":1,"proxies":[
    {"display_name":"Web","public_url":"https://w.example","type":"http","name":"p1","subdomain":"w",
     "local_addr":"127.0.0.1:3000","metas":{"k":"v"}},
    {"type":"tcp","name":"p2","remote_port":20001,"local_addr":":22"}]})");
  // The two slashes added to the origin must be trimmed: the recorded target below has a single
  // leading slash. The ids are deliberately not sorted, and the body check shows that their order
  // is kept.
  auto r = zl::Handshake(server.Origin() + "//", "desk-tok", {"b", "a"}, Opts());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ServerAddr, "[::1]:7000");
  EXPECT_EQ(r->ClientToken, "ct");
  ASSERT_EQ(r->Proxies.size(), 2u);
  EXPECT_EQ(r->Proxies[0].DisplayName, "Web");
  EXPECT_EQ(r->Proxies[0].Subdomain, "w");
  EXPECT_EQ(r->Proxies[0].Metas.at("k"), "v");
  EXPECT_FALSE(r->Proxies[0].RemotePort.has_value());
  EXPECT_EQ(r->Proxies[1].RemotePort, 20001);
  EXPECT_EQ(r->Proxies[1].LocalAddr, ":22");

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/client/handshake");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer desk-tok");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].HasHeader("Origin"));
  EXPECT_FALSE(seen[0].HasHeader("Cookie"));
  EXPECT_EQ(seen[0].body, R"({"tunnels":["b","a"]})");
}

TEST_F(HandshakeTest, EmptyProxyListIsFine) {
  Reply(200, R"({"server_addr":"h:1","client_token":"c","proxies":[]})");
  auto r = zl::Handshake(server.Origin(), "t", {}, Opts());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Proxies.empty());
  EXPECT_EQ(server.Requests().at(0).body, R"({"tunnels":[]})");
}

TEST_F(HandshakeTest, Failures) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // exact, or a prefix for decoding failures
  };
  // A 201 with a decodable body still fails, and its text quotes the body with outer whitespace
  // trimmed. An empty body leaves the text ending in the colon and space. A remote_port given as a
  // string is a decoding failure, not converted to a number.
  const std::vector<Case> cases = {
      {201, " {\"server_addr\":\"h:1\"}\n", R"(handshake 201: {"server_addr":"h:1"})"},
      {401, "  unknown token \n", "handshake 401: unknown token"},
      {500, "", "handshake 500: "},
      {200, "not json", "decode handshake: "},
      {200, R"({"server_addr":"h:1","proxies":[{"remote_port":"20001"}]})", "decode handshake: "},
  };
  for (const auto& c : cases) {
    Reply(c.status, c.body);
    auto r = zl::Handshake(server.Origin(), "secret-desk-tok", {"a"}, Opts());
    ASSERT_FALSE(r) << c.body;
    if (c.want == "decode handshake: ") {
      // rfind with position 0 can match only at the start, so this is a prefix test. The size
      // check after it demands some detail behind the prefix.
      EXPECT_EQ(r.error().Text().rfind(c.want, 0), 0u) << r.error().Text();
      EXPECT_GT(r.error().Text().size(), c.want.size());
    } else {
      EXPECT_EQ(r.error().Text(), c.want);
    }
    EXPECT_EQ(r.error().Text().find("secret-desk-tok"), std::string::npos);
  }
}

TEST_F(HandshakeTest, TokenCannotSmuggleHeaders) {
  Reply(200, R"({"server_addr":"h:1"})");
  auto r = zl::Handshake(server.Origin(), "tok\r\nX-Injected: 1", {"a"}, Opts());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "handshake request: invalid header value");
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(HandshakeTest, TransportFailuresAndTimeLimit) {
  // The server's certificate comes from the fixture's CA, so a client that trusts just this one
  // has to reject the connection.
  zltest::TestCA stranger("Stranger CA");
  auto r = zl::Handshake(server.Origin(), "t", {"a"}, {stranger.CertFile(), 15000ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("handshake request: ", 0), 0u) << r.error().Text();

  // A stalled service: the handshake's own limit ends it.
  zltest::HttpsServer slow(ca);
  auto gate = slow.NewGate();
  slow.Routes().Post("/api/client/handshake", [gate](const httplib::Request&, httplib::Response& res) {
    gate->Wait(30s);
    res.status = 200;
  });
  slow.Start();
  auto start = std::chrono::steady_clock::now();
  r = zl::Handshake(slow.Origin(), "t", {"a"}, {ca.CertFile(), 300ms});
  auto took = std::chrono::steady_clock::now() - start;
  // Opened before the assertions, because a failing ASSERT leaves the test at once and the handler
  // could otherwise sit in its 30 s wait while the server shuts down.
  gate->Open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("handshake request: ", 0), 0u) << r.error().Text();
  // The limit was 300 ms and the handler would wait up to 30 s, so anything under 10 s shows that
  // the client's limit ended the call, with ample room for a slow machine.
  EXPECT_LT(took, 10s);
}

}  // namespace
