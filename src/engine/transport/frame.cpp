/*
 * Packs yamux headers into 12 big-endian bytes and cuts a byte stream into frames. Feed alternates
 * between gathering a header in a small buffer and passing payload straight to the sink, and its
 * counters persist between calls, so a frame may span several.
 */
#include "engine/transport/frame.h"

#include <cstring>

namespace orv::yamux {

namespace {
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t Get32(const std::uint8_t* p) {
  // Bytes are widened to unsigned first: as an int, 0x80 shifted by 24 would reach the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}
}  // namespace

void EncodeHeader(const FrameHeader& h, std::uint8_t out[kHeaderSize]) {
  out[0] = h.version;
  out[1] = h.type;
  Put16(out + 2, h.flags);
  Put32(out + 4, h.stream_id);
  Put32(out + 8, h.length);
}

FrameHeader DecodeHeader(const std::uint8_t in[kHeaderSize]) {
  FrameHeader h;
  h.version = in[0];
  h.type = in[1];
  h.flags = Get16(in + 2);
  h.stream_id = Get32(in + 4);
  h.length = Get32(in + 8);
  return h;
}

bool FrameDecoder::Feed(const std::uint8_t* data, std::size_t n, Sink& sink) {
  if (error_ != DecodeError::kNone) return false;
  while (n > 0) {
    if (payload_left_ > 0) {
      std::size_t take = n < payload_left_ ? n : payload_left_;
      // Reduced before the sink call, whose last argument tests the new count: with 10 left and 4
      // given, 6 remain and it is false.
      payload_left_ -= static_cast<std::uint32_t>(take);
      if (!sink.OnPayload(data, take, payload_left_ == 0)) {
        error_ = DecodeError::kRejected;
        return false;
      }
      data += take;
      n -= take;
      continue;
    }
    std::size_t take = kHeaderSize - have_;
    if (take > n) take = n;
    std::memcpy(hdr_ + have_, data, take);
    have_ += take;
    data += take;
    n -= take;
    if (have_ < kHeaderSize) break;
    have_ = 0;
    FrameHeader h = DecodeHeader(hdr_);
    if (h.version != kProtoVersion) {
      error_ = DecodeError::kBadVersion;
      return false;
    }
    if (h.type > kTypeGoAway) {
      error_ = DecodeError::kBadType;
      return false;
    }
    if (!sink.OnHeader(h)) {
      error_ = DecodeError::kRejected;
      return false;
    }
    // Other types keep a value in length, so a new header follows at once. A data frame of length
    // 0 gets no OnPayload call.
    if (h.type == kTypeData) payload_left_ = h.length;
  }
  return true;
}

}  // namespace orv::yamux
