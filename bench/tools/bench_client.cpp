// The public side of the benchmark: bulk downloads checked byte for byte and by checksum,
// many echo connections held open at once, and a probe for the first byte served.
//   zl-bench-client bulk HOST PORT STREAMS BYTES_EACH
//       -> "bulk streams=N bytes=T seconds=S mib_s=X errors=E"
//   zl-bench-client hold HOST PORT COUNT
//       opens COUNT connections, one echo round trip on each, prints
//       "held served=N errors=E", waits for a line (or end) on stdin, does a second round trip
//       on every connection still open and prints "done served=N errors=E"
//   zl-bench-client probe HOST PORT TIMEOUT_S [HTTP_HOST]
//       -> "first-byte-epoch-us N" once a connection gets its first byte back from the echo
//       service; with HTTP_HOST, once a GET with that Host header gets the first byte of a
//       200 answer (a tunnel server's own error page does not count)
//   zl-bench-client paired HOST PORT REQUESTS HTTP_HOST...
//       one keep-alive connection per HTTP_HOST (each a tunnel of its own session) and
//       REQUESTS rounds of one GET on each, so that the sessions share whatever the host does
//       at the moment; each round takes them in a new random order, as a round trip depends
//       on which session ran just before it (whose caches, which core); prints a line
//       "paired host=H p10_us=A p50_us=B p90_us=C mean_us=D errors=E" per HTTP_HOST
//   zl-bench-client free-port    -> a port that was free a moment ago
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pattern.h"

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in address(const char* host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host, &a.sin_addr) != 1) {
    std::fprintf(stderr, "zl-bench-client: bad IPv4 address %s\n", host);
    std::exit(2);
  }
  return a;
}

int dial(const sockaddr_in& a) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One download; returns an error text or "" when every byte and the checksum match.
std::string download(const sockaddr_in& a, uint64_t bytes, uint64_t seed) {
  int fd = dial(a);
  if (fd < 0) return std::string("connect: ") + std::strerror(errno);
  unsigned char req[16];
  zlbench::PutU64(req, bytes);
  zlbench::PutU64(req + 8, seed);
  if (::send(fd, req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req)) {
    ::close(fd);
    return "send request failed";
  }
  const auto& pat = zlbench::Pattern();
  std::size_t off = zlbench::StartOffset(seed);
  zlbench::Checksum sum;
  std::vector<unsigned char> buf(256u << 10);
  unsigned char trailer[8];
  std::size_t trailerGot = 0;
  uint64_t got = 0;
  std::string err;
  while (err.empty() && trailerGot < sizeof trailer) {
    ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) {
      err = r == 0 ? "closed early" : std::string("recv: ") + std::strerror(errno);
      break;
    }
    std::size_t n = static_cast<std::size_t>(r);
    const unsigned char* p = buf.data();
    std::size_t body = static_cast<std::size_t>(std::min<uint64_t>(n, bytes - got));
    sum.Add(p, body);
    for (std::size_t done = 0; done < body;) {
      std::size_t k = std::min(body - done, pat.size() - off);
      if (std::memcmp(p + done, pat.data() + off, k) != 0) {
        err = "content differs near byte " + std::to_string(got + done);
        break;
      }
      done += k;
      off = (off + k) % pat.size();
    }
    got += body;
    for (std::size_t i = body; i < n && trailerGot < sizeof trailer; ++i) trailer[trailerGot++] = p[i];
  }
  if (err.empty() && zlbench::GetU64(trailer) != sum.Value()) err = "checksum differs";
  ::close(fd);
  return err;
}

