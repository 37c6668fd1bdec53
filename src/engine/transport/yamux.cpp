#include "engine/transport/yamux.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ssl/error.hpp>
#include <cstring>
#include <string>

namespace orv::yamux {

namespace {

// Outgoing data waits while this many payload bytes are queued in the session
// (a stream with less than kSmallStreamQueue queued may still add up to that).
constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;
// Largest data frame we send; smaller frames keep streams interleaved.
constexpr std::size_t kMaxDataFrame = 64 * 1024;
// A stream with at most this many payload bytes queued (a control message, a
// request) sends all of them before bulk streams take their turns.
constexpr std::size_t kSmallStreamQueue = 16 * 1024;
// Bulk frames are added to a write until it holds this much: frames queued
// later (pings, small streams) wait for at most about one data frame on a
// slow link.
constexpr std::size_t kWriteBatch = kMaxDataFrame;
// Most bytes handed to the connection per call, so that progress shows
// between calls also on a connection whose WriteSome writes all it is given
// (TLS).
constexpr std::size_t kWriteSlice = kMaxDataFrame + kHeaderSize;
// Written bytes the connection may hold unsent: more would sit in the
// kernel ahead of pings and control frames (a loopback socket alone takes
// megabytes).
constexpr std::size_t kUnsentLimit = 16 * 1024;
constexpr std::size_t kReadBuffer = 64 * 1024;
// Reading pauses while this many frames wait to be written: a peer that asks
// (pings, new streams beyond the backlog) faster than it reads our answers
// meets backpressure instead of filling our memory.
constexpr std::size_t kMaxQueuedFrames = 4096;
// Buffers of frames written and of payloads read go back to the session and
// serve the next ones, so that a small exchange takes no heap block per
// frame. Up to 16 small buffers are kept. Of a bulk frame's size, a busy
// session keeps as many as its queue holds frames: when only two were kept,
// four bulk streams had the allocator hand the top of its heap back to the
// kernel and fault it in again, zeroed, over a hundred times a second
// (madvise), for a sixth of the engine's CPU per byte. A bulk frame also gets
// memory the cache still holds instead of a fresh heap block (the frame copy
// took twice as long in fresh blocks). A session that has asked for no bulk
// buffer for a keep-alive interval lets go of all but two (130 to 260 KiB);
// without keep-alives it keeps what it has.
constexpr std::size_t kSpareBuffers = 16;
constexpr std::size_t kSpareCapacity = 4 * 1024;
constexpr std::size_t kBulkSpareBuffers = kMaxQueuedBytes / kMaxDataFrame + 2;
constexpr std::size_t kIdleBulkSpareBuffers = 2;
constexpr std::size_t kBulkSpareCapacity = kMaxDataFrame + kHeaderSize;
// A write that took a frame and then others grows past a frame's size (to at
// most two frames' worth); its buffer serves as a bulk one as well.
constexpr std::size_t kLargestSpareCapacity = 2 * kBulkSpareCapacity;

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "yamux"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::kSessionShutdown:
        return "session shutdown";
      case Errc::kStreamClosed:
        return "stream closed";
      case Errc::kStreamReset:
        return "stream reset by peer";
      case Errc::kRemoteGoAway:
        return "remote end is not accepting streams";
      case Errc::kKeepAliveTimeout:
        return "keep-alive timeout";
      case Errc::kWriteTimeout:
        return "connection write timeout";
      case Errc::kRecvWindowExceeded:
        return "receive window exceeded";
      case Errc::kInvalidVersion:
        return "invalid protocol version";
      case Errc::kInvalidType:
        return "invalid frame type";
      case Errc::kDuplicateStream:
        return "duplicate stream id";
      case Errc::kProtocolError:
        return "protocol error";
      case Errc::kOpenTimeout:
        return "stream open timeout";
      case Errc::kStreamsExhausted:
        return "stream ids exhausted";
      case Errc::kRemoteProtocolError:
        return "remote end closed the session: protocol error";
      case Errc::kRemoteInternalError:
        return "remote end closed the session: internal error";
    }
    return "yamux error " + std::to_string(ev);
  }
};

}  // namespace

const std::error_category& ErrorCategory() {
  static const Category cat;
  return cat;
}

