// Multiplexer frames: the fixed 12-byte header that starts every frame. All integers
// are unsigned and big-endian:
//   0  version (always 0)   1  type   2-3  flags   4-7  stream ID   8-11  length
// length is the payload size for data frames, the window increment for window updates,
// the opaque value for pings and the reason code for go-away frames.
#pragma once

#include <array>
#include <cstdint>

#include "internal/core/conn.h"

namespace tunnelclient::transport::mux {

inline constexpr uint8_t kProtoVersion = 0;
inline constexpr size_t kHeaderSize = 12;

enum class FrameType : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

inline constexpr uint16_t kFlagSYN = 0x0001;  // opens a stream / asks for a ping answer
inline constexpr uint16_t kFlagACK = 0x0002;  // accepts a stream / answers a ping
inline constexpr uint16_t kFlagFIN = 0x0004;  // half-closes a stream
inline constexpr uint16_t kFlagRST = 0x0008;  // resets a stream

enum class GoAwayReason : uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

struct Header {
  uint8_t version = kProtoVersion;
  FrameType type = FrameType::Data;
  uint16_t flags = 0;
  uint32_t streamID = 0;
  uint32_t length = 0;

  friend bool operator==(const Header&, const Header&) = default;
};

using HeaderBytes = std::array<uint8_t, kHeaderSize>;

HeaderBytes encodeHeader(const Header& h);

// Decodes the first 12 bytes of b (which must hold at least 12). Fails with
// "invalid protocol version N" or "invalid frame type N".
core::Result<Header> decodeHeader(core::ByteSpan b);

}  // namespace tunnelclient::transport::mux
