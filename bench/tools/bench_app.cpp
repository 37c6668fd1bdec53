// The local app the benchmark reaches directly and through each tunnel: a bulk sender, an
// echo service and a minimal keep-alive HTTP server, each on its own loopback port.
//   zl-bench-app [--bulk-port N] [--echo-port N] [--http-port N]   (0 = a free port)
// Prints "ready bulk=P echo=P http=P" once every port listens; runs until killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "pattern.h"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "zl-bench-app: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

int listenOn(int port, int& bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  if (::listen(fd, 4096) != 0) die("listen");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  bound = ntohs(a.sin_port);
  return fd;
}

bool readFull(int fd, unsigned char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool writeFull(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// One bulk answer: the requested bytes of the pattern, then their checksum.
void serveBulk(int fd) {
  unsigned char req[16];
  if (readFull(fd, req, sizeof req)) {
    uint64_t left = zlbench::GetU64(req);
    std::size_t off = zlbench::StartOffset(zlbench::GetU64(req + 8));
    const auto& pat = zlbench::Pattern();
    zlbench::Checksum sum;
    bool ok = true;
    while (ok && left > 0) {
      std::size_t n = std::min<uint64_t>(left, std::min<std::size_t>(pat.size() - off, 256u << 10));
      sum.Add(pat.data() + off, n);
      ok = writeFull(fd, pat.data() + off, n);
      left -= n;
      off = (off + n) % pat.size();
    }
    unsigned char trailer[8];
    zlbench::PutU64(trailer, sum.Value());
    if (ok) writeFull(fd, trailer, sizeof trailer);
    // Wait for the reader to finish and close first, so that nothing in flight is cut.
    unsigned char sink[64];
    while (ok && ::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  }
  ::close(fd);
}

void bulkLoop(int lfd) {
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
      die("accept");
    }
    std::thread(serveBulk, fd).detach();
  }
}

// Echo and HTTP share one small epoll loop shape; `answer` turns input into output.
struct Conn {
  std::string in, out;
};

constexpr std::string_view kResponse =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n\r\nhello world\n";

void answerEcho(Conn& c) {
  c.out += c.in;
  c.in.clear();
}

void answerHttp(Conn& c) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = c.in.find("\r\n\r\n", pos);
    if (end == std::string::npos) break;
    c.out += kResponse;
    pos = end + 4;
  }
  c.in.erase(0, pos);
}

void epollLoop(int lfd, void (*answer)(Conn&)) {
  ::fcntl(lfd, F_SETFL, ::fcntl(lfd, F_GETFL) | O_NONBLOCK);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) die("epoll_create1");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  std::unordered_map<int, Conn> conns;
  epoll_event events[256];
  char buf[64 << 10];
  auto drop = [&](int fd) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns.erase(fd);
  };
  for (;;) {
    int n = ::epoll_wait(ep, events, 256, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("epoll_wait");
    }
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        for (;;) {
          int c = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          conns.emplace(c, Conn{});
        }
        continue;
      }
      Conn& c = conns[fd];
      bool closed = false;
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        for (;;) {
          ssize_t r = ::recv(fd, buf, sizeof buf, 0);
          if (r > 0) {
            c.in.append(buf, static_cast<std::size_t>(r));
            if (static_cast<std::size_t>(r) < sizeof buf) break;
            continue;
          }
          if (r < 0 && (errno == EAGAIN || errno == EINTR)) break;
          closed = true;
          break;
        }
      }
      if (closed) {
        drop(fd);
        continue;
      }
      answer(c);
      while (!c.out.empty()) {
        ssize_t w = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (w > 0) {
          c.out.erase(0, static_cast<std::size_t>(w));
          continue;
        }
        if (w < 0 && errno == EAGAIN) break;
        closed = true;
        break;
      }
      if (closed) {
        drop(fd);
        continue;
      }
      epoll_event cev{};
      cev.events = EPOLLIN | (c.out.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
      cev.data.fd = fd;
      ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &cev);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int bulkPort = 0, echoPort = 0, httpPort = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--bulk-port")
      bulkPort = v;
    else if (a == "--echo-port")
      echoPort = v;
    else if (a == "--http-port")
      httpPort = v;
    else {
      std::fprintf(stderr, "usage: zl-bench-app [--bulk-port N] [--echo-port N] [--http-port N]\n");
      return 2;
    }
  }
  zlbench::Pattern();
  int b = 0, e = 0, h = 0;
  int bulk = listenOn(bulkPort, b);
  int echo = listenOn(echoPort, e);
  int http = listenOn(httpPort, h);
  std::thread(bulkLoop, bulk).detach();
  std::thread(epollLoop, echo, answerEcho).detach();
  std::printf("ready bulk=%d echo=%d http=%d\n", b, e, h);
  std::fflush(stdout);
  epollLoop(http, answerHttp);
}