namespace {
// Causes worth more than "end of stream": our own protocol checks and the
// TLS layer's failures (a plain close or reset of the connection is not).
bool IsSessionFault(const asio::error_code& ec) {
  if (!ec) return false;
  const auto* cat = &ec.category();
  return cat == &ErrorCategory() || cat == &asio::error::get_ssl_category() ||
         cat == &asio::ssl::error::get_stream_category();
}
}  // namespace

namespace detail {
struct StreamState : std::enable_shared_from_this<StreamState> {
  StreamState(const asio::any_io_executor& ex, std::uint32_t stream_id)
      : id(stream_id), readable(ex), writable(ex), timer(ex) {}
  std::uint32_t id;
  bool in_map = true;
  bool established = false;
  bool local_fin = false;
  bool remote_fin = false;
  bool reset = false;
  bool user_closed = false;
  asio::error_code err;
  std::uint32_t recv_window = kInitialStreamWindow;  // bytes the peer may still send
  std::uint32_t send_window = kInitialStreamWindow;  // bytes we may still send
  LazyQueue<std::vector<std::uint8_t>> rbuf;
  std::size_t rbuf_off = 0;
  std::size_t buffered = 0;
  Event readable;
  Event writable;
  asio::steady_timer timer;  // open time-out, then close time-out
  // Frames waiting for the writer, in order; `ready` while listed in the
  // session's turn list.
  LazyQueue<OutFrame> outq;
  std::size_t queued_bytes = 0;
  bool ready = false;
  // Our SYN is still queued: frames of this stream must not overtake it.
  bool syn_queued = false;
};
}  // namespace detail

using detail::OutFrame;
using detail::StreamState;

struct Session::PingWait {
  explicit PingWait(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool done = false;
};

class Session::Reader : public FrameDecoder::Sink {
 public:
  explicit Reader(Session& s) : s_(s) {}
  bool OnHeader(const FrameHeader& h) override { return s_.OnHeader(h); }
  bool OnPayload(const std::uint8_t* data, std::size_t n, bool last) override { return s_.OnPayload(data, n, last); }

