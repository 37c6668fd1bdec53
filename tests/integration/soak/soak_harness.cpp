/*
 * Drives checksummed echo transfers over loopback sockets and gathers what is needed to judge them
 * afterwards. RunTransfer opens each connection with a 16-byte header naming the transfer and how
 * the far side should end it, then streams generated payload and compares the echo with freshly
 * generated bytes. EchoApp reads that header in one thread per connection, echoes what follows and
 * records how the connection ended under its id. The two sides share no state, only the header
 * layout. EngineLines and MeasureProcess observe from outside: one keeps timestamped log lines
 * that tests can wait on, the other samples descriptors and memory.
 */
#include "soak_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/log/log.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZL_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in its own nested #if because a compiler without __has_feature could not
// parse the call, even behind a defined() check on the same line.
#define ZL_SOAK_ASAN 1
#endif
#endif

#ifdef ZL_SOAK_ASAN
// The sanitizer runtime's count of bytes handed out and not yet freed.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace zl::soak {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kChunk = 64 * 1024;

// The SplitMix64 step. Each stage can be inverted, so different inputs always give different
// outputs.
std::uint64_t Mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Least significant byte first whatever the host order: 0x0102 is stored as 02 01 00 00. GetU32
// and GetU64 reverse exactly this layout.
void PutU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void PutU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t GetU32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return v;
}
std::uint64_t GetU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Lingering switched on with a zero timeout makes close() drop unsent data and send RST instead of
// FIN.
void AbortiveClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Returns a connected descriptor that the caller must close, still non-blocking, or -1 on failure
// or timeout.
int ConnectLoopback(int port, Clock::duration timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  SetNonBlocking(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    // A non-blocking connect reports its outcome later: the socket turns writable on success and
    // on failure alike, so SO_ERROR has to be read to tell them apart.
    pollfd p{fd, POLLOUT, 0};
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, ms) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// EINTR counts too, since the answer is the same for all three: go back to poll and try again.
bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

}  // namespace

bool FullRun() {
  const char* v = std::getenv("ZL_SOAK");
  return v && std::string(v) == "full";
}

// An unset or empty variable falls back to the clock. Text that is not a number parses as 0, which
// is then used as the seed.
std::uint64_t SeedFromEnv() {
  if (const char* v = std::getenv("ZL_SOAK_SEED"); v && *v) return std::strtoull(v, nullptr, 10);
  return static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
}

const char* EndingName(Ending e) {
  switch (e) {
    case Ending::kComplete:
      return "complete";
    case Ending::kClientEarly:
      return "client-early";
    case Ending::kAppEarly:
      return "app-early";
  }
  return "?";
}

// Distinct ids give distinct seeds, so bytes delivered to the wrong transfer show up as
// corruption. The sum is 64-bit and cannot wrap.
std::uint64_t PayloadSeed(std::uint32_t id) { return Mix(0x5eed0000ull + id); }

// Byte `pos` comes from word pos / 8 of the stream, so any split into calls yields the same bytes.
// With offset 13 and n 12, bytes 13 to 15 are taken singly from word 1, bytes 16 to 23 are copied
// whole from word 2, and byte 24 comes from word 3.
void FillPayload(std::uint64_t seed, std::size_t offset, std::uint8_t* out, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    std::size_t pos = offset + i;
    std::uint64_t w = Mix(seed ^ (pos >> 3));
    if ((pos & 7) == 0 && n - i >= 8) {
      std::memcpy(out + i, &w, 8);  // little-endian, the same bytes as the shifts below
      i += 8;
    } else {
      out[i++] = static_cast<std::uint8_t>(w >> (8 * (pos & 7)));
    }
  }
}

