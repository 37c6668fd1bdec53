#include "core/traffic/replay.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/text.h"
#include "core/traffic/redact.h"
#include "engine/inspect/http_parser.h"

namespace zl::traffic {

namespace {

using Clock = std::chrono::steady_clock;
using orv::inspect::Direction;
using orv::inspect::Stamp;

bool iequals(std::string_view a, std::string_view b) { return orv::ToLower(a) == orv::ToLower(b); }

// The last transfer coding is chunked: that is what frames a request body.
bool isChunked(const std::vector<Header>& headers) {
  bool chunked = false;
  for (const auto& h : headers) {
    if (!iequals(h.name, "Transfer-Encoding")) continue;
    std::string_view v = h.value;
    const auto comma = v.rfind(',');
    if (comma != std::string_view::npos) v.remove_prefix(comma + 1);
    chunked = orv::ToLower(orv::TrimSpace(v)) == "chunked";
  }
  return chunked;
}

// The name of a query parameter whose value is the mask, or nothing.
std::optional<std::string> maskedParam(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    const auto eq = param.find('=');
    if (eq != std::string_view::npos && param.substr(eq + 1) == kRedacted) return std::string(param.substr(0, eq));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::string> maskedHeader(const std::vector<Header>& headers) {
  for (const auto& h : headers)
    if (h.value == kRedacted) return h.name;
  return std::nullopt;
}

orv::Error maskedError(std::string_view what, const std::string& name) {
  return orv::errorf("the request holds a masked credential ({} {}); replay needs the captured value", what,
                     orv::Quote(name));
}

// RFC 9110 token characters.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// What would break the request's framing once written: edited parts are
// checked like captured ones. Values are never quoted (they may be credentials).
orv::Error checkWellFormed(const std::string& method, const std::string& target, const std::vector<Header>& headers,
                           const std::vector<Header>& trailers) {
  if (!isToken(method)) return orv::errorf("the method {} is not a valid HTTP method", orv::Quote(method));
  auto badTargetByte = [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; };
  if (target.empty() || std::any_of(target.begin(), target.end(), badTargetByte))
    return orv::Error::New("the request target is empty or holds a space or control character");
  for (const auto* list : {&headers, &trailers}) {
    for (const auto& h : *list) {
      if (!isToken(h.name)) return orv::errorf("the header name {} is not valid", orv::Quote(h.name));
      if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        return orv::errorf("the value of header {} holds a line break or NUL", orv::Quote(h.name));
    }
  }
  return {};
}

void appendHeader(std::string& out, const Header& h) {
  out += h.name;
  out += ": ";
  out += h.value;
  out += "\r\n";
}

// "host:port" with IPv6 hosts in brackets; the host may be empty. The same
// rules and texts as the launch's local_addr parsing.
orv::Result<std::pair<std::string, std::string>> splitLocalAddr(const std::string& addr) {
  auto fail = [&](std::string_view why) { return orv::errorf("local_addr {}: {}", orv::Quote(addr), why); };
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = addr.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string::npos) {
    return fail("unexpected ':', '[' or ']' in address");
  }
  const std::string port = addr.substr(colon + 1);
  int n = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535)
    return orv::errorf("local_addr port {}: not a port number", orv::Quote(port));
  if (host.empty()) host = "127.0.0.1";
  return std::pair<std::string, std::string>{host, port};
}

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

std::string errnoText(int err) { return std::system_category().message(err); }

// Why a wait ended.
enum class Wait { kReady, kTimeout, kCanceled, kFailed };

// Waits for `events` on `fd`, for the deadline, or for a byte on `cancelFd`.
Wait waitFor(int fd, short events, int cancelFd, Clock::time_point deadline, short& revents) {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Wait::kTimeout;
    pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::kFailed;
    }
    if (fds[1].revents != 0) return Wait::kCanceled;
    if (fds[0].revents != 0) {
      revents = fds[0].revents;
      return Wait::kReady;
    }
  }
}

}  // namespace

orv::Result<std::string> replayRequestBytes(const Exchange& original, const ReplayChanges& changes) {
  if (!changes.body && original.request.bodyTruncated) {
    return orv::errorf("the captured body was cut at {} bytes; replay needs the whole body",
                       original.request.body.size());
  }
  const std::string& method = changes.method ? *changes.method : original.method;
  const std::string& target = changes.target ? *changes.target : original.target;
  const std::vector<Header>& headers = changes.headers ? *changes.headers : original.request.headers;
  const std::string& body = changes.body ? *changes.body : original.request.body;
  const std::string& version = original.version.empty() ? std::string("HTTP/1.1") : original.version;
  const bool chunked = isChunked(headers);

  if (auto name = maskedHeader(headers)) return maskedError("header", *name);
  if (chunked)
    if (auto name = maskedHeader(original.request.trailers)) return maskedError("trailer", *name);
  if (auto name = maskedParam(target)) return maskedError("parameter", *name);
  if (auto err = checkWellFormed(method, target, headers, chunked ? original.request.trailers : std::vector<Header>{}))
    return err;

  std::string out = method + " " + target + " " + version + "\r\n";
  // The body's framing follows the body that is sent. A chunked request is
  // sent chunked again, the whole payload as one chunk followed by the
  // captured trailers: the header list stays as captured (a coding before
  // "chunked", gzip say, still describes the payload) and the trailers keep
  // their place, which a switch to Content-Length would lose. Otherwise the
  // first Content-Length says the body's size (as captured when the body is
  // unchanged), further ones are dropped, and one is added when a body has none.
  bool lengthSent = false;
  for (const auto& h : headers) {
    if (iequals(h.name, "Content-Length")) {
      if (chunked || lengthSent) continue;
      appendHeader(out, {h.name, std::to_string(body.size())});
      lengthSent = true;
      continue;
    }
    appendHeader(out, h);
  }
  if (!chunked && !lengthSent && !body.empty()) appendHeader(out, {"Content-Length", std::to_string(body.size())});
  out += "\r\n";
  if (chunked) {
    if (!body.empty()) {
      char size[32];
      const auto res = std::to_chars(size, size + sizeof size, body.size(), 16);
      out.append(size, res.ptr);
      out += "\r\n";
      out += body;
      out += "\r\n";
    }
    out += "0\r\n";
    for (const auto& t : original.request.trailers) appendHeader(out, t);
    out += "\r\n";
  } else {
    out += body;
  }
  return out;
}

