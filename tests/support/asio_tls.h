// Asio's own OpenSSL stream over TCP as a Conn: an end of a test that does not
// share our TLS code.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>

#include "engine/transport/conn.h"
#include "support/transport_test_support.h"

namespace orv::testing {

class AsioTls final : public Conn {
 public:
  AsioTls(asio::ip::tcp::socket s, asio::ssl::context& ctx) : s_(std::move(s), ctx) {}
  executor_type get_executor() override { return s_.get_executor(); }
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer b) override {
    auto [ec, n] = co_await s_.async_read_some(b, kAwaitTuple);
    co_return IoResult{ec, n};
  }
  asio::awaitable<IoResult> WriteSome(asio::const_buffer b) override {
    auto [ec, n] = co_await s_.async_write_some(b, kAwaitTuple);
    co_return IoResult{ec, n};
  }
  void Close() override {
    asio::error_code ec;
    s_.next_layer().close(ec);
  }
  asio::ssl::stream<asio::ip::tcp::socket>& stream() { return s_; }

 private:
  asio::ssl::stream<asio::ip::tcp::socket> s_;
};

}  // namespace orv::testing
