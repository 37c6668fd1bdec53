/*
 * Carries single control messages over a connection, giving up at the first failed step and
 * returning its error.
 */
#include "engine/client/frames.h"

#include <string>

#include "engine/lib/io.h"

namespace orv::client {

asio::awaitable<Error> WriteFrame(Conn& conn, const msg::Message& m) {
  auto packed = msg::Pack(m);
  if (!packed) co_return packed.error();
  IoResult r = co_await conn.Write(asio::buffer(*packed));
  if (r.ec) co_return FromErrorCode(r.ec);
  co_return Error{};
}

asio::awaitable<Error> ReadFrame(Conn& conn, msg::FrameReader& fr) {
  std::string buf;
  bool first = true;
  while (!fr.Done()) {
    buf.resize(fr.Wanted());
    IoResult r = co_await conn.ReadFull(asio::buffer(buf));
    if (r.ec) {
      // A clean end needs both no completed round and no byte in this one; a stream ending after
      // the first chunk is unexpected even with r.n at 0.
      if (IsEOF(r.ec)) co_return (first && r.n == 0) ? ErrEOF() : ErrUnexpectedEOF();
      co_return FromErrorCode(r.ec);
    }
    first = false;
    auto used = fr.Feed(std::span<const char>(buf.data(), buf.size()));
    if (!used) co_return used.error();
  }
  co_return Error{};
}

}  // namespace orv::client
