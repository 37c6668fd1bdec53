// A passive, incremental HTTP/1.x exchange parser. It is handed copies of the
// bytes of one connection as they pass, request direction and response
// direction separately, in any chunking, and reports each exchange once it is
// finished. It never influences the bytes themselves: whatever it meets, the
// caller forwards the same bytes as it would without it.
//
// Covered: HTTP/1.0 and 1.1, keep-alive and pipelined requests (responses are
// matched to requests in order), Content-Length, chunked bodies with trailers,
// responses delimited by the connection's close, HEAD and 1xx/204/304 answers
// without a body, interim 1xx answers (Expect: 100-continue), and a switch of
// protocols (101, or 2xx to CONNECT): that exchange is reported, the rest of
// the connection is left alone.
//
// When it meets what it does not understand (not HTTP/1.x, the HTTP/2 prior
// knowledge preface, a malformed head, a header block over its limit, a
// response without a request) it stops: the exchanges begun so far are
// reported as incomplete and every later byte is ignored.
//
// Not thread-safe: both directions' calls must come one at a time (the join
// of a connection makes them from its one executor).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/inspect/exchange.h"

namespace orv::inspect {

enum class Direction {
  kRequest,   // public client -> local service
  kResponse,  // local service -> public client
};

struct ParserLimits {
  // A request or response head (start line and header fields), or a trailer
  // block, longer than this stops the parser.
  std::size_t maxHeaderBlock = 64 * 1024;
  // Bytes of each body kept in the exchange; the rest is only counted.
  std::size_t maxBodyCapture = 256 * 1024;
};

// The moment bytes were seen: a steady time for durations, a wall-clock time
// for the exchange's start.
struct Stamp {
  std::chrono::steady_clock::time_point mono{};
  std::chrono::system_clock::time_point wall{};
  static Stamp Now() { return {std::chrono::steady_clock::now(), std::chrono::system_clock::now()}; }
};

enum class ParserState {
  kWatching,  // parsing
  kOpaque,    // the connection switched protocols; no longer parsed
  kStopped,   // gave up on something it does not understand (StopReason says what)
  kFinished,  // Finish() was called
};

class ExchangeParser {
 public:
  // Receives every finished exchange, complete or not, in request order.
  // Called from inside Feed, OnEof and Finish.
  using Sink = std::function<void(Exchange&&)>;
  // The same, handing over the record the exchange was built in.
  using RecordSink = std::function<void(std::shared_ptr<Exchange>)>;
  // Gives the record to build the next exchange in: a new one, or one that
  // ResetForReuse emptied (the capture store keeps records whose last holder
  // let go, so that a busy connection does not allocate and free a record per
  // request). It may add fields to a side of the spare fields that is empty;
  // the parser builds header fields in those first. Without a source, each
  // exchange gets a new record.
  using RecordSource = std::function<std::shared_ptr<Exchange>(SpareFields& spare)>;

  explicit ExchangeParser(Sink sink, ParserLimits limits = {});
  ExchangeParser(RecordSink sink, RecordSource source, ParserLimits limits = {});

  // Bytes that passed in one direction.
  void Feed(Direction dir, std::span<const char> bytes, const Stamp& now);
  // The direction ended cleanly (end of stream). A response delimited by the
  // close of the connection is complete with it.
  void OnEof(Direction dir, const Stamp& now);
  // The connection is gone: whatever is still open is reported as incomplete.
  // Later calls do nothing.
  void Finish(const Stamp& now);

  ParserState State() const { return state_; }
  const std::string& StopReason() const { return stopReason_; }

