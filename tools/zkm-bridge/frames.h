// The frames the plug-in sends the bridge on its TCP connection: a type byte
// and a 32-bit little-endian count, then, for a write frame, that many bytes.
//
//   0B <value>          the open message, first and only once
//   01 <n> <n bytes>    bytes for the line
//   00 <n>              the plug-in still wants n bytes from the line
//
// The bridge answers the open message with kOpenAnswer; everything else it
// sends back is the line's bytes as they came.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace zkmbridge {

constexpr uint8_t kFrameRead = 0x00;
constexpr uint8_t kFrameWrite = 0x01;
constexpr uint8_t kFrameOpen = 0x0B;
constexpr size_t kFrameHeaderSize = 5;
// No phone exchange comes near this; a larger count means a broken stream.
constexpr uint32_t kMaxFrameCount = 16u << 20;
// Our answer to the open message: status 0, the line is open.
constexpr uint8_t kOpenAnswer[4] = {0x00, 0x00, 0x00, 0x00};

// One step of the plug-in's stream.
struct FramePiece {
  enum Kind {
    kNeedMore,     // every byte given was taken; the frame goes on in the next ones
    kOpen,         // the open message
    kLineBytes,    // bytes of a write frame, as far as they have come
    kReadRequest,  // a read request
    kMalformed,    // the stream is broken
  };
  Kind kind = kNeedMore;
  const uint8_t* bytes = nullptr;  // kLineBytes: points into the bytes given
  size_t size = 0;                 // kLineBytes
  uint32_t count = 0;              // kReadRequest: the bytes the plug-in still wants
  std::string error;               // kMalformed: what is wrong, for the log
};

// Decodes one connection's stream. A frame may be split anywhere across the
// bytes given to Next(); no byte is copied but the five of a header.
class FrameDecoder {
 public:
  // The next piece from p[0..n); `used` says how many bytes it took. Call
  // again with the rest until it answers kNeedMore. Once malformed it stays
  // so, taking nothing more.
  FramePiece Next(const uint8_t* p, size_t n, size_t& used);

 private:
  FramePiece TakeHeader(uint8_t type, uint32_t count);
  FramePiece Malformed(const std::string& what);

  uint8_t header_[kFrameHeaderSize] = {};
  size_t headerGot_ = 0;
  uint32_t writeLeft_ = 0;  // data bytes of the current write frame still to come
  bool opened_ = false;
  std::string error_;
};

}  // namespace zkmbridge
