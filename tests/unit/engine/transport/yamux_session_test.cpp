// Our yamux session against a raw peer on loopback: frames written by hand,
// garbage and mutated frames (the session must end cleanly, never crash), the
// order in which queued frames leave, go-away codes, the close time-out, and
// a connection that takes bytes slowly or not at all.
#include <gtest/gtest.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "engine/transport/yamux.h"
#include "support/transport_test_support.h"

namespace orv::yamux {
namespace {

using orv::testing::RunCoro;
using namespace std::chrono_literals;

std::vector<std::uint8_t> Frame(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                                std::size_t payload = 0) {
  std::vector<std::uint8_t> out(kHeaderSize + payload, 0x42);
  EncodeHeader(FrameHeader{0, type, flags, id, length}, out.data());
  return out;
}

// A server session over one end of a loopback pair; `raw` is the other end.
// `wrap` may put a layer between the session and its socket.
struct Pair {
  static asio::awaitable<Pair> Make(Config cfg = {}, std::function<ConnPtr(ConnPtr)> wrap = {}) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket raw(ex);
    auto [cec] = co_await raw.async_connect(acc.local_endpoint(), kAwaitTuple);
    auto [aec, sock] = co_await acc.async_accept(kAwaitTuple);
    EXPECT_FALSE(cec || aec);
    ConnPtr conn = std::make_unique<TcpConn>(std::move(sock));
    if (wrap) conn = wrap(std::move(conn));
    co_return Pair{std::move(raw), Session::Server(std::move(conn), cfg)};
  }
  asio::ip::tcp::socket raw;
  std::shared_ptr<Session> sess;
};

// Reads frames from the raw side until a go-away arrives; its code, or -1.
asio::awaitable<int> ReadGoAway(asio::ip::tcp::socket& raw) {
  while (true) {
    std::uint8_t h[kHeaderSize];
    auto [ec, n] = co_await asio::async_read(raw, asio::buffer(h), kAwaitTuple);
    if (ec) co_return -1;
    auto hdr = DecodeHeader(h);
    if (hdr.type == kTypeGoAway) co_return static_cast<int>(hdr.length);
    if (hdr.type == kTypeData && hdr.length > 0) {
      std::vector<std::uint8_t> skip(hdr.length);
      auto [ec2, n2] = co_await asio::async_read(raw, asio::buffer(skip), kAwaitTuple);
      if (ec2) co_return -1;
    }
  }
}

// The next frame from the raw side (its payload skipped), or nullopt when the
// connection ends or nothing arrives within `wait`.
asio::awaitable<std::optional<FrameHeader>> ReadFrame(asio::ip::tcp::socket& raw, Clock::duration wait = 20s) {
  std::uint8_t h[kHeaderSize];
  auto r = co_await WithTimeout(asio::async_read(raw, asio::buffer(h), kAwaitTuple), wait);
  if (!r || std::get<0>(*r)) co_return std::nullopt;
  auto hdr = DecodeHeader(h);
  if (hdr.type == kTypeData && hdr.length > 0) {
    std::vector<std::uint8_t> skip(hdr.length);
    auto [ec, n] = co_await asio::async_read(raw, asio::buffer(skip), kAwaitTuple);
    if (ec) co_return std::nullopt;
  }
  co_return hdr;
}

struct ProtocolCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  Errc want;
};

void PrintTo(const ProtocolCase& c, std::ostream* os) { *os << c.name; }

class ProtocolErrors : public ::testing::TestWithParam<ProtocolCase> {};

TEST_P(ProtocolErrors, EndTheSessionWithGoAway) {
  RunCoro([&]() -> asio::awaitable<void> {
    auto p = co_await Pair::Make();
    co_await asio::async_write(p.raw, asio::buffer(GetParam().bytes), kAwaitTuple);
    int code = co_await ReadGoAway(p.raw);
    EXPECT_EQ(code, static_cast<int>(kGoAwayProtoError));
    co_await p.sess->WaitClosed();
    EXPECT_EQ(p.sess->CloseReason(), make_error_code(GetParam().want)) << p.sess->CloseReason().message();
    auto a = co_await p.sess->Accept();
    EXPECT_EQ(a.ec, make_error_code(Errc::kSessionShutdown));
  });
}

