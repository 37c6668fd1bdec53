// The frame codec. A frame is one type-code byte, the body length as a signed
// 64-bit big-endian integer, and the body: one JSON object.
//
// Transport-agnostic pieces:
//   - MsgCtl::Pack(message) -> the whole frame as one byte string;
//   - FrameReader: an incremental decoder. Ask Wanted() for the number of
//     bytes it needs next, Feed() it exactly those (it never needs more than
//     the current frame, so nothing past the frame is consumed), then Take()
//     the message once Done().
// Blocking adapters over orv::Reader/orv::Writer: WriteMsg (one write call
// per frame), ReadMsg, ReadMsgInto.
//
// Over a coroutine stream that reads exact sizes (no byte past the frame is
// taken, so a work connection's raw bytes stay in the stream):
//   FrameReader fr;
//   std::string buf;
//   while (!fr.Done()) {
//     buf.resize(fr.Wanted());
//     co_await conn.ReadFull(buf);            // map end of stream to ErrEOF()
//     if (auto used = fr.Feed(buf); !used.ok()) co_return used.error();
//   }
//   auto msg = fr.Take();                     // or fr.TakeInto(start_work_conn)
// Over a decrypted byte flow (chunks of any size), Feed the plaintext and
// keep the bytes after `*used` for the next frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/lib/io.h"
#include "engine/msg/msg.h"

namespace orv::msg {

inline constexpr std::int64_t kMaxMsgLength = 10240;
inline constexpr std::size_t kFrameHeaderSize = 9;

const Error& ErrMsgType();          // "message type error"
const Error& ErrMsgLengthExceed();  // "message length exceed the limit"
const Error& ErrMsgLength();        // "message length error"

// JSON body of a message: keys in declared order, empty values left out,
// map keys ascending.
std::string EncodeBody(const Message& m);
// Decodes a JSON body into the alternative `m` currently holds. Unknown keys
// are ignored, keys match case-insensitively, absent keys leave the field as
// it was, a value of the wrong JSON type is an error.
Error DecodeBody(std::string_view body, Message& m);

template <class T>
Error DecodeBodyInto(std::string_view body, T& out) {
  Message m(std::move(out));
  Error err = DecodeBody(body, m);
  out = std::move(std::get<T>(m));
  return err;
}

class MsgCtl {
 public:
  // The engine's table: every message type with its code (kTypeCodes).
  MsgCtl();

  // Code of a message's type, or 0 when the type is not in the table.
  char CodeOf(const Message& m) const;
  // A default message of the type a code names; false for unknown codes.
  bool NewOf(char code, Message& out) const;
  bool KnownCode(char code) const { return code_to_index_[static_cast<unsigned char>(code)] >= 0; }
  std::int64_t max_length() const { return max_length_; }

  // Code, length and body as one byte string. No length limit on writing.
  Result<std::string> Pack(const Message& m) const;

  Error WriteMsg(Writer& w, const Message& m) const;
  Result<Message> ReadMsg(Reader& r) const;
  // Reads one frame with any known code and decodes its body into `out`.
  template <class T>
  Error ReadMsgInto(Reader& r, T& out) const {
    std::string body;
    if (Error err = ReadFrame(r, nullptr, body)) return err;
    return DecodeBodyInto(body, out);
  }

  // Reads one raw frame: code checked against the table, length checked.
  Error ReadFrame(Reader& r, char* code, std::string& body) const;

 private:
  std::array<std::int16_t, 256> code_to_index_{};
  std::array<char, std::variant_size_v<Message>> index_to_code_{};
  std::int64_t max_length_ = kMaxMsgLength;
};

// The engine's one codec, built on first use and only read afterwards.
const MsgCtl& DefaultMsgCtl();

// Incremental frame decoder for non-blocking and coroutine streams.
class FrameReader {
 public:
  explicit FrameReader(const MsgCtl& ctl = DefaultMsgCtl()) : ctl_(&ctl) {}

  // Bytes needed before the next step: 1 for the code, up to 8 for the
  // length, then the rest of the body; 0 once a frame is complete.
  std::size_t Wanted() const;
  bool Done() const { return state_ == State::kDone; }

  // Consumes at most Wanted() bytes of `data` and returns how many it took.
  // Fails with "message type error" right after an unknown code byte and
  // with the length errors right after the 8 length bytes. After an error
  // the reader must be Reset() before further use.
  Result<std::size_t> Feed(std::span<const char> data);

  char code() const { return code_; }
  std::string_view body() const { return body_; }

  // Decodes the completed frame as the message its code names, and resets.
  Result<Message> Take();
  // Decodes the completed frame into `out` whatever its code, and resets.
  template <class T>
  Error TakeInto(T& out) {
    Error err = DecodeBodyInto(body_, out);
    Reset();
    return err;
  }

  void Reset();

 private:
  enum class State { kCode, kLength, kBody, kDone, kFailed };
  const MsgCtl* ctl_;
  State state_ = State::kCode;
  char code_ = 0;
  std::array<unsigned char, 8> len_buf_{};
  std::size_t len_have_ = 0;
  std::size_t body_len_ = 0;
  std::string body_;
};

// Shorthands on the default codec.
inline Result<std::string> Pack(const Message& m) { return DefaultMsgCtl().Pack(m); }
inline Error WriteMsg(Writer& w, const Message& m) { return DefaultMsgCtl().WriteMsg(w, m); }
inline Result<Message> ReadMsg(Reader& r) { return DefaultMsgCtl().ReadMsg(r); }
template <class T>
Error ReadMsgInto(Reader& r, T& out) {
  return DefaultMsgCtl().ReadMsgInto(r, out);
}

}  // namespace orv::msg