int runBulk(const sockaddr_in& a, int streams, uint64_t each) {
  zlbench::Pattern();
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&, i] {
      std::string err = download(a, each, static_cast<uint64_t>(i) + 1);
      if (!err.empty()) {
        std::fprintf(stderr, "stream %d: %s\n", i, err.c_str());
        ++errors;
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  double total = static_cast<double>(each) * streams;
  std::printf("bulk streams=%d bytes=%.0f seconds=%.3f mib_s=%.1f errors=%d\n", streams, total, secs,
              total / secs / (1 << 20), errors.load());
  return errors.load() == 0 ? 0 : 1;
}

// Nonblocking echo round trips over many connections at once.
struct HoldConn {
  int fd = -1;
  bool connected = false, sent = false, served = false, failed = false;
  std::size_t got = 0;
};

constexpr std::string_view kPing = "ping\n";

int roundTrips(std::vector<HoldConn>& conns, const sockaddr_in* a, int timeoutSec) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < conns.size(); ++i) {
    HoldConn& c = conns[i];
    c.sent = c.served = false;
    c.got = 0;
    if (c.failed) continue;
    if (c.fd < 0) {
      c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      int r = ::connect(c.fd, reinterpret_cast<const sockaddr*>(a), sizeof *a);
      if (r != 0 && errno != EINPROGRESS) {
        c.failed = true;
        continue;
      }
    }
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  }
  auto deadline = Clock::now() + std::chrono::seconds(timeoutSec);
  std::size_t pending = 0;
  for (auto& c : conns) pending += c.failed ? 0 : 1;
  std::vector<epoll_event> events(512);
  while (pending > 0 && Clock::now() < deadline) {
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int k = 0; k < n; ++k) {
      HoldConn& c = conns[events[k].data.u64];
      if (c.served || c.failed) continue;
      if (!c.sent && (events[k].events & EPOLLOUT)) {
        int soErr = 0;
        socklen_t len = sizeof soErr;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
        if (soErr != 0 ||
            ::send(c.fd, kPing.data(), kPing.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kPing.size())) {
          c.failed = true;
        } else {
          c.sent = true;
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.u64 = events[k].data.u64;
          ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        }
      } else if (c.sent && (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
        char buf[16];
        ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
        if (r > 0) {
          c.got += static_cast<std::size_t>(r);
          if (c.got >= kPing.size()) c.served = true;
        } else if (r == 0 || errno != EAGAIN) {
          c.failed = true;
        }
      } else if (events[k].events & (EPOLLHUP | EPOLLERR)) {
        c.failed = true;
      }
      if (c.served || c.failed) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        --pending;
      }
    }
  }
  ::close(ep);
  int served = 0;
  for (auto& c : conns) {
    if (!c.served) c.failed = true;
    served += c.served ? 1 : 0;
  }
  return served;
}

int runHold(const sockaddr_in& a, int count) {
  std::vector<HoldConn> conns(static_cast<std::size_t>(count));
  int served = roundTrips(conns, &a, 60);
  std::printf("held served=%d errors=%d\n", served, count - served);
  std::fflush(stdout);
  char line[64];
  (void)!::read(0, line, sizeof line);
  int again = roundTrips(conns, &a, 60);
  std::printf("done served=%d errors=%d\n", again, count - again);
  for (auto& c : conns)
    if (c.fd >= 0) ::close(c.fd);
  return again == count ? 0 : 1;
}

// Reads until the answer shows its status code; true for a 200.
bool httpOk(int fd) {
  std::string head;
  char buf[512];
  while (head.size() < 12) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return false;
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return false;
    head.append(buf, static_cast<std::size_t>(r));
  }
  return head.compare(8, 4, " 200") == 0;
}