std::vector<std::uint8_t> Concat(std::vector<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Yamux, ProtocolErrors,
    ::testing::Values(ProtocolCase{"BadVersion", {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, Errc::kInvalidVersion},
                      ProtocolCase{"BadType", {0, 9, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, Errc::kInvalidType},
                      ProtocolCase{
                          "DuplicateSyn",
                          Concat({Frame(kTypeWindowUpdate, kFlagSyn, 1, 0), Frame(kTypeWindowUpdate, kFlagSyn, 1, 0)}),
                          Errc::kDuplicateStream},
                      ProtocolCase{"DataBeyondTheWindow",
                                   Concat({Frame(kTypeWindowUpdate, kFlagSyn, 1, 0),
                                           Frame(kTypeData, 0, 1, kInitialStreamWindow + 1, kInitialStreamWindow + 1)}),
                                   Errc::kRecvWindowExceeded}),
    [](const ::testing::TestParamInfo<ProtocolCase>& i) { return std::string(i.param.name); });

TEST(YamuxSession, BacklogOverflowIsRefusedWithRst) {
  Config cfg;
  cfg.accept_backlog = 2;
  RunCoro([&]() -> asio::awaitable<void> {
    auto p = co_await Pair::Make(cfg);
    auto bytes = Concat({Frame(kTypeWindowUpdate, kFlagSyn, 1, 0), Frame(kTypeWindowUpdate, kFlagSyn, 3, 0),
                         Frame(kTypeWindowUpdate, kFlagSyn, 5, 0)});
    co_await asio::async_write(p.raw, asio::buffer(bytes), kAwaitTuple);
    std::uint8_t h[kHeaderSize];
    co_await asio::async_read(p.raw, asio::buffer(h), kAwaitTuple);
    auto hdr = DecodeHeader(h);
    EXPECT_EQ(hdr.stream_id, 5u);
    EXPECT_EQ(hdr.flags, kFlagRst);
    p.sess->Close();
  });
}

TEST(YamuxSession, UnansweredOpenTimesOut) {
  Config cfg;
  cfg.stream_open_timeout = 300ms;
  RunCoro([&]() -> asio::awaitable<void> {
    auto p = co_await Pair::Make(cfg);
    auto o = co_await p.sess->Open();
    char c;
    auto r = co_await o.value->ReadSome(asio::buffer(&c, 1));
    EXPECT_EQ(r.ec, make_error_code(Errc::kOpenTimeout));
    EXPECT_FALSE(p.sess->IsClosed());
    p.sess->Close();
  });
}

// Garbage and mutated valid frames: whatever arrives, the session either ends
// by itself or ends when the peer closes; it never crashes.
TEST(YamuxSession, GarbageFromThePeerEndsTheSessionCleanly) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    RunCoro([&]() -> asio::awaitable<void> {
      auto p = co_await Pair::Make();
      auto ex = co_await asio::this_coro::executor;
      // Accept whatever streams come and read them.
      asio::co_spawn(
          ex,
          [sess = p.sess]() -> asio::awaitable<void> {
            while (true) {
              auto a = co_await sess->Accept();
              if (a.ec) co_return;
              char buf[512];
              auto r = co_await a.value->ReadSome(asio::buffer(buf));
              (void)r;
            }
          },
          asio::detached);
      std::vector<std::uint8_t> bytes;
      if (round % 2 == 0) {
        bytes.resize(1 + rng() % 4096);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
      } else {
        bytes = Concat({Frame(kTypeWindowUpdate, kFlagSyn, 1, 100), Frame(kTypeData, 0, 1, 64, 64),
                        Frame(kTypePing, kFlagSyn, 0, 9), Frame(kTypeData, kFlagFin, 1, 0),
                        Frame(kTypeWindowUpdate, kFlagRst, 3, 0), Frame(kTypeGoAway, 0, 0, 0)});
        for (int k = 0; k < 6; ++k) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
      }
      co_await asio::async_write(p.raw, asio::buffer(bytes), kAwaitTuple);
      asio::error_code ec;
      p.raw.shutdown(asio::socket_base::shutdown_send, ec);
      bool ended = co_await WithTimeout(p.sess->WaitClosed(), 20s);
      EXPECT_TRUE(ended);
      p.sess->Close();
      p.raw.close();
    });
  }
}

