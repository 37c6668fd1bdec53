/*
 * Turns control messages into framed bytes and back. Outgoing messages are encoded to JSON and
 * prefixed with a code and length in one string, which is written in a single call. Incoming bytes
 * go through the FrameReader state machine, which checks the code, then the length, then gathers
 * the body; the blocking reads are loops around that same machine. The codec's tables are filled
 * in its constructor and shared by both directions. A reader holds one frame at a time and must be
 * taken or reset before the next.
 */
#include "engine/msg/ctl.h"

#include <cstring>

namespace orv::msg {

const Error& ErrMsgType() {
  static const Error e = Error::New("message type error");
  return e;
}

const Error& ErrMsgLengthExceed() {
  static const Error e = Error::New("message length exceed the limit");
  return e;
}

const Error& ErrMsgLength() {
  static const Error e = Error::New("message length error");
  return e;
}

namespace {

template <std::size_t... I>
void FillDefault(std::size_t index, Message& out, std::index_sequence<I...>) {
  ((index == I ? (out.emplace<I>(), 0) : 0), ...);
}

// Bytes ending in 01 2C, the rest zero, give 1 * 256 + 44 = 300. A set top bit makes the result
// negative, which Feed refuses.
std::int64_t DecodeLength(const std::array<unsigned char, 8>& b) {
  std::uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return static_cast<std::int64_t>(v);
}

}  // namespace

MsgCtl::MsgCtl() {
  // -1 marks a byte that names no type, since 0 is a valid index.
  code_to_index_.fill(-1);
  for (std::size_t i = 0; i < std::size(kTypeCodes); ++i) {
    code_to_index_[static_cast<unsigned char>(kTypeCodes[i])] = static_cast<std::int16_t>(i);
    index_to_code_[i] = kTypeCodes[i];
  }
}

char MsgCtl::CodeOf(const Message& m) const { return index_to_code_[m.index()]; }

bool MsgCtl::NewOf(char code, Message& out) const {
  std::int16_t idx = code_to_index_[static_cast<unsigned char>(code)];
  if (idx < 0) return false;
  FillDefault(static_cast<std::size_t>(idx), out, std::make_index_sequence<std::variant_size_v<Message>>{});
  return true;
}

Result<std::string> MsgCtl::Pack(const Message& m) const {
  char code = CodeOf(m);
  if (code == 0) return ErrMsgType();
  std::string body = EncodeBody(m);
  std::string frame;
  frame.resize(kFrameHeaderSize + body.size());
  frame[0] = code;
  auto len = static_cast<std::uint64_t>(body.size());
  // The shift runs from 56 down to 0, so a 300-byte body puts 01 in frame[7] and 2C in frame[8].
  for (int i = 0; i < 8; ++i) frame[static_cast<std::size_t>(1 + i)] = static_cast<char>((len >> (56 - 8 * i)) & 0xFF);
  std::memcpy(frame.data() + kFrameHeaderSize, body.data(), body.size());
  return frame;
}

Error MsgCtl::WriteMsg(Writer& w, const Message& m) const {
  auto frame = Pack(m);
  if (!frame.ok()) return frame.error();
  return w.Write(*frame);
}

Error MsgCtl::ReadFrame(Reader& r, char* code, std::string& body) const {
  FrameReader fr(*this);
  char small[kFrameHeaderSize];
  // Asking for exactly Wanted() bytes each time means no byte after the frame leaves the stream.
  while (!fr.Done()) {
    std::size_t want = fr.Wanted();
    if (want <= sizeof(small)) {
      if (Error err = ReadFull(r, std::span<char>(small, want))) return err;
      auto used = fr.Feed(std::span<const char>(small, want));
      if (!used.ok()) return used.error();
    } else {
      // Body: read straight into the reader's buffer.
      std::string chunk(want, '\0');
      // The allocation is bounded, because Feed has already refused a length above max_length().
      if (Error err = ReadFull(r, chunk)) return err;
      auto used = fr.Feed(chunk);
      if (!used.ok()) return used.error();
    }
  }
  if (code) *code = fr.code();
  body.assign(fr.body());
  return {};
}

Result<Message> MsgCtl::ReadMsg(Reader& r) const {
  char code = 0;
  std::string body;
  if (Error err = ReadFrame(r, &code, body)) return err;
  Message m;
  // The result needs no check: ReadFrame fails on codes that are not in the table.
  NewOf(code, m);
  if (Error err = DecodeBody(body, m)) return err;
  return m;
}

const MsgCtl& DefaultMsgCtl() {
  static const MsgCtl ctl;
  return ctl;
}

std::size_t FrameReader::Wanted() const {
  switch (state_) {
    case State::kCode:
      return 1;
    case State::kLength:
      return len_buf_.size() - len_have_;
    case State::kBody:
      return body_len_ - body_.size();
    default:
      return 0;
  }
}

Result<std::size_t> FrameReader::Feed(std::span<const char> data) {
  std::size_t used = 0;
  // One call may pass through several states when data holds more than one part of the frame.
  while (used < data.size()) {
    switch (state_) {
      case State::kCode:
        code_ = data[used++];
        if (!ctl_->KnownCode(code_)) {
          state_ = State::kFailed;
          return ErrMsgType();
        }
        state_ = State::kLength;
        len_have_ = 0;
        break;
      case State::kLength: {
        std::size_t take = std::min(data.size() - used, len_buf_.size() - len_have_);
        std::memcpy(len_buf_.data() + len_have_, data.data() + used, take);
        len_have_ += take;
        used += take;
        // The input ran out inside the length; len_have_ keeps the position for the next call.
        if (len_have_ < len_buf_.size()) break;
        std::int64_t len = DecodeLength(len_buf_);
        if (len > ctl_->max_length()) {
          state_ = State::kFailed;
          return ErrMsgLengthExceed();
        }
        if (len < 0) {
          state_ = State::kFailed;
          return ErrMsgLength();
        }
        body_len_ = static_cast<std::size_t>(len);
        body_.clear();
        body_.reserve(body_len_);
        // A zero length has no body bytes to wait for, so the frame completes here.
        state_ = body_len_ == 0 ? State::kDone : State::kBody;
        break;
      }
      case State::kBody: {
        std::size_t take = std::min(data.size() - used, body_len_ - body_.size());
        body_.append(data.data() + used, take);
        used += take;
        if (body_.size() == body_len_) state_ = State::kDone;
        break;
      }
      case State::kDone:
        // Bytes after the frame stay unconsumed, and the count tells the caller where they begin.
        return used;
      case State::kFailed:
        return Error::New("frame reader used after an error");
    }
  }
  return used;
}

Result<Message> FrameReader::Take() {
  Message m;
  if (!ctl_->NewOf(code_, m)) {
    Reset();
    return ErrMsgType();
  }
  // Decoding comes before Reset, which clears body_.
  Error err = DecodeBody(body_, m);
  Reset();
  if (err) return err;
  return m;
}

void FrameReader::Reset() {
  state_ = State::kCode;
  code_ = 0;
  len_have_ = 0;
  body_len_ = 0;
  body_.clear();
}

}  // namespace orv::msg
