/*
 * Decodes the plug-in's byte stream as a small state machine that survives any split between
 * reads. Next() is either passing on the data of a write frame, while writeLeft_ is above zero, or
 * collecting a five-byte header, which TakeHeader() judges. An error is kept in error_ and answers
 * every later call, because frame borders can't be found again after a bad header.
 */
#include "tools/zkm-bridge/frames.h"

#include <algorithm>
#include <cstdio>

namespace zkmbridge {
namespace {

std::string TypeText(uint8_t type) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", type);
  return text;
}

uint32_t GetU32Le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

FramePiece FrameDecoder::Next(const uint8_t* p, size_t n, size_t& used) {
  used = 0;
  if (!error_.empty()) {
    FramePiece piece;
    piece.kind = FramePiece::kMalformed;
    piece.error = error_;
    return piece;
  }
  while (used < n) {
    // For 01 03 00 00 00 AA BB, this gives a piece of 2 bytes and leaves writeLeft_ at 1; the next
    // call's first byte completes the frame.
    if (writeLeft_ > 0) {
      FramePiece piece;
      piece.kind = FramePiece::kLineBytes;
      piece.bytes = p + used;
      piece.size = std::min<size_t>(writeLeft_, n - used);
      writeLeft_ -= static_cast<uint32_t>(piece.size);
      used += piece.size;
      return piece;
    }
    header_[headerGot_++] = p[used++];
    if (headerGot_ < kFrameHeaderSize) continue;
    headerGot_ = 0;
    FramePiece piece = TakeHeader(header_[0], GetU32Le(header_ + 1));
    // A write header yields no piece of its own, so the loop goes straight on to its data; with a
    // count of 0 the next byte starts a new header.
    if (piece.kind != FramePiece::kNeedMore) return piece;
  }
  return FramePiece{};
}

FramePiece FrameDecoder::TakeHeader(uint8_t type, uint32_t count) {
  FramePiece piece;
  // The open message's count is not looked at, only its type.
  if (!opened_) {
    if (type != kFrameOpen) return Malformed("expected the open message 0x0B first, got frame type " + TypeText(type));
    opened_ = true;
    piece.kind = FramePiece::kOpen;
    return piece;
  }
  switch (type) {
    case kFrameWrite:
      if (count > kMaxFrameCount)
        return Malformed("write frame of " + std::to_string(count) + " bytes (more than 16 MiB)");
      writeLeft_ = count;  // the data follows
      return piece;
    case kFrameRead:
      if (count > kMaxFrameCount)
        return Malformed("read request for " + std::to_string(count) + " bytes (more than 16 MiB)");
      piece.kind = FramePiece::kReadRequest;
      piece.count = count;
      return piece;
    case kFrameOpen:
      return Malformed("open message 0x0B again on an open connection");
    default:
      return Malformed("unknown frame type " + TypeText(type));
  }
}

FramePiece FrameDecoder::Malformed(const std::string& what) {
  error_ = what;
  FramePiece piece;
  piece.kind = FramePiece::kMalformed;
  piece.error = error_;
  return piece;
}

}  // namespace zkmbridge