orv::Result<Exchange> replay(const orv::Context& ctx, const Exchange& original, const std::string& localAddr,
                             const ReplayOptions& opts) {
  auto bytes = replayRequestBytes(original, opts.changes);
  if (!bytes) return bytes.error();
  auto hp = splitLocalAddr(localAddr);
  if (!hp) return hp.error();
  const auto& [host, port] = *hp;
  const std::string where = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  auto fail = [&](const std::string& why) { return orv::errorf("replay to {}: {}", where, why); };

  const auto deadline = Clock::now() + opts.timeLimit;
  auto timeUp = [&] { return fail(fmt::format("no complete response within {} ms", opts.timeLimit.count())); };

  // Cancellation wakes the waits through a pipe. The callback owns the
  // writing end: it may still be running on the cancelling thread after the
  // registration is gone, and must not write to a number reused meanwhile.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(errnoText(errno));
  Fd cancelRead(pipeFds[0]);
  auto cancelWrite = std::make_shared<Fd>(pipeFds[1]);
  const orv::Registration onDone = ctx.OnDone([cancelWrite] {
    const char b = 1;
    [[maybe_unused]] const auto n = ::write(cancelWrite->get(), &b, 1);
  });
  auto canceled = [&] { return orv::errorf("replay to {}: {}", where, ctx.Err() ? ctx.Err() : orv::ErrCanceled()); };

  // The name look-up is the system's and cannot be bounded; local addresses
  // are literal addresses or names from the hosts file.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return fail(fmt::format("resolve: {}", ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addrs(found, &::freeaddrinfo);

  Fd sock;
  std::string connectError = "no address";
  for (const addrinfo* ai = addrs.get(); ai != nullptr && sock.get() < 0; ai = ai->ai_next) {
    Fd s(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (s.get() < 0) {
      connectError = errnoText(errno);
      continue;
    }
    if (::connect(s.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        connectError = errnoText(errno);
        continue;
      }
      short rev = 0;
      switch (waitFor(s.get(), POLLOUT, cancelRead.get(), deadline, rev)) {
        case Wait::kTimeout:
          return timeUp();
        case Wait::kCanceled:
          return canceled();
        case Wait::kFailed:
          return fail(fmt::format("connect: {}", errnoText(errno)));
        case Wait::kReady:
          break;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        connectError = errnoText(err);
        continue;
      }
    }
    sock = std::move(s);
  }
  if (sock.get() < 0) return fail(fmt::format("connect: {}", connectError));

  // The parser sees what is sent and what comes back, as the inspector sees
  // a tunnel's connection; its record is the result.
  std::optional<Exchange> result;
  orv::inspect::ExchangeParser parser(
      [&](Exchange&& e) {
        if (!result) result = std::move(e);
      },
      orv::inspect::ParserLimits{.maxBodyCapture = opts.maxBodyCapture});

  // The response's end is where its own framing says (Content-Length, the
  // last chunk) or where the service closes the connection; the request is
  // sent as it was, keep-alive or not, and the connection is closed after.
  const std::string& req = *bytes;
  std::size_t sent = 0;
  bool sending = true;
  bool eof = false;
  char buf[16 * 1024];
  while (!result && !eof) {
    short rev = 0;
    switch (
        waitFor(sock.get(), static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), cancelRead.get(), deadline, rev)) {
      case Wait::kTimeout:
        return timeUp();
      case Wait::kCanceled:
        return canceled();
      case Wait::kFailed:
        return fail(errnoText(errno));
      case Wait::kReady:
        break;
    }
    if (sending && (rev & POLLOUT) != 0) {
      const auto n = ::send(sock.get(), req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        parser.Feed(Direction::kRequest, std::span<const char>(req.data() + sent, static_cast<std::size_t>(n)),
                    Stamp::Now());
        sent += static_cast<std::size_t>(n);
        sending = sent < req.size();
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // The service stopped reading (it may have answered early); what it
        // sent back is still read.
        sending = false;
      }
    }
    if ((rev & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const auto n = ::recv(sock.get(), buf, sizeof buf, 0);
      if (n > 0) {
        parser.Feed(Direction::kResponse, std::span<const char>(buf, static_cast<std::size_t>(n)), Stamp::Now());
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        parser.OnEof(Direction::kResponse, Stamp::Now());
        eof = true;
      }
    }
  }
  if (!result) parser.Finish(Stamp::Now());
  if (!result || result->status == 0) return fail("the connection closed without a response");

  Exchange out = std::move(*result);
  out.id = 0;
  out.replay = true;
  out.replayOf = original.id;
  out.tunnelId = original.tunnelId;
  out.proxyName = original.proxyName;
  return out;
}

}  // namespace zl::traffic