// Opens streams 1 and 3 from the raw side (each granting `credit` beyond the
// initial window) and accepts them; the ACKs are read off the raw side.
asio::awaitable<std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>>> AcceptTwo(Pair& p, std::uint32_t credit) {
  auto bytes = Concat({Frame(kTypeWindowUpdate, kFlagSyn, 1, credit), Frame(kTypeWindowUpdate, kFlagSyn, 3, credit)});
  co_await asio::async_write(p.raw, asio::buffer(bytes), kAwaitTuple);
  auto a = co_await p.sess->Accept();
  auto b = co_await p.sess->Accept();
  EXPECT_FALSE(a.ec || b.ec);
  for (int i = 0; i < 2; ++i) {
    auto ack = co_await ReadFrame(p.raw);
    EXPECT_TRUE(ack && (ack->flags & kFlagAck));
  }
  co_return std::make_pair(std::move(a.value), std::move(b.value));
}

// A bulk stream with half a MiB queued does not hold back a small message of
// another stream nor a ping: they leave ahead of its backlog, while the bulk
// stream's own frames keep their order.
TEST(YamuxSession, PingsAndSmallStreamsGoAheadOfQueuedBulkData) {
  constexpr std::size_t kBulk = 512 * 1024;
  RunCoro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await Pair::Make();
    auto [bulk, small] = co_await AcceptTwo(p, 1024 * 1024);
    // All of it is queued before the writer runs again.
    std::vector<std::uint8_t> data(kBulk, 0x5a);
    auto w = co_await bulk->Write(asio::buffer(data));
    EXPECT_FALSE(w.ec);
    const std::string msg = "control message";
    w = co_await small->Write(asio::buffer(msg));
    EXPECT_FALSE(w.ec);
    auto sess = p.sess;
    asio::co_spawn(
        ex, [sess]() -> asio::awaitable<void> { co_await sess->Ping(); }, asio::detached);

    std::size_t bulk_seen = 0;
    std::optional<std::size_t> bulk_before_small, bulk_before_ping;
    while (bulk_seen < kBulk || !bulk_before_small || !bulk_before_ping) {
      auto f = co_await ReadFrame(p.raw);
      if (!f) {
        ADD_FAILURE() << "the connection ended after " << bulk_seen << " bulk bytes";
        break;
      }
      if (f->type == kTypeData && f->stream_id == bulk->id()) bulk_seen += f->length;
      if (f->type == kTypeData && f->stream_id == small->id()) bulk_before_small = bulk_seen;
      if (f->type == kTypePing && (f->flags & kFlagSyn)) bulk_before_ping = bulk_seen;
    }
    EXPECT_EQ(bulk_seen, kBulk);
    // At most the one bulk frame that shares the first write; the ping was
    // queued after the writer had taken that write.
    EXPECT_LE(bulk_before_small.value_or(kBulk), 64u * 1024);
    EXPECT_LE(bulk_before_ping.value_or(kBulk), 128u * 1024);
    p.sess->Close();
  });
}

// A write waits alone while its bytes are the only ones queued for the
// session's writer, and no longer once the writer has taken them.
TEST(YamuxSession, WriteWaitsAloneOnlyWhileNothingElseIsQueued) {
  RunCoro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await Pair::Make();
    auto [a, b] = co_await AcceptTwo(p, 1024 * 1024);
    EXPECT_FALSE(a->WriteWaitsAlone());  // nothing written
    const std::string msg = "answer";
    auto w = co_await a->Write(asio::buffer(msg));
    EXPECT_FALSE(w.ec);
    EXPECT_TRUE(a->WriteWaitsAlone());
    w = co_await b->Write(asio::buffer(msg));
    EXPECT_FALSE(w.ec);
    EXPECT_FALSE(a->WriteWaitsAlone());  // another stream's bytes wait with them
    EXPECT_FALSE(b->WriteWaitsAlone());
    for (int i = 0; i < 2; ++i) {
      auto f = co_await ReadFrame(p.raw);
      EXPECT_TRUE(f && f->type == kTypeData);
    }
    co_await asio::post(ex, asio::use_awaitable);
    EXPECT_FALSE(a->WriteWaitsAlone());  // sent
    EXPECT_FALSE(b->WriteWaitsAlone());
    p.sess->Close();
  });
}

