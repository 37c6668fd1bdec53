// A byte-stream connection driven by coroutines: the common shape of a TCP
// socket, a TLS stream and a yamux stream, so that each layer can run over
// any other. A Conn is also an Asio AsyncReadStream/AsyncWriteStream, so
// asio::async_read/async_write and asio::ssl::stream work on it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "base/error.h"

namespace orv {

struct IoResult {
  asio::error_code ec;
  std::size_t n = 0;
};

// An error value that carries an I/O error code; `Text()` is the code's message
// unless a text is given.
class IoError : public ErrorInfo {
 public:
  explicit IoError(asio::error_code ec, std::string text = {}) : ec_(ec), text_(std::move(text)) {}
  std::string Text() const override { return text_.empty() ? ec_.message() : text_; }
  asio::error_code code() const { return ec_; }

 private:
  asio::error_code ec_;
  std::string text_;
};
Error FromErrorCode(asio::error_code ec, std::string text = {});
// The I/O code found in `err`'s chain, or an empty code.
asio::error_code ErrorCodeOf(const Error& err);
// True for the clean end of a stream.
inline bool IsEOF(asio::error_code ec) { return ec == asio::error::eof; }

class Conn {
 public:
  using executor_type = asio::any_io_executor;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  virtual ~Conn() = default;

  virtual executor_type get_executor() = 0;

  // Reads at least one byte (unless `buf` is empty); asio::error::eof at the end.
  virtual asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) = 0;
  // True where WaitReadable() waits without a system call of its own (the bytes are already
  // in the process, as on a yamux stream), so that a reader need not hold a buffer of its own
  // while the connection is quiet.
  virtual bool WaitsReadableCheaply() const { return false; }
  // Waits until ReadSome() would not wait: bytes are there, or the end of the stream or an
  // error. Returns at once where WaitsReadableCheaply() is false.
  virtual asio::awaitable<void> WaitReadable() { co_return; }
  // True while the bytes of the last write wait in the process, alone: a writer of the
  // connection's own sends them once the caller lets the executor run, and has nothing else
  // to send first (a yamux stream whose session queues nothing else).
  virtual bool WriteWaitsAlone() const { return false; }
  // Writes at least one byte (unless `buf` is empty).
  virtual asio::awaitable<IoResult> WriteSome(asio::const_buffer buf) = 0;
  // Writes all of `buf`.
  virtual asio::awaitable<IoResult> Write(asio::const_buffer buf);
  // Ends the write direction (the peer reads end of stream); reading goes on.
  virtual asio::awaitable<asio::error_code> ShutdownWrite();
  // Closes both directions at once; pending operations complete with an
  // error. Idempotent.
  virtual void Close() = 0;

  virtual std::string LocalAddress() const { return {}; }
  virtual std::string RemoteAddress() const { return {}; }

  // Asks the connection to keep at most about `bytes` written but not yet
  // sent on the network, so that what is written next does not queue behind
  // seconds of backlog on a slow link. Ignored where not supported.
  virtual void LimitUnsentBytes(std::size_t bytes) { (void)bytes; }

  // Reads exactly buf.size() bytes.
  asio::awaitable<IoResult> ReadFull(asio::mutable_buffer buf);

  // Asio stream requirements (for asio::async_read, asio::ssl::stream, ...).
  // Only the first non-empty buffer of a sequence is used per call.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) {
          asio::co_spawn(get_executor(), ReadSome(b),
                         [h = std::move(handler)](std::exception_ptr e, IoResult r) mutable {
                           if (e) r = IoResult{asio::error::fault, 0};
                           std::move(h)(r.ec, r.n);
                         });
        },
        token, FirstBuffer(buffers));
  }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer b) {
          asio::co_spawn(get_executor(), WriteSome(b),
                         [h = std::move(handler)](std::exception_ptr e, IoResult r) mutable {
                           if (e) r = IoResult{asio::error::fault, 0};
                           std::move(h)(r.ec, r.n);
                         });
        },
        token, FirstBuffer(buffers));
  }

 private:
  template <class Seq>
  static auto FirstBuffer(const Seq& seq) {
    using B = std::decay_t<decltype(*asio::buffer_sequence_begin(seq))>;
    for (auto it = asio::buffer_sequence_begin(seq); it != asio::buffer_sequence_end(seq); ++it) {
      if (asio::buffer_size(*it) > 0) return B(*it);
    }
    return B();
  }
};

using ConnPtr = std::unique_ptr<Conn>;

// A plain TCP connection.
//
// A write the socket takes at once completes without leaving the coroutine:
// Asio posts the completion of such an operation, which costs a pass through
// the scheduler (and an empty poll of epoll) per write. Only what the socket
// does not take waits in the reactor. A run of such writes is cut short now
// and then by the queued path, so that a busy connection cannot keep the
// executor from the others. Reads stay with the reactor: taking them in place
// after a full read was measured and cost the receiving end of a bulk
// transfer more than it saved.
class TcpConn final : public Conn {
 public:
  explicit TcpConn(asio::ip::tcp::socket socket);
  ~TcpConn() override { Close(); }

  executor_type get_executor() override { return socket_.get_executor(); }
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override;
  asio::awaitable<IoResult> WriteSome(asio::const_buffer buf) override;
  asio::awaitable<IoResult> Write(asio::const_buffer buf) override;
  asio::awaitable<asio::error_code> ShutdownWrite() override;
  void Close() override;
  std::string LocalAddress() const override;
  std::string RemoteAddress() const override;
  void LimitUnsentBytes(std::size_t bytes) override;

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  // Writes in a row, at most, completed in place without a pass through the
  // scheduler; any operation that waits in the reactor starts a new run.
  static constexpr int kInlineRun = 16;

  asio::ip::tcp::socket socket_;
  int inline_left_ = kInlineRun;
};

// Formats an endpoint as host:port with IPv6 hosts in brackets.
std::string FormatEndpoint(const asio::ip::tcp::endpoint& ep);

}  // namespace orv
