// Helpers for engine tests: log capture, a run of the engine service on a
// thread of its own, a local TCP echo service and small socket helpers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/client/service.h"
#include "engine/config/config.h"
#include "engine/log/log.h"
#include "support/wait.h"

namespace enginetest {

using namespace std::chrono_literals;

// `n` bytes from a seeded generator (the last n % 8 stay zero): the same seed gives the same data.
inline std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  // Whole 8-byte words are written: for n = 20 the loop runs at 0 and 8, and stops at 16 because
  // 24 exceeds 20.
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// Captures every engine log line while alive.
class LogCapture {
 public:
  LogCapture() {
    // The sink may run on an engine thread while the test reads, so `lines_` is touched only under
    // mu_.
    orv::log::EngineLogger::Get().SetSinkForTest([this](std::string_view line) {
      {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
      }
      cv_.notify_all();
    });
  }
  // The sink captures `this`, so it has to be taken out before the members go away.
  ~LogCapture() { orv::log::EngineLogger::Get().SetSinkForTest({}); }
  std::vector<std::string> Lines() const {
    // Returns a copy, so callers can loop over it while logging goes on. mu_ is not recursive:
    // code that already holds it must not call this.
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines containing `part`.
  std::vector<std::string> Matching(const std::string& part) const {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::size_t Count(const std::string& part) const { return Matching(part).size(); }
  bool WaitFor(const std::string& part, std::size_t n = 1, std::chrono::milliseconds d = 30s) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] {
      std::size_t c = 0;
      // Lines logged before the call count too, and a line counts once however often it contains
      // `part`. The loop reads `lines_` directly because the lock is already held.
      for (auto& l : lines_) c += l.find(part) != std::string::npos;
      return c >= n;
    });
  }
  std::string Dump() const {
    std::string out;
    for (auto& l : Lines()) out += l;
    return out;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// `env` stands for the process environment (none by default).
inline orv::config::ClientCommonConfig ClientConfig(int serverPort, orv::config::EnvLookup env = {}) {
  orv::config::ClientCommonConfig cfg;
  cfg.ServerAddr = "127.0.0.1";
  cfg.ServerPort = serverPort;
  cfg.Metadatas = {{"client_token", "ct-secret"}};
  cfg.Transport.TLS.Enable = false;  // the test server speaks plain TCP
  if (!env) env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  // Complete runs last, on the fields set above; a field that a test changes in the returned
  // config has not been through it.
  cfg.Complete(env);
  return cfg;
}

inline std::shared_ptr<const orv::config::ProxyConfigurer> TcpProxy(const std::string& name, int localPort,
                                                                    int remotePort = 0) {
  auto p = std::make_shared<orv::config::TCPProxyConfig>();
  p->Name = name;
  p->Type = "tcp";
  p->LocalIP = "127.0.0.1";
  p->LocalPort = localPort;
  p->RemotePort = remotePort;
  return p;
}

inline std::shared_ptr<const orv::config::ProxyConfigurer> HttpProxy(const std::string& name, int localPort) {
  auto p = std::make_shared<orv::config::HTTPProxyConfig>();
  p->Name = name;
  p->Type = "http";
  // The proxy name doubles as the subdomain, so it has to be usable as a host label.
  p->SubDomain = name;
  p->LocalIP = "127.0.0.1";
  p->LocalPort = localPort;
  return p;
}

// One engine run on its own thread.
class EngineRun {
 public:
  EngineRun(const orv::config::ClientCommonConfig& cfg, orv::client::ProxyList proxies,
            orv::client::ServiceOptions opts = {}) {
    auto svc = orv::client::Service::NewService(cfg, std::move(proxies), {}, "", std::move(opts));
    // Throws before the thread exists, so a rejected config leaves nothing to join.
    if (!svc) throw std::runtime_error(svc.error().Text());
    svc_ = std::move(*svc);
    auto [ctx, cancel] = orv::Context::WithCancel(orv::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] {
      // The result is stored before the atomic flag is set, so a caller that has seen Done()
      // return true can read Result() without a lock.
      result_ = svc_->Run(ctx);
      done_ = true;
    });
  }
  ~EngineRun() { Stop(); }
  void Stop() {
    // Run has to return once its context is cancelled, as the join has no time limit. The joinable
    // check allows repeated calls and a call after Join.
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  // Waits for Run to return by itself.
  bool Join(std::chrono::milliseconds d) {
    // On a timeout the thread keeps running, and Stop or the destructor still has to end it. A
    // true return has joined the thread, so Join can succeed only once per run.
    if (!zl::test::waitUntil([this] { return done_.load(); }, d)) return false;
    thread_.join();
    return true;
  }
  bool Done() const { return done_; }
  const orv::Error& Result() const { return result_; }
  orv::client::Service& Svc() { return *svc_; }

 private:
  std::unique_ptr<orv::client::Service> svc_;
  orv::CancelFunc cancel_;
  std::thread thread_;
  orv::Error result_;
  std::atomic<bool> done_{false};
};

// Blocking TCP client socket to 127.0.0.1:port; -1 on failure.
inline int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // If socket() failed, fd is -1 and connect fails as well, so one check covers both. On success
  // the caller owns the descriptor.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error return instead of a SIGPIPE that would end the test process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// A local TCP service that echoes every byte; closes its side at end of stream.
// It listens on IPv4 loopback, or on IPv6 loopback when `ipv6` is set (see
// Listening(): a machine without ::1 has no such service).
class EchoServer {
 public:
  explicit EchoServer(bool ipv6 = false) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
    // below reads it back.
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (ipv6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = in6addr_loopback;
      len = sizeof *a6;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a4;
    }
    listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd_, 64) == 0;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                 : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Ends the thread when the destructor shuts the socket down, and also right away when the
        // server could not listen.
        if (c < 0) return;
        // Held to the end of the iteration: the destructor either finds this connection in
        // `conns_` or has set `stopping_` before it is added.
        std::lock_guard lock(mu_);
        if (stopping_) {
          ::close(c);
          return;
        }
        conns_.push_back(c);
        workers_.emplace_back([this, c] {
          std::vector<char> buf(64 * 1024);
          for (;;) {
            ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
            if (n <= 0 || !WriteAll(c, buf.data(), static_cast<std::size_t>(n))) break;
          }
          // Erasing and closing under one lock keeps the destructor from shutting down a
          // descriptor number that has been closed and reused.
          std::lock_guard done(mu_);
          std::erase(conns_, c);
          ::close(c);
        });
      }
    });
  }
  ~EchoServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      // Wakes workers blocked in recv or send; each then leaves its loop and closes its own
      // descriptor.
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    ::shutdown(fd_, SHUT_RDWR);
    // The accept thread is joined first because it appends to `workers_`. mu_ is free by now,
    // since every worker needs it to finish.
    thread_.join();
    for (auto& w : workers_) w.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  bool Listening() const { return listening_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool listening_ = false;
  std::thread thread_;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

// A loopback port with nothing listening on it.
inline int ClosedPort() {
  // Bound so that the kernel assigns a free port, but never put into listening state; the number
  // is read before the socket is closed.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Sends `msg` through the echo path and reads it back; true when it matches.
inline bool EchoRoundTrip(int port, const std::string& msg) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  // The 10 s limit applies to each recv, not to the whole round trip.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool ok = WriteAll(fd, msg.data(), msg.size());
  std::string got;
  char buf[4096];
  while (ok && got.size() < msg.size()) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // A failed write, a timeout or an early close leaves `got` short, so the comparison covers them
  // all. An empty `msg` tests only the connection.
  return got == msg;
}

}  // namespace enginetest
