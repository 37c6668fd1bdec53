#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/transport_test_support.h"

namespace orv {
namespace {

using asio::ip::tcp;
using testing::Pattern;
using testing::RunCoro;

struct Pair {
  std::unique_ptr<TcpConn> conn;  // the side under test
  tcp::socket peer;
};

// A connected loopback pair; `buffer` sets both sockets' kernel buffers when not zero.
asio::awaitable<Pair> Connect(int buffer) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(ex, tcp::v4());
  if (buffer > 0) {
    client.set_option(asio::socket_base::send_buffer_size(buffer));
    client.set_option(asio::socket_base::receive_buffer_size(buffer));
  }
  auto [cec] = co_await client.async_connect(acc.local_endpoint(), kAwaitTuple);
  EXPECT_FALSE(cec) << cec.message();
  auto [aec, peer] = co_await acc.async_accept(kAwaitTuple);
  EXPECT_FALSE(aec) << aec.message();
  if (buffer > 0) peer.set_option(asio::socket_base::receive_buffer_size(buffer));
  co_return Pair{std::make_unique<TcpConn>(std::move(client)), std::move(peer)};
}

enum class Call { kWrite, kWriteSome };

// Writes all of `data` with one Write, or with WriteSome until it is all taken.
asio::awaitable<IoResult> WriteAll(TcpConn& c, Call call, const std::vector<std::uint8_t>& data) {
  if (call == Call::kWrite) co_return co_await c.Write(asio::buffer(data));
  std::size_t done = 0;
  while (done < data.size()) {
    IoResult r = co_await c.WriteSome(asio::buffer(data) + done);
    done += r.n;
    if (r.ec) co_return IoResult{r.ec, done};
  }
  co_return IoResult{{}, done};
}

struct WriteCase {
  const char* name;
  Call call;
  std::size_t size;
  int buffer;  // kernel buffers of the pair; small ones make the writer wait part way
};

class TcpConnWrite : public ::testing::TestWithParam<WriteCase> {};

// What the socket takes at once and what has to wait for the peer to read arrive
// in order and whole: the part written in place is not sent twice or skipped.
TEST_P(TcpConnWrite, ArrivesWholeAndInOrder) {
  const WriteCase& tc = GetParam();
  std::vector<std::uint8_t> data(tc.size);
  Pattern(7).Fill(data.data(), data.size());
  for (std::size_t i = data.size() / 8 * 8; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  RunCoro(
      [&]() -> asio::awaitable<void> {
        Pair p = co_await Connect(tc.buffer);
        std::vector<std::uint8_t> got(data.size());
        bool read_done = false;
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> asio::awaitable<void> {
              auto [ec, n] = co_await asio::async_read(p.peer, asio::buffer(got), kAwaitTuple);
              EXPECT_FALSE(ec) << ec.message();
              EXPECT_EQ(n, got.size());
              read_done = true;
            },
            asio::detached);
        IoResult r = co_await WriteAll(*p.conn, tc.call, data);
        EXPECT_FALSE(r.ec) << r.ec.message();
        EXPECT_EQ(r.n, data.size());
        while (!read_done) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        EXPECT_TRUE(got == data);
      },
      std::chrono::seconds(30));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TcpConnWrite,
    ::testing::Values(WriteCase{"OneByte", Call::kWrite, 1, 0},
                      WriteCase{"WhatTheSocketTakesAtOnce", Call::kWrite, 100 * 1024, 0},
                      WriteCase{"ManyTimesTheSocketBuffers", Call::kWrite, 8 * 1024 * 1024 + 5, 16 * 1024},
                      WriteCase{"ManyTimesTheSocketBuffersInPieces", Call::kWriteSome, 8 * 1024 * 1024 + 5, 16 * 1024}),
    [](const ::testing::TestParamInfo<WriteCase>& i) { return std::string(i.param.name); });

class TcpConnFairness : public ::testing::TestWithParam<Call> {};

// A coroutine whose writes the socket always takes at once still lets other work on the
// executor run before it is done.
TEST_P(TcpConnFairness, BusyWriterLetsOtherWorkRun) {
  constexpr int kWrites = 1000;
  RunCoro([&]() -> asio::awaitable<void> {
    Pair p = co_await Connect(1024 * 1024);  // room for all of it: no write has to wait
    const std::vector<std::uint8_t> chunk(64, 'x');
    int written = 0;
    int seen = -1;
    asio::post(co_await asio::this_coro::executor, [&] { seen = written; });
    for (; written < kWrites; ++written) {
      IoResult r = co_await WriteAll(*p.conn, GetParam(), chunk);
      if (r.ec) {
        ADD_FAILURE() << r.ec.message();
        co_return;
      }
    }
    while (seen < 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    EXPECT_LT(seen, kWrites) << "the other work ran only after all writes";
  });
}

INSTANTIATE_TEST_SUITE_P(Calls, TcpConnFairness, ::testing::Values(Call::kWrite, Call::kWriteSome),
                         [](const ::testing::TestParamInfo<Call>& i) {
                           return std::string(i.param == Call::kWrite ? "Write" : "WriteSome");
                         });

// Writing to a peer that has gone reports the error (and raises no SIGPIPE).
TEST(TcpConn, WriteToAClosedPeerFails) {
  RunCoro([&]() -> asio::awaitable<void> {
    Pair p = co_await Connect(0);
    p.peer.set_option(asio::socket_base::linger(true, 0));  // close with a reset
    p.peer.close();
    const std::vector<std::uint8_t> chunk(64 * 1024, 'x');
    asio::error_code ec;
    for (int i = 0; i < 100 && !ec; ++i) ec = (co_await p.conn->Write(asio::buffer(chunk))).ec;
    EXPECT_TRUE(ec == asio::error::connection_reset || ec == asio::error::broken_pipe) << ec.message();
  });
}

}  // namespace
}  // namespace orv
