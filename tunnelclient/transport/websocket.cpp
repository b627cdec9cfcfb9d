/*
 * Turns a connection into a WebSocket byte stream, from the HTTP upgrade on either side to framing
 * in both directions. A successful hand-shake wraps the same connection in a WebSocketConn. Its
 * read fills buf_, runs it through FrameDecoder::feed and hands out payload that still lies in
 * buf_, so the buffer may be refilled only after pending_ is used up. Data, pongs and close
 * replies all leave through writeFrame under wmu_, since the reader sends frames too.
 */
#include "tunnelclient/transport/websocket.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

#include "tunnelclient/transport/http1.h"

namespace tunnelclient::transport::ws {

// --- framing core ---

namespace {

// XORs p[0..n) with the mask key, starting at key byte `phase` (0-3), eight bytes at a time.
void applyMask(uint8_t* p, size_t n, const MaskKey& key, size_t phase) {
  uint8_t k8[8];
  // Lays the key out twice, rotated to the phase: key a b c d with phase 3 gives d a b c d a b c.
  for (size_t i = 0; i < 8; i++) k8[i] = key[(phase + i) & 3];
  uint64_t k;
  std::memcpy(&k, k8, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // memcpy allows any alignment of p. Byte order does not matter, as key and data are loaded and
    // stored the same way.
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= k;
    std::memcpy(p + i, &v, 8);
  }
  // i is a multiple of 8 here, so the key pattern starts over: for 13 bytes, the last five use
  // k8[0] to k8[4].
  for (; i < n; i++) p[i] ^= k8[i & 7];
}

// Appends one frame to f.
void appendFrame(core::Bytes& f, uint8_t opcode, core::ByteSpan payload, const MaskKey* mask) {
  // 14 is the largest header: 2 fixed bytes, 8 of length and 4 of mask key.
  f.reserve(f.size() + 14 + payload.size());
  // 0x80 is the final-fragment bit; each frame is a complete message.
  f.push_back(static_cast<uint8_t>(0x80 | (opcode & 0x0F)));
  uint8_t m = mask ? 0x80 : 0;
  uint64_t n = payload.size();
  // The shortest length form is used: 125 fits in the second byte, 300 becomes 126 then 01 2C, and
  // 70,000 becomes 127 then eight bytes ending in 01 11 70.
  if (n <= 125) {
    f.push_back(static_cast<uint8_t>(m | n));
  } else if (n <= 0xFFFF) {
    f.push_back(m | 126);
    f.push_back(static_cast<uint8_t>(n >> 8));
    f.push_back(static_cast<uint8_t>(n));
  } else {
    f.push_back(m | 127);
    for (int i = 7; i >= 0; i--) f.push_back(static_cast<uint8_t>(n >> (8 * i)));
  }
  if (mask) f.insert(f.end(), mask->begin(), mask->end());
  size_t off = f.size();
  f.insert(f.end(), payload.begin(), payload.end());
  // Masks the copy inside f, so the caller's payload stays unchanged.
  if (mask) applyMask(f.data() + off, payload.size(), *mask, 0);
}

}  // namespace

core::Bytes encodeFrame(uint8_t opcode, core::ByteSpan payload, const MaskKey* mask) {
  core::Bytes f;
  appendFrame(f, opcode, payload, mask);
  return f;
}

// Code 1000 becomes the bytes 03 E8. The reason may be at most 123 bytes, or the payload passes
// the 125-byte limit for control frames.
core::Bytes closePayload(uint16_t code, std::string_view reason) {
  core::Bytes p(2 + reason.size());
  p[0] = static_cast<uint8_t>(code >> 8);
  p[1] = static_cast<uint8_t>(code);
  if (!reason.empty()) std::memcpy(p.data() + 2, reason.data(), reason.size());
  return p;
}

// Called by feed once hdr_ holds the complete header, so the length and key bytes can be read
// without further checks. On failure it fills ev and sets failed_, which is never cleared.
bool FrameDecoder::parseHeader(Event& ev) {
  auto fail = [&](std::string why) {
    failed_ = true;
    ev.kind = Event::ProtocolError;
    ev.error = std::move(why);
    return false;
  };
  uint8_t b0 = hdr_[0], b1 = hdr_[1];
  // These bits have a meaning only under an extension, and the hand-shakes here agree on none.
  if (b0 & 0x70) return fail("reserved bits set");
  opcode_ = b0 & 0x0F;
  bool fin = b0 & 0x80;
  bool control = opcode_ >= 8;
  if (opcode_ != kContinuation && opcode_ != kText && opcode_ != kBinary && opcode_ != kClose &&
      opcode_ != kPing && opcode_ != kPong)
    return fail("unknown opcode " + std::to_string(opcode_));
  masked_ = b1 & 0x80;
  if (role_ == Role::Client && masked_) return fail("masked frame from server");
  if (role_ == Role::Server && !masked_) return fail("unmasked frame from client");
  uint64_t len = b1 & 0x7F;
  size_t p = 2;
  if (len == 126) {
    // Big-endian: 01 2C gives 300.
    len = (uint64_t(hdr_[2]) << 8) | hdr_[3];
    p = 4;
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; i++) len = (len << 8) | hdr_[2 + i];
    p = 10;
    if (len >> 63) return fail("frame length out of range");
  }
  // Control frames must come in one piece and stay small, which bounds control_. For data frames
  // fin is not used, as fragments are simply more bytes of the stream.
  if (control && (!fin || len > kMaxControlPayload)) return fail("bad control frame");
  // p is now just past the length field, at 2, 4 or 10, where the key begins.
  if (masked_) std::memcpy(key_.data(), hdr_ + p, 4);
  remaining_ = len;
  maskOffset_ = 0;
  inPayload_ = true;
  control_.clear();
  return true;
}

