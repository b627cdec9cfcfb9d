// MsgCtl over a core::Conn.
#include "tunnelclient/msg/msg.h"

namespace tunnelclient::msg {

// The whole frame is built first, so a message that cannot be packed puts nothing on the stream.
core::Status MsgCtl::WriteMsg(core::Conn& c, const Message& m) const {
  auto b = Pack(m);
  if (!b) return core::fail(b.error());
  return c.write(*b);
}

core::Result<std::pair<Kind, int64_t>> MsgCtl::readHeader(core::Conn& c) const {
  uint8_t code = 0;
  if (auto st = core::readFull(c, std::span<uint8_t>(&code, 1)); !st) return core::fail(st.error());
  auto kind = kindOfCode(code);
  // Refused before the length is read: after an unknown code the reader does not wait for eight
  // more bytes.
  if (!kind) return core::fail(ErrMsgType);
  uint8_t lenBytes[8];
  if (auto st = core::readFull(c, lenBytes); !st) return core::fail(st.error());
  uint64_t u = 0;
  // Most significant byte first: 0 0 0 0 0 0 1 2 gives 1 * 256 + 2 = 258.
  for (uint8_t b : lenBytes) u = (u << 8) | b;
  auto len = static_cast<int64_t>(u);
  if (len > maxMsgLength) return core::fail(ErrMsgLengthExceed);
  // A length with its top bit set has become negative in the cast. Both checks must come before
  // readBody, which allocates len bytes.
  if (len < 0) return core::fail(ErrMsgLength);
  return std::pair{*kind, len};
}

core::Result<std::string> MsgCtl::readBody(core::Conn& c, int64_t len) const {
  std::string body(static_cast<size_t>(len), '\0');
  if (len == 0) return body;
  auto st = core::readFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()), body.size()));
  if (!st) {
    // The header promised len bytes, so an end of stream here means a cut-off frame. In the header
    // the same error is passed on unchanged.
    if (st.error().is(core::ErrEOF) || st.error().is(core::ErrUnexpectedEOF))
      return core::fail(ErrMsgFormat);
    return core::fail(st.error());
  }
  return body;
}

core::Result<Message> MsgCtl::ReadMsg(core::Conn& c) const {
  auto h = readHeader(c);
  if (!h) return core::fail(h.error());
  auto body = readBody(c, h->second);
  if (!body) return core::fail(body.error());
  Message m = newMessage(h->first);
  if (auto st = decodeBody(*body, m); !st) return core::fail(st.error());
  return m;
}

// The type that into already holds decides how the body is decoded, not the frame's code. Fields
// missing from the body keep their values.
core::Status MsgCtl::ReadMsgInto(core::Conn& c, Message& into) const {
  auto h = readHeader(c);
  if (!h) return core::fail(h.error());
  auto body = readBody(c, h->second);
  if (!body) return core::fail(body.error());
  return decodeBody(*body, into);
}

}  // namespace tunnelclient::msg
