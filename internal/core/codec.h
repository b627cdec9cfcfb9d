// Base64 (standard alphabet, "=" fill) and hexadecimal codecs. Decoding failures carry the
// texts users and logs see: "illegal base64 data at input byte N" (N counted from 0 over the
// whole input) and "encoding/hex: ..." for hexadecimal.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/conn.h"
#include "internal/core/error.h"

namespace core {

std::string base64Encode(ByteSpan data);
inline std::string base64Encode(std::string_view s) { return base64Encode(asBytes(s)); }
// Strict standard Base64 with fill; carriage returns and line feeds are skipped.
Result<Bytes> base64Decode(std::string_view text);

// Lower-case hexadecimal, two digits per byte, high half first.
std::string hexEncode(ByteSpan data);
// Accepts either case; fails on an odd length or a character that is not a hex digit.
Result<Bytes> hexDecode(std::string_view text);

}  // namespace core