// Gathers header bytes one by one in hdr_, so a header split between two reads carries on in the
// next call. Payload is then handled in whatever pieces arrive.
size_t FrameDecoder::feed(std::span<uint8_t> in, Event& ev) {
  ev = Event{};
  size_t used = 0;
  if (failed_) {
    ev.kind = Event::ProtocolError;
    ev.error = "stream failed";
    return 0;
  }
  // The second condition finishes a frame without payload, such as an empty ping, even when its
  // header used up the last input byte.
  while (used < in.size() || (inPayload_ && remaining_ == 0)) {
    if (!inPayload_) {
      hdr_[hdrLen_++] = in[used++];
      if (hdrLen_ < 2) continue;
      // The total header size follows from the second byte: a masked frame with a 16-bit length
      // needs 2 + 2 + 4 = 8 bytes.
      size_t need = 2;
      uint8_t l7 = hdr_[1] & 0x7F;
      if (l7 == 126) need += 2;
      if (l7 == 127) need += 8;
      if (hdr_[1] & 0x80) need += 4;
      if (hdrLen_ < need) continue;
      hdrLen_ = 0;
      if (!parseHeader(ev)) return used;
      continue;
    }
    // Compared in 64 bits, because a frame may be far longer than the input at hand.
    size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size() - used));
    std::span<uint8_t> piece = in.subspan(used, take);
    // The key position carries over between pieces: after 5 bytes, the next piece starts at key
    // byte 1.
    if (masked_) applyMask(piece.data(), take, key_, maskOffset_ & 3);
    maskOffset_ += take;
    remaining_ -= take;
    used += take;
    if (opcode_ < 8) {
      if (remaining_ == 0) inPayload_ = false;
      // Handed out piece by piece without waiting for the end of the frame, so a long frame needs
      // no buffer of its own.
      if (take > 0) {
        ev.kind = Event::Data;
        ev.data = piece;
        ev.opcode = opcode_;
        return used;
      }
      continue;  // an empty data frame
    }
    control_.insert(control_.end(), piece.begin(), piece.end());
    if (remaining_ > 0) continue;
    inPayload_ = false;
    ev.control = std::move(control_);
    // A moved-from buffer has no certain contents, so it is reset for the next control frame.
    control_ = {};
    if (opcode_ == kPing) {
      ev.kind = Event::Ping;
    } else if (opcode_ == kPong) {
      ev.kind = Event::Pong;
    } else {
      ev.kind = Event::Close;
      ev.closeCode = 1005;
      // A status code takes two bytes, so a payload of one byte is malformed, while an empty one
      // is allowed and keeps 1005.
      if (ev.control.size() == 1) {
        failed_ = true;
        ev.kind = Event::ProtocolError;
        ev.error = "bad close frame";
      } else if (ev.control.size() >= 2) {
        ev.closeCode = static_cast<uint16_t>((ev.control[0] << 8) | ev.control[1]);
      }
    }
    return used;
  }
  return used;
}

// --- hand-shake ---

namespace {

// Hashes the key as base64 text, without decoding it, joined to the constant fixed by RFC 6455.
// The 20-byte digest becomes 28 characters, and both sides must arrive at the same value.
std::string acceptFor(const std::string& key) {
  std::string s = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(s.data()), s.size(), d);
  return http1::base64(core::ByteSpan(d, sizeof d));
}

