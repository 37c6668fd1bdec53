// yamux stream multiplexing, both roles, over any Conn (TCP or TLS).
//
// All calls belong on the session's executor (see runtime.h). A session runs
// three coroutines of its own (reader, writer, keep-alive) and ends when
// Close() is called, the connection breaks, the keep-alive gets no answer or
// the peer breaks the protocol or ends the session with an error code. Memory
// is bounded: a stream never holds more received bytes than the window it
// granted, and outgoing data waits while the session's send queue is full.
//
// Sending: pings, their answers, go-away and plain window updates go out
// ahead of stream data; among the streams, one with little queued goes
// before the backlog of bulk streams, which take turns frame by frame. A
// stream's own frames keep their order. The connection write time-out ends
// the session only when the connection accepts no byte for that long.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/transport/conn.h"
#include "engine/transport/frame.h"
#include "engine/transport/runtime.h"

namespace orv::yamux {

using namespace std::chrono_literals;

inline constexpr std::uint32_t kInitialStreamWindow = 256 * 1024;

struct Config {
  int accept_backlog = 256;
  bool enable_keepalive = true;
  Clock::duration keepalive_interval = 60s;
  // The session ends when the connection accepts no byte for this long; also
  // the limit for a keep-alive answer.
  Clock::duration connection_write_timeout = 10s;
  std::uint32_t max_stream_window = 6 * 1024 * 1024;
  // A stream whose peer does not answer our FIN is reset after this.
  Clock::duration stream_close_timeout = 5min;
  // A stream whose SYN is not acknowledged in time fails.
  Clock::duration stream_open_timeout = 75s;
};

enum class Errc {
  kSessionShutdown = 1,
  kStreamClosed,
  kStreamReset,
  kRemoteGoAway,
  kKeepAliveTimeout,
  kWriteTimeout,
  kRecvWindowExceeded,
  kInvalidVersion,
  kInvalidType,
  kDuplicateStream,
  kProtocolError,
  kOpenTimeout,
  kStreamsExhausted,
  kRemoteProtocolError,
  kRemoteInternalError,
};
const std::error_category& ErrorCategory();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), ErrorCategory()}; }

namespace detail {
struct StreamState;
// One encoded frame waiting for the writer.
struct OutFrame {
  std::vector<std::uint8_t> bytes;
  std::size_t data_bytes = 0;
};

// A first-in, first-out queue on a vector that allocates nothing until its first element: a
// session holds two queues per stream, and most streams of a busy tunnel are quiet (a
// std::deque allocates about 600 bytes as it is made).
template <class T>
class LazyQueue {
 public:
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  T& front() { return items_[head_]; }
  void push_back(T v) { items_.push_back(std::move(v)); }
  void pop_front() {
    items_[head_] = T();
    if (++head_ == items_.size()) {
      clear();
    } else if (head_ >= kCompactAt && head_ * 2 >= items_.size()) {
      // A queue that never runs empty moves its live half to the front now and then.
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void clear() {
    // A queue that once held a long backlog gives its room back when it runs empty.
    if (items_.capacity() > kKeptCapacity) {
      std::vector<T>().swap(items_);
    } else {
      items_.clear();
    }
    head_ = 0;
  }

 private:
  static constexpr std::size_t kCompactAt = 32;
  static constexpr std::size_t kKeptCapacity = 64;
  std::vector<T> items_;
  std::size_t head_ = 0;
};
}  // namespace detail
class Session;

// One multiplexed stream. Destroying it closes it (FIN).
class Stream final : public Conn {
 public:
  Stream(std::shared_ptr<Session> session, std::shared_ptr<detail::StreamState> st);
  ~Stream() override;

  std::uint32_t id() const;
  executor_type get_executor() override;
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override;
  bool WaitsReadableCheaply() const override { return true; }
  asio::awaitable<void> WaitReadable() override;
  bool WriteWaitsAlone() const override;
  asio::awaitable<IoResult> WriteSome(asio::const_buffer buf) override;
  asio::awaitable<IoResult> Write(asio::const_buffer buf) override;
  // Sends FIN: the peer reads end of stream; we can still read.
  asio::awaitable<asio::error_code> ShutdownWrite() override;
  // Sends FIN (if not sent) and stops reading; the stream is forgotten once
  // the peer's FIN arrives, or reset after the close time-out.
  void Close() override;
  // Aborts the stream in both directions (RST).
  void Reset();
  // The addresses of the connection the session runs on.
  std::string LocalAddress() const override;
  std::string RemoteAddress() const override;

  // Bytes we may still send before the peer grants more.
  std::uint32_t SendWindow() const;
  // Received bytes waiting to be read.
  std::size_t Buffered() const;
  Session& session() { return *session_; }

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<detail::StreamState> st_;
};

template <class T>
struct Outcome {
  asio::error_code ec;
  T value{};
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Starts a session over `conn`; the client opens odd stream ids, the server even.
  static std::shared_ptr<Session> Client(ConnPtr conn, Config cfg = {});
  static std::shared_ptr<Session> Server(ConnPtr conn, Config cfg = {});
  ~Session();

  // Opens a stream. It is usable at once; the peer's ACK arrives later.
  asio::awaitable<Outcome<std::unique_ptr<Stream>>> Open();
  // Waits for the next stream the peer opens.
  asio::awaitable<Outcome<std::unique_ptr<Stream>>> Accept();
  // Round trip of one ping; fails after the connection write time-out.
  asio::awaitable<Outcome<Clock::duration>> Ping();
  // Tells the peer we accept no more streams.
  void GoAway();
  // Ends the session: every stream fails, the connection is closed.
  void Close();