// The buffers of bulk frames come back to the session for the next frames: as
// many as a busy queue holds, so that bulk streams do not free and allocate a
// buffer per frame; once a keep-alive interval passes without bulk, all but
// two are let go.
TEST(YamuxSession, BulkFrameBuffersAreKeptWhileBusyAndLetGoWhenIdle) {
  constexpr std::size_t kBulk = 512 * 1024;  // eight full frames a stream
  Config cfg;
  cfg.keepalive_interval = 100ms;
  RunCoro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await Pair::Make(cfg);
    auto [a, b] = co_await AcceptTwo(p, 1024 * 1024);
    std::vector<std::uint8_t> data(kBulk, 0x5a);
    auto w = co_await a->Write(asio::buffer(data));
    EXPECT_FALSE(w.ec);
    w = co_await b->Write(asio::buffer(data));
    EXPECT_FALSE(w.ec);
    std::size_t seen = 0;
    while (seen < 2 * kBulk) {
      auto f = co_await ReadFrame(p.raw);
      if (!f) break;
      if (f->type == kTypeData) seen += f->length;
    }
    EXPECT_EQ(seen, 2 * kBulk);
    co_await asio::post(ex, asio::use_awaitable);
    EXPECT_GE(p.sess->NumBulkSpares(), 12u);  // sixteen frames were queued at once

    // Nothing more is written: within a few keep-alive intervals (their pings
    // answered) two are left.
    for (int i = 0; i < 100 && p.sess->NumBulkSpares() > 2; ++i) {
      auto f = co_await ReadFrame(p.raw, 50ms);
      if (f && f->type == kTypePing && (f->flags & kFlagSyn)) {
        auto ack = Frame(kTypePing, kFlagAck, 0, f->length);
        co_await asio::async_write(p.raw, asio::buffer(ack), kAwaitTuple);
      }
    }
    EXPECT_EQ(p.sess->NumBulkSpares(), 2u);
    EXPECT_FALSE(p.sess->IsClosed());
    p.sess->Close();
  });
}

// A stream we opened and half-closed before the peer's ACK arrived: the ACK
// must not stop the close time-out, so a peer that never sends its FIN gets
// the stream reset and forgotten.
TEST(YamuxSession, AckAfterOurFinKeepsTheCloseTimeout) {
  Config cfg;
  cfg.stream_close_timeout = 300ms;
  RunCoro([&]() -> asio::awaitable<void> {
    auto p = co_await Pair::Make(cfg);
    auto o = co_await p.sess->Open();
    auto fin = co_await o.value->ShutdownWrite();
    EXPECT_FALSE(fin);
    const std::uint32_t id = o.value->id();
    auto syn = co_await ReadFrame(p.raw);
    auto our_fin = co_await ReadFrame(p.raw);
    EXPECT_TRUE(syn && syn->stream_id == id && (syn->flags & kFlagSyn));
    EXPECT_TRUE(our_fin && our_fin->stream_id == id && (our_fin->flags & kFlagFin));
    auto ack = Frame(kTypeWindowUpdate, kFlagAck, id, 0);
    co_await asio::async_write(p.raw, asio::buffer(ack), kAwaitTuple);
    auto rst = co_await ReadFrame(p.raw, 10s);
    EXPECT_TRUE(rst) << "no RST after the close time-out";
    EXPECT_EQ(rst.value_or(FrameHeader{}).stream_id, id);
    EXPECT_TRUE(rst.value_or(FrameHeader{}).flags & kFlagRst);
    EXPECT_EQ(p.sess->NumStreams(), 0u);
    char c;
    auto r = co_await o.value->ReadSome(asio::buffer(&c, 1));
    EXPECT_EQ(r.ec, make_error_code(Errc::kStreamClosed)) << r.ec.message();
    p.sess->Close();
  });
}