TransferResult RunTransfer(int port, const TransferPlan& plan, Clock::duration idle, Clock::duration bound) {
  TransferResult r;
  r.start = Clock::now();
  int fd = ConnectLoopback(port, 10s);
  if (fd < 0) {
    r.end = Clock::now();
    r.detail = "connect failed";
    return r;
  }
  r.connected = true;
  const std::uint64_t seed = PayloadSeed(plan.id);

  std::uint8_t header[kHeaderSize];
  PutU32(header, plan.id);
  std::uint32_t app_mode = 0;
  // Mode 0 echoes until the client closes, 1 asks for an ordinary early close and 2 for an
  // abortive one.
  if (plan.ending == Ending::kAppEarly) app_mode = plan.reset ? 2 : 1;
  PutU32(header + 4, app_mode);
  PutU64(header + 8, plan.ending == Ending::kAppEarly ? plan.close_after : 0);

  std::vector<std::uint8_t> out(kChunk), in(kChunk), want(kChunk);
  std::size_t out_len = 0, out_off = 0;
  std::size_t header_sent = 0;
  std::size_t payload_queued = 0;  // payload bytes copied into `out` so far
  auto last_progress = Clock::now();
  // Counted from before the connect, so time spent connecting uses up part of the bound.
  const auto deadline = r.start + bound;
  bool sending_header = false;
  for (;;) {
    // These planned endings are tested before any more I/O, so a peer that closes right after the
    // last expected byte is not recorded as peer_closed. An application-side ending has no test
    // here: the loop then runs until the peer closes or an error or limit stops it.
    if (plan.ending == Ending::kClientEarly && r.received >= plan.close_after) break;
    if (plan.ending != Ending::kAppEarly && r.received == plan.size) break;
    // Refill the outgoing buffer: the header first, then the payload.
    if (out_off == out_len) {
      out_off = out_len = 0;
      sending_header = false;
      if (header_sent < kHeaderSize) {
        std::memcpy(out.data(), header, kHeaderSize);
        out_len = kHeaderSize;
        // Marks the header as queued, not as delivered. A partial send is continued through
        // out_off, and the next refill moves on to payload.
        header_sent = kHeaderSize;
        sending_header = true;
      } else if (payload_queued < plan.size) {
        out_len = std::min(kChunk, plan.size - payload_queued);
        FillPayload(seed, payload_queued, out.data(), out_len);
        payload_queued += out_len;
      }
    }
    // Reading stays enabled while sending. The application does not read again until it has
    // written its echo, so a client that only sent could leave both ends blocked on full buffers.
    pollfd p{fd, POLLIN, 0};
    if (out_off < out_len) p.events |= POLLOUT;
    auto now = Clock::now();
    if (now - last_progress > idle || now > deadline) {
      r.stuck = true;
      r.detail = now > deadline ? "past the overall bound" : "no progress within the idle bound";
      break;
    }
    // The short timeout brings the loop back to the idle and overall checks at least twice a
    // second on a silent connection.
    int rc = ::poll(&p, 1, 500);
    if (rc < 0 && errno != EINTR) {
      r.detail = std::string("poll: ") + std::strerror(errno);
      break;
    }
    if (rc <= 0) continue;
    // Hang-ups and errors also go through recv, which hands over bytes still queued before it
    // reports the end or the error.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      std::size_t room = kChunk;
      // Stops the count exactly on the planned byte. With close_after 100000, after 65536 bytes
      // the next read may take at most 34464. The difference is at least 1 here because the top of
      // the loop has already left otherwise.
      if (plan.ending == Ending::kClientEarly) room = std::min(room, plan.close_after - r.received);
      ssize_t n = ::recv(fd, in.data(), room, 0);
      if (n > 0) {
        FillPayload(seed, r.received, want.data(), static_cast<std::size_t>(n));
        // The length test catches surplus bytes, which would otherwise match because the generator
        // has no end of its own.
        if (r.received + static_cast<std::size_t>(n) > plan.size ||
            std::memcmp(in.data(), want.data(), static_cast<std::size_t>(n)) != 0) {
          r.corrupt = true;
          r.detail = "bytes differ from the payload near offset " + std::to_string(r.received);
          break;
        }
        r.received += static_cast<std::size_t>(n);
        last_progress = Clock::now();
      } else if (n == 0 || !WouldBlock(errno)) {
        r.peer_closed = true;
        r.detail = n == 0 ? "end of stream" : std::string("recv: ") + std::strerror(errno);
        break;
      }
    }
    if ((p.revents & POLLOUT) && out_off < out_len) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would by
      // default kill the whole test process.
      ssize_t n = ::send(fd, out.data() + out_off, out_len - out_off, MSG_NOSIGNAL);
      if (n > 0) {
        out_off += static_cast<std::size_t>(n);
        // Header bytes are left out, so `sent` compares directly with plan.size.
        if (!sending_header) r.sent += static_cast<std::size_t>(n);
        last_progress = Clock::now();
      } else if (n < 0 && !WouldBlock(errno)) {
        r.peer_closed = true;
        r.detail = std::string("send: ") + std::strerror(errno);
        break;
      }
    }
  }
  r.end = Clock::now();
  if (plan.ending == Ending::kClientEarly && plan.reset) {
    AbortiveClose(fd);
  } else {
    ::close(fd);
  }
  return r;
}