 private:
  Session& s_;
};

// ---------------------------------------------------------------------------
// Stream handle

Stream::Stream(std::shared_ptr<Session> session, std::shared_ptr<StreamState> st)
    : session_(std::move(session)), st_(std::move(st)) {}

Stream::~Stream() { Close(); }

std::uint32_t Stream::id() const { return st_->id; }
Stream::executor_type Stream::get_executor() { return session_->get_executor(); }
bool Stream::WriteWaitsAlone() const { return st_->queued_bytes > 0 && session_->out_bytes_ == st_->queued_bytes; }
asio::awaitable<IoResult> Stream::ReadSome(asio::mutable_buffer buf) { return session_->StreamRead(*st_, buf); }
asio::awaitable<void> Stream::WaitReadable() { return session_->StreamWaitReadable(*st_); }
asio::awaitable<IoResult> Stream::WriteSome(asio::const_buffer buf) { return session_->StreamWrite(*st_, buf, false); }
asio::awaitable<IoResult> Stream::Write(asio::const_buffer buf) { return session_->StreamWrite(*st_, buf, true); }
asio::awaitable<asio::error_code> Stream::ShutdownWrite() {
  if (st_->reset) co_return make_error_code(Errc::kStreamReset);
  if (session_->closed_) co_return make_error_code(Errc::kSessionShutdown);
  session_->StreamFin(*st_);
  co_return asio::error_code();
}
void Stream::Close() { session_->StreamClose(st_); }
void Stream::Reset() { session_->StreamReset(st_); }
std::uint32_t Stream::SendWindow() const { return st_->send_window; }
std::size_t Stream::Buffered() const { return st_->buffered; }
std::string Stream::LocalAddress() const { return session_->conn_->LocalAddress(); }
std::string Stream::RemoteAddress() const { return session_->conn_->RemoteAddress(); }

// ---------------------------------------------------------------------------
// Session

Session::Session(ConnPtr conn, Config cfg, bool client)
    : ex_(conn->get_executor()),
      conn_(std::move(conn)),
      cfg_(cfg),
      client_(client),
      next_id_(client ? 1 : 2),
      accept_ev_(ex_),
      out_ev_(ex_),
      drained_ev_(ex_),
      write_deadline_(ex_),
      keepalive_timer_(ex_),
      closed_ev_(ex_) {
  cfg_.max_stream_window = std::max(cfg_.max_stream_window, kInitialStreamWindow);
  if (cfg_.accept_backlog < 1) cfg_.accept_backlog = 1;
}

Session::~Session() = default;

std::shared_ptr<Session> Session::Client(ConnPtr conn, Config cfg) {
  std::shared_ptr<Session> s(new Session(std::move(conn), cfg, true));
  s->Start();
  return s;
}

std::shared_ptr<Session> Session::Server(ConnPtr conn, Config cfg) {
  std::shared_ptr<Session> s(new Session(std::move(conn), cfg, false));
  s->Start();
  return s;
}

void Session::Start() {
  auto self = shared_from_this();
  conn_->LimitUnsentBytes(kUnsentLimit);
  asio::co_spawn(
      ex_, [self]() { return self->ReadLoop(); }, asio::detached);
  asio::co_spawn(
      ex_, [self]() { return self->WriteLoop(); }, asio::detached);
  if (cfg_.enable_keepalive)
    asio::co_spawn(
        ex_, [self]() { return self->KeepAliveLoop(); }, asio::detached);
}

namespace {
// Builds the frame in `bytes`, an empty buffer (from TakeSpare) whose room is reused.
OutFrame MakeFrame(std::vector<std::uint8_t> bytes, const FrameHeader& h, const std::uint8_t* data, std::size_t n) {
  OutFrame f;
  f.bytes = std::move(bytes);
  // Header, then the payload appended: the payload bytes are written once, not zeroed first.
  f.bytes.reserve(kHeaderSize + n);
  f.bytes.resize(kHeaderSize);
  EncodeHeader(h, f.bytes.data());
  if (n > 0) f.bytes.insert(f.bytes.end(), data, data + n);
  f.data_bytes = n;
  return f;
}
}  // namespace

std::vector<std::uint8_t> Session::TakeSpare(std::size_t need) {
  const bool bulk = need > kSpareCapacity;
  if (bulk) bulk_spare_taken_ = true;
  auto& pool = bulk ? bulk_spare_ : spare_;
  if (pool.empty()) return {};
  std::vector<std::uint8_t> v = std::move(pool.back());
  pool.pop_back();
  return v;
}

void Session::GiveSpare(std::vector<std::uint8_t> v) {
  if (v.capacity() == 0 || v.capacity() > kLargestSpareCapacity) return;
  const bool small = v.capacity() <= kSpareCapacity;
  auto& pool = small ? spare_ : bulk_spare_;
  if (pool.size() >= (small ? kSpareBuffers : kBulkSpareBuffers)) return;
  v.clear();
  pool.push_back(std::move(v));
}

void Session::TrimSpares() {
  if (!bulk_spare_taken_ && bulk_spare_.size() > kIdleBulkSpareBuffers) {
    bulk_spare_.resize(kIdleBulkSpareBuffers);
  }
  bulk_spare_taken_ = false;
}

void Session::Enqueue(const FrameHeader& h) {
  ctlq_.push_back(MakeFrame(TakeSpare(kHeaderSize), h, nullptr, 0));
  ++out_frames_;
  out_ev_.NotifyAll();
}

void Session::EnqueueStream(StreamState& st, const FrameHeader& h, const std::uint8_t* data, std::size_t n) {
  st.outq.push_back(MakeFrame(TakeSpare(kHeaderSize + n), h, data, n));
  st.queued_bytes += n;
  out_bytes_ += n;
  ++out_frames_;
  if (!st.ready) {
    st.ready = true;
    ready_.push_back(st.shared_from_this());
  }
  out_ev_.NotifyAll();
}

void Session::TakeBatch(std::vector<std::uint8_t>& batch) {
  batch.clear();
  auto take = [&](auto& q) {
    auto& f = q.front();
    if (batch.empty()) {
      // The first frame becomes the write as it is; the write's old buffer
      // goes back in its place.
      std::swap(batch, f.bytes);
    } else {
      batch.insert(batch.end(), f.bytes.begin(), f.bytes.end());
    }
    GiveSpare(std::move(f.bytes));
    out_bytes_ -= f.data_bytes;
    --out_frames_;
    const std::size_t n = f.data_bytes;
    q.pop_front();
    return n;
  };
  auto take_from = [&](StreamState& st) {
    st.queued_bytes -= take(st.outq);
    st.syn_queued = false;  // the SYN is the first frame a stream of ours queues
  };
  // The session's own frames first.
  while (!ctlq_.empty()) take(ctlq_);
  // Then every stream with little queued, all of it.
  for (std::size_t i = ready_.size(); i > 0; --i) {
    auto st = std::move(ready_.front());
    ready_.pop_front();
    if (st->queued_bytes <= kSmallStreamQueue) {
      while (!st->outq.empty()) take_from(*st);
      st->ready = false;
    } else {
      ready_.push_back(std::move(st));
    }
  }
  // Then the bulk streams in turn, a frame each, until the write is full.
  while (!ready_.empty() && batch.size() < kWriteBatch) {
    auto st = std::move(ready_.front());
    ready_.pop_front();
    take_from(*st);
    if (st->outq.empty()) {
      st->ready = false;
    } else {
      ready_.push_back(std::move(st));
    }
  }
}

asio::awaitable<asio::error_code> Session::WriteBatch(const std::vector<std::uint8_t>& batch) {
  std::size_t off = 0;
  while (off < batch.size()) {
    // The deadline counts from the start of each write: a slow link that takes
    // bytes is fine, one that takes nothing is not.
    write_started_ = Clock::now();
    write_pending_ = true;
    if (!write_deadline_armed_) ArmWriteDeadline(write_started_ + cfg_.connection_write_timeout);
    const std::size_t n = std::min(batch.size() - off, kWriteSlice);
    auto r = co_await conn_->WriteSome(asio::buffer(batch.data() + off, n));
    write_pending_ = false;
    off += r.n;
    if (r.ec) co_return r.ec;
  }
  co_return asio::error_code();
}

void Session::ArmWriteDeadline(Clock::time_point at) {
  write_deadline_armed_ = true;
  write_deadline_.expires_at(at);
  write_deadline_.async_wait([weak = weak_from_this()](asio::error_code ec) {
    auto s = weak.lock();
    if (!s) return;
    s->write_deadline_armed_ = false;
    // With no write pending the deadline lapses; the next write arms it again.
    if (ec || !s->write_pending_) return;
    const Clock::time_point due = s->write_started_ + s->cfg_.connection_write_timeout;
    if (Clock::now() < due) {
      s->ArmWriteDeadline(due);
      return;
    }
    s->Terminate(make_error_code(Errc::kWriteTimeout), false, 0);
    s->conn_->Close();
  });
}

asio::awaitable<void> Session::WriteLoop() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> batch;
  while (true) {
    if (out_frames_ == 0) {
      if (closed_) break;
      co_await out_ev_.Wait();
      continue;
    }
    TakeBatch(batch);
    drained_ev_.NotifyAll();
    auto ec = co_await WriteBatch(batch);
    if (ec) {
      Terminate(ec, false, 0);
      break;
    }
  }
  write_deadline_.cancel();
  conn_->Close();
}