struct GoAwayCase {
  const char* name;
  std::uint32_t code;
  std::optional<Errc> ends_with;  // nullopt: the session stays up
};

void PrintTo(const GoAwayCase& c, std::ostream* os) { *os << c.name; }

class GoAwayCodes : public ::testing::TestWithParam<GoAwayCase> {};

// A normal go-away stops new streams only; one with an error code ends the
// session, and its streams fail with that cause.
TEST_P(GoAwayCodes, FromThePeer) {
  const auto& c = GetParam();
  RunCoro([&]() -> asio::awaitable<void> {
    auto p = co_await Pair::Make();
    auto open = Frame(kTypeWindowUpdate, kFlagSyn, 1, 0);
    co_await asio::async_write(p.raw, asio::buffer(open), kAwaitTuple);
    auto a = co_await p.sess->Accept();
    EXPECT_FALSE(a.ec);
    // The go-away, then data on the open stream: once the data is read the
    // go-away has been handled.
    auto bytes = Concat({Frame(kTypeGoAway, 0, 0, c.code), Frame(kTypeData, 0, 1, 5, 5)});
    co_await asio::async_write(p.raw, asio::buffer(bytes), kAwaitTuple);
    char buf[5];
    auto r = co_await a.value->ReadFull(asio::buffer(buf));
    if (!c.ends_with) {
      EXPECT_FALSE(r.ec) << r.ec.message();
      EXPECT_FALSE(p.sess->IsClosed());
      EXPECT_TRUE(p.sess->RemoteGoAway());
      auto o = co_await p.sess->Open();
      EXPECT_EQ(o.ec, make_error_code(Errc::kRemoteGoAway));
    } else {
      EXPECT_EQ(r.ec, make_error_code(*c.ends_with)) << r.ec.message();
      bool closed = co_await WithTimeout(p.sess->WaitClosed(), 10s);
      EXPECT_TRUE(closed);
      EXPECT_EQ(p.sess->CloseReason(), make_error_code(*c.ends_with)) << p.sess->CloseReason().message();
      auto o = co_await p.sess->Open();
      EXPECT_EQ(o.ec, make_error_code(Errc::kSessionShutdown));
    }
    p.sess->Close();
  });
}

INSTANTIATE_TEST_SUITE_P(Yamux, GoAwayCodes,
                         ::testing::Values(GoAwayCase{"Normal", kGoAwayNormal, std::nullopt},
                                           GoAwayCase{"ProtocolError", kGoAwayProtoError, Errc::kRemoteProtocolError},
                                           GoAwayCase{"InternalError", kGoAwayInternalError,
                                                      Errc::kRemoteInternalError}),
                         [](const ::testing::TestParamInfo<GoAwayCase>& i) { return std::string(i.param.name); });

// A layer over the socket that passes at most `chunk` bytes per write after
// `delay` each (a slow link), and once it has passed `stall_after` bytes, or
// with `chunk` 0, takes nothing more until closed (a dead one).
class SlowLink final : public Conn {
 public:
  SlowLink(ConnPtr inner, std::size_t chunk, Clock::duration delay, std::size_t stall_after = SIZE_MAX)
      : inner_(std::move(inner)),
        chunk_(chunk),
        delay_(delay),
        stall_after_(stall_after),
        timer_(inner_->get_executor()) {}
  executor_type get_executor() override { return inner_->get_executor(); }
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer b) override { return inner_->ReadSome(b); }
  asio::awaitable<IoResult> WriteSome(asio::const_buffer b) override {
    if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
    if (chunk_ == 0 || passed_ >= stall_after_) {
      timer_.expires_at(asio::steady_timer::time_point::max());
    } else {
      timer_.expires_after(delay_);
    }
    co_await timer_.async_wait(kAwaitTuple);
    if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
    auto r =
        co_await inner_->Write(asio::buffer(b.data(), std::min(std::min(b.size(), chunk_), stall_after_ - passed_)));
    passed_ += r.n;
    co_return r;
  }
  void Close() override {
    closed_ = true;
    timer_.cancel();
    inner_->Close();
  }

 private:
  ConnPtr inner_;
  std::size_t chunk_;
  Clock::duration delay_;
  std::size_t stall_after_;
  std::size_t passed_ = 0;
  asio::steady_timer timer_;
  bool closed_ = false;
};

