/*
 * Encrypts with AES-128 in CFB mode under a key derived from a secret and a salt, either on a
 * running connection or on a single block. In both forms a random 16-byte IV goes first,
 * unencrypted, and the ciphertext follows at the length of the plaintext. CryptoConn treats its
 * two directions separately, each with its own mutex, cipher state and stored error, so a blocked
 * read does not hold up a write. The IVs travel with the first write and are fetched by the first
 * read, so wrapping a connection causes no traffic.
 */
#include "tunnelclient/transport/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <mutex>

namespace tunnelclient::transport {

const core::Error ErrCiphertextTooShort = core::Error::named("ciphertext too short");

namespace {

// Serves as IV length and as key length, which are both 16 bytes for AES-128.
constexpr size_t kBlock = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Returns null when set-up fails, so callers must test the result. The key must hold 16 bytes.
// OpenSSL copies key and IV, so the caller's buffers may go away afterwards.
CipherCtx newCfb(const core::Bytes& key, const uint8_t* iv, bool encrypt) {
  CipherCtx c(EVP_CIPHER_CTX_new());
  if (!c || EVP_CipherInit_ex(c.get(), EVP_aes_128_cfb128(), nullptr, key.data(), iv, encrypt ? 1 : 0) != 1)
    return nullptr;
  return c;
}

// CFB is a stream mode: output length always equals input length.
bool cfbUpdate(EVP_CIPHER_CTX* c, const uint8_t* in, size_t n, uint8_t* out) {
  while (n > 0) {
    // OpenSSL takes the length as an int, so large input is cut into pieces of 1 GiB: 2.5 GiB runs
    // as 1, 1 and 0.5. The cipher state carries over between pieces.
    int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
    int outl = 0;
    if (EVP_CipherUpdate(c, out, &outl, in, chunk) != 1 || outl != chunk) return false;
    in += chunk;
    out += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return true;
}

core::Status randomBytes(uint8_t* p, size_t n) {
  if (RAND_bytes(p, static_cast<int>(n)) != 1) return core::fail("crypto/rand: random source failed");
  return core::ok();
}

class CryptoConn final : public core::Conn {
 public:
  CryptoConn(core::ConnPtr rw, core::Bytes key, bool ownsBelow)
      : rw_(std::move(rw)), key_(std::move(key)), owns_(ownsBelow) {
    // A constructor cannot return a failure, so it is kept in ivOk_ and reported by the first
    // write.
    ivOk_ = randomBytes(wIV_, kBlock);
  }
  ~CryptoConn() override = default;

  core::Result<size_t> read(std::span<uint8_t> buf) override {
    // Returns before the IV is fetched, so an empty read never blocks.
    if (buf.empty()) return size_t{0};
    std::lock_guard l(rmu_);
    if (rerr_) return core::fail(*rerr_);
    if (!dec_) {
      uint8_t iv[kBlock];
      // An error here or below is stored and repeated by every later read, because part of the IV
      // or stream may be consumed already and decryption could not resume at the right place.
      if (auto st = core::readFull(*rw_, iv); !st) return remember(rerr_, st.error());
      dec_ = newCfb(key_, iv, false);
      if (!dec_) return remember(rerr_, core::Error("crypto: cipher set-up failed"));
    }
    auto n = rw_->read(buf);
    if (!n) return remember(rerr_, n.error());
    // Decrypts in place, which works because the output is as long as the input.
    if (!cfbUpdate(dec_.get(), buf.data(), *n, buf.data()))
      return remember(rerr_, core::Error("crypto: decryption failed"));
    return *n;
  }

  core::Status write(core::ByteSpan data) override {
    // Held through the write below as well: the peer must receive the ciphertext in the order in
    // which it was encrypted.
    std::lock_guard l(wmu_);
    if (werr_) return core::fail(*werr_);
    core::Bytes out;
    size_t off = 0;
    if (!enc_) {
      if (!ivOk_) return core::fail(*(werr_ = ivOk_.error()));
      enc_ = newCfb(key_, wIV_, true);
      if (!enc_) return core::fail(*(werr_ = core::Error("crypto: cipher set-up failed")));
      // IV and first data leave in a single write, so 5 bytes go out as 21; the next 5 go out as
      // 5. An empty first write sends the IV alone.
      out.resize(kBlock + data.size());
      std::memcpy(out.data(), wIV_, kBlock);
      off = kBlock;
    } else {
      out.resize(data.size());
    }
    if (!cfbUpdate(enc_.get(), data.data(), data.size(), out.data() + off))
      return core::fail(*(werr_ = core::Error("crypto: encryption failed")));
    // The cipher has already moved past this data, so after a failed write the two ends no longer
    // agree and the error has to be permanent.
    if (auto st = rw_->write(out); !st) return core::fail(*(werr_ = st.error()));
    return core::ok();
  }

  void close() override {
    // Without ownership this does nothing and the connection below stays open for its owner.
    if (owns_ && !closed_.exchange(true)) rw_->close();
  }
  void setReadDeadline(core::TimePoint t) override { rw_->setReadDeadline(t); }
  void setWriteDeadline(core::TimePoint t) override { rw_->setWriteDeadline(t); }
  std::string localAddr() const override { return rw_->localAddr(); }
  std::string remoteAddr() const override { return rw_->remoteAddr(); }

 private:
  template <class T>
  std::unexpected<core::Error> remember(std::optional<core::Error>& slot, const T& e) {
    slot = e;
    return core::fail(e);
  }

  core::ConnPtr rw_;
  const core::Bytes key_;
  const bool owns_;
  std::atomic<bool> closed_{false};
  core::Status ivOk_;
  uint8_t wIV_[kBlock];

  std::mutex rmu_;
  CipherCtx dec_;                      // guarded by rmu_
  std::optional<core::Error> rerr_;    // guarded by rmu_
  std::mutex wmu_;
  CipherCtx enc_;                      // guarded by wmu_
  std::optional<core::Error> werr_;    // guarded by wmu_
};

}  // namespace

// Both ends must use the same secret, salt and count of 64 rounds; changing any of them makes
// existing peers unreadable to each other.
core::Bytes deriveKey(std::string_view secret, std::string_view salt) {
  core::Bytes key(kBlock);
  PKCS5_PBKDF2_HMAC_SHA1(secret.data(), static_cast<int>(secret.size()),
                         reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                         64, static_cast<int>(key.size()), key.data());
  return key;
}

core::ConnPtr NewCryptoReadWriter(core::ConnPtr rw, std::string_view key, std::string_view salt) {
  return std::make_shared<CryptoConn>(std::move(rw), deriveKey(key, salt), false);
}

// Differs from NewCryptoReadWriter only in ownership: closing the wrapper also closes rw.
core::ConnPtr WithEncryption(core::ConnPtr rw, std::string_view key, std::string_view salt) {
  return std::make_shared<CryptoConn>(std::move(rw), deriveKey(key, salt), true);
}

core::Result<core::Bytes> Encode(core::ByteSpan data, std::string_view key, std::string_view salt) {
  core::Bytes out(kBlock + data.size());
  // The IV is written straight into the front of the result and used from there, so 3 bytes of
  // input give 19.
  if (auto st = randomBytes(out.data(), kBlock); !st) return core::fail(st.error());
  auto c = newCfb(deriveKey(key, salt), out.data(), true);
  if (!c || !cfbUpdate(c.get(), data.data(), data.size(), out.data() + kBlock))
    return core::fail("crypto: encryption failed");
  return out;
}

core::Result<core::Bytes> Decode(core::ByteSpan block, std::string_view key, std::string_view salt) {
  // Exactly 16 bytes is an IV without data and decodes to an empty result; 15 is an error. The
  // check also keeps the subtraction below from wrapping round.
  if (block.size() < kBlock) return core::fail(ErrCiphertextTooShort);
  core::Bytes out(block.size() - kBlock);
  auto c = newCfb(deriveKey(key, salt), block.data(), false);
  if (!c || !cfbUpdate(c.get(), block.data() + kBlock, out.size(), out.data()))
    return core::fail("crypto: decryption failed");
  return out;
}

}  // namespace tunnelclient::transport