asio::awaitable<void> Session::ReadLoop() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(kReadBuffer);
  FrameDecoder decoder;
  Reader sink(*this);
  while (!closed_) {
    if (out_frames_ >= kMaxQueuedFrames) {
      co_await drained_ev_.Wait();
      continue;
    }
    auto r = co_await conn_->ReadSome(asio::buffer(buf));
    if (r.ec) {
      Terminate(r.ec, false, 0);
      break;
    }
    if (!decoder.Feed(buf.data(), r.n, sink)) {
      switch (decoder.error()) {
        case DecodeError::kBadVersion:
          Terminate(make_error_code(Errc::kInvalidVersion), true, kGoAwayProtoError);
          break;
        case DecodeError::kBadType:
          Terminate(make_error_code(Errc::kInvalidType), true, kGoAwayProtoError);
          break;
        default:
          Terminate(make_error_code(Errc::kProtocolError), true, kGoAwayProtoError);
          break;
      }
      break;
    }
  }
}

asio::awaitable<void> Session::KeepAliveLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    keepalive_timer_.expires_after(cfg_.keepalive_interval);
    co_await keepalive_timer_.async_wait(kAwaitTuple);
    if (closed_) break;
    TrimSpares();
    auto r = co_await Ping();
    if (r.ec && !closed_) Terminate(make_error_code(Errc::kKeepAliveTimeout), false, 0);
  }
}

