// Replay of captured requests against real services on loopback.
#include "core/traffic/replay.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/traffic/redact.h"
#include "recording_server.h"
#include "support/loopback.h"
#include "support/traffic_capture.h"
#include "support/wait.h"

namespace zl::traffic {
namespace {

using namespace std::chrono_literals;
using zl::testsupport::CaptureExchange;
using zl::testsupport::RecordingServer;

// The head must already end with its own line break, because the Content-Length header is appended
// directly behind it.
std::string response(std::string_view head, std::string_view body) {
  return std::string(head) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// What a webhook sender posts through the tunnel.
std::string webhook() {
  // 58 bytes long, which matters for the test that captures with a limit of 16.
  const std::string body = R"({"event":"order.paid","order":{"id":4711,"total":"19.90"}})";
  return "POST /hooks/payments?attempt=1 HTTP/1.1\r\nHost: storefront.zephlane.test\r\n"
         "User-Agent: PayHooks/2.0\r\nContent-Type: application/json\r\nX-Signature: t=1765,v1=9f0a\r\n"
         "Authorization: Bearer whsec_live_123\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: keep-alive\r\n\r\n" + body;
}

std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }

TEST(Replay, WebhookArrivesAgainByteForByte) {
  RecordingServer service(response("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", R"({"received":true})"));
  ASSERT_NE(service.port(), 0);
  // The first delivery, as it came through the tunnel.
  const std::string original = webhook();
  const int fd = zl::testsupport::ConnectLoopback(service.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(zl::testsupport::SendAll(fd, original));
  // The service records a request before it answers, so once answer bytes arrive the first
  // delivery is known to be stored, and the replay will be the second entry.
  const std::string firstAnswer = zl::testsupport::ReadUpTo(fd, 1);
  ::close(fd);
  ASSERT_FALSE(firstAnswer.empty());
  // The captured response has the body "{}", unlike the service's real answer. The check on the
  // response body at the end can thus pass only with what the replay received.
  auto captured = CaptureExchange(original, response("HTTP/1.1 200 OK\r\n", "{}"));
  ASSERT_TRUE(captured);
  // Set by hand so the result can be told apart from its source: 42 must come back as replayOf
  // while the result's own id stays 0, and the tunnel id and proxy name are carried over.
  captured->id = 42;
  captured->tunnelId = "tn_7";
  captured->proxyName = "storefront";

  // The service keeps the connection open after answering: the end is found from the response's length.
  auto got = replay(orv::Context::Background(), *captured, ":" + std::to_string(service.port()), {.timeLimit = 20s});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  const auto received = service.requests();
  ASSERT_EQ(received.size(), 2u);
  // Whole-request comparison: header order, letter case, the Authorization value and the body must
  // be the same in both deliveries.
  EXPECT_EQ(received[0], original);
  EXPECT_EQ(received[1], original);

  EXPECT_TRUE(got->replay);
  EXPECT_EQ(got->replayOf, 42u);
  EXPECT_EQ(got->id, 0u);
  EXPECT_EQ(got->tunnelId, "tn_7");
  EXPECT_EQ(got->proxyName, "storefront");
  EXPECT_TRUE(got->complete);
  EXPECT_EQ(got->method, "POST");
  EXPECT_EQ(got->target, "/hooks/payments?attempt=1");
  EXPECT_EQ(got->request.headers, captured->request.headers);
  EXPECT_EQ(got->request.body, captured->request.body);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->response.body, R"({"received":true})");
}

TEST(Replay, RedirectIsTheResult) {
  // The redirect's destination is a working server, so following the redirect would succeed and be
  // noticed.
  RecordingServer elsewhere(response("HTTP/1.1 200 OK\r\n", "landed"));
  RecordingServer service(response(
      "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/landing\r\n", ""));
  auto captured = CaptureExchange("GET /login HTTP/1.1\r\nHost: storefront.zephlane.test\r\n\r\n", "");
  ASSERT_TRUE(captured);

  auto got = replay(orv::Context::Background(), *captured, addr(service.port()), {.timeLimit = 20s});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->status, 302);
  EXPECT_EQ(got->reason, "Found");
  EXPECT_EQ(service.requests().size(), 1u);
  // Connections are counted when serving starts, before a byte is read, so even one opened without
  // sending a request would show here.
  EXPECT_EQ(elsewhere.connections(), 0);
}

TEST(Replay, WithChanges) {
  RecordingServer service(response("HTTP/1.1 202 Accepted\r\n", ""));
  auto captured = CaptureExchange(webhook(), "");
  ASSERT_TRUE(captured);
  ReplayOptions opts;
  opts.timeLimit = 20s;
  opts.changes.method = "PUT";
  opts.changes.target = "/hooks/payments?attempt=2";
  // Replaces the captured header list as a whole: User-Agent, X-Signature and the others from the
  // webhook are gone from the expected request. The Content-Length of 999 is wrong on purpose.
  opts.changes.headers = std::vector<Header>{{"Host", "storefront.zephlane.test"},
                                             {"Content-Type", "application/json"},
                                             {"Content-Length", "999"},
                                             {"X-Replayed", "yes"}};
  opts.changes.body = R"({"event":"order.refunded"})";

  // "localhost" may come first as ::1, where nothing listens; the next address is tried.
  auto got = replay(orv::Context::Background(), *captured, "localhost:" + std::to_string(service.port()), opts);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->status, 202);
  const auto received = service.requests();
  ASSERT_EQ(received.size(), 1u);
  // The new body is 26 bytes, so 999 becomes 26, and the corrected header stays in its place
  // between Content-Type and X-Replayed.
  EXPECT_EQ(received[0],
            "PUT /hooks/payments?attempt=2 HTTP/1.1\r\nHost: storefront.zephlane.test\r\n"
            "Content-Type: application/json\r\nContent-Length: 26\r\nX-Replayed: yes\r\n\r\n"
            R"({"event":"order.refunded"})");
}

