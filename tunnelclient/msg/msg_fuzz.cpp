// Fuzz entry for the message frame decoder: any byte sequence must decode to messages or fail
// with an error, never crash, and every decoded message must pack again.
#include <cstddef>
#include <cstdint>

#include "tunnelclient/msg/msg.h"

namespace tunnelclient::msg {

// Decodes frames from data until it is used up or a frame fails; returns the count decoded.
int fuzzUnpack(const uint8_t* data, size_t size) {
  core::ByteSpan in(data, size);
  int n = 0;
  while (!in.empty()) {
    auto r = MsgCtl::shared().Unpack(in);
    if (!r || !*r) break;
    if (!Pack((*r)->msg)) __builtin_trap();
    in = in.subspan((*r)->size);
    n++;
  }
  return n;
}

}  // namespace tunnelclient::msg

#ifndef BRACKENLOW_NO_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tunnelclient::msg::fuzzUnpack(data, size);
  return 0;
}
#endif
