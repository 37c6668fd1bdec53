// Our yamux against the reference Go implementation, in both roles.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <string>
#include <vector>

#include "engine/transport/yamux.h"
#include "support/transport_test_support.h"

namespace orv::yamux {
namespace {

using orv::testing::ChildProcess;
using orv::testing::ConnectTcp;
using orv::testing::Pattern;
using orv::testing::RunCoro;
using namespace std::chrono_literals;

// Runs our yamux sessions against a Go peer process over loopback TCP, as client and as server.
// The first byte on a stream is a command telling the accepting side what to do, such as echo,
// reset, ping or go away. The peer also reports what it saw as lines on its output, which the
// tests compare with their own view. RunCoro drives the coroutines of a test, and ReadToEnd,
// SendPattern and ExpectPattern move and check the stream data.
constexpr std::size_t kMiB = 1024 * 1024;

// Reading the listen line both yields the port and makes sure that the server is listening before
// a test connects. A port of 0 counts as failure and gives a null result.
std::unique_ptr<ChildProcess> StartGoServer(std::vector<std::string> extra, std::uint16_t& port) {
  std::vector<std::string> argv{YAMUX_PEER, "-role", "server"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto p = ChildProcess::Start(argv);
  if (!p) return nullptr;
  port = orv::testing::PortFromListenLine(p->ReadLine());
  return port ? std::move(p) : nullptr;
}

asio::awaitable<std::string> ReadToEnd(Conn& c, asio::error_code* end = nullptr) {
  std::string out;
  char buf[4096];
  while (true) {
    auto r = co_await c.ReadSome(asio::buffer(buf));
    // Appended before the error is looked at, so bytes that arrive together with the end are kept.
    // Any error ends the loop; a caller that must tell a clean end from a reset passes `end`.
    out.append(buf, r.n);
    if (r.ec) {
      if (end) *end = r.ec;
      co_return out;
    }
  }
}

// Sends `size` pattern bytes (seed) and then FIN.
asio::awaitable<void> SendPattern(Stream& s, std::uint64_t seed, std::size_t size) {
  Pattern p(seed);
  std::vector<std::uint8_t> buf(32 * 1024);
  // `size` must be a multiple of the 32 KiB buffer, because `left` is unsigned and would wrap
  // below zero. 4 MiB takes 128 rounds.
  for (std::size_t left = size; left > 0; left -= buf.size()) {
    p.Fill(buf.data(), buf.size());
    auto r = co_await s.Write(asio::buffer(buf));
    if (r.ec) {
      ADD_FAILURE() << "write: " << r.ec.message();
      co_return;
    }
  }
  co_await s.ShutdownWrite();
}

// Reads `size` bytes and checks them against the pattern, then expects end of stream.
asio::awaitable<bool> ExpectPattern(Stream& s, std::uint64_t seed, std::size_t size) {
  Pattern p(seed);
  std::vector<std::uint8_t> want(32 * 1024), got(32 * 1024);
  // Whole 32 KiB blocks are compared, so `size` has to be a multiple of that here too, and a
  // reported difference lies within the block starting at `total`.
  for (std::size_t total = 0; total < size; total += got.size()) {
    auto r = co_await s.ReadFull(asio::buffer(got));
    if (r.ec) {
      ADD_FAILURE() << "stream " << s.id() << " read after " << total << ": " << r.ec.message();
      co_return false;
    }
    p.Fill(want.data(), want.size());
    if (want != got) {
      ADD_FAILURE() << "stream " << s.id() << " data differs near " << total;
      co_return false;
    }
  }
  // One more read must yield end of stream, which shows that the peer sent no surplus bytes.
  std::uint8_t one;
  auto r = co_await s.ReadSome(asio::buffer(&one, 1));
  EXPECT_EQ(r.ec, asio::error::eof) << r.ec.message();
  co_return r.ec == asio::error::eof;
}

TEST(YamuxInterop, OurClientMovesChecksummedDataOnHundredStreams) {
  std::uint16_t port = 0;
  auto peer = StartGoServer({}, port);
  ASSERT_TRUE(peer);
  int ok = 0;
  RunCoro(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto sess = Session::Client(co_await ConnectTcp(port));
        constexpr int kStreams = 100;
        int finished = 0;
        Event all_done(ex);
        for (int i = 0; i < kStreams; ++i) {
          asio::co_spawn(
              ex,
              [&, i]() -> asio::awaitable<void> {
                auto o = co_await sess->Open();
                if (o.ec) {
                  ADD_FAILURE() << o.ec.message();
                } else {
                  // Shared ownership, because the detached sender below holds the stream as well
                  // and may finish after this coroutine.
                  std::shared_ptr<Stream> s = std::move(o.value);
                  const std::uint8_t cmd = 'E';
                  co_await s->Write(asio::buffer(&cmd, 1));
                  // Sending runs as a coroutine of its own so that the echo is read while data
                  // still goes out. The seed i + 1 differs per stream, so data delivered to the
                  // wrong stream would not match.
                  asio::co_spawn(
                      ex, [s, i]() { return SendPattern(*s, i + 1, 4 * kMiB); }, asio::detached);
                  const bool good = co_await ExpectPattern(*s, i + 1, 4 * kMiB);
                  if (good) ++ok;
                }
                // Counted for failed streams too, otherwise the wait below would last until the
                // time limit; `ok` counts just the good ones.
                if (++finished == kStreams) all_done.NotifyAll();
              },
              asio::detached);
        }
        while (finished < kStreams) {
          co_await all_done.Wait();
        }
        EXPECT_FALSE(sess->IsClosed()) << sess->CloseReason().message();
        sess->Close();
      },
      240s);
  EXPECT_EQ(ok, 100);
}

// Our server side: serves the command bytes of the Go client.
asio::awaitable<void> ServeCommands(std::shared_ptr<Session> sess, std::unique_ptr<Stream> s) {
  // The coroutine is spawned detached and takes the session pointer and the stream by value, so
  // both live until it returns.
  std::uint8_t cmd = 0;
  auto first = co_await s->ReadFull(asio::buffer(&cmd, 1));
  if (first.ec) co_return;
  switch (cmd) {
    case 'E': {
      std::vector<std::uint8_t> buf(64 * 1024);
      while (true) {
        auto r = co_await s->ReadSome(asio::buffer(buf));
        // Data is echoed before the error is examined, since one read can deliver both.
        if (r.n > 0) {
          auto w = co_await s->Write(asio::buffer(buf.data(), r.n));
          if (w.ec) break;
        }
        if (r.ec) {
          EXPECT_EQ(r.ec, asio::error::eof) << r.ec.message();
          break;
        }
      }
      co_await s->ShutdownWrite();
      break;
    }
    case 'R':
      s->Reset();
      break;
    case 'I': {
      auto p = co_await sess->Ping();
      // The reply carries the ping's outcome, so a failure reaches the Go client as text instead
      // of as a missing answer.
      std::string reply = p.ec ? p.ec.message() : "ok";
      co_await s->Write(asio::buffer(reply));
      co_await s->ShutdownWrite();
      break;
    }
    case 'G': {
      // The go-away concerns new streams only; this one stays usable for the reply.
      sess->GoAway();
      co_await s->Write(asio::buffer(std::string("ok")));
      co_await s->ShutdownWrite();
      break;
    }
    default:
      break;
  }
  // Wait for the client's end of stream before forgetting the stream.
  std::uint8_t rest[256];
  while (true) {
    auto r = co_await s->ReadSome(asio::buffer(rest));
    if (r.ec) break;
  }
}

class GoClientAgainstOurServer : public ::testing::TestWithParam<const char*> {};

TEST_P(GoClientAgainstOurServer, Scenario) {
  std::unique_ptr<ChildProcess> peer;
  RunCoro(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // The acceptor listens on a port chosen by the system before the peer is started with that
        // address.
        asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
        const auto port = acc.local_endpoint().port();
        peer = ChildProcess::Start(
            {YAMUX_PEER, "-role", "client", "-addr", "127.0.0.1:" + std::to_string(port), "-scenario", GetParam()});
        if (!peer) {
          ADD_FAILURE() << "cannot start the peer";
          co_return;
        }
        auto [ec, sock] = co_await acc.async_accept(kAwaitTuple);
        if (ec) {
          ADD_FAILURE() << ec.message();
          co_return;
        }
        auto sess = Session::Server(std::make_unique<TcpConn>(std::move(sock)));
        while (true) {
          // Accept fails once the session has ended, which is the normal way out of this loop.
          // Each stream is served by its own coroutine, so a slow one does not hold up further
          // accepts.
          auto a = co_await sess->Accept();
          if (a.ec) break;
          asio::co_spawn(ex, ServeCommands(sess, std::move(a.value)), asio::detached);
        }
        sess->Close();
      },
      240s);
  ASSERT_TRUE(peer);
  auto line = peer->ReadLine(10s);
  EXPECT_EQ(line.value_or("<none>"), "OK");
  EXPECT_EQ(peer->Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Yamux, GoClientAgainstOurServer, ::testing::Values("bulk", "reset", "ping", "goaway"));

// One session against the Go server: per-stream checks in order.
class OurClientAgainstGoServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // extra_ must be filled by the constructor of a derived fixture, since the server is started
    // here, before the test body.
    peer_ = StartGoServer(extra_, port_);
    ASSERT_TRUE(peer_);
  }
  // Opens one session, runs `body` to its end and then closes the session. Locals captured by
  // reference stay valid, because RunCoro is given the whole coroutine and the test goes on after
  // it.
  void Run(std::function<asio::awaitable<void>(std::shared_ptr<Session>)> body, Config cfg = {}) {
    RunCoro([&]() -> asio::awaitable<void> {
      auto sess = Session::Client(co_await ConnectTcp(port_), cfg);
      co_await body(sess);
      sess->Close();
    });
  }
  std::vector<std::string> extra_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> peer_;
};

