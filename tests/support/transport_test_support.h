// Helpers shared by the transport tests: child processes (reference peers,
// proxies), the shared byte pattern, and running a coroutine to completion.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/transport/conn.h"
#include "engine/transport/runtime.h"

extern char** environ;

namespace orv::testing {

// A child process with its standard output on a pipe. Killed when destroyed.
class ChildProcess {
 public:
  static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return nullptr;
    }
    auto p = std::unique_ptr<ChildProcess>(new ChildProcess());
    p->pid_ = pid;
    p->fd_ = fds[0];
    return p;
  }

  ~ChildProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGCONT);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  pid_t pid() const { return pid_; }
  void Signal(int sig) const { kill(pid_, sig); }

  // The next line of output (without the line break), or nullopt on time-out or end.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) {
        if (left.count() <= 0) return std::nullopt;
        continue;
      }
      char tmp[4096];
      ssize_t n = read(fd_, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

  // ReadLine for coroutines: polls without blocking the io_context's thread.
  asio::awaitable<std::optional<std::string>> ReadLineAsync(
      std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto line = ReadLine(std::chrono::milliseconds(1));
      if (line || std::chrono::steady_clock::now() > deadline) co_return line;
      t.expires_after(std::chrono::milliseconds(20));
      co_await t.async_wait(kAwaitTuple);
    }
  }

  // Waits for the exit; the exit status, or -1 when it did not end in time (then killed).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(20000);
    }
    return -1;
  }

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};

// The byte pattern of the reference peer (xorshift64*), eight bytes at a time.
class Pattern {
 public:
  explicit Pattern(std::uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  void Fill(std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      std::uint64_t v = Next();
      std::memcpy(p + i, &v, 8);  // little-endian host
    }
  }

 private:
  std::uint64_t Next() {
    s_ ^= s_ >> 12;
    s_ ^= s_ << 25;
    s_ ^= s_ >> 27;
    return s_ * 2685821657736338717ull;
  }
  std::uint64_t s_;
};

// Runs `make()` (a coroutine factory) on a fresh io_context until the io_context
// has no work left; fails the test when that takes longer than `limit`.
template <class F>
void RunCoro(F make, std::chrono::seconds limit = std::chrono::seconds(120)) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, make(), [&](std::exception_ptr e) {
    done = true;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        ADD_FAILURE() << "coroutine threw: " << ex.what();
      }
    }
  });
  io.run_for(limit);
  EXPECT_TRUE(done) << "test coroutine did not finish in time";
}

inline asio::awaitable<ConnPtr> ConnectTcp(std::uint16_t port, const char* host = "127.0.0.1") {
  asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
  auto [ec] = co_await sock.async_connect({asio::ip::make_address(host), port}, kAwaitTuple);
  if (ec) {
    ADD_FAILURE() << "connect: " << ec.message();
    co_return nullptr;
  }
  sock.set_option(asio::ip::tcp::no_delay(true));
  co_return std::make_unique<TcpConn>(std::move(sock));
}

inline std::uint16_t PortFromListenLine(const std::optional<std::string>& line) {
  if (!line || line->rfind("LISTEN ", 0) != 0) return 0;
  return static_cast<std::uint16_t>(std::stoi(line->substr(7)));
}

}  // namespace orv::testing