  bool IsClosed() const { return closed_; }
  // Why the session ended (empty while open or after a plain Close()).
  asio::error_code CloseReason() const { return close_err_; }
  asio::awaitable<void> WaitClosed();
  bool RemoteGoAway() const { return remote_goaway_; }
  std::size_t NumStreams() const { return streams_.size(); }
  // How many bulk-sized buffers the session keeps for later frames.
  std::size_t NumBulkSpares() const { return bulk_spare_.size(); }
  asio::any_io_executor get_executor() const { return ex_; }
  const Config& config() const { return cfg_; }

 private:
  friend class Stream;
  class Reader;
  struct PingWait;

  Session(ConnPtr conn, Config cfg, bool client);
  void Start();
  asio::awaitable<void> ReadLoop();
  asio::awaitable<void> WriteLoop();
  asio::awaitable<void> KeepAliveLoop();

  void Terminate(asio::error_code why, bool send_goaway, std::uint32_t goaway_code);
  // Queues a frame of the session itself (ping, go-away, plain window update,
  // refusal of a stream we never accepted): these go out first.
  void Enqueue(const FrameHeader& h);
  // Queues a frame in the order of its stream.
  void EnqueueStream(detail::StreamState& st, const FrameHeader& h, const std::uint8_t* data = nullptr,
                     std::size_t n = 0);
  // An empty buffer for `need` bytes, with room from an earlier frame when one
  // is kept (a bulk-sized one when `need` is more than a small one holds).
  std::vector<std::uint8_t> TakeSpare(std::size_t need);
  // Keeps a buffer that is done with for a later frame, if few of its size are
  // kept; frees it otherwise.
  void GiveSpare(std::vector<std::uint8_t> v);
  // Lets go of the bulk-sized buffers beyond a few when none was asked for
  // since the last call (each keep-alive interval).
  void TrimSpares();
  // Moves the frames of the next write into `batch`, by the sending order.
  void TakeBatch(std::vector<std::uint8_t>& batch);
  // Writes `batch`; ends the session when the connection takes no byte for
  // the connection write time-out.
  asio::awaitable<asio::error_code> WriteBatch(const std::vector<std::uint8_t>& batch);
  void ArmWriteDeadline(Clock::time_point at);
  void SendWindowUpdate(detail::StreamState& st, bool force);
  void RemoveStream(std::uint32_t id);
  std::unique_ptr<Stream> MakeHandle(std::shared_ptr<detail::StreamState> st);
  void ArmStreamTimer(const std::shared_ptr<detail::StreamState>& st, Clock::duration d);

  // Frame handlers; false means a protocol error (the session is ended).
  bool OnHeader(const FrameHeader& h);
  bool OnPayload(const std::uint8_t* data, std::size_t n, bool last);
  bool OnStreamFrame(const FrameHeader& h);
  void OnPing(const FrameHeader& h);
  void OnGoAway(const FrameHeader& h);

  // Stream operations (called through Stream).
  asio::awaitable<IoResult> StreamRead(detail::StreamState& st, asio::mutable_buffer buf);
  asio::awaitable<void> StreamWaitReadable(detail::StreamState& st);
  // Queues at least one byte of `buf` as data frames, or all of it when `all` is set.
  asio::awaitable<IoResult> StreamWrite(detail::StreamState& st, asio::const_buffer buf, bool all);
  void StreamFin(detail::StreamState& st);
  void StreamClose(const std::shared_ptr<detail::StreamState>& st);
  void StreamReset(const std::shared_ptr<detail::StreamState>& st);

  asio::any_io_executor ex_;
  ConnPtr conn_;
  Config cfg_;
  bool client_;
  std::uint32_t next_id_;

  std::unordered_map<std::uint32_t, std::shared_ptr<detail::StreamState>> streams_;
  std::deque<std::shared_ptr<detail::StreamState>> accept_q_;
  Event accept_ev_;

  std::vector<std::vector<std::uint8_t>> spare_;            // see TakeSpare
  std::vector<std::vector<std::uint8_t>> bulk_spare_;       // see TakeSpare
  bool bulk_spare_taken_ = false;                           // see TrimSpares
  std::deque<detail::OutFrame> ctlq_;                       // session frames
  std::deque<std::shared_ptr<detail::StreamState>> ready_;  // streams with frames queued, in turn
  std::size_t out_bytes_ = 0;                               // payload bytes queued
  std::size_t out_frames_ = 0;                              // frames queued
  Event out_ev_;                                            // wakes the writer
  Event drained_ev_;                                        // wakes writers waiting for queue space
  // The write deadline is armed while a write is under way and, when it fires, compares the
  // time with the start of the write then pending: a busy session arms it about once per
  // time-out, not once per write.
  asio::steady_timer write_deadline_;
  Clock::time_point write_started_{};  // when the pending write began
  bool write_pending_ = false;
  bool write_deadline_armed_ = false;

  std::uint32_t next_ping_ = 0;
  std::unordered_map<std::uint32_t, std::shared_ptr<PingWait>> pings_;
  asio::steady_timer keepalive_timer_;

  // Data frame being received.
  std::shared_ptr<detail::StreamState> rx_stream_;
  bool rx_discard_credit_ = false;
  std::uint16_t rx_close_flags_ = 0;

  bool local_goaway_ = false;
  bool remote_goaway_ = false;
  bool closed_ = false;
  bool flush_then_close_ = false;
  asio::error_code close_err_;
  Event closed_ev_;
};

}  // namespace orv::yamux

template <>
struct std::is_error_code_enum<orv::yamux::Errc> : std::true_type {};
