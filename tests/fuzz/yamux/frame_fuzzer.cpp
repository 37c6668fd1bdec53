// libFuzzer target for the yamux frame decoder: any byte stream, fed in
// arbitrary slices, yields headers and payload pieces that add up, or stops
// with an error; headers survive an encode/decode round trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/transport/frame.h"

namespace {

using namespace orv::yamux;

class CheckingSink : public FrameDecoder::Sink {
 public:
  bool OnHeader(const FrameHeader& h) override {
    if (payload_left_ != 0) std::abort();  // a header inside a payload
    std::uint8_t raw[kHeaderSize];
    EncodeHeader(h, raw);
    FrameHeader back = DecodeHeader(raw);
    if (back.version != h.version || back.type != h.type || back.flags != h.flags || back.stream_id != h.stream_id ||
        back.length != h.length) {
      std::abort();
    }
    if (h.version != kProtoVersion || h.type > kTypeGoAway) std::abort();  // the decoder must have refused it
    if (h.type == kTypeData) payload_left_ = h.length;
    return true;
  }
  bool OnPayload(const std::uint8_t*, std::size_t n, bool last) override {
    if (n == 0 || n > payload_left_) std::abort();
    payload_left_ -= static_cast<std::uint32_t>(n);
    if (last != (payload_left_ == 0)) std::abort();
    return true;
  }

 private:
  std::uint32_t payload_left_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the slice size, the rest is the stream.
  const std::size_t slice = 1 + data[0] % 29;
  data++;
  size--;
  FrameDecoder dec;
  CheckingSink sink;
  for (std::size_t off = 0; off < size; off += slice) {
    std::size_t n = size - off < slice ? size - off : slice;
    if (!dec.Feed(data + off, n, sink)) {
      if (dec.error() == DecodeError::kNone) std::abort();
      if (dec.Feed(data, 1, sink)) std::abort();  // stays failed
      break;
    }
  }
  return 0;
}