struct LinkCase {
  const char* name;
  std::size_t chunk;
  std::size_t stall_after;        // bytes the link takes before it stops taking any
  std::optional<Errc> ends_with;  // nullopt: all the data arrives
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class WriteTimeout : public ::testing::TestWithParam<LinkCase> {};

// The write time-out is about progress: a link that takes 2 KiB every 50 ms
// needs seconds for the data but never 500 ms without a byte, so it keeps the
// session; a link that takes nothing ends it with the write time-out, and so
// does one that stops after a second of taking bytes (longer than the time-out
// itself, so the deadline outlives the writes it was armed for).
TEST_P(WriteTimeout, CountsTimeWithoutProgress) {
  const auto& c = GetParam();
  constexpr std::size_t kSize = 128 * 1024;
  Config cfg;
  cfg.connection_write_timeout = 500ms;
  cfg.enable_keepalive = false;
  RunCoro([&]() -> asio::awaitable<void> {
    auto p = co_await Pair::Make(cfg, [&](ConnPtr inner) -> ConnPtr {
      return std::make_unique<SlowLink>(std::move(inner), c.chunk, 50ms, c.stall_after);
    });
    auto open = Frame(kTypeWindowUpdate, kFlagSyn, 1, 0);
    co_await asio::async_write(p.raw, asio::buffer(open), kAwaitTuple);
    auto a = co_await p.sess->Accept();
    EXPECT_FALSE(a.ec);
    std::vector<std::uint8_t> data(kSize, 0x33);
    const auto began = Clock::now();
    auto w = co_await a.value->Write(asio::buffer(data));
    EXPECT_FALSE(w.ec);
    std::size_t got = 0;
    while (got < kSize) {
      auto f = co_await ReadFrame(p.raw);
      if (!f) break;
      if (f->type == kTypeData && f->stream_id == 1) got += f->length;
    }
    if (!c.ends_with) {
      EXPECT_EQ(got, kSize);
      EXPECT_FALSE(p.sess->IsClosed()) << p.sess->CloseReason().message();
    } else {
      EXPECT_LE(got, c.stall_after);
      bool closed = co_await WithTimeout(p.sess->WaitClosed(), 10s);
      EXPECT_TRUE(closed);
      // Not before the link stopped taking bytes and then the time-out passed.
      const Clock::duration progress = c.chunk == 0 ? 0ms : static_cast<int>(c.stall_after / c.chunk) * 50ms;
      EXPECT_GE(Clock::now() - began, progress + cfg.connection_write_timeout - 50ms);
      EXPECT_EQ(p.sess->CloseReason(), make_error_code(*c.ends_with)) << p.sess->CloseReason().message();
    }
    p.sess->Close();
  });
}

INSTANTIATE_TEST_SUITE_P(Yamux, WriteTimeout,
                         ::testing::Values(LinkCase{"SlowLink", 2048, SIZE_MAX, std::nullopt},
                                           LinkCase{"DeadLink", 0, 0, Errc::kWriteTimeout},
                                           LinkCase{"StallsAfterProgress", 2048, 40 * 1024, Errc::kWriteTimeout}),
                         [](const ::testing::TestParamInfo<LinkCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace orv::yamux

namespace orv::yamux {
namespace {

// Reads until the stream ends or fails; the bytes read and how it ended.
asio::awaitable<std::pair<std::string, asio::error_code>> ReadToEnd(Stream& s) {
  std::string got;
  char buf[256];
  for (;;) {
    auto r = co_await s.ReadSome(asio::buffer(buf));
    got.append(buf, r.n);
    if (r.ec) co_return std::pair{got, r.ec};
  }
}

// The server side of each stream: 'F' answers and closes after the
// client's FIN, 'R' answers and waits for the client's RST, 'T' reads the
// client's FIN and never closes (its handle is parked until the test ends).
asio::awaitable<void> ServeEnding(std::unique_ptr<Stream> s, int* served,
                                  std::vector<std::unique_ptr<Stream>>* parked) {
  char kind = 0;
  auto first = co_await s->ReadSome(asio::buffer(&kind, 1));
  EXPECT_EQ(first.n, 1u);
  if (kind == 'F') {
    auto [rest, end] = co_await ReadToEnd(*s);
    EXPECT_EQ(end, asio::error::eof) << end.message();
    co_await s->Write(asio::buffer("f", 1));
    s->Close();
  } else if (kind == 'R') {
    co_await s->Write(asio::buffer("r", 1));
    auto [rest, end] = co_await ReadToEnd(*s);
    EXPECT_EQ(end, make_error_code(Errc::kStreamReset)) << end.message();
  } else {
    auto [rest, end] = co_await ReadToEnd(*s);
    EXPECT_EQ(end, asio::error::eof) << end.message();
    parked->push_back(std::move(s));
  }
  ++*served;
}

asio::awaitable<void> ServeEndings(std::shared_ptr<Session> server, int* served,
                                   std::vector<std::unique_ptr<Stream>>* parked) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto a = co_await server->Accept();
    if (a.ec) co_return;
    asio::co_spawn(ex, ServeEnding(std::move(a.value), served, parked), asio::detached);
  }
}

// One long-lived pair of our sessions on loopback carries thousands of
// streams that end every way a stream can end: FIN both ways, RST, and our
// FIN left unanswered until the close time-out. Each must leave both
// sessions, or a busy tunnel would grow without bound.
TEST(YamuxSession, FinishedStreamsLeaveBothSessionsWhicheverWayTheyEnd) {
  constexpr int kStreams = 3000;
  Config cfg;
  cfg.stream_close_timeout = 200ms;
  RunCoro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    ConnPtr clientConn = co_await orv::testing::ConnectTcp(acc.local_endpoint().port());
    auto [aec, sock] = co_await acc.async_accept(kAwaitTuple);
    EXPECT_FALSE(aec);
    auto client = Session::Client(std::move(clientConn), cfg);
    auto server = Session::Server(std::make_unique<TcpConn>(std::move(sock)), cfg);

    int served = 0;
    std::vector<std::unique_ptr<Stream>> parked;
    asio::co_spawn(ex, ServeEndings(server, &served, &parked), asio::detached);

    for (int i = 0; i < kStreams; ++i) {
      const char kind = "FRT"[i % 3];
      auto o = co_await client->Open();
      if (o.ec) {
        ADD_FAILURE() << "open " << i << ": " << o.ec.message();
        break;
      }
      auto& s = *o.value;
      co_await s.Write(asio::buffer(&kind, 1));
      if (kind == 'F') {
        EXPECT_FALSE(co_await s.ShutdownWrite());
        auto [got, end] = co_await ReadToEnd(s);
        EXPECT_EQ(got, "f");
        EXPECT_EQ(end, asio::error::eof) << end.message();
        s.Close();
      } else if (kind == 'R') {
        char c = 0;
        auto r = co_await s.ReadSome(asio::buffer(&c, 1));
        EXPECT_EQ(c, 'r') << r.ec.message();
        s.Reset();
      } else {
        s.Close();  // FIN; the server never answers it
      }
    }

    // Nothing signals a forgotten stream: look until both sessions hold
    // none (the unanswered FINs need the close time-out first).
    asio::steady_timer t(ex);
    const auto until = Clock::now() + 30s;
    while ((served < kStreams || client->NumStreams() != 0 || server->NumStreams() != 0) && Clock::now() < until) {
      t.expires_after(20ms);
      co_await t.async_wait(kAwaitTuple);
    }
    EXPECT_EQ(served, kStreams);
    EXPECT_EQ(client->NumStreams(), 0u);
    EXPECT_EQ(server->NumStreams(), 0u);
    EXPECT_FALSE(client->IsClosed());
    EXPECT_FALSE(server->IsClosed());
    // The session still carries new streams afterwards.
    auto o = co_await client->Open();
    EXPECT_FALSE(o.ec);
    parked.clear();
    o.value.reset();
    client->Close();
    server->Close();
  });
}

// The per-stream queues: first in, first out while they never run empty (and
// move their live part to the front now and then), and again after they do.
TEST(LazyQueue, KeepsOrderThroughCompactionAndEmptying) {
  detail::LazyQueue<std::string> q;
  auto item = [](int i) { return "a heap-allocated item number " + std::to_string(i); };
  int in = 0;
  int out = 0;
  for (int round = 0; round < 500; ++round) {
    for (int k = 0; k < 3; ++k) q.push_back(item(in++));
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(q.front(), item(out++));
      q.pop_front();
    }
  }
  EXPECT_EQ(q.size(), 500u);
  while (!q.empty()) {
    EXPECT_EQ(q.front(), item(out++));
    q.pop_front();
  }
  EXPECT_EQ(out, in);
  q.push_back(item(in));
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.front(), item(in));
  q.clear();
  EXPECT_TRUE(q.empty());
}

