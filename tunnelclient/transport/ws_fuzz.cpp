// Fuzz entry for the WebSocket frame decoder and the HTTP reply head reader: any bytes from
// the server must give data, control events or a protocol error, never a crash.
#include <cstddef>
#include <cstdint>

#include "tunnelclient/transport/fuzz_conn.h"
#include "tunnelclient/transport/http1.h"
#include "tunnelclient/transport/websocket.h"

namespace tunnelclient::transport::ws {

using fuzz::BufConn;

// Feeds data to a client-role decoder in pieces whose sizes come from the first byte; returns
// the number of events.
int fuzzFrames(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = 1 + data[0] % 64;
  core::Bytes in(data + 1, data + size);
  FrameDecoder d(FrameDecoder::Role::Client);
  int events = 0;
  for (size_t pos = 0; pos < in.size();) {
    size_t end = std::min(in.size(), pos + step);
    std::span<uint8_t> chunk(in.data() + pos, end - pos);
    while (!chunk.empty()) {
      FrameDecoder::Event ev;
      size_t n = d.feed(chunk, ev);
      if (n > chunk.size()) __builtin_trap();
      if (ev.kind == FrameDecoder::Event::ProtocolError) return events + 1;
      if (ev.kind == FrameDecoder::Event::Data && (ev.data.empty() || ev.data.size() > n)) __builtin_trap();
      if (ev.kind != FrameDecoder::Event::None) events++;
      chunk = chunk.subspan(n);
    }
    pos = end;
  }
  BufConn c(data, size);
  (void)http1::readResponseHead(c);
  return events;
}

}  // namespace tunnelclient::transport::ws

#ifndef BRACKENLOW_NO_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tunnelclient::transport::ws::fuzzFrames(data, size);
  return 0;
}
#endif