// An IPv6 literal needs brackets: "::1" becomes "[::1]". The host must come without a port, since
// any colon triggers this.
std::string hostHeader(const std::string& host) {
  if (host.find(':') != std::string::npos && !host.starts_with("[")) return "[" + host + "]";
  return host;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

core::Result<core::ConnPtr> clientHandshake(const core::Context& ctx, core::ConnPtr rw,
                                            const std::string& host, const std::string& path) {
  // Fresh for each hand-shake, so an accept value from an earlier one does not match.
  uint8_t nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return core::fail("websocket: random source failed");
  std::string key = http1::base64(nonce);
  std::string h = hostHeader(host);
  std::string req = "GET " + path + " HTTP/1.1\r\n" + "Host: " + h + "\r\n" +
                    "Upgrade: websocket\r\n" + "Connection: Upgrade\r\n" +
                    "Sec-WebSocket-Key: " + key + "\r\n" + "Origin: http://" + lower(h) + "\r\n" +
                    "Sec-WebSocket-Version: 13\r\n\r\n";
  // Cancelling the context breaks a hand-shake that hangs.
  core::CancelHook hook(ctx, [rw] { rw->close(); });
  // After a cancellation the I/O error only reflects the closed stream, so the context's error
  // takes its place.
  auto failWith = [&](core::Error e) -> core::Result<core::ConnPtr> {
    if (ctx.done()) return core::fail(*ctx.err());
    return core::fail(std::move(e));
  };
  if (auto st = rw->write(core::asBytes(req)); !st) return failWith(st.error());
  auto r = http1::readResponseHead(*rw);
  if (!r) return failWith(r.error());
  if (r->status != 101) return failWith(core::Error("websocket: bad status " + std::to_string(r->status)));
  auto up = r->header("Upgrade");
  auto conn = r->header("Connection");
  if (!up || !conn || !http1::equalFold(*up, "websocket") || !http1::equalFold(*conn, "upgrade"))
    return failWith(core::Error("websocket: missing or bad upgrade"));
  auto accept = r->header("Sec-WebSocket-Accept");
  // Shows that the reply was made for this very key and is not a canned or cached 101.
  if (!accept || *accept != acceptFor(key)) return failWith(core::Error("websocket: mismatch challenge/response"));
  // The request offered no extension or subprotocol, so a reply that picks one cannot be followed.
  if (r->header("Sec-WebSocket-Extensions")) return failWith(core::Error("websocket: unsupported extensions"));
  if (r->header("Sec-WebSocket-Protocol")) return failWith(core::Error("websocket: missing or bad WebSocket-Protocol"));
  return core::ConnPtr(std::make_shared<WebSocketConn>(std::move(rw)));
}

core::Result<core::ConnPtr> serverHandshake(const core::Context& ctx, core::ConnPtr rw,
                                            const std::string& path) {
  core::CancelHook hook(ctx, [rw] { rw->close(); });
  size_t budget = http1::kMaxHead;
  std::string head;
  // Reads single bytes so as to stop exactly after the blank line; anything taken beyond it would
  // be frame data lost to WebSocketConn. The budget ends a request head that never finishes.
  while (!head.ends_with("\r\n\r\n")) {
    uint8_t b;
    if (budget-- == 0) return core::fail("websocket: request header too large");
    if (auto st = core::readFull(*rw, std::span<uint8_t>(&b, 1)); !st) return core::fail(st.error());
    head.push_back(static_cast<char>(b));
  }
  // The outcome of sending the refusal is ignored, as the hand-shake fails either way.
  auto refuse = [&](int code, const std::string& why) -> core::Result<core::ConnPtr> {
    std::string r = "HTTP/1.1 " + std::to_string(code) + " Bad Request\r\nContent-Length: 0\r\n\r\n";
    (void)rw->write(core::asBytes(r));
    return core::fail("websocket: " + why);
  };
  auto lineEnd = head.find("\r\n");
  // The whole line must match, so an added query string or HTTP/1.0 is refused too.
  if (head.substr(0, lineEnd) != "GET " + path + " HTTP/1.1") return refuse(404, "bad request line");
  // Returns the first header of that name, ignoring case, with leading spaces removed. The search
  // for a line end cannot fail, because head is known to end with a blank line.
  auto header = [&](std::string_view name) -> std::optional<std::string> {
    size_t p = lineEnd + 2;
    while (p < head.size()) {
      auto e = head.find("\r\n", p);
      std::string_view line(head.data() + p, e - p);
      auto colon = line.find(':');
      if (colon != std::string_view::npos && http1::equalFold(line.substr(0, colon), name)) {
        auto v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        return std::string(v);
      }
      p = e + 2;
    }
    return std::nullopt;
  };
  auto up = header("Upgrade"), conn = header("Connection"), ver = header("Sec-WebSocket-Version"),
       key = header("Sec-WebSocket-Key");
  // Connection may be a list such as "keep-alive, Upgrade", so the word is searched for within it.
  if (!up || !http1::equalFold(*up, "websocket") || !conn || lower(*conn).find("upgrade") == std::string::npos)
    return refuse(400, "missing or bad upgrade");
  if (!ver || *ver != "13") return refuse(400, "bad version");
  if (!key || key->empty()) return refuse(400, "missing key");
  std::string r = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: " + acceptFor(*key) + "\r\n\r\n";
  if (auto st = rw->write(core::asBytes(r)); !st) return core::fail(st.error());
  return core::ConnPtr(std::make_shared<WebSocketConn>(std::move(rw), FrameDecoder::Role::Server));
}

// --- the byte stream ---

WebSocketConn::WebSocketConn(core::ConnPtr rw, FrameDecoder::Role role)
    : rw_(std::move(rw)), role_(role), dec_(role) {}

// Needs wmu_, because it builds the frame in the shared wbuf_. Header and payload go down in one
// write.
core::Status WebSocketConn::writeFrame(uint8_t opcode, core::ByteSpan payload) {
  // A client needs a new unpredictable key for each frame; a server sends its frames unmasked.
  MaskKey mask;
  bool masked = role_ == FrameDecoder::Role::Client;
  if (masked && RAND_bytes(mask.data(), 4) != 1) return core::fail("websocket: random source failed");
  wbuf_.clear();
  appendFrame(wbuf_, opcode, payload, masked ? &mask : nullptr);
  auto st = rw_->write(wbuf_);
  // Keep the buffer for the next frame unless a rare large one grew it.
  if (wbuf_.capacity() > kKeepWriteBuffer) core::Bytes().swap(wbuf_);
  return st;
}

// closeSent_ is set before writing, so there is one attempt at most, even if it fails. From then
// on write returns ErrClosed and pings go unanswered.
void WebSocketConn::sendClose(uint16_t code) {
  std::lock_guard l(wmu_);
  if (closeSent_) return;
  closeSent_ = true;
  (void)writeFrame(kClose, closePayload(code));
}

core::Result<size_t> WebSocketConn::read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (ended_) return core::fail(core::ErrEOF);
    if (!pending_.empty()) {
      // A payload piece larger than buf is served over several calls: 10,000 bytes into a
      // 4,096-byte buf come out as 4,096, 4,096 and 1,808.
      size_t n = std::min(buf.size(), pending_.size());
      std::memcpy(buf.data(), pending_.data(), n);
      pending_ = pending_.subspan(n);
      return n;
    }
    // Overwriting buf_ is allowed here, since pending_ is empty and the decoder has taken all
    // earlier bytes.
    if (start_ == end_) {
      auto n = rw_->read(std::span<uint8_t>(buf_, sizeof buf_));
      if (!n) return core::fail(n.error());
      start_ = 0;
      end_ = *n;
    }
    FrameDecoder::Event ev;
    // feed stops after one event, so bytes may remain up to end_; a later turn decodes them before
    // more are read.
    start_ += dec_.feed(std::span<uint8_t>(buf_ + start_, end_ - start_), ev);
    switch (ev.kind) {
      case FrameDecoder::Event::Data:
        pending_ = ev.data;
        break;
      case FrameDecoder::Event::Ping: {
        // A writer may be active at the same time, so the pong waits for wmu_ and cannot land
        // inside another frame.
        std::lock_guard l(wmu_);
        if (!closeSent_) (void)writeFrame(kPong, ev.control);
        break;
      }
      // A status of 1001 goes back as it came; a close without a status, seen as 1005, is answered
      // with 1000.
      case FrameDecoder::Event::Close:
        // Echo the peer's status when it may appear on the wire.
        sendClose(ev.closeCode >= 1000 && ev.closeCode < 5000 && ev.closeCode != 1004 &&
                          ev.closeCode != 1005 && ev.closeCode != 1006 && ev.closeCode != 1015
                      ? ev.closeCode
                      : kCloseNormal);
        ended_ = true;
        break;
      case FrameDecoder::Event::ProtocolError:
        sendClose(kCloseProtocolError);
        ended_ = true;
        break;
      default:
        break;
    }
  }
}

// Empty data still sends a frame, which FrameDecoder passes over without an event.
core::Status WebSocketConn::write(core::ByteSpan data) {
  std::lock_guard l(wmu_);
  if (closeSent_) return core::fail(core::ErrClosed);
  return writeFrame(role_ == FrameDecoder::Role::Client ? kText : kBinary, data);
}

}  // namespace tunnelclient::transport::ws