TEST_F(OurClientAgainstGoServer, HalfCloseAndResetAreSeenByThePeer) {
  std::uint32_t fin_id = 0, rst_id = 0;
  Run([&](std::shared_ptr<Session> sess) -> asio::awaitable<void> {
    auto a = co_await sess->Open();
    auto b = co_await sess->Open();
    const std::string cmd = "Wsome bytes";
    co_await a.value->Write(asio::buffer(cmd));
    co_await b.value->Write(asio::buffer(cmd));
    fin_id = a.value->id();
    rst_id = b.value->id();
    // Let the peer take the command byte before the stream ends.
    std::vector<std::string> waiting;
    // The two streams are handled independently by the peer, so their lines may come in either
    // order. Sorting is by text, which puts "WAIT 1" before "WAIT 3".
    for (int i = 0; i < 2; ++i) {
      auto line = co_await peer_->ReadLineAsync(20s);
      waiting.push_back(line.value_or(""));
    }
    std::sort(waiting.begin(), waiting.end());
    EXPECT_EQ(waiting[0], "WAIT " + std::to_string(fin_id));
    EXPECT_EQ(waiting[1], "WAIT " + std::to_string(rst_id));
    auto fin = co_await a.value->ShutdownWrite();
    EXPECT_FALSE(fin);
    // Unlike the half-close of the first stream, a reset ends both directions, so only the first
    // stream is read to its end below.
    b.value->Reset();
    // Writing after our FIN or RST fails locally.
    auto w = co_await a.value->WriteSome(asio::buffer(cmd));
    // The two local errors differ: a half-closed stream reports kStreamClosed and a reset one
    // kStreamReset.
    EXPECT_EQ(w.ec, make_error_code(Errc::kStreamClosed));
    w = co_await b.value->WriteSome(asio::buffer(cmd));
    EXPECT_EQ(w.ec, make_error_code(Errc::kStreamReset));
    // The peer closes its side after it saw our end of stream.
    asio::error_code end;
    co_await ReadToEnd(*a.value, &end);
    EXPECT_EQ(end, asio::error::eof);
  });
  std::vector<std::string> lines{peer_->ReadLine(20s).value_or(""), peer_->ReadLine(20s).value_or("")};
  // "EOF" sorts before "RESET", so the checks hold whichever the peer printed first.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0], "EOF " + std::to_string(fin_id));
  EXPECT_EQ(lines[1], "RESET " + std::to_string(rst_id));
}