EchoApp::EchoApp(Clock::duration idle) : idle_(idle) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 256);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  // The address was bound with port 0, so the kernel picked a free port and getsockname reports
  // which one.
  port_ = ntohs(a.sin_port);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) std::abort();
  // Started last, because the thread uses the listening socket and the stop pipe at once.
  acceptor_ = std::thread([this] {
    for (;;) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Counted before the worker exists, so WaitIdle cannot see zero between the accept and the
      // start of Serve.
      ++open_;
      std::lock_guard lock(mu_);
      // A finished thread keeps its stack until joined: join them as we go.
      for (auto it = workers_.begin(); it != workers_.end();) {
        // `done` is set after Serve has returned and so has finished with mu_. Joining while
        // holding mu_ therefore cannot deadlock.
        if (it->done->load()) {
          it->thread.join();
          it = workers_.erase(it);
        } else {
          ++it;
        }
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers_.push_back({std::thread([this, c, done] {
                            Serve(c);
                            done->store(true);
                          }),
                          done});
    }
  });
}

EchoApp::~EchoApp() {
  char b = 1;
  // Nobody reads this byte, so the pipe stays readable and one write wakes the acceptor and every
  // worker.
  [[maybe_unused]] auto w = ::write(stop_pipe_[1], &b, 1);
  // The acceptor goes first: once it has ended, no new worker can be added behind the swap below.
  acceptor_.join();
  std::vector<Worker> ws;
  {
    std::lock_guard lock(mu_);
    // Workers take mu_ at the end of Serve, so they must be joined from a local list with the lock
    // released.
    ws.swap(workers_);
  }
  for (auto& worker : ws) worker.thread.join();  // every worker ends on the stop pipe too
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

bool EchoApp::WaitIdle(Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return open_.load() == 0; });
}

std::map<std::uint32_t, EchoApp::ConnEnd> EchoApp::Ends() const {
  std::lock_guard lock(mu_);
  return ends_;
}

void EchoApp::ClearEnds() {
  std::lock_guard lock(mu_);
  ends_.clear();
}

void EchoApp::Serve(int fd) {
  SetNonBlocking(fd);
  std::uint8_t header[kHeaderSize];
  std::size_t have_header = 0;
  std::uint32_t id = 0, mode = 0;
  std::uint64_t close_after = 0;
  std::vector<std::uint8_t> buf(kChunk);
  std::size_t len = 0, off = 0;
  std::size_t echoed = 0, taken = 0;
  ConnEnd end;
  bool eof = false;
  auto last_progress = Clock::now();
  for (;;) {
    // With close_after 0 this holds as soon as the header is complete, and the connection closes
    // without echoing anything.
    if (have_header == kHeaderSize && mode != 0 && echoed >= close_after) {
      end.close_started = Clock::now();
      break;
    }
    // After the client's end of stream, whatever is still buffered is echoed before closing.
    if (eof && off == len) break;
    pollfd p[2] = {{fd, 0, 0}, {stop_pipe_[0], POLLIN, 0}};
    std::size_t limit = mode != 0 ? close_after - taken : kChunk;
    // Reads only once the previous chunk is fully echoed, so one buffer is enough and a slow
    // reader holds back the sender. In the early-close modes reading also stops once close_after
    // bytes are taken, leaving just their echo to finish.
    bool want_read = !eof && off == len && (have_header < kHeaderSize || limit > 0);
    if (want_read) p[0].events |= POLLIN;
    if (off < len) p[0].events |= POLLOUT;
    if (Clock::now() - last_progress > idle_) {
      ++stuck_;
      break;
    }
    if (::poll(p, 2, 500) <= 0) continue;
    if (p[1].revents) break;
    if (p[0].revents & (POLLERR | POLLNVAL)) break;
    if (want_read && (p[0].revents & (POLLIN | POLLHUP))) {
      if (have_header < kHeaderSize) {
        // Asks for no more than the missing header bytes, so payload arriving in the same segment
        // stays in the socket for the next round.
        ssize_t n = ::recv(fd, header + have_header, kHeaderSize - have_header, 0);
        if (n == 0 || (n < 0 && !WouldBlock(errno))) break;
        if (n > 0) {
          have_header += static_cast<std::size_t>(n);
          last_progress = Clock::now();
          if (have_header == kHeaderSize) {
            id = GetU32(header);
            mode = GetU32(header + 4);
            close_after = GetU64(header + 8);
          }
        }
        continue;
      }
      std::size_t room = mode != 0 ? std::min<std::size_t>(kChunk, close_after - taken) : kChunk;
      ssize_t n = ::recv(fd, buf.data(), room, 0);
      if (n > 0) {
        len = static_cast<std::size_t>(n);
        off = 0;
        taken += len;
        last_progress = Clock::now();
      } else if (n == 0) {
        eof = true;
      } else if (!WouldBlock(errno)) {
        break;
      }
    }
    if (off < len && (p[0].revents & POLLOUT)) {
      ssize_t n = ::send(fd, buf.data() + off, len - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        echoed += static_cast<std::size_t>(n);
        last_progress = Clock::now();
      } else if (n < 0 && !WouldBlock(errno)) {
        break;
      }
    }
  }
  // Only a planned close is abortive. A connection ended by the stop pipe, an error or the idle
  // limit gets an ordinary close even in mode 2.
  if (mode == 2 && end.close_started != Clock::time_point{}) {
    AbortiveClose(fd);
  } else {
    ::close(fd);
  }
  end.ended = Clock::now();
  end.echoed = echoed;
  {
    std::lock_guard lock(mu_);
    // A connection that ended before its header was complete has no id and leaves no record.
    if (have_header == kHeaderSize) ends_[id] = end;
    // Lowered under mu_ so that WaitIdle cannot test the count and then miss the notification.
    --open_;
  }
  cv_.notify_all();
}

