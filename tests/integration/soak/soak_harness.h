// Pieces of the reliability runs: checksummed transfers through a public port with planned
// early closes from either end, the local application that echoes them, the engine's log
// lines with the time they were written, and this process's descriptor and memory figures.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zl::soak {

using Clock = std::chrono::steady_clock;

// Run size: ZL_SOAK=full selects the long runs, anything else the short ones.
bool FullRun();
// Seed for the random plans: ZL_SOAK_SEED when set, else from the clock (printed by the tests).
std::uint64_t SeedFromEnv();

// How a transfer is meant to end.
enum class Ending {
  kComplete,     // every byte goes there and back, then the client closes
  kClientEarly,  // the client closes after receiving `close_after` bytes
  kAppEarly,     // the local application closes after echoing `close_after` bytes
};
const char* EndingName(Ending e);

struct TransferPlan {
  std::uint32_t id = 0;
  std::size_t size = 0;  // payload bytes the client sends
  Ending ending = Ending::kComplete;
  std::size_t close_after = 0;
  bool reset = false;  // the early close is abortive (RST) rather than a FIN
};

struct TransferResult {
  bool connected = false;
  bool corrupt = false;  // a received byte differs from the byte sent at that offset
  bool stuck = false;    // no progress for the idle bound, or past the overall bound
  bool peer_closed = false;
  std::size_t sent = 0;
  std::size_t received = 0;
  Clock::time_point start{};
  Clock::time_point end{};
  std::string detail;
};

// The payload byte stream of one transfer: a pure function of the seed and the offset.
void FillPayload(std::uint64_t seed, std::size_t offset, std::uint8_t* out, std::size_t n);
std::uint64_t PayloadSeed(std::uint32_t id);

// Connects to 127.0.0.1:port, tells the application its part of the plan, sends the
// payload while checking every byte that comes back, and ends as planned. A transfer that
// makes no progress for `idle` or lasts longer than `bound` is abandoned and marked stuck.
TransferResult RunTransfer(int port, const TransferPlan& plan, Clock::duration idle, Clock::duration bound);

// The local application behind the tunnel: echoes each connection, closing early when the
// client's header asks for it. Every connection runs on a thread of its own.
class EchoApp {
 public:
  explicit EchoApp(Clock::duration idle = std::chrono::seconds(60));
  ~EchoApp();
  EchoApp(const EchoApp&) = delete;
  EchoApp& operator=(const EchoApp&) = delete;

  int port() const { return port_; }
  int open() const { return open_.load(); }
  int stuck() const { return stuck_.load(); }
  // Waits until no connection is open; false after `timeout`.
  bool WaitIdle(Clock::duration timeout) const;

  struct ConnEnd {
    Clock::time_point close_started{};  // when it closed early on its own (epoch if not)
    Clock::time_point ended{};
    std::size_t echoed = 0;
  };
  // Per transfer id, the last connection that carried it.
  std::map<std::uint32_t, ConnEnd> Ends() const;
  // Forgets the record above (long runs keep this process's own memory flat).
  void ClearEnds();

 private:
  void Serve(int fd);

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  Clock::duration idle_;
  std::atomic<int> open_{0};
  std::atomic<int> stuck_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::uint32_t, ConnEnd> ends_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;  // finished ones are joined at the next accept
  std::thread acceptor_;
};

// Engine log lines of interest with the moment each was written. Installs itself as the
// engine's log sink for its lifetime; lines not matching any of `keep` are dropped so the
// record stays small over long runs.
class EngineLines {
 public:
  explicit EngineLines(std::vector<std::string> keep);
  ~EngineLines();

  struct Line {
    Clock::time_point at;
    std::string text;
  };
  std::size_t size() const;
  std::vector<Line> Since(std::size_t from) const;
  // Index of the first line at or after `from` containing `needle`; nullopt after `timeout`.
  std::optional<std::size_t> WaitFor(const std::string& needle, std::size_t from, Clock::duration timeout) const;
  Line At(std::size_t i) const;
  // Every kept line, for failure messages.
  std::string Dump(std::size_t from = 0) const;

 private:
  std::vector<std::string> keep_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Line> lines_;
};

// This process: open descriptors, resident set, and live heap bytes (the allocator's own
// count, so that memory held back by the sanitizer's quarantine is not mistaken for growth).
struct ProcessFigures {
  int fds = 0;
  std::size_t rss = 0;
  std::size_t heap = 0;
};
ProcessFigures MeasureProcess();
// False under the address sanitizer with its default quarantine, which keeps freed memory
// resident (up to 256 MiB): the resident set then says nothing about growth.
bool ResidentSetTracksHeap();

}  // namespace zl::soak
