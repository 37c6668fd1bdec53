/*
 * Blocking reads and writes over a file descriptor, with end of stream reported as an error value
 * that ReadFull splits into a clean end and a cut-off value.
 */
#include "engine/lib/io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orv {

const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

Error ReadFull(Reader& r, std::span<char> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n.ok()) {
      if (n.error().Is(ErrEOF())) return got == 0 ? ErrEOF() : ErrUnexpectedEOF();
      return n.error();
    }
    got += *n;
  }
  return {};
}

Result<std::size_t> FdStream::Read(std::span<char> buf) {
  // A read of zero length returns 0, which the code below would report as end of stream.
  if (buf.empty()) return std::size_t{0};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return ErrEOF();
    if (errno == EINTR) continue;
    return errorf("read: {}", std::strerror(errno));
  }
}

Error FdStream::Write(std::span<const char> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // Sockets: no SIGPIPE when the peer is gone, just an error.
    ssize_t n = is_socket_ ? ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL)
                           : ::write(fd_, data.data() + done, data.size() - done);
    // A descriptor that is no socket, such as a pipe, fails the first send with nothing written.
    // Clearing the flag moves this and later calls to write, and done still marks where to go on.
    if (n < 0 && errno == ENOTSOCK) {
      is_socket_ = false;
      continue;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorf("write: {}", std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace orv