TEST_F(OurClientAgainstGoServer, PingBothWays) {
  Run([&](std::shared_ptr<Session> sess) -> asio::awaitable<void> {
    auto p = co_await sess->Ping();
    EXPECT_FALSE(p.ec) << p.ec.message();
    auto s = co_await sess->Open();
    // This command makes the peer ping us and write the result on the stream.
    const std::uint8_t cmd = 'I';
    co_await s.value->Write(asio::buffer(&cmd, 1));
    auto reply = co_await ReadToEnd(*s.value);
    EXPECT_EQ(reply, "ok");  // the Go side's ping was answered
  });
}

TEST_F(OurClientAgainstGoServer, GoAwayBothWays) {
  Run([&](std::shared_ptr<Session> sess) -> asio::awaitable<void> {
    // Ours first: the Go side may no longer open streams to us.
    sess->GoAway();
    // Our own go-away binds the other side only, so we can still open streams. This one asks the
    // peer to try an open of its own.
    auto s = co_await sess->Open();
    const std::uint8_t open_cmd = 'O';
    co_await s.value->Write(asio::buffer(&open_cmd, 1));
    auto refused = co_await ReadToEnd(*s.value);
    // The text is the Go library's error for an open after a go-away, sent back by the peer.
    EXPECT_EQ(refused, "remote end is not accepting connections");
    // Theirs: after its go-away our opens fail.
    auto g = co_await sess->Open();
    const std::uint8_t goaway_cmd = 'G';
    co_await g.value->Write(asio::buffer(&goaway_cmd, 1));
    auto reply = co_await ReadToEnd(*g.value);
    // Reading to the end first ensures that the peer has acted on the command before its go-away
    // is checked.
    EXPECT_EQ(reply, "ok");
    EXPECT_TRUE(sess->RemoteGoAway());
    auto after = co_await sess->Open();
    EXPECT_EQ(after.ec, make_error_code(Errc::kRemoteGoAway));
    // A go-away refuses new streams but leaves the session itself running.
    EXPECT_FALSE(sess->IsClosed());
  });
}

