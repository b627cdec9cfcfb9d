// Fuzz entries for the two parsers of outside datagrams: STUN replies and sid datagrams.
// Neither may crash on any input; whatever decodes must encode again.
#include <cstddef>
#include <cstdint>

#include "tunnelclient/nathole/nathole.h"

namespace tunnelclient::nathole {

int fuzzStun(const uint8_t* data, size_t size) {
  auto m = stun::decode(core::ByteSpan(data, size));
  if (!m) return 0;
  auto again = stun::decode(stun::encode(*m));
  if (!again || again->attrs.size() != m->attrs.size() || again->type != m->type) __builtin_trap();
  (void)stun::readReply(*m);
  return 1;
}

int fuzzSid(const uint8_t* data, size_t size) {
  msg::Message m{msg::NatHoleSid{}};
  if (!DecodeMessageInto(core::ByteSpan(data, size), "fuzz-key", m)) return 0;
  if (!EncodeMessage(m, "fuzz-key")) __builtin_trap();
  return 1;
}

}  // namespace tunnelclient::nathole

#ifndef BRACKENLOW_NO_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tunnelclient::nathole::fuzzStun(data, size);
  tunnelclient::nathole::fuzzSid(data, size);
  return 0;
}
#endif