EngineLines::EngineLines(std::vector<std::string> keep) : keep_(std::move(keep)) {
  // The sink captures `this`, so the destructor must replace it before the members go away. The
  // first matching pattern stores the line and returns, so a line matching several is kept once.
  orv::log::EngineLogger::Get().SetSinkForTest([this](std::string_view line) {
    for (const auto& k : keep_) {
      if (line.find(k) != std::string_view::npos) {
        {
          std::lock_guard lock(mu_);
          lines_.push_back({Clock::now(), std::string(line)});
        }
        cv_.notify_all();
        return;
      }
    }
  });
}

EngineLines::~EngineLines() { orv::log::EngineLogger::Get().SetSinkForTest({}); }

std::size_t EngineLines::size() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

std::vector<EngineLines::Line> EngineLines::Since(std::size_t from) const {
  std::lock_guard lock(mu_);
  // A start at or past the end gives an empty result instead of an invalid iterator range.
  if (from >= lines_.size()) return {};
  return {lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end()};
}

EngineLines::Line EngineLines::At(std::size_t i) const {
  std::lock_guard lock(mu_);
  return lines_.at(i);
}

// Take size() before triggering an event and pass it as `from`: lines logged before the wait
// begins are still found, and older ones are ignored. Each wake-up rescans from there, and the
// index returned works with At and Since.
std::optional<std::size_t> EngineLines::WaitFor(const std::string& needle, std::size_t from,
                                                Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  std::optional<std::size_t> found;
  cv_.wait_for(lock, timeout, [&] {
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i].text.find(needle) != std::string::npos) {
        found = i;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::string EngineLines::Dump(std::size_t from) const {
  std::lock_guard lock(mu_);
  std::string out;
  for (std::size_t i = from; i < lines_.size(); ++i) out += lines_[i].text;
  return out;
}

ProcessFigures MeasureProcess() {
  ProcessFigures f;
  // Counted before the status file below is opened, so that stream is not included. If the
  // directory cannot be opened, the count stays 0.
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++f.fds;
    }
    ::closedir(d);
    --f.fds;  // the directory's own descriptor
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      std::istringstream in(line.substr(6));
      std::size_t kib = 0;
      in >> kib;
      // The kernel reports this figure in kB: 2048 becomes 2097152 bytes.
      f.rss = kib * 1024;
    }
  }
#ifdef ZL_SOAK_ASAN
  f.heap = __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 mi = mallinfo2();
  // glibc serves large blocks by mmap and counts them separately in hblkhd; without that term they
  // would be missed.
  f.heap = mi.uordblks + mi.hblkhd;
#endif
  return f;
}

bool ResidentSetTracksHeap() {
#ifdef ZL_SOAK_ASAN
  const char* o = std::getenv("ASAN_OPTIONS");
  // Any explicit quarantine size counts, whatever its value, so whoever sets the option must
  // choose one small enough for the resident set to be meaningful.
  return o && std::string(o).find("quarantine_size_mb=") != std::string::npos;
#else
  return true;
#endif
}

}  // namespace zl::soak
