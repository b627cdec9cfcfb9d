// Fuzz entry for the reply decoders of the NAS endpoint and the maker's service, and for the
// NAS ID cleaner: any text must decode or fail with the decoder's own message, never crash,
// and a cleaned NAS ID always fits the NAS ID rules.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/config/config.h"

namespace {

bool decoderMessage(const std::string& t) {
  return t.starts_with("json: cannot unmarshal ") || t.starts_with("invalid JSON: ") ||
         t == "unexpected end of JSON input";
}

bool validID(std::string_view id) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (id.size() < 3 || id.size() > 32 || !alnum(id.front()) || !alnum(id.back())) return false;
  for (char c : id)
    if (!alnum(c) && c != '-') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = config::decodeConnection(text); !c && !decoderMessage(c.error().text())) __builtin_trap();
  if (auto s = config::decodeServiceConfig(text); !s && !decoderMessage(s.error().text())) __builtin_trap();
  if (auto id = config::checkID(text); id && !validID(*id)) __builtin_trap();
  return 0;
}
