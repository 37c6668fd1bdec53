// The traffic inspector of an engine: per-proxy counters for every forwarded
// connection (tcp and http alike), and, while capture is on, an HTTP/1.x
// exchange parser on each connection of an http proxy whose exchanges go to
// the capture store.
//
// A front end owns one Inspector (shared with the engine through
// ServiceOptions::inspector, so that it outlives reconnects and runs), turns
// capture on and off with SetCaptureEnabled, follows the store and polls
// Traffic() for the counters. Captured traffic stays in memory; nothing of it
// is logged.
//
// The engine side: the join of each work connection opens a ConnTap and hands
// it every chunk it has read. The chunk is counted at once and parsed once it
// has been written on, so that the parse runs while the peer already handles
// the bytes instead of before it gets them. The tap never changes the bytes and
// never waits. With capture off a connection's tap only adds to the
// counters; a connection opened while capture was off is not parsed even when
// capture comes on later (the parser has to see a connection from its start).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "engine/inspect/capture_store.h"
#include "engine/inspect/http_parser.h"

namespace orv::inspect {

// Counters of one proxy. "In" is the request direction (public client to the
// local service), "out" the response direction.
struct ProxyTraffic {
  std::string proxyName;
  std::string tunnelId;
  std::string proxyType;  // "tcp", "http", ...
  std::int64_t openConnections = 0;
  std::int64_t totalConnections = 0;
  std::int64_t bytesIn = 0;
  std::int64_t bytesOut = 0;
  // Bytes per second between the oldest snapshot of the last rate window
  // (or, without one, the newest before it) and this one; 0 on the first.
  double bytesInPerSecond = 0;
  double bytesOutPerSecond = 0;
};

// What the engine knows of a connection when the join starts.
struct ConnectionInfo {
  std::string proxyName;
  std::string tunnelId;
  std::string proxyType;
  std::string clientAddr;  // "ip:port" of the public client, empty when unknown
};

struct InspectorOptions {
  CaptureLimits store;
  ParserLimits parser;
  std::chrono::steady_clock::duration rateWindow = std::chrono::seconds(5);
};

class Inspector;

// One forwarded connection. Used from the join's executor only; Close (or the
// destructor) ends it.
class ConnTap {
 public:
  ConnTap(std::shared_ptr<Inspector> inspector, std::shared_ptr<struct ProxyCounters> counters, ConnectionInfo info,
          std::uint64_t connectionId, bool parse);
  ~ConnTap();
  ConnTap(const ConnTap&) = delete;
  ConnTap& operator=(const ConnTap&) = delete;

  // A chunk that was read in one direction, about to be written on: counted,
  // and on a parsed connection kept, with the time it came, for Forwarded.
  // Its bytes must stay as they are until then (or until Close).
  void Read(Direction dir, std::span<const char> bytes);
  // The chunk of Read was written on, or failed to be: it is parsed now. The
  // chunks of both directions are parsed in the order they were read, so a
  // response is never parsed before the request chunk read ahead of it, even
  // while that one is still being written.
  void Forwarded(Direction dir);
  // Read and Forwarded at once.
  void OnBytes(Direction dir, std::span<const char> bytes) {
    Read(dir, bytes);
    Forwarded(dir);
  }
  // Whether chunks are parsed: capture was on when the connection opened, and
  // the parser has not stopped or been dropped since.
  bool Parses() const { return parser_ != nullptr; }
  // The direction's source reported a clean end of stream.
  void OnEof(Direction dir);
  // The connection is over: open exchanges are reported as incomplete.
  void Close();

  // The parser's state: kWatching while parsing; kStopped, kOpaque or
  // kFinished once it no longer parses; kStopped too when it never did
  // (not an http proxy, capture off at the start) or capture was turned off.
  ParserState State() const;

 private:
  // A chunk read and not parsed yet; empty when there is none.
  struct Held {
    std::span<const char> bytes;
    Stamp seen;
    std::uint64_t order = 0;  // which read it was, counted over both directions
  };

  void Count(Direction dir, std::size_t n);
  // Parses what `dir` holds, if anything.
  void ParseHeld(Direction dir);
  // Parses the held chunks read up to the `order`th read, oldest first.
  void ParseHeldUpTo(std::uint64_t order);
  void Parse(Direction dir, std::span<const char> bytes, const Stamp& seen);
  void DropParser();

  std::shared_ptr<Inspector> inspector_;
  std::shared_ptr<struct ProxyCounters> counters_;
  ConnectionInfo info_;
  std::uint64_t connectionId_;
  std::unique_ptr<ExchangeParser> parser_;
  std::array<Held, 2> held_{};  // by Direction
  std::uint64_t reads_ = 0;
  ParserState state_ = ParserState::kStopped;
  bool closed_ = false;
};

class Inspector : public std::enable_shared_from_this<Inspector> {
 public:
  static std::shared_ptr<Inspector> Create(InspectorOptions options = {});

  // Capture is off until a front end asks for it. Turning it off stops the
  // parsers of open connections at their next chunk (their open exchanges are
  // not stored); turning it on affects connections opened afterwards.
  void SetCaptureEnabled(bool on) { capture_.store(on, std::memory_order_relaxed); }
  bool CaptureEnabled() const { return capture_.load(std::memory_order_relaxed); }

  CaptureStore& Store() { return store_; }
  const CaptureStore& Store() const { return store_; }

  // A snapshot of every proxy's counters that has had a connection, by name;
  // each call is also a sample for the rates.
  std::vector<ProxyTraffic> Traffic(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  // The join of a new connection. `parseHttp` asks for the parser (http
  // proxies); it is attached only while capture is on.
  std::unique_ptr<ConnTap> OpenConnection(ConnectionInfo info, bool parseHttp);

  const InspectorOptions& Options() const { return options_; }

 private:
  explicit Inspector(InspectorOptions options);

  InspectorOptions options_;
  std::atomic<bool> capture_{false};
  CaptureStore store_;
  std::mutex mu_;  // guards counters_ (the map and the rate samples)
  std::map<std::string, std::shared_ptr<struct ProxyCounters>> counters_;
  std::atomic<std::uint64_t> nextConnection_{1};
};

// "ip:port", or "[ip]:port" when the address has a colon; empty without an address.
std::string JoinHostPort(const std::string& host, std::uint16_t port);

}  // namespace orv::inspect
