// Control frames over a coroutine stream without the cipher (the login and
// the work-connection handshake): exactly the frame's bytes are read, so
// whatever follows stays in the stream.
#pragma once

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "engine/msg/ctl.h"
#include "engine/transport/conn.h"

namespace orv::client {

// One frame as one write.
asio::awaitable<Error> WriteFrame(Conn& conn, const msg::Message& m);

// One raw frame; ErrEOF() when the stream ends before it, ErrUnexpectedEOF()
// inside it.
asio::awaitable<Error> ReadFrame(Conn& conn, msg::FrameReader& fr);

// One frame of any known type decoded into `out`.
template <class T>
asio::awaitable<Error> ReadMsgInto(Conn& conn, T& out) {
  msg::FrameReader fr;
  if (Error err = co_await ReadFrame(conn, fr)) co_return err;
  co_return fr.TakeInto(out);
}

}  // namespace orv::client