void Session::Terminate(asio::error_code why, bool send_goaway, std::uint32_t goaway_code) {
  if (closed_) return;
  closed_ = true;
  close_err_ = why;
  for (auto& [id, st] : streams_) {
    st->in_map = false;
    if (!st->err) st->err = make_error_code(Errc::kSessionShutdown);
    st->timer.cancel();
    st->readable.NotifyAll();
    st->writable.NotifyAll();
  }
  streams_.clear();
  accept_q_.clear();
  rx_stream_.reset();
  accept_ev_.NotifyAll();
  for (auto& [id, p] : pings_) p->timer.cancel();
  keepalive_timer_.cancel();
  ctlq_.clear();
  for (auto& st : ready_) {
    st->outq.clear();
    st->queued_bytes = 0;
    st->ready = false;
  }
  ready_.clear();
  out_bytes_ = 0;
  out_frames_ = 0;
  drained_ev_.NotifyAll();
  if (send_goaway) {
    FrameHeader h;
    h.type = kTypeGoAway;
    h.length = goaway_code;
    Enqueue(h);
  } else {
    conn_->Close();
  }
  out_ev_.NotifyAll();
  closed_ev_.NotifyAll();
}

void Session::Close() { Terminate({}, false, 0); }

asio::awaitable<void> Session::WaitClosed() {
  while (!closed_) {
    co_await closed_ev_.Wait();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (Cancelled(cs)) co_return;
  }
}

void Session::GoAway() {
  if (closed_ || local_goaway_) return;
  local_goaway_ = true;
  FrameHeader h;
  h.type = kTypeGoAway;
  h.length = kGoAwayNormal;
  Enqueue(h);
}

void Session::SendWindowUpdate(StreamState& st, bool force) {
  // Flags (SYN, ACK) are sent by the callers that set `force`.
  const std::uint32_t max = cfg_.max_stream_window;
  const std::uint32_t used = static_cast<std::uint32_t>(std::min<std::size_t>(st.buffered, max));
  std::uint32_t delta = (max - used) - std::min(st.recv_window, max - used);
  if (!force && delta < max / 2) return;
  st.recv_window += delta;
  FrameHeader h;
  h.type = kTypeWindowUpdate;
  h.stream_id = st.id;
  h.length = delta;
  // Credit goes out ahead of data, but never ahead of the SYN that makes the
  // stream known to the peer.
  if (st.syn_queued) {
    EnqueueStream(st, h);
  } else {
    Enqueue(h);
  }
}

void Session::RemoveStream(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  it->second->in_map = false;
  it->second->timer.cancel();
  streams_.erase(it);
}

std::unique_ptr<Stream> Session::MakeHandle(std::shared_ptr<StreamState> st) {
  return std::make_unique<Stream>(shared_from_this(), std::move(st));
}

void Session::ArmStreamTimer(const std::shared_ptr<StreamState>& st, Clock::duration d) {
  st->timer.expires_after(d);
  st->timer.async_wait([weak = weak_from_this(), st](asio::error_code ec) {
    if (ec) return;
    auto s = weak.lock();
    if (!s || s->closed_ || !st->in_map) return;
    st->err = make_error_code(st->established ? Errc::kStreamClosed : Errc::kOpenTimeout);
    s->StreamReset(st);
  });
}

asio::awaitable<Outcome<std::unique_ptr<Stream>>> Session::Open() {
  if (closed_) co_return Outcome<std::unique_ptr<Stream>>{make_error_code(Errc::kSessionShutdown), nullptr};
  if (remote_goaway_) co_return Outcome<std::unique_ptr<Stream>>{make_error_code(Errc::kRemoteGoAway), nullptr};
  if (next_id_ >= 0xFFFFFFF0u) {
    co_return Outcome<std::unique_ptr<Stream>>{make_error_code(Errc::kStreamsExhausted), nullptr};
  }
  auto st = std::make_shared<StreamState>(ex_, next_id_);
  next_id_ += 2;
  streams_[st->id] = st;
  // SYN on a window update that also grants the rest of our window.
  const std::uint32_t delta = cfg_.max_stream_window - st->recv_window;
  st->recv_window += delta;
  FrameHeader h;
  h.type = kTypeWindowUpdate;
  h.flags = kFlagSyn;
  h.stream_id = st->id;
  h.length = delta;
  st->syn_queued = true;
  EnqueueStream(*st, h);
  ArmStreamTimer(st, cfg_.stream_open_timeout);
  co_return Outcome<std::unique_ptr<Stream>>{{}, MakeHandle(st)};
}