TEST(Replay, ResponseEndedByClose) {
  // The response has no Content-Length, so its end is marked by the server closing the connection.
  // If the server kept it open, the replay would have no way to tell that the body was finished.
  RecordingServer service("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end",
                          /*closeAfterAnswer=*/true);
  auto captured = CaptureExchange("GET / HTTP/1.0\r\n\r\n", "");
  ASSERT_TRUE(captured);
  auto got = replay(orv::Context::Background(), *captured, addr(service.port()), {.timeLimit = 20s});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(got->complete);
  EXPECT_EQ(got->response.body, "until the end");
}

TEST(Replay, Refusals) {
  RecordingServer service(response("HTTP/1.1 200 OK\r\n", ""));
  // The webhook's 58-byte body is kept only up to 16 bytes, which is the number the refusal names.
  auto cut = CaptureExchange(webhook(), "", /*maxBodyCapture=*/16);
  auto plain = CaptureExchange(webhook(), "");
  ASSERT_TRUE(cut && plain);
  struct Case {
    std::string name;
    Exchange exchange;
    std::string want;
  };
  const Case cases[] = {
      {"cut body", *cut, "the captured body was cut at 16 bytes; replay needs the whole body"},
      {"masked", redactExchange(*plain),
       "the request holds a masked credential (header \"Authorization\"); replay needs the captured value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = replay(orv::Context::Background(), c.exchange, addr(service.port()), {.timeLimit = 20s});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // Both refusals must come before dialling; the service would have counted even an unused
  // connection.
  EXPECT_EQ(service.connections(), 0);
}

TEST(Replay, Failures) {
  // A bound socket that does not listen: connecting to it is refused.
  const int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(bound, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The bind asked for port 0, so the system picked one and this reads it back. The socket stays
  // open until the end of the test to keep the port reserved, so nothing else can start listening
  // on it.
  ASSERT_EQ(::getsockname(bound, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int refusing = ntohs(a.sin_port);
  // An empty response makes this server read the request and keep the connection without
  // answering. The next one also reads the full request, but then closes, so the two cover waiting
  // in vain and being cut off.
  RecordingServer silent("");
  RecordingServer hangsUp("", /*closeAfterAnswer=*/true);
  auto captured = CaptureExchange(webhook(), "");
  ASSERT_TRUE(captured);

  struct Case {
    std::string name;
    std::string addr;
    std::chrono::milliseconds limit;
    std::string want;
  };
  // Only the silent server is meant to reach its limit, hence 300 ms there, and the message
  // repeats that number. The other rows allow 20 s and should fail long before. The last row fails
  // on the address itself.
  const Case cases[] = {
      {"refused", addr(refusing), 20s, "replay to " + addr(refusing) + ": connect: Connection refused"},
      {"silent", addr(silent.port()), 300ms,
       "replay to " + addr(silent.port()) + ": no complete response within 300 ms"},
      {"hangs up", addr(hangsUp.port()), 20s,
       "replay to " + addr(hangsUp.port()) + ": the connection closed without a response"},
      {"no port", "127.0.0.1", 20s, "local_addr \"127.0.0.1\": missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = replay(orv::Context::Background(), *captured, c.addr, {.timeLimit = c.limit});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.want);
    // The webhook's bearer value is part of the replayed request and must not leak into an error
    // text.
    EXPECT_EQ(got.error().Text().find("whsec_live_123"), std::string::npos);
  }
  ::close(bound);
}

TEST(Replay, Cancel) {
  RecordingServer silent("");
  auto captured = CaptureExchange(webhook(), "");
  ASSERT_TRUE(captured);
  auto [ctx, cancel] = orv::Context::WithCancel(orv::Context::Background());
  // Cancels once the service has recorded the request, so the replay is then waiting for an
  // answer. The result of the wait is ignored on purpose: if it times out, cancel is still called
  // and the test ends.
  std::thread canceller([&, cancel = cancel] {
    zl::test::waitUntil([&] { return !silent.requests().empty(); });
    cancel();
  });
  auto got = replay(ctx, *captured, addr(silent.port()), {.timeLimit = 60s});
  // Joined before the first ASSERT, because leaving the test with a joinable thread would
  // terminate the process.
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "replay to " + addr(silent.port()) + ": context canceled");
  EXPECT_TRUE(orv::IsContextError(got.error()));
}

}  // namespace
}  // namespace zl::traffic
