#include "engine/transport/conn.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <limits>

#include "engine/transport/runtime.h"

namespace orv {

Error FromErrorCode(asio::error_code ec, std::string text) {
  if (!ec) return Error();
  return Error::Make<IoError>(ec, std::move(text));
}

asio::error_code ErrorCodeOf(const Error& err) {
  if (auto* io = err.As<IoError>()) return io->code();
  return {};
}

asio::awaitable<IoResult> Conn::Write(asio::const_buffer buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto r = co_await WriteSome(buf + done);
    done += r.n;
    if (r.ec) co_return IoResult{r.ec, done};
  }
  co_return IoResult{{}, done};
}

asio::awaitable<asio::error_code> Conn::ShutdownWrite() { co_return asio::error::operation_not_supported; }

asio::awaitable<IoResult> Conn::ReadFull(asio::mutable_buffer buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto r = co_await ReadSome(buf + done);
    done += r.n;
    if (r.ec) co_return IoResult{r.ec, done};
  }
  co_return IoResult{{}, done};
}

TcpConn::TcpConn(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  // The calls made in place return instead of waiting; a socket that cannot be
  // switched (or is closed) has every call wait in the reactor.
  asio::error_code ec;
  if (socket_.is_open()) socket_.non_blocking(true, ec);
}

asio::awaitable<IoResult> TcpConn::ReadSome(asio::mutable_buffer buf) {
  auto [ec, n] = co_await socket_.async_read_some(buf, kAwaitTuple);
  inline_left_ = kInlineRun;
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> TcpConn::WriteSome(asio::const_buffer buf) {
  if (socket_.non_blocking() && inline_left_ > 0) {
    asio::error_code ec;
    const std::size_t n = socket_.write_some(buf, ec);
    if (ec != asio::error::would_block) {
      --inline_left_;
      co_return IoResult{ec, n};
    }
  }
  auto [ec, n] = co_await socket_.async_write_some(buf, kAwaitTuple);
  inline_left_ = kInlineRun;
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> TcpConn::Write(asio::const_buffer buf) {
  std::size_t done = 0;
  if (socket_.non_blocking() && inline_left_ > 0) {
    asio::error_code ec;
    while (done < buf.size() && !ec) done += socket_.write_some(buf + done, ec);
    if (ec != asio::error::would_block) {
      --inline_left_;
      co_return IoResult{ec, done};
    }
  }
  // As much per system call as the socket takes: Asio's own "all of it"
  // stops each call at 64 KiB, which split every TLS batch of a bulk
  // transfer into a full write and a tail of a few bytes.
  auto whole = [](const asio::error_code& ec, std::size_t) -> std::size_t {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  };
  auto [ec, n] = co_await asio::async_write(socket_, buf + done, whole, kAwaitTuple);
  inline_left_ = kInlineRun;
  co_return IoResult{ec, done + n};
}

asio::awaitable<asio::error_code> TcpConn::ShutdownWrite() {
  asio::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  co_return ec;
}

void TcpConn::Close() {
  asio::error_code ec;
  if (socket_.is_open()) socket_.close(ec);
}

void TcpConn::LimitUnsentBytes(std::size_t bytes) {
  // The socket takes more only while less than `bytes` of it wait unsent.
  using NotSentLowat = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_NOTSENT_LOWAT>;
  asio::error_code ec;
  socket_.set_option(NotSentLowat(static_cast<int>(bytes)), ec);
}

std::string FormatEndpoint(const asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

std::string TcpConn::LocalAddress() const {
  asio::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  return ec ? std::string() : FormatEndpoint(ep);
}

std::string TcpConn::RemoteAddress() const {
  asio::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  return ec ? std::string() : FormatEndpoint(ep);
}

}  // namespace orv