asio::awaitable<Outcome<std::unique_ptr<Stream>>> Session::Accept() {
  while (true) {
    if (!accept_q_.empty()) {
      auto st = std::move(accept_q_.front());
      accept_q_.pop_front();
      if (!st->in_map || st->reset) continue;
      st->established = true;
      const std::uint32_t delta = cfg_.max_stream_window - std::min(cfg_.max_stream_window, st->recv_window);
      st->recv_window += delta;
      FrameHeader h;
      h.type = kTypeWindowUpdate;
      h.flags = kFlagAck;
      h.stream_id = st->id;
      h.length = delta;
      EnqueueStream(*st, h);
      co_return Outcome<std::unique_ptr<Stream>>{{}, MakeHandle(std::move(st))};
    }
    if (closed_) co_return Outcome<std::unique_ptr<Stream>>{make_error_code(Errc::kSessionShutdown), nullptr};
    co_await accept_ev_.Wait();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (Cancelled(cs)) co_return Outcome<std::unique_ptr<Stream>>{asio::error::operation_aborted, nullptr};
  }
}

asio::awaitable<Outcome<Clock::duration>> Session::Ping() {
  auto self = shared_from_this();
  if (closed_) co_return Outcome<Clock::duration>{make_error_code(Errc::kSessionShutdown), {}};
  const std::uint32_t id = next_ping_++;
  auto wait = std::make_shared<PingWait>(ex_);
  pings_[id] = wait;
  FrameHeader h;
  h.type = kTypePing;
  h.flags = kFlagSyn;
  h.length = id;
  Enqueue(h);
  const auto start = Clock::now();
  wait->timer.expires_after(cfg_.connection_write_timeout);
  co_await wait->timer.async_wait(kAwaitTuple);
  pings_.erase(id);
  if (wait->done) co_return Outcome<Clock::duration>{{}, Clock::now() - start};
  if (closed_) co_return Outcome<Clock::duration>{make_error_code(Errc::kSessionShutdown), {}};
  auto cs = co_await asio::this_coro::cancellation_state;
  if (Cancelled(cs)) co_return Outcome<Clock::duration>{asio::error::operation_aborted, {}};
  co_return Outcome<Clock::duration>{make_error_code(Errc::kKeepAliveTimeout), {}};
}

// ---------------------------------------------------------------------------
// Receiving

bool Session::OnHeader(const FrameHeader& h) {
  if (closed_) return false;
  switch (h.type) {
    case kTypeData:
    case kTypeWindowUpdate:
      return OnStreamFrame(h);
    case kTypePing:
      OnPing(h);
      return true;
    case kTypeGoAway:
      OnGoAway(h);
      return true;
    default:
      Terminate(make_error_code(Errc::kInvalidType), true, kGoAwayProtoError);
      return false;
  }
}

namespace {
void ApplyCloseFlags(Session& s, StreamState& st, std::uint16_t flags, void (*remove)(Session&, std::uint32_t)) {
  if (flags & kFlagRst) {
    st.reset = true;
    remove(s, st.id);
    st.readable.NotifyAll();
    st.writable.NotifyAll();
  } else if ((flags & kFlagFin) && !st.remote_fin) {
    st.remote_fin = true;
    if (st.local_fin || st.user_closed) remove(s, st.id);
    st.readable.NotifyAll();
  }
}
}  // namespace

