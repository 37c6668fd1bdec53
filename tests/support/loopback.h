// Plain blocking sockets on 127.0.0.1 for tests: a client connect, whole sends and reads, and a
// listener that hands each connection to a function on its own thread.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zl::testsupport {

// A connected socket to 127.0.0.1:port whose reads give up after `recvTimeoutSeconds` (0: never);
// -1 when the connect fails.
int ConnectLoopback(int port, int recvTimeoutSeconds = 30);

// Sends all of `data`; false when the peer is gone.
bool SendAll(int fd, std::string_view data);

// Reads until `want` bytes arrived, the peer closed, or a read timed out.
std::string ReadUpTo(int fd, std::size_t want);

// A listener on a free loopback port. Each connection is served by `serve` on a thread of its own;
// the destructor stops accepting, shuts every connection down and joins the threads.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int)> serve);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // 0 when the listener could not be set up.
  int port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

}  // namespace zl::testsupport
