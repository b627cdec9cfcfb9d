// Fuzz entry for the release reply decoder of the maker's service and the version rules
// applied to what it decoded: any text must decode or fail, never crash; a version is
// never newer than itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = update::decodeRelease(text);
  if (!r) return 0;
  (void)update::parts(r->Version);
  (void)update::installerName(r->Version);
  if (update::Newer(r->Version, r->Version)) __builtin_trap();
  (void)update::Newer(r->Version, r->MinVersion);
  return 0;
}
