// Blocking byte streams: the small reader/writer interfaces that the frame
// codec and the stream cipher wrap, plus adapters for file descriptors.
#pragma once

#include <cstddef>
#include <span>

#include "base/error.h"

namespace orv {

// End of stream with no byte read ("EOF"), and end of stream in the middle
// of a value that had to be read whole ("unexpected EOF"). Compare with
// `err.Is(ErrEOF())`.
const Error& ErrEOF();
const Error& ErrUnexpectedEOF();

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one and at most buf.size() bytes. At the end of the
  // stream it fails with ErrEOF(). An empty `buf` returns 0.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` or fails.
  virtual Error Write(std::span<const char> data) = 0;
};

// Fills `buf` completely. Fails with ErrEOF() when the stream ends before the
// first byte, ErrUnexpectedEOF() when it ends after some, or the read error.
Error ReadFull(Reader& r, std::span<char> buf);

// A file descriptor (socket, pipe) as a blocking stream. Does not own it.
// Writes to a socket whose peer is gone fail with an error (no SIGPIPE).
class FdStream : public Reader, public Writer {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  Result<std::size_t> Read(std::span<char> buf) override;
  Error Write(std::span<const char> data) override;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool is_socket_ = true;
};

}  // namespace orv
