// libFuzzer target for the frame reader and the JSON body decoder.
// Properties: no crash or sanitizer report on any input, and every body that
// decodes re-encodes to a body that decodes to the same message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/msg/ctl.h"

namespace {

void CheckRoundTrip(const orv::msg::Message& m) {
  orv::msg::Message again = m;
  // Decode into a fresh message of the same type.
  orv::msg::Message fresh;
  orv::msg::DefaultMsgCtl().NewOf(orv::msg::DefaultMsgCtl().CodeOf(m), fresh);
  std::string body = orv::msg::EncodeBody(m);
  if (orv::msg::DecodeBody(body, fresh)) std::abort();
  if (!(fresh == m)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // As a stream of frames, fed in small uneven pieces.
  orv::msg::FrameReader fr;
  std::size_t pos = 0;
  std::size_t step = 1;
  while (pos < in.size()) {
    std::size_t want = fr.Wanted();
    std::size_t n = std::min({want, step, in.size() - pos});
    auto used = fr.Feed(in.substr(pos, n));
    if (!used.ok()) break;
    if (*used > n) std::abort();
    pos += *used;
    step = step % 13 + 1;
    if (fr.Done()) {
      auto m = fr.Take();
      if (m.ok()) CheckRoundTrip(*m);
    }
  }

  // As a body of each message type.
  const orv::msg::MsgCtl& ctl = orv::msg::DefaultMsgCtl();
  for (char code : orv::msg::kTypeCodes) {
    orv::msg::Message m;
    ctl.NewOf(code, m);
    if (!orv::msg::DecodeBody(in, m)) CheckRoundTrip(m);
  }
  return 0;
}
