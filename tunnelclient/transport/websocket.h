// WebSocket (RFC 6455) client side as the tunnel uses it: the opening hand-shake, and the
// connection used as one continuous byte stream (each write is one masked text frame carrying
// arbitrary binary; text, binary and continuation payload all count as data; no UTF-8 checks).
//
// The framing core (encodeFrame, FrameDecoder) does no I/O; WebSocketConn drives it over a
// core::Conn through a 16 KiB read buffer (one TLS record).
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string>

#include "internal/core/conn.h"

namespace tunnelclient::transport::ws {

enum Opcode : uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr size_t kMaxControlPayload = 125;

using MaskKey = std::array<uint8_t, 4>;

// One whole unfragmented frame; masked when mask is given.
core::Bytes encodeFrame(uint8_t opcode, core::ByteSpan payload, const MaskKey* mask);
// A close frame's payload: the status code, big-endian, then the reason.
core::Bytes closePayload(uint16_t code, std::string_view reason = {});

// Incremental frame parser. A client-role decoder refuses masked frames (frames from a server
// must not be masked); a server-role decoder refuses unmasked ones and unmasks payload in place.
// After a protocol error it stays failed.
class FrameDecoder {
 public:
  enum class Role { Client, Server };
  struct Event {
    enum Kind { None, Data, Ping, Pong, Close, ProtocolError } kind = None;
    std::span<uint8_t> data;  // Data: a piece of payload inside the fed buffer
    core::Bytes control;      // Ping, Pong, Close: the whole payload (at most 125 bytes)
    uint16_t closeCode = 0;   // Close: the status code, 1005 when the frame carried none
    std::string error;        // ProtocolError: what was wrong
    uint8_t opcode = 0;       // Data: the frame's opcode
  };

  explicit FrameDecoder(Role role) : role_(role) {}

  // Consumes bytes from the front of `in` up to and including the next event; ev.kind is None
  // when all of `in` was taken without completing one. Returns the number of bytes taken.
  size_t feed(std::span<uint8_t> in, Event& ev);

 private:
  bool parseHeader(Event& ev);

  Role role_;
  bool failed_ = false;
  uint8_t hdr_[14] = {};
  size_t hdrLen_ = 0;
  bool inPayload_ = false;
  uint8_t opcode_ = 0;
  bool masked_ = false;
  MaskKey key_{};
  uint64_t remaining_ = 0;
  uint64_t maskOffset_ = 0;
  core::Bytes control_;
};

// Sends the opening hand-shake for `path` on `host` over rw and checks the reply: status 101,
// Upgrade "websocket" and Connection "upgrade" (any case), the matching Sec-WebSocket-Accept,
// and no extension or subprotocol. On success the returned Conn carries the byte stream.
core::Result<core::ConnPtr> clientHandshake(const core::Context& ctx, core::ConnPtr rw,
                                            const std::string& host, const std::string& path);

// The server side of the opening hand-shake (for test peers and the testbed): reads the
// request, checks its Upgrade, Connection, version and key, answers 101 and returns a
// server-role stream. `path` must match the request's path.
core::Result<core::ConnPtr> serverHandshake(const core::Context& ctx, core::ConnPtr rw,
                                            const std::string& path);

// The byte stream over an established WebSocket connection. A client writes each buffer as
// one masked text frame, a server as one unmasked binary frame. A ping is answered with a
// pong of the same payload; a pong is ignored; a close frame ends the stream (ErrEOF); a
// malformed frame, or one masked the wrong way for the role, is answered with close 1002 and
// ends the stream. close() closes the connection below.
class WebSocketConn final : public core::Conn {
 public:
  explicit WebSocketConn(core::ConnPtr rw, FrameDecoder::Role role = FrameDecoder::Role::Client);

  core::Result<size_t> read(std::span<uint8_t> buf) override;
  core::Status write(core::ByteSpan data) override;
  void close() override { rw_->close(); }
  void setReadDeadline(core::TimePoint t) override { rw_->setReadDeadline(t); }
  void setWriteDeadline(core::TimePoint t) override { rw_->setWriteDeadline(t); }
  std::string localAddr() const override { return rw_->localAddr(); }
  std::string remoteAddr() const override { return rw_->remoteAddr(); }

 private:
  core::Status writeFrame(uint8_t opcode, core::ByteSpan payload);
  void sendClose(uint16_t code);

  core::ConnPtr rw_;
  const FrameDecoder::Role role_;
  // Reader state: used by the one reader only.
  FrameDecoder dec_;
  uint8_t buf_[16384];  // one TLS record
  size_t start_ = 0, end_ = 0;
  std::span<uint8_t> pending_;
  bool ended_ = false;

  std::mutex wmu_;          // serialises frames
  bool closeSent_ = false;  // guarded by wmu_
  core::Bytes wbuf_;        // guarded by wmu_: the frame being written, reused
  static constexpr size_t kKeepWriteBuffer = 1 << 20;
};

}  // namespace tunnelclient::transport::ws
