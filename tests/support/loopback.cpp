/*
 * Opens blocking IPv4 loopback sockets for test clients and runs a small server whose accept
 * thread starts one worker thread per connection. The constructor sets the port before that thread
 * starts, so port() needs no lock. conns_ and workers_ are filled by the accept thread under mu_;
 * the destructor ends that thread first, so neither list can grow while it unblocks and joins the
 * workers.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace zl::testsupport {

int ConnectLoopback(int port, int recvTimeoutSeconds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  if (recvTimeoutSeconds > 0) {
    timeval tv{recvTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would end the
    // whole test process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string ReadUpTo(int fd, std::size_t want) {
  std::string out;
  char buf[65536];
  while (out.size() < want) {
    // A read takes whatever has arrived, so the result can exceed `want`: asking for 10 bytes when
    // 100 are waiting returns 100.
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

LoopbackServer::LoopbackServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;
  }
  // The bind left the port at zero, so the kernel chose one and getsockname reported it.
  port_ = ntohs(a.sin_port);
  accept_ = std::thread([this] {
    while (true) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      conns_.push_back(c);
      workers_.emplace_back([this, c] {
        serve_(c);
        ::shutdown(c, SHUT_RDWR);  // closed with the server, so the number is not reused meanwhile
      });
    }
  });
}

LoopbackServer::~LoopbackServer() {
  // Wakes the blocked accept4; the descriptor is closed only after the join, so the thread never
  // accepts on a reused number.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (accept_.joinable()) accept_.join();
  if (fd_ >= 0) ::close(fd_);
  std::lock_guard<std::mutex> lock(mu_);
  for (int c : conns_) ::shutdown(c, SHUT_RDWR);
  for (auto& t : workers_) t.join();
  for (int c : conns_) ::close(c);
}

}  // namespace zl::testsupport
