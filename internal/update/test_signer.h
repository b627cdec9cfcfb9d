// Tests only: a throwaway Ed25519 key pair that signs like the maker's release signing.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <stdexcept>
#include <string>

#include "internal/core/codec.h"

namespace update::testing {

// Gives the 32 raw bytes, not hexadecimal text, which is the form that both signing and hexEncode
// take here.
inline std::array<uint8_t, 32> sha256(std::string_view data) {
  std::array<uint8_t, 32> d{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return d;
}

// Owns its key. Copying is deleted because two objects would free the same key twice.
class Signer {
 public:
  Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    if (!key_) throw std::runtime_error("no Ed25519 key");
  }
  ~Signer() { EVP_PKEY_free(key_); }
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  std::string publicHex() const {
    uint8_t raw[32];
    size_t len = sizeof raw;
    // len goes in as the buffer's capacity and comes back as the number of bytes written.
    EVP_PKEY_get_raw_public_key(key_, raw, &len);
    return core::hexEncode(core::ByteSpan(raw, len));
  }
  // Base64 of the signature over message.
  std::string sign(core::ByteSpan message) const {
    uint8_t sig[64];
    size_t len = sizeof sig;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing. It therefore signs the whole
    // message in one call, without update steps.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(md, sig, &len, message.data(), message.size());
    EVP_MD_CTX_free(md);
    return core::base64Encode(core::ByteSpan(sig, len));
  }
  // Signs the digest's raw bytes, the same message that verify rebuilds from the release's
  // checksum.
  std::string sign(const std::array<uint8_t, 32>& digest) const {
    return sign(core::ByteSpan(digest));
  }

 private:
  EVP_PKEY* key_;
};

}  // namespace update::testing
