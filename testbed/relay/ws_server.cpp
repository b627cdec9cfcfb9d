/*
 * Accepts a WebSocket upgrade on a core::Conn and then presents the frames as a plain byte stream.
 * wsAccept() reads and checks the HTTP request, answers it, and passes bytes received past the
 * header on to WsServerConn. There read() unmasks payload straight from a fixed buffer and answers
 * control frames on the way, while write() wraps each call in one binary frame. Reader and writer
 * have separate locks; a reader sending a control reply takes writeMu_ while holding readMu_, and
 * the writer never takes readMu_.
 */
#include "testbed/relay/ws_server.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace testbed::relay {

std::string wsAcceptKey(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
  unsigned char out[64];
  // The 20 digest bytes encode to 28 characters plus a terminating zero, well within out.
  int n = EVP_EncodeBlock(out, md, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
std::string trim(const std::string& s) {
  // The trailing set includes \r as well; a string of blanks gives "" through the npos check.
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

class WsServerConn final : public core::Conn {
 public:
  WsServerConn(core::ConnPtr raw, std::string leftover) : raw_(std::move(raw)) {
    // Nothing is cut off here: wsAccept() stops at the 2048-byte read that completes the header,
    // so at most 2047 bytes are left over, and buf_ holds 4096.
    end_ = std::min(leftover.size(), sizeof buf_);
    std::memcpy(buf_, leftover.data(), end_);
  }

  core::Result<size_t> read(std::span<uint8_t> out) override {
    if (out.empty()) return size_t{0};
    std::lock_guard lk(readMu_);
    // Each nextFrame() call handles one frame. Control frames and empty data frames leave
    // remaining_ at 0, so the loop goes on to the next one.
    while (remaining_ == 0) {
      if (eof_) return core::fail(core::ErrEOF);
      if (auto st = nextFrame(); !st) return core::fail(st.error());
    }
    size_t want = std::min<uint64_t>(out.size(), remaining_);
    if (pos_ == end_) {
      if (auto st = fillSome(); !st) return core::fail(st.error());
    }
    // Capped by the frame as well as by the buffer, because the bytes after this payload may
    // already be the next frame's header.
    size_t n = std::min(want, end_ - pos_);
    // maskOff_ carries the position in the mask across calls: after a first read of 5 bytes, the
    // next byte uses mask_[1].
    for (size_t i = 0; i < n; i++) out[i] = buf_[pos_ + i] ^ mask_[(maskOff_ + i) & 3];
    pos_ += n;
    maskOff_ += n;
    remaining_ -= n;
    return n;
  }

  core::Status write(core::ByteSpan data) override { return sendFrame(0x2, data); }

  void close() override { raw_->close(); }
  void setReadDeadline(core::TimePoint t) override { raw_->setReadDeadline(t); }
  void setWriteDeadline(core::TimePoint t) override { raw_->setWriteDeadline(t); }
  std::string localAddr() const override { return raw_->localAddr(); }
  std::string remoteAddr() const override { return raw_->remoteAddr(); }

 private:
  // Builds header and payload in out_ and sends them in one raw write under writeMu_, so a pong
  // from the reading thread cannot land inside a data frame. The length takes the shortest form:
  // 125 fits the second byte, 300 becomes 126, 0x01, 0x2C, and 70000 becomes 127 and eight bytes,
  // high byte first.
  core::Status sendFrame(uint8_t opcode, core::ByteSpan data) {
    std::lock_guard lk(writeMu_);
    out_.clear();
    out_.push_back(0x80 | opcode);
    if (data.size() < 126) {
      out_.push_back(static_cast<uint8_t>(data.size()));
    } else if (data.size() <= 0xFFFF) {
      out_.push_back(126);
      out_.push_back(static_cast<uint8_t>(data.size() >> 8));
      out_.push_back(static_cast<uint8_t>(data.size()));
    } else {
      out_.push_back(127);
      for (int i = 7; i >= 0; i--) out_.push_back(static_cast<uint8_t>(uint64_t(data.size()) >> (8 * i)));
    }
    out_.insert(out_.end(), data.begin(), data.end());
    return raw_->write(out_);
  }

  core::Status fillSome() {
    // read() calls this with everything consumed, so the reset makes the whole buffer available.
    if (pos_ == end_) pos_ = end_ = 0;
    if (pos_ > 0 && end_ == sizeof buf_) {
      std::memmove(buf_, buf_ + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    auto n = raw_->read(std::span(buf_ + end_, sizeof buf_ - end_));
    if (!n) return core::fail(n.error());
    end_ += *n;
    return core::ok();
  }
  // Makes n unread bytes contiguous at pos_ without consuming them; the caller advances pos_.
  // Requests stay at 125 bytes or less, so they fit buf_. The unread bytes may move to the front,
  // so positions taken before the call no longer hold.
  core::Status need(size_t n) {
    if (end_ - pos_ >= n) return core::ok();
    if (pos_ > 0) {
      std::memmove(buf_, buf_ + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    while (end_ - pos_ < n) {
      auto r = raw_->read(std::span(buf_ + end_, sizeof buf_ - end_));
      // An end of stream with some of the n bytes already buffered is a truncated frame, not a
      // clean end.
      if (!r) return core::fail(r.error().is(core::ErrEOF) && end_ > pos_ ? core::ErrUnexpectedEOF : r.error());
      end_ += *r;
    }
    return core::ok();
  }

  // Reads frame headers until a data frame with payload; handles control frames.
  core::Status nextFrame() {
    if (auto st = need(2); !st) return st;
    uint8_t b0 = buf_[pos_], b1 = buf_[pos_ + 1];
    pos_ += 2;
    uint8_t opcode = b0 & 0x0F;
    bool masked = b1 & 0x80;
    uint64_t len = b1 & 0x7F;
    if (len == 126) {
      if (auto st = need(2); !st) return st;
      len = (uint64_t(buf_[pos_]) << 8) | buf_[pos_ + 1];
      pos_ += 2;
    } else if (len == 127) {
      if (auto st = need(8); !st) return st;
      len = 0;
      // High byte first; the length is just counted down in remaining_, and no memory is allocated
      // from it.
      for (int i = 0; i < 8; i++) len = (len << 8) | buf_[pos_ + i];
      pos_ += 8;
    }
    if (!masked) {
      static const uint8_t closeFrame[] = {0x03, 0xEA};  // 1002
      (void)sendFrame(0x8, core::ByteSpan(closeFrame, 2));
      raw_->close();
      return core::fail("websocket: unmasked frame from the client");
    }
    if (auto st = need(4); !st) return st;
    std::memcpy(mask_, buf_ + pos_, 4);
    pos_ += 4;
    maskOff_ = 0;
    // Continuation, text and binary frames are treated alike and the final-fragment bit is not
    // looked at, so a fragmented message reads as one continuous stream.
    if (opcode <= 0x2) {
      remaining_ = len;
      return core::ok();
    }
    // Checked before the copy, since payload holds exactly 125 bytes.
    if (len > 125) return core::fail("websocket: control frame too long");
    if (auto st = need(static_cast<size_t>(len)); !st) return st;
    uint8_t payload[125];
    for (size_t i = 0; i < len; i++) payload[i] = buf_[pos_ + i] ^ mask_[i & 3];
    pos_ += len;
    // A close is answered with at most its 2-byte status code and makes later reads return ErrEOF;
    // a ping comes back as a pong with the same payload. Other opcodes, pongs among them, are
    // consumed silently.
    if (opcode == 0x8) {
      (void)sendFrame(0x8, core::ByteSpan(payload, std::min<size_t>(len, 2)));
      eof_ = true;
    } else if (opcode == 0x9) {
      (void)sendFrame(0xA, core::ByteSpan(payload, len));
    }
    return core::ok();
  }

  core::ConnPtr raw_;
  std::mutex readMu_, writeMu_;
  uint8_t buf_[4096];         // guarded by readMu_
  size_t pos_ = 0, end_ = 0;  // guarded by readMu_
  uint64_t remaining_ = 0;    // payload bytes left in the current data frame
  uint8_t mask_[4] = {};
  uint64_t maskOff_ = 0;
  bool eof_ = false;
  core::Bytes out_;  // guarded by writeMu_
};

}  // namespace

core::Result<core::ConnPtr> wsAccept(core::ConnPtr c, const std::string& path, core::Duration limit) {
  // One deadline for the whole header, so a client sending it in small pieces gets no extra time.
  c->setReadDeadline(core::Clock::now() + limit);
  std::string head;
  size_t endAt;
  uint8_t tmp[2048];
  while ((endAt = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > 16384) return core::fail("websocket: request too long");
    auto n = c->read(tmp);
    if (!n) return core::fail(n.error());
    head.append(reinterpret_cast<char*>(tmp), *n);
  }
  c->setReadDeadline(core::TimePoint{});
  std::string leftover = head.substr(endAt + 4);
  head.resize(endAt);

  size_t eol = head.find("\r\n");
  std::string requestLine = head.substr(0, eol);
  std::map<std::string, std::string> headers;
  // at stands on the \r\n before each header line: after "GET / HTTP/1.1" it is 14 and the line
  // starts at 16. The last line has no \r\n after it, so next becomes npos and ends the loop. A
  // repeated header keeps its last value.
  for (size_t at = eol; at != std::string::npos && at < head.size();) {
    size_t next = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    if (auto colon = line.find(':'); colon != std::string::npos)
      headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    at = next;
  }
  auto reply = [&](const std::string& status) {
    std::string r = "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)c->write(core::asBytes(r));
    c->close();
  };
  if (requestLine != "GET " + path + " HTTP/1.1") {
    reply("404 Not Found");
    return core::fail("websocket: unexpected request: " + requestLine);
  }
  // Connection may be a list such as "keep-alive, Upgrade", hence the search instead of a
  // comparison. A header that was not sent reads as an empty string and fails its test.
  if (lower(headers["upgrade"]) != "websocket" || lower(headers["connection"]).find("upgrade") == std::string::npos ||
      headers["sec-websocket-version"] != "13" || headers["sec-websocket-key"].empty()) {
    reply("400 Bad Request");
    return core::fail("websocket: not a valid upgrade request");
  }
  std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                     wsAcceptKey(headers["sec-websocket-key"]) + "\r\n\r\n";
  if (auto st = c->write(core::asBytes(resp)); !st) return core::fail(st.error());
  return core::ConnPtr(std::make_shared<WsServerConn>(std::move(c), std::move(leftover)));
}

}  // namespace testbed::relay