// Waiting for something to read takes nothing: it wakes on bytes, the peer's FIN or RST and
// the session's end, and the next read then finds what woke it. Quiet, it stays asleep.
struct WaitCase {
  const char* name;
  std::vector<std::uint8_t> sent;  // by the peer once the wait has begun; empty: the peer hangs up
  std::size_t bytes;               // the read after the wait: bytes, or else this end
  asio::error_code end;
};

class WaitReadable : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WaitReadable, WakesOnWhatAReadWouldReturnAndLeavesItThere) {
  const auto& c = GetParam();
  RunCoro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await Pair::Make();
    auto syn = Frame(kTypeWindowUpdate, kFlagSyn, 1, 0);
    co_await asio::async_write(p.raw, asio::buffer(syn), kAwaitTuple);
    auto a = co_await p.sess->Accept();
    EXPECT_FALSE(a.ec) << a.ec.message();
    if (a.ec) co_return;
    auto& s = *a.value;
    EXPECT_TRUE(s.WaitsReadableCheaply());

    bool woke = false;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await s.WaitReadable();
          woke = true;
        },
        asio::detached);
    asio::steady_timer t(ex, 100ms);
    co_await t.async_wait(kAwaitTuple);
    EXPECT_FALSE(woke) << "woke with nothing to read";

    if (c.sent.empty()) {
      p.raw.close();
    } else {
      co_await asio::async_write(p.raw, asio::buffer(c.sent), kAwaitTuple);
    }
    for (int i = 0; i < 500 && !woke; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(kAwaitTuple);
    }
    EXPECT_TRUE(woke);

    // Waking again costs nothing and takes nothing.
    co_await s.WaitReadable();
    std::array<char, 64> buf{};
    auto r = co_await s.ReadSome(asio::buffer(buf));
    EXPECT_EQ(r.n, c.bytes);
    if (c.bytes > 0) {
      EXPECT_FALSE(r.ec) << r.ec.message();
      EXPECT_EQ(std::string(buf.data(), r.n), std::string(c.bytes, '\x42'));
    } else {
      EXPECT_EQ(r.ec, c.end) << r.ec.message();
    }
    p.sess->Close();
  });
}

INSTANTIATE_TEST_SUITE_P(
    YamuxSession, WaitReadable,
    ::testing::Values(WaitCase{"Data", Frame(kTypeData, 0, 1, 5, 5), 5, {}},
                      WaitCase{"DataWithFin", Frame(kTypeData, kFlagFin, 1, 3, 3), 3, {}},
                      WaitCase{"Fin", Frame(kTypeWindowUpdate, kFlagFin, 1, 0), 0, asio::error::eof},
                      WaitCase{"Rst", Frame(kTypeWindowUpdate, kFlagRst, 1, 0), 0, make_error_code(Errc::kStreamReset)},
                      WaitCase{"PeerHangsUp", {}, 0, asio::error::eof}),
    [](const ::testing::TestParamInfo<WaitCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace orv::yamux