bool Session::OnStreamFrame(const FrameHeader& h) {
  rx_stream_.reset();
  const std::uint32_t id = h.stream_id;
  if (h.flags & kFlagSyn) {
    if (id == 0 || streams_.count(id) > 0) {
      Terminate(make_error_code(Errc::kDuplicateStream), true, kGoAwayProtoError);
      return false;
    }
    if (local_goaway_ || accept_q_.size() >= static_cast<std::size_t>(cfg_.accept_backlog)) {
      FrameHeader rst;
      rst.type = kTypeWindowUpdate;
      rst.flags = kFlagRst;
      rst.stream_id = id;
      Enqueue(rst);
      return true;  // any payload is discarded
    }
    auto st = std::make_shared<StreamState>(ex_, id);
    streams_[id] = st;
    accept_q_.push_back(st);
    accept_ev_.NotifyAll();
  }
  auto it = streams_.find(id);
  if (it == streams_.end()) return true;  // a stream we already forgot: drop the frame
  auto st = it->second;
  if ((h.flags & kFlagAck) && !st->established) {
    st->established = true;
    // After our FIN the timer is the close time-out: it keeps running.
    if (!st->local_fin) st->timer.cancel();
  }
  const std::uint16_t close_flags = h.flags & (kFlagFin | kFlagRst);
  auto remove = [](Session& s, std::uint32_t sid) { s.RemoveStream(sid); };
  if (h.type == kTypeWindowUpdate) {
    const std::uint64_t w = std::uint64_t{st->send_window} + h.length;
    if (w > 0xFFFFFFFFu) {
      Terminate(make_error_code(Errc::kProtocolError), true, kGoAwayProtoError);
      return false;
    }
    st->send_window = static_cast<std::uint32_t>(w);
    if (h.length > 0) st->writable.NotifyAll();
    ApplyCloseFlags(*this, *st, close_flags, remove);
    return true;
  }
  if (h.length > st->recv_window) {
    Terminate(make_error_code(Errc::kRecvWindowExceeded), true, kGoAwayProtoError);
    return false;
  }
  st->recv_window -= h.length;
  if (h.length == 0) {
    ApplyCloseFlags(*this, *st, close_flags, remove);
  } else {
    rx_stream_ = std::move(st);
    rx_discard_credit_ = false;
    rx_close_flags_ = close_flags;
  }
  return true;
}

bool Session::OnPayload(const std::uint8_t* data, std::size_t n, bool last) {
  if (closed_) return false;
  auto& st = rx_stream_;
  if (st && st->in_map && !st->reset) {
    if (st->user_closed) {
      rx_discard_credit_ = true;
    } else {
      std::vector<std::uint8_t> chunk = TakeSpare(n);
      chunk.assign(data, data + n);
      st->rbuf.push_back(std::move(chunk));
      st->buffered += n;
      st->readable.NotifyAll();
    }
  }
  if (last && st) {
    if (rx_discard_credit_ && st->in_map) SendWindowUpdate(*st, false);
    ApplyCloseFlags(*this, *st, rx_close_flags_, [](Session& s, std::uint32_t sid) { s.RemoveStream(sid); });
    st.reset();
  }
  return true;
}

void Session::OnPing(const FrameHeader& h) {
  if (h.flags & kFlagSyn) {
    FrameHeader ack;
    ack.type = kTypePing;
    ack.flags = kFlagAck;
    ack.length = h.length;
    Enqueue(ack);
  } else if (h.flags & kFlagAck) {
    auto it = pings_.find(h.length);
    if (it != pings_.end()) {
      it->second->done = true;
      it->second->timer.cancel();
    }
  }
}

void Session::OnGoAway(const FrameHeader& h) {
  remote_goaway_ = true;
  // A normal go-away only stops new streams; an error code ends the session.
  if (h.length == kGoAwayNormal) return;
  Terminate(make_error_code(h.length == kGoAwayProtoError ? Errc::kRemoteProtocolError : Errc::kRemoteInternalError),
            false, 0);
}

// ---------------------------------------------------------------------------
// Stream operations

asio::awaitable<IoResult> Session::StreamRead(StreamState& st, asio::mutable_buffer buf) {
  auto self = shared_from_this();
  while (true) {
    if (st.buffered > 0) {
      if (buf.size() == 0) co_return IoResult{};
      std::size_t done = 0;
      auto* out = static_cast<std::uint8_t*>(buf.data());
      while (done < buf.size() && !st.rbuf.empty()) {
        auto& chunk = st.rbuf.front();
        std::size_t take = std::min(buf.size() - done, chunk.size() - st.rbuf_off);
        std::memcpy(out + done, chunk.data() + st.rbuf_off, take);
        done += take;
        st.rbuf_off += take;
        if (st.rbuf_off == chunk.size()) {
          GiveSpare(std::move(chunk));
          st.rbuf.pop_front();
          st.rbuf_off = 0;
        }
      }
      st.buffered -= done;
      if (st.in_map && !closed_) SendWindowUpdate(st, false);
      co_return IoResult{{}, done};
    }
    if (st.err && st.err != make_error_code(Errc::kSessionShutdown)) co_return IoResult{st.err, 0};
    if (st.reset) co_return IoResult{make_error_code(Errc::kStreamReset), 0};
    // A session that ended on a fault (the peer broke the protocol, the
    // keep-alive got no answer, the TLS layer failed) fails the reads with
    // that cause, so that the stream's user can tell it from an orderly end.
    if (closed_ && !st.remote_fin && !st.user_closed && IsSessionFault(close_err_)) {
      co_return IoResult{close_err_, 0};
    }
    // End of stream: the peer's FIN, our own Close(), or the session's end.
    if (st.remote_fin || st.user_closed || st.err || closed_) co_return IoResult{asio::error::eof, 0};
    co_await st.readable.Wait();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (Cancelled(cs)) co_return IoResult{asio::error::operation_aborted, 0};
  }
}

