// Stream encryption: AES-128-CFB128 under a key derived from a secret text with
// PBKDF2-HMAC-SHA1 (salt "kvz", 64 iterations, 16 bytes). Each direction starts with its own
// 16-byte initialisation vector sent in clear before the first encrypted byte; the key stream
// runs on across writes. Errors of the stream below are kept and returned by every later read
// (or write) of that direction.
#pragma once

#include <string>

#include "internal/core/conn.h"

namespace tunnelclient::transport {

inline constexpr const char* kDefaultSalt = "kvz";

// The 16-byte AES key for a secret.
core::Bytes deriveKey(std::string_view secret, std::string_view salt = kDefaultSalt);

// An encrypting view of rw. The vector for writing is drawn now and sent with the first write;
// the peer's vector is read at the first read. Reading and writing may run at the same time
// (one reader, one writer). close() leaves rw open: its owner closes it.
core::ConnPtr NewCryptoReadWriter(core::ConnPtr rw, std::string_view key,
                                  std::string_view salt = kDefaultSalt);
// As NewCryptoReadWriter, and close() closes rw (once).
core::ConnPtr WithEncryption(core::ConnPtr rw, std::string_view key,
                             std::string_view salt = kDefaultSalt);

// One sealed block: a fresh vector followed by the data encrypted under it.
core::Result<core::Bytes> Encode(core::ByteSpan data, std::string_view key,
                                 std::string_view salt = kDefaultSalt);
// Opens a block made by Encode; "ciphertext too short" below 16 bytes.
core::Result<core::Bytes> Decode(core::ByteSpan block, std::string_view key,
                                 std::string_view salt = kDefaultSalt);

extern const core::Error ErrCiphertextTooShort;  // "ciphertext too short"

}  // namespace tunnelclient::transport
