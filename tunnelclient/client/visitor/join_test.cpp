/*
 * Tests Join and the compression wrapper over in-memory pipes, with writers on their own threads
 * while the test thread reads. The cases cover byte counts and shutdown, round trips around the
 * block limit, and the raw bytes on the wire including a damaged checksum.
 */
#include "tunnelclient/client/visitor/join.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace tunnelclient::visitor {
namespace {

using core::Bytes;
using core::ByteSpan;

// Returns an empty buffer on failure, so the caller's comparison fails.
Bytes readAll(core::Conn& c, size_t n) {
  Bytes out(n);
  if (!core::readFull(c, out)) out.clear();
  return out;
}

Bytes testData(size_t n) {
  Bytes b(n);
  std::mt19937 gen(7);
  // Alternates 4096-byte stretches of repeating text and random bytes, to mix compressible and
  // incompressible input; the fixed seed keeps runs identical.
  for (size_t i = 0; i < n; i++) b[i] = (i / 4096) % 2 ? uint8_t(gen()) : uint8_t("smb share data "[i % 15]);
  return b;
}

TEST(Join, CopiesBothWaysAndTheFirstEndClosesBoth) {
  auto [local, l2] = core::pipe("local", "l2");
  auto [r2, remote] = core::pipe("r2", "remote");
  size_t idleBefore = copyBufferPool().idle();
  JoinResult res;
  std::jthread j([&, l2 = l2, r2 = r2] { res = Join(l2, r2); });

  auto up = testData(100000), down = testData(70000);
  std::jthread w([&, local = local] { ASSERT_TRUE(local->write(up)); });
  EXPECT_EQ(readAll(*remote, up.size()), up);
  w.join();
  std::jthread w2([&, remote = remote] { ASSERT_TRUE(remote->write(down)); });
  EXPECT_EQ(readAll(*local, down.size()), down);
  w2.join();

  local->close();  // the local side ends: the remote side must see the end too
  uint8_t b[1];
  auto r = remote->read(b);
  ASSERT_FALSE(r);
  // Join writes res on its own thread, so res may be read only after this.
  j.join();
  EXPECT_EQ(res.outCount, up.size());
  EXPECT_EQ(res.inCount, down.size());
  // Both pumps return their buffers before Join ends, so at least two are idle.
  EXPECT_GE(copyBufferPool().idle(), std::min<size_t>(idleBefore + 2, 2));
}

TEST(Compression, RoundTripsEveryWriteSizeAndStartsWithTheStreamIdentifier) {
  auto [a, b] = core::pipe();
  auto [ca, releaseA] = WithCompressionFromPool(a);
  auto [cb, releaseB] = WithCompressionFromPool(b);
  auto data = testData(400000);
  std::jthread w([&, ca = ca] {
    size_t off = 0;
    // Sizes sit around the 65536-byte block limit: 65537 splits into chunks of 65536 and 1. These
    // add up to 331084, and the last write sends the remaining 68916.
    for (size_t n : {1ul, 10ul, 65536ul, 65537ul, 200000ul}) {
      ASSERT_TRUE(ca->write(ByteSpan(data.data() + off, n)));
      off += n;
    }
    ASSERT_TRUE(ca->write(ByteSpan(data.data() + off, data.size() - off)));
  });
  Bytes got = readAll(*cb, data.size());
  w.join();
  EXPECT_EQ(got, data);
  releaseA();
  releaseB();
  uint8_t x[1];
  EXPECT_FALSE(cb->read(x));  // released: no longer usable
}

TEST(Compression, WireFormatAndCorruptionDetected) {
  auto [a, b] = core::pipe();
  auto [ca, release] = WithCompressionFromPool(a);
  Bytes text(5000, 'a');
  std::jthread w([&, ca = ca] { (void)ca->write(text); });
  Bytes hdr = readAll(*b, 10);
  EXPECT_EQ(hdr, (Bytes{0xff, 6, 0, 0, 's', 'N', 'a', 'P', 'p', 'Y'}));
  Bytes ch = readAll(*b, 4);
  ASSERT_EQ(ch.size(), 4u);
  EXPECT_EQ(ch[0], 0x00);  // compressible: a compressed chunk
  // Three length bytes, lowest first; they cover the checksum and the compressed data.
  size_t n = ch[1] | ch[2] << 8 | ch[3] << 16;
  EXPECT_LT(n, 1000u);
  Bytes body = readAll(*b, n);
  w.join();
  release();

  // The same chunk with one flipped checksum bit must be refused.
  auto [c, d] = core::pipe();
  auto [cd, release2] = WithCompressionFromPool(d);
  std::jthread w2([&, c = c] {
    (void)c->write(hdr);
    (void)c->write(ch);
    // The body starts with the checksum, so this damages its lowest byte and leaves the compressed
    // data intact.
    body[0] ^= 1;
    (void)c->write(body);
  });
  uint8_t buf[16];
  auto r = cd->read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "snappy: corrupt input");
  c->close();
  w2.join();
  release2();
}

}  // namespace
}  // namespace tunnelclient::visitor