asio::awaitable<void> Session::StreamWaitReadable(StreamState& st) {
  auto self = shared_from_this();
  // Everything StreamRead() returns on without waiting.
  while (st.buffered == 0 && !st.err && !st.reset && !st.remote_fin && !st.user_closed && !closed_) {
    co_await st.readable.Wait();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (Cancelled(cs)) co_return;
  }
}

asio::awaitable<IoResult> Session::StreamWrite(StreamState& st, asio::const_buffer buf, bool all) {
  auto self = shared_from_this();
  std::size_t done = 0;
  while (true) {
    if (st.err) co_return IoResult{st.err, done};
    if (st.reset) co_return IoResult{make_error_code(Errc::kStreamReset), done};
    if (closed_) co_return IoResult{make_error_code(Errc::kSessionShutdown), done};
    if (st.local_fin || st.user_closed) co_return IoResult{make_error_code(Errc::kStreamClosed), done};
    if (buf.size() == done) co_return IoResult{{}, done};
    // A full session queue holds back streams with a backlog of their own; a
    // stream with little queued may still add a little, so that it does not
    // wait behind the bulk.
    const bool full = out_bytes_ >= kMaxQueuedBytes;
    if (st.send_window == 0) {
      co_await st.writable.Wait();
    } else if (full && st.queued_bytes >= kSmallStreamQueue) {
      co_await drained_ev_.Wait();
    } else {
      const std::size_t room = full ? kSmallStreamQueue - st.queued_bytes : kMaxDataFrame;
      std::size_t n = std::min({buf.size() - done, std::size_t{st.send_window}, kMaxDataFrame, room});
      st.send_window -= static_cast<std::uint32_t>(n);
      FrameHeader h;
      h.type = kTypeData;
      h.stream_id = st.id;
      h.length = static_cast<std::uint32_t>(n);
      EnqueueStream(st, h, static_cast<const std::uint8_t*>(buf.data()) + done, n);
      done += n;
      if (!all) co_return IoResult{{}, done};
      continue;
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    if (Cancelled(cs)) co_return IoResult{asio::error::operation_aborted, done};
  }
}

void Session::StreamFin(StreamState& st) {
  if (st.local_fin || st.reset || !st.in_map || closed_) {
    st.local_fin = true;
    return;
  }
  st.local_fin = true;
  FrameHeader h;
  h.type = kTypeWindowUpdate;
  h.flags = kFlagFin;
  h.stream_id = st.id;
  EnqueueStream(st, h);
  st.writable.NotifyAll();
  auto it = streams_.find(st.id);
  if (st.remote_fin) {
    RemoveStream(st.id);
  } else if (it != streams_.end()) {
    ArmStreamTimer(it->second, cfg_.stream_close_timeout);
  }
}

void Session::StreamClose(const std::shared_ptr<StreamState>& st) {
  if (st->user_closed) return;
  st->user_closed = true;
  st->rbuf.clear();
  st->rbuf_off = 0;
  st->buffered = 0;
  if (st->in_map && !closed_ && !st->reset) {
    if (!st->local_fin) StreamFin(*st);
    if (st->in_map && st->remote_fin) RemoveStream(st->id);
    if (st->in_map) SendWindowUpdate(*st, false);
  }
  st->readable.NotifyAll();
  st->writable.NotifyAll();
}

void Session::StreamReset(const std::shared_ptr<StreamState>& st) {
  if (st->in_map && !closed_ && !st->reset) {
    FrameHeader h;
    h.type = kTypeWindowUpdate;
    h.flags = kFlagRst;
    h.stream_id = st->id;
    EnqueueStream(*st, h);
  }
  if (!st->err) st->err = make_error_code(Errc::kStreamReset);
  st->reset = true;
  RemoveStream(st->id);
  st->readable.NotifyAll();
  st->writable.NotifyAll();
}

}  // namespace orv::yamux
