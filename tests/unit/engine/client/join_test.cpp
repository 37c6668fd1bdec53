// The copy loop between a local TCP service and a yamux stream, on loopback,
// also where the chunks read do not fit the stream's send window whole.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "engine/proxy/proxy.h"
#include "engine/transport/yamux.h"
#include "support/transport_test_support.h"

namespace orv::proxy {
namespace {

using orv::testing::ConnectTcp;
using orv::testing::Pattern;
using orv::testing::RunCoro;

struct JoinCase {
  const char* name;
  std::size_t bytes;       // sent by the local service, then end of stream (sizes: multiples of 8)
  std::size_t read_size;   // the stream's peer reads this much at a time
  std::size_t write_size;  // the local service writes this much at a time
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

class JoinIntoStream : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinIntoStream, LocalBytesReachThePeerWholeAndInOrder) {
  const auto& c = GetParam();
  RunCoro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The smallest window the session grants: a peer that reads slowly
    // keeps the sender at the end of its window.
    yamux::Config cfg;
    cfg.max_stream_window = yamux::kInitialStreamWindow;
    asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    ConnPtr engineSide = co_await ConnectTcp(acc.local_endpoint().port());
    auto [aec, peerSock] = co_await acc.async_accept(kAwaitTuple);
    EXPECT_FALSE(aec);
    auto client = yamux::Session::Client(std::move(engineSide), cfg);
    auto server = yamux::Session::Server(std::make_unique<TcpConn>(std::move(peerSock)), cfg);

    asio::ip::tcp::acceptor svcAcc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    ConnPtr local = co_await ConnectTcp(svcAcc.local_endpoint().port());
    auto [sec, svc] = co_await svcAcc.async_accept(kAwaitTuple);
    EXPECT_FALSE(sec);
    auto opened = co_await client->Open();
    EXPECT_FALSE(opened.ec);
    std::unique_ptr<yamux::Stream> work = std::move(opened.value);

    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          Pattern p(7);
          std::vector<std::uint8_t> chunk(c.write_size);
          for (std::size_t sent = 0; sent < c.bytes;) {
            const std::size_t n = std::min(chunk.size(), c.bytes - sent);
            p.Fill(chunk.data(), n);
            auto [ec, written] = co_await asio::async_write(svc, asio::buffer(chunk.data(), n), kAwaitTuple);
            sent += written;
            if (ec) {
              ADD_FAILURE() << "local service write: " << ec.message();
              co_return;
            }
          }
          svc.shutdown(asio::ip::tcp::socket::shutdown_send);
        },
        asio::detached);

    auto accepted = co_await server->Accept();
    EXPECT_FALSE(accepted.ec);
    auto& peer = *accepted.value;
    std::vector<std::uint8_t> got;
    auto readAll = [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(c.read_size);
      for (;;) {
        auto r = co_await peer.ReadSome(asio::buffer(buf));
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
        if (r.ec) {
          EXPECT_EQ(r.ec, asio::error::eof) << r.ec.message();
          co_return;
        }
      }
    };
    // The service's end of stream ends the join (both of its connections
    // close), and the peer reads the stream's end.
    JoinResult result;
    auto join = [&]() -> asio::awaitable<void> { result = co_await Join(*local, *work); };
    using namespace asio::experimental::awaitable_operators;
    co_await (join() && readAll());

    Pattern p(7);
    std::vector<std::uint8_t> want(c.bytes);
    p.Fill(want.data(), want.size());
    EXPECT_EQ(got.size(), c.bytes);
    EXPECT_TRUE(got == want) << "the bytes differ";
    EXPECT_EQ(result.aToB, static_cast<std::int64_t>(c.bytes));
    EXPECT_TRUE(result.errors.empty());
    client->Close();
    server->Close();
  });
}

INSTANTIATE_TEST_SUITE_P(Proxy, JoinIntoStream,
                         ::testing::Values(
                             // Reads of up to 64 KiB against a 256 KiB window that the peer frees
                             // 3,000 bytes at a time: chunks meet the window's end again and again.
                             JoinCase{"SlowPeer", 4 * 1024 * 1024, 3000, 65536},
                             // Small writes: the copy buffer starts small and grows.
                             JoinCase{"SmallWritesFastPeer", 1024 * 1024, 65536, 1000},
                             JoinCase{"OddSizes", 2 * 1024 * 1024 + 8 * 123, 7777, 8 * 1237}),
                         [](const ::testing::TestParamInfo<JoinCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace orv::proxy
