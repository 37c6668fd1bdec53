// The engine against a tunnel server that floods it with work-connection
// requests and attaches every one of them at once: the engine serves each
// (one local connection per work connection, nothing more), the session
// keeps forwarding fresh public connections meanwhile, and when the server
// lets go of the flood every local connection is closed again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "support/engine_harness.h"
#include "support/tunnelserver/tunnel_server.h"

namespace {

using namespace enginetest;
using zltest::TunnelServer;

// A local echo service on one thread (poll), counting its connections.
class CountingEcho {
 public:
  // The socket is bound and listening before the thread starts, so Port() is valid once
  // construction ends, and Loop() never sees a half-built lfd_ or wake_.
  CountingEcho() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // sin_port stays 0 from the zeroed struct, so the kernel picks a free port; getsockname below
    // reads it back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 512);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // If the pipe cannot be made, both ends stay -1. poll ignores negative descriptors, so the
    // loop then notices stop_ at its one-second time-out instead.
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { Loop(); });
  }
  ~CountingEcho() {
    // The flag must be set before the byte is written: the byte only ends the poll, and the loop
    // then leaves because it finds stop_ set.
    stop_ = true;
    (void)!::write(wake_[1], "x", 1);
    // conns_ has no lock, so the sockets left in it may only be touched after the loop thread has
    // ended.
    thread_.join();
    for (auto& [fd, unused] : conns_) ::close(fd);
    ::close(lfd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  int Port() const { return port_; }
  int Open() const {
    std::lock_guard lock(mu_);
    return open_;
  }
  int Total() const {
    std::lock_guard lock(mu_);
    return total_;
  }
  // Waits until `open` local connections are open at once.
  bool WaitOpen(int open, std::chrono::milliseconds d) const {
    std::unique_lock lock(mu_);
    // The test is for equality, not "at least", so a caller should wait for a number at which the
    // count comes to rest.
    return cv_.wait_for(lock, d, [&] { return open_ == open; });
  }

 private:
  void Loop() {
    std::vector<char> buf(16 * 1024);
    while (!stop_) {
      // Slots 0 and 1 are fixed and connections start at 2. A connection accepted in this round is
      // first polled in the next one.
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {lfd_, POLLIN, 0}};
      for (auto& [fd, unused] : conns_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
      if (fds[1].revents & POLLIN) {
        // The listener is non-blocking, so this takes the whole burst and stops when accept4 fails
        // with nothing left. Accepted sockets do not inherit that mode and block on reads and
        // writes.
        for (;;) {
          int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) break;
          conns_[c] = true;
          Count(+1, 1);
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        // poll also reports hang-ups and errors that were not asked for; recv then returns 0 or -1
        // and the connection is dropped below.
        if (!fds[i].revents) continue;
        ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
        if (n > 0 && WriteAll(fds[i].fd, buf.data(), static_cast<std::size_t>(n))) continue;
        // Erasing here is allowed because the loop walks the fds copy, not conns_.
        conns_.erase(fds[i].fd);
        ::close(fds[i].fd);
        Count(-1, 0);
      }
    }
  }

  // An accept passes (+1, 1) and a close (-1, 0), so total_ never falls while open_ follows the
  // live connections.
  void Count(int open, int total) {
    {
      std::lock_guard lock(mu_);
      open_ += open;
      total_ += total;
    }
    cv_.notify_all();
  }

  int lfd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::map<int, bool> conns_;  // loop thread only
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int open_ = 0;
  int total_ = 0;
};

TEST(HostileTunnelServer, AWorkConnectionFloodIsServedOneLocalConnectionEachAndReleasedCompletely) {
  constexpr int kFlood = 400;
  LogCapture logs;
  TunnelServer server;
  CountingEcho local;
  orv::client::ServiceOptions opts;
  opts.reconnectTimeScale = 0.001;
  EngineRun run(ClientConfig(server.Port()), {TcpProxy("db", local.Port())}, opts);
  ASSERT_TRUE(logs.WaitFor("[db] start proxy success"));
  auto port = server.PublicPort("db");
  ASSERT_TRUE(port);

  server.FloodWorkConns("db", kFlood);
  ASSERT_TRUE(server.WaitFor([](const auto& r) { return r.heldWorkConns == kFlood; }, 60s))
      << server.Snapshot().heldWorkConns;
  ASSERT_TRUE(local.WaitOpen(kFlood, 60s)) << local.Open();
  // Total() is read before the round trip below, which opens a local connection of its own and
  // would make it 401.
  EXPECT_EQ(local.Total(), kFlood);  // one local connection per work connection
  EXPECT_EQ(server.Snapshot().workConns.size(), static_cast<std::size_t>(kFlood));

  // The session still forwards a fresh public connection.
  EXPECT_TRUE(EchoRoundTrip(*port, "through the flood"));

  server.ReleaseHeld();
  ASSERT_TRUE(local.WaitOpen(0, 60s)) << local.Open();
  // The 400 flood connections and the one public round trip each log a close, hence 401.
  EXPECT_TRUE(logs.WaitFor("[db] join connections closed", kFlood + 1, 60s));
  EXPECT_EQ(server.Snapshot().heldWorkConns, 0);
  EXPECT_EQ(logs.Count("read error"), 0u);
  EXPECT_EQ(logs.Count("try to reconnect"), 0u);
  EXPECT_EQ(server.LiveSessions(), 1);

  const auto t0 = std::chrono::steady_clock::now();
  run.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_FALSE(run.Result()) << run.Result().Text();
}

TEST(HostileTunnelServer, StoppingTheEngineDuringAHeldFloodClosesEveryLocalConnection) {
  constexpr int kFlood = 200;
  LogCapture logs;
  TunnelServer server;
  CountingEcho local;
  EngineRun run(ClientConfig(server.Port()), {TcpProxy("db", local.Port())});
  ASSERT_TRUE(logs.WaitFor("[db] start proxy success"));
  server.FloodWorkConns("db", kFlood);
  // All 200 must be open before the stop; otherwise the later wait for 0 could succeed on
  // connections that had never been opened.
  ASSERT_TRUE(local.WaitOpen(kFlood, 60s)) << local.Open();

  const auto t0 = std::chrono::steady_clock::now();
  run.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_FALSE(run.Result()) << run.Result().Text();
  EXPECT_TRUE(local.WaitOpen(0, 60s)) << local.Open();
  EXPECT_TRUE(server.WaitFor([](const auto& r) { return r.heldWorkConns == 0; }, 60s));
}

}  // namespace