int runProbe(const sockaddr_in& a, int timeoutSec, const char* httpHost) {
  auto deadline = Clock::now() + std::chrono::seconds(timeoutSec);
  std::string ask = httpHost ? std::string("GET / HTTP/1.1\r\nHost: ") + httpHost + "\r\n\r\n" : "p";
  while (Clock::now() < deadline) {
    int fd = dial(a);
    if (fd >= 0) {
      char b = 'p';
      if (::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ask.size())) {
        pollfd p{fd, POLLIN, 0};
        if (httpHost ? httpOk(fd) : (::poll(&p, 1, 2000) == 1 && ::recv(fd, &b, 1, 0) == 1)) {
          auto us =
              std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
          std::printf("first-byte-epoch-us %lld\n", static_cast<long long>(us));
          ::close(fd);
          return 0;
        }
      }
      ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::fprintf(stderr, "zl-bench-client: no byte served within %d s\n", timeoutSec);
  return 1;
}

// Sends a GET with `host` and reads its answer (head, then a Content-Length body); false on
// anything else.
bool getOnce(int fd, const std::string& ask, std::string& buf) {
  if (::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size())) return false;
  buf.clear();
  std::size_t want = std::string::npos;
  char chunk[4096];
  while (want == std::string::npos || buf.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
    if (r <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(r));
    if (want != std::string::npos) continue;
    const std::size_t end = buf.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    if (buf.compare(8, 4, " 200") != 0) return false;
    const std::size_t cl = buf.find("Content-Length: ");
    if (cl == std::string::npos || cl > end) return false;
    want = end + 4 + std::strtoull(buf.c_str() + cl + 16, nullptr, 10);
  }
  return buf.size() == want;
}

int runPaired(const sockaddr_in& a, long requests, const std::vector<std::string>& hosts) {
  struct Side {
    int fd = -1;
    std::string ask;
    std::vector<double> us;
    long errors = 0;
  };
  std::vector<Side> sides(hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    sides[i].ask = "GET / HTTP/1.1\r\nHost: " + hosts[i] + "\r\n\r\n";
    sides[i].us.reserve(static_cast<std::size_t>(requests));
  }
  std::string buf;
  std::vector<std::size_t> order(sides.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 shuffle(12345);
  for (long round = 0; round < requests; ++round) {
    std::shuffle(order.begin(), order.end(), shuffle);
    for (std::size_t k : order) {
      Side& s = sides[k];
      if (s.fd < 0) {
        s.fd = dial(a);
        if (s.fd < 0) {
          ++s.errors;
          continue;
        }
        int one = 1;
        ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      const auto t0 = Clock::now();
      if (!getOnce(s.fd, s.ask, buf)) {
        ++s.errors;
        ::close(s.fd);
        s.fd = -1;
        continue;
      }
      s.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  int rc = 0;
  for (std::size_t i = 0; i < sides.size(); ++i) {
    Side& s = sides[i];
    if (s.fd >= 0) ::close(s.fd);
    if (s.us.empty()) {
      std::printf("paired host=%s errors=%ld\n", hosts[i].c_str(), s.errors);
      rc = 1;
      continue;
    }
    std::sort(s.us.begin(), s.us.end());
    auto at = [&](double q) { return s.us[static_cast<std::size_t>(q * static_cast<double>(s.us.size() - 1))]; };
    double sum = 0;
    for (double v : s.us) sum += v;
    std::printf("paired host=%s p10_us=%.1f p50_us=%.1f p90_us=%.1f mean_us=%.1f errors=%ld\n", hosts[i].c_str(),
                at(0.1), at(0.5), at(0.9), sum / static_cast<double>(s.us.size()), s.errors);
    if (s.errors > 0) rc = 1;
  }
  return rc;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = address("127.0.0.1", 0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("%d\n", ntohs(a.sin_port));
  ::close(fd);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: zl-bench-client bulk HOST PORT STREAMS BYTES_EACH | hold HOST PORT COUNT | probe HOST PORT "
               "TIMEOUT_S [HTTP_HOST] | paired HOST PORT REQUESTS HTTP_HOST... | free-port\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view cmd = argv[1];
  if (cmd == "free-port") return freePort();
  if (argc < 5) return usage();
  sockaddr_in a = address(argv[2], std::atoi(argv[3]));
  if (cmd == "bulk" && argc == 6) return runBulk(a, std::atoi(argv[4]), std::strtoull(argv[5], nullptr, 10));
  if (cmd == "hold") return runHold(a, std::atoi(argv[4]));
  if (cmd == "probe") return runProbe(a, std::atoi(argv[4]), argc > 5 ? argv[5] : nullptr);
  if (cmd == "paired" && argc > 5) return runPaired(a, std::atol(argv[4]), {argv + 5, argv + argc});
  return usage();
}
