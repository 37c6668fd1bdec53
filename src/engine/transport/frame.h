// yamux frame header codec and an incremental frame decoder. Self-contained
// (standard library only) so that the fuzzer can build it on its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orv::yamux {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint8_t kProtoVersion = 0;

enum FrameType : std::uint8_t {
  kTypeData = 0,
  kTypeWindowUpdate = 1,
  kTypePing = 2,
  kTypeGoAway = 3,
};

enum FrameFlag : std::uint16_t {
  kFlagSyn = 0x1,
  kFlagAck = 0x2,
  kFlagFin = 0x4,
  kFlagRst = 0x8,
};

// Go-away codes.
enum GoAwayCode : std::uint32_t {
  kGoAwayNormal = 0,
  kGoAwayProtoError = 1,
  kGoAwayInternalError = 2,
};

struct FrameHeader {
  std::uint8_t version = kProtoVersion;
  std::uint8_t type = kTypeData;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  // Payload size for data frames, window delta, ping value or go-away code otherwise.
  std::uint32_t length = 0;
};

void EncodeHeader(const FrameHeader& h, std::uint8_t out[kHeaderSize]);
FrameHeader DecodeHeader(const std::uint8_t in[kHeaderSize]);

enum class DecodeError {
  kNone,
  kBadVersion,
  kBadType,
  kRejected,  // the sink refused the frame
};

// Turns a byte stream into frames. Feed() takes any slicing of the stream;
// the sink sees each header once, then the payload of a data frame in one or
// more pieces. After an error the decoder stays failed.
class FrameDecoder {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    // Return false to stop decoding (the decoder then reports kRejected).
    virtual bool OnHeader(const FrameHeader& h) = 0;
    // A piece of the current data frame's payload; `last` marks its end.
    virtual bool OnPayload(const std::uint8_t* data, std::size_t n, bool last) = 0;
  };

  // Consumes all of data unless decoding fails; returns false on failure.
  bool Feed(const std::uint8_t* data, std::size_t n, Sink& sink);
  DecodeError error() const { return error_; }
  // True between a data header and the end of its payload.
  bool InPayload() const { return payload_left_ > 0; }

 private:
  std::uint8_t hdr_[kHeaderSize] = {};
  std::size_t have_ = 0;
  std::uint32_t payload_left_ = 0;
  DecodeError error_ = DecodeError::kNone;
};

}  // namespace orv::yamux