 private:
  // An exchange whose request head was read.
  struct Pending {
    std::shared_ptr<Exchange> ex;
    std::chrono::steady_clock::time_point start{};
    bool requestDone = false;
    bool responseDone = false;
    bool head = false;         // a HEAD request: its response has no body
    bool switchAsked = false;  // Upgrade or CONNECT: later request bytes wait for the answer
    bool connect = false;
  };
  // The exchanges in flight, oldest first. A queue in a vector whose room is
  // kept: a keep-alive connection has one exchange at a time, and a list that
  // allocates per element would cost an allocation per request.
  class PendingQueue {
   public:
    bool empty() const { return head_ == items_.size(); }
    Pending& front() { return items_[head_]; }
    Pending& back() { return items_.back(); }
    Pending& emplace_back() {
      if (empty()) clear();
      return items_.emplace_back();
    }
    // The front is left moved-from; the taken room at the front is given
    // back once it is half the vector, so a connection that always has a
    // request in flight does not grow it.
    void pop_front() {
      if (++head_ == items_.size()) {
        clear();
      } else if (head_ >= 32 && head_ * 2 >= items_.size()) {
        items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
      }
    }
    void pop_back() {
      items_.pop_back();
      if (head_ == items_.size()) clear();
    }
    void clear() {
      items_.clear();
      head_ = 0;
    }
    auto begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    auto end() { return items_.end(); }

   private:
    std::vector<Pending> items_;
    std::size_t head_ = 0;
  };
  enum class BodyMode { kNone, kLength, kChunked, kClose };
  enum class ChunkPhase { kSize, kData, kDataEnd, kTrailers };
  enum class SidePhase { kHead, kBody, kHeld };

  // The reading state of one direction.
  struct Side {
    SidePhase phase = SidePhase::kHead;
    std::string head;       // the head block read so far
    std::size_t blank = 0;  // empty lines skipped before a start line
    int linePart = 0;       // start-line check: which part of the line
    std::size_t partLen = 0;
    bool lineDone = false;
    std::size_t lineStart = 0;   // start of the current line in `head`
    std::size_t fieldLines = 0;  // lines after the start line so far, the empty one not counted
    Stamp headStart;
    BodyMode mode = BodyMode::kNone;
    ChunkPhase chunk = ChunkPhase::kSize;
    std::int64_t remaining = 0;
    std::string line;  // chunk-size line, chunk data end, or the trailer block
    std::size_t trailerLineStart = 0;
  };

  void FeedRequest(const char* p, std::size_t n, const Stamp& now);
  void FeedResponse(const char* p, std::size_t n, const Stamp& now);
  // Reads head bytes; returns how many were used. At the end of the head,
  // sets `head` to the whole of it: in the caller's bytes when it came in one
  // piece, else in the side's buffer. Stops the parser on a bad start line or
  // an over-long head.
  std::size_t ReadHead(Side& s, bool request, const char* p, std::size_t n, const Stamp& now, std::string_view& head);
  bool CheckStartLineByte(Side& s, bool request, char c);
  // Reads body bytes into `m`; returns how many were used. Sets `done` at the
  // body's end. Stops the parser on malformed chunk framing.
  std::size_t ReadBody(Side& s, HttpMessage& m, const char* p, std::size_t n, const Stamp& now, bool& done);
  void OnRequestHead(std::string_view head, const Stamp& now);
  void OnResponseHead(std::string_view head, const Stamp& now);
  void RequestDone(const Stamp& now);
  void ResponseDone(Pending& x, const Stamp& now);
  Pending* ResponseTarget();
  void EmitFinished();
  void Stop(std::string reason, const Stamp& now);
  void GoOpaque(const Stamp& now);
  void EmitAllIncomplete(const Stamp& now);
  void AppendBody(HttpMessage& m, const char* p, std::size_t n);
  void ResetSide(Side& s);

  RecordSink sink_;
  RecordSource source_;
  ParserLimits limits_;
  ParserState state_ = ParserState::kWatching;
  std::string stopReason_;
  Side req_;
  Side resp_;
  PendingQueue pending_;
  // Fields to build the next heads' fields in, from the record source.
  SpareFields spare_;
  // Request bytes that arrived after a request asking to switch protocols,
  // kept until its answer says whether they are still HTTP.
  std::string held_;
};

}  // namespace orv::inspect
