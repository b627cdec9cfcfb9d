// NTLMv2 messages for proxy authentication: the negotiate message, the challenge parser and
// the authenticate message. MD4 is computed here (OpenSSL 3 keeps it only in its legacy
// provider); HMAC-MD5 comes from OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "internal/core/conn.h"

namespace tunnelclient::transport::ntlm {

std::array<uint8_t, 16> md4(core::ByteSpan data);
// UTF-16LE of UTF-8 text (characters outside the BMP become surrogate pairs).
core::Bytes utf16le(std::string_view s);
// NTOWFv2: HMAC-MD5 under MD4(UTF-16LE(password)) of UTF-16LE(upper(user) + domain).
std::array<uint8_t, 16> ntowfV2(std::string_view user, std::string_view password, std::string_view domain);

// "DOMAIN\user" splits into domain and user; a name without a backslash has no domain.
std::pair<std::string, std::string> splitDomain(std::string_view user);

core::Bytes negotiateMessage(std::string_view domain, std::string_view workstation);

struct Challenge {
  uint32_t flags = 0;
  std::array<uint8_t, 8> serverChallenge{};
  core::Bytes targetInfo;
};
core::Result<Challenge> parseChallenge(core::ByteSpan msg);

// The NTLMv2 response for a challenge: NTProofStr followed by the client blob.
core::Bytes ntlmV2Response(const std::array<uint8_t, 16>& ntowf, const Challenge& ch,
                           const std::array<uint8_t, 8>& clientChallenge, uint64_t timestamp);

// The authenticate message. clientChallenge and timestamp (Windows file time) are drawn by
// the caller so that tests can fix them.
core::Bytes authenticateMessage(const Challenge& ch, std::string_view user, std::string_view password,
                                std::string_view domain, const std::array<uint8_t, 8>& clientChallenge,
                                uint64_t timestamp);

// The current time as a Windows file time (100 ns ticks since 1601).
uint64_t fileTimeNow();

}  // namespace tunnelclient::transport::ntlm