TEST_F(OurClientAgainstGoServer, FullSpeedStreamUsesTheWholeWindowAndNoMore) {
  Run([&](std::shared_ptr<Session> sess) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Sending: after the peer's ACK our send window is the full 6 MiB.
    auto e = co_await sess->Open();
    const std::string hello = "Ehello";
    co_await e.value->Write(asio::buffer(hello));
    char echo[5];
    // Waiting for the echo makes sure that the peer has answered the open, and with it announced
    // its window, before the window is read.
    auto er = co_await e.value->ReadFull(asio::buffer(echo));
    EXPECT_FALSE(er.ec);
    // All six bytes of "Ehello" count, the command included: 6291456 - 6 = 6291450. So little data
    // does not make the Go side send a window update that would restore them.
    EXPECT_EQ(e.value->SendWindow(), 6 * kMiB - hello.size());

    // Receiving: the peer pushes 24 MiB as fast as it can while we do not
    // read; it stops at exactly our 6 MiB window.
    constexpr std::size_t kSize = 24 * kMiB;
    auto s = co_await sess->Open();
    std::uint8_t cmd[9] = {'P'};
    // The size follows the command as a 64-bit big-endian number. 24 MiB is 0x01800000, so the
    // bytes after 'P' are 00 00 00 00 01 80 00 00.
    for (int i = 0; i < 8; ++i) cmd[1 + i] = static_cast<std::uint8_t>(std::uint64_t{kSize} >> (56 - 8 * i));
    co_await s.value->Write(asio::buffer(cmd));
    asio::steady_timer t(ex);
    std::size_t last = 0;
    for (int stable = 0; stable < 10;) {
      t.expires_after(100ms);
      co_await t.async_wait(kAwaitTuple);
      // The transfer counts as stalled after ten polls in a row without change, about one second.
      // Requiring last > 0 keeps the time before the first data from counting.
      stable = (s.value->Buffered() == last && last > 0) ? stable + 1 : 0;
      last = s.value->Buffered();
      EXPECT_LE(last, 6 * kMiB);
    }
    EXPECT_EQ(last, 6 * kMiB);
    // Reading frees the window again, so the remaining 18 MiB can follow. The peer seeds its
    // pattern with the stream id.
    const bool good = co_await ExpectPattern(*s.value, s.value->id(), kSize);
    EXPECT_TRUE(good);
  });
}

