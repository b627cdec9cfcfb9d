/*
 * Moves bytes between two connections with one pump per direction, and can wrap a connection so
 * that its traffic is Snappy-framed. Join runs one pump on a helper thread and the other on the
 * calling thread; each borrows a buffer from the shared pool and closes both connections when it
 * stops, so that the other pump ends too. SnappyConn cuts writes into checksummed chunks and
 * serves reads from the last decoded chunk, fetching another once that is used up. Reads and
 * writes take separate mutexes, so neither direction waits for the other, while release needs
 * both.
 */
#include "tunnelclient/client/visitor/join.h"

#include <snappy.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>

namespace tunnelclient::visitor {

using core::Bytes;
using core::ByteSpan;
using core::ConnPtr;

std::unique_ptr<Bytes> BufferPool::get() {
  {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  // Allocates after the lock is dropped, so an empty pool does not hold up other threads.
  return std::make_unique<Bytes>(size_);
}

void BufferPool::put(std::unique_ptr<Bytes> b) {
  if (!b) return;
  // Restores the fixed size in case the borrower changed it; old contents are not cleared.
  b->resize(size_);
  std::lock_guard lk(mu_);
  if (free_.size() < keep_) free_.push_back(std::move(b));
}

size_t BufferPool::idle() const {
  std::lock_guard lk(mu_);
  return free_.size();
}

BufferPool& copyBufferPool() {
  // Never deleted, so threads still copying during program exit find a live pool.
  static BufferPool* p = new BufferPool(16 * 1024);
  return *p;
}

namespace {

// Copies until a read or write fails. ErrEOF from the read is a normal end and yields no error;
// bytes of a failed write are not counted.
std::optional<core::Error> pump(core::Conn& from, core::Conn& to, std::atomic<uint64_t>& count) {
  auto buf = copyBufferPool().get();
  std::optional<core::Error> err;
  for (;;) {
    auto n = from.read(*buf);
    if (!n) {
      if (!n.error().is(core::ErrEOF)) err = n.error();
      break;
    }
    if (auto st = to.write(ByteSpan(buf->data(), *n)); !st) {
      err = st.error();
      break;
    }
    count += *n;
  }
  copyBufferPool().put(std::move(buf));
  return err;
}

}  // namespace

JoinResult Join(ConnPtr c1, ConnPtr c2) {
  std::atomic<uint64_t> in{0}, out{0};
  std::optional<core::Error> e1, e2;
  {
    // Leaving the inner scope joins this thread, so e2 and both counters are final before the
    // result is built.
    std::jthread t([&] {
      e2 = pump(*c2, *c1, in);
      c1->close();
      c2->close();
    });
    e1 = pump(*c1, *c2, out);
    c1->close();
    c2->close();
  }
  JoinResult r{in.load(), out.load(), {}};
  if (e1) r.errs.push_back(*e1);
  if (e2) r.errs.push_back(*e2);
  return r;
}

// ---- Snappy framing format ----

namespace {

constexpr uint8_t kChunkCompressed = 0x00;
constexpr uint8_t kChunkUncompressed = 0x01;
constexpr uint8_t kChunkPadding = 0xfe;
constexpr uint8_t kChunkStreamID = 0xff;
constexpr size_t kMaxBlock = 65536;
constexpr char kMagic[] = "sNaPpY";

const std::array<uint32_t, 256>& crcTable() {
  static const auto t = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      // Takes the lowest bit first, the bit-reflected form of CRC-32C; the right shift in crc32c
      // has to match.
      for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return t;
}

uint32_t crc32c(const uint8_t* p, size_t n) {
  const auto& t = crcTable();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; i++) c = t[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

uint32_t maskedCrc(const uint8_t* p, size_t n) {
  uint32_t c = crc32c(p, n);
  // Rotates right by 15 bits and adds a constant modulo 2^32, the checksum masking of the framing
  // format.
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

// Scratch space of one compressed stream: room for the largest compressed chunk and for
// one decoded block.
struct SnappyState {
  Bytes out = Bytes(4 + 4 + snappy::MaxCompressedLength(kMaxBlock) + 10);
  // Its size is also the longest chunk body readChunk accepts.
  Bytes in = Bytes(4 + 4 + snappy::MaxCompressedLength(kMaxBlock));
  Bytes decoded = Bytes(kMaxBlock);
};

std::mutex gStateMu;
std::vector<std::unique_ptr<SnappyState>>& statePool() {
  static auto* v = new std::vector<std::unique_ptr<SnappyState>>();
  return *v;
}

std::unique_ptr<SnappyState> getState() {
  std::lock_guard lk(gStateMu);
  auto& p = statePool();
  if (p.empty()) return std::make_unique<SnappyState>();
  auto s = std::move(p.back());
  p.pop_back();
  return s;
}

void putState(std::unique_ptr<SnappyState> s) {
  std::lock_guard lk(gStateMu);
  // With 64 states already idle, this one is freed instead.
  if (statePool().size() < 64) statePool().push_back(std::move(s));
}

class SnappyConn final : public core::Conn {
 public:
  SnappyConn(ConnPtr c, std::unique_ptr<SnappyState> st) : c_(std::move(c)), st_(std::move(st)) {}

  core::Result<size_t> read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    std::lock_guard lk(rmu_);
    if (!st_) return core::fail(core::ErrClosed);
    // A loop, because a stream identifier, a skippable chunk or an empty data chunk adds no bytes
    // to hand out.
    while (pos_ == len_) {
      if (auto s = readChunk(); !s) return core::fail(s.error());
    }
    size_t n = std::min(buf.size(), len_ - pos_);
    std::memcpy(buf.data(), st_->decoded.data() + pos_, n);
    pos_ += n;
    return n;
  }

  core::Status write(ByteSpan data) override {
    std::lock_guard lk(wmu_);
    if (!st_) return core::fail(core::ErrClosed);
    // The identifier goes out before the first data, even if that first write is empty; the flag
    // is set only once sending succeeded.
    if (!sentMagic_) {
      static const uint8_t hdr[10] = {kChunkStreamID, 6, 0, 0, 's', 'N', 'a', 'P', 'p', 'Y'};
      if (auto s = c_->write(ByteSpan(hdr, sizeof hdr)); !s) return s;
      sentMagic_ = true;
    }
    while (!data.empty()) {
      size_t n = std::min(data.size(), kMaxBlock);
      uint8_t* out = st_->out.data();
      uint32_t crc = maskedCrc(data.data(), n);
      size_t clen = 0;
      snappy::RawCompress(reinterpret_cast<const char*>(data.data()), n, reinterpret_cast<char*>(out + 8), &clen);
      uint8_t type = kChunkCompressed;
      size_t body = clen;
      // Compression must save more than an eighth: for n = 5000 the limit is 5000 - 625 = 4375, so
      // a 4375-byte result is dropped and the original bytes overwrite it.
      if (clen >= n - n / 8) {  // not worth it: send as it is
        type = kChunkUncompressed;
        body = n;
        std::memcpy(out + 8, data.data(), n);
      }
      // The length field counts the checksum but not the 4-byte header. A raw block of 65536 gives
      // 65540, stored low byte first as 04 00 01.
      size_t chunkLen = 4 + body;
      out[0] = type;
      out[1] = chunkLen & 0xFF;
      out[2] = (chunkLen >> 8) & 0xFF;
      out[3] = (chunkLen >> 16) & 0xFF;
      std::memcpy(out + 4, &crc, 4);  // little-endian on every supported target
      if (auto s = c_->write(ByteSpan(out, 4 + chunkLen)); !s) return s;
      data = data.subspan(n);
    }
    return core::ok();
  }

  void close() override { c_->close(); }
  void setReadDeadline(core::TimePoint t) override { c_->setReadDeadline(t); }
  void setWriteDeadline(core::TimePoint t) override { c_->setWriteDeadline(t); }
  std::string localAddr() const override { return c_->localAddr(); }
  std::string remoteAddr() const override { return c_->remoteAddr(); }

  // Hands the scratch space back; the stream fails every later call.
  void release() {
    // Waits for a read or write in progress, as each holds its mutex throughout. A second call
    // finds st_ empty and does nothing.
    std::scoped_lock lk(rmu_, wmu_);
    if (st_) putState(std::move(st_));
  }

 private:
  core::Status readChunk() {
    uint8_t hdr[4];
    if (auto s = core::readFull(*c_, hdr); !s) return s;
    uint8_t type = hdr[0];
    size_t n = hdr[1] | (hdr[2] << 8) | (size_t(hdr[3]) << 16);
    // The first chunk must be the stream identifier; later repeats are accepted.
    if (!sawMagic_ && type != kChunkStreamID) return core::fail("snappy: corrupt input");
    if (n > st_->in.size()) return core::fail("snappy: corrupt input");
    if (auto s = core::readFull(*c_, std::span(st_->in.data(), n)); !s) {
      // The header promised n more bytes, so an end here is a truncated chunk and must not look
      // like a normal end of stream.
      if (s.error().is(core::ErrEOF)) return core::fail(core::ErrUnexpectedEOF);
      return s;
    }
    const uint8_t* p = st_->in.data();
    switch (type) {
      case kChunkStreamID:
        if (n != 6 || std::memcmp(p, kMagic, 6) != 0) return core::fail("snappy: corrupt input");
        sawMagic_ = true;
        return core::ok();
      case kChunkCompressed:
      case kChunkUncompressed: {
        if (n < 4) return core::fail("snappy: corrupt input");
        uint32_t want;
        std::memcpy(&want, p, 4);
        const char* body = reinterpret_cast<const char*>(p + 4);
        size_t blen = n - 4;
        size_t dlen = 0;
        if (type == kChunkCompressed) {
          // Checked before decoding, since RawUncompress writes dlen bytes into a buffer that
          // holds kMaxBlock.
          if (!snappy::GetUncompressedLength(body, blen, &dlen) || dlen > kMaxBlock)
            return core::fail("snappy: corrupt input");
          if (!snappy::RawUncompress(body, blen, reinterpret_cast<char*>(st_->decoded.data())))
            return core::fail("snappy: corrupt input");
        } else {
          if (blen > kMaxBlock) return core::fail("snappy: corrupt input");
          dlen = blen;
          std::memcpy(st_->decoded.data(), body, blen);
        }
        // The checksum covers the uncompressed bytes. pos_ and len_ change only after it matches,
        // so a corrupt block is never handed to a reader.
        if (maskedCrc(st_->decoded.data(), dlen) != want) return core::fail("snappy: corrupt input");
        pos_ = 0;
        len_ = dlen;
        return core::ok();
      }
      default:
        // The body has already been consumed, so the next read starts at a chunk header. Types
        // 0x02 to 0x7f are refused.
        if (type == kChunkPadding || type >= 0x80) return core::ok();  // skippable
        return core::fail("snappy: unsupported input");
    }
  }

  ConnPtr c_;
  std::mutex rmu_, wmu_;
  std::unique_ptr<SnappyState> st_;  // guarded by rmu_ and wmu_ (both taken to release)
  bool sentMagic_ = false;           // guarded by wmu_
  bool sawMagic_ = false;            // guarded by rmu_
  size_t pos_ = 0, len_ = 0;         // decoded bytes not yet read; guarded by rmu_
};

}  // namespace

std::pair<ConnPtr, std::function<void()>> WithCompressionFromPool(ConnPtr c) {
  auto sc = std::make_shared<SnappyConn>(std::move(c), getState());
  std::weak_ptr<SnappyConn> weak = sc;
  // The weak pointer keeps the release function from extending the stream's life; if the stream is
  // already gone, the call does nothing.
  return {sc, [weak] {
            if (auto s = weak.lock()) s->release();
          }};
}

}  // namespace tunnelclient::visitor
