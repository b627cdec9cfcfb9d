// Base64 (standard alphabet, with padding) and hexadecimal codecs. Binary data travels in
// std::string. Decoders are strict and say where the input went wrong.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/conn.h"
#include "internal/core/error.h"

namespace core {

std::string base64Encode(std::string_view data);
std::string base64Encode(ByteSpan data);
// Fails with "illegal base64 data at input byte N" (N counted from 0) on a character
// outside the alphabet, missing or misplaced padding, or non-zero trailing bits.
Result<std::string> base64Decode(std::string_view text);

// Lower-case digits.
std::string hexEncode(std::string_view data);
std::string hexEncode(ByteSpan data);
// Accepts both cases. Fails with "encoding/hex: invalid byte: U+0067 'g'" or
// "encoding/hex: odd length hex string".
Result<std::string> hexDecode(std::string_view text);

// Escapes text for use as a URL query component: letters, digits and "-_.~" stay, a space
// becomes "+", every other byte becomes %XX (upper-case hex).
std::string queryEscape(std::string_view text);

}  // namespace core