TEST_F(OurClientAgainstGoServer, PeerStoppedWithSigstopEndsTheSessionByKeepAlive) {
  Config cfg;
  // Short settings keep the test quick: one interval plus one timeout is 1.3 s, well under the 10
  // s allowed below.
  cfg.keepalive_interval = 300ms;
  cfg.connection_write_timeout = 1s;
  Run(
      [&](std::shared_ptr<Session> sess) -> asio::awaitable<void> {
        auto s = co_await sess->Open();
        const std::string hello = "Ehi";
        co_await s.value->Write(asio::buffer(hello));
        char echo[2];
        auto er = co_await s.value->ReadFull(asio::buffer(echo));
        EXPECT_FALSE(er.ec);
        // A stopped process keeps its TCP connection open and its kernel still acknowledges data,
        // so no socket error appears. Only the missing ping reply can reveal it.
        peer_->Signal(SIGSTOP);
        const auto start = Clock::now();
        auto closed = co_await WithTimeout(sess->WaitClosed(), 30s);
        EXPECT_TRUE(closed);
        EXPECT_LT(Clock::now() - start, 10s);
        EXPECT_EQ(sess->CloseReason(), make_error_code(Errc::kKeepAliveTimeout));
        // Streams of the ended session fail.
        auto w = co_await s.value->WriteSome(asio::buffer(hello));
        EXPECT_EQ(w.ec, make_error_code(Errc::kSessionShutdown));
        // The peer has to run again, or it would stay stopped after the test.
        peer_->Signal(SIGCONT);
      },
      cfg);
}

class GoServerWithoutAccept : public OurClientAgainstGoServer {
 protected:
  // With a backlog of one and no accepts, the first stream fills the queue and stays there, so a
  // second one must be turned away.
  GoServerWithoutAccept() { extra_ = {"-scenario", "noaccept", "-backlog", "1"}; }
};

TEST_F(GoServerWithoutAccept, StreamsBeyondItsBacklogAreReset) {
  Run([&](std::shared_ptr<Session> sess) -> asio::awaitable<void> {
    auto first = co_await sess->Open();
    auto second = co_await sess->Open();
    const std::string data = "x";
    co_await first.value->Write(asio::buffer(data));
    co_await second.value->Write(asio::buffer(data));
    char c;
    auto r = co_await second.value->ReadSome(asio::buffer(&c, 1));
    EXPECT_EQ(r.ec, make_error_code(Errc::kStreamReset)) << r.ec.message();
    // The first stream sits in the queue without being served, so its byte is never echoed.
    EXPECT_EQ(first.value->Buffered(), 0u);
  });
}

}  // namespace
}  // namespace orv::yamux
