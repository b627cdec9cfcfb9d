/*
 * Checks the encryption in two ways: against the openssl command-line tool, and by round trips
 * through the library itself. Keys, vectors and ciphertext are compared as lower-case hex strings,
 * so a failure prints readable values. The stream tests run over the two ends of core::pipe(),
 * with writers on their own threads while the test thread reads.
 */
#include "tunnelclient/transport/crypto.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tunnelclient/transport/testutil.h"

namespace tunnelclient::transport {
namespace {

// Two digits per byte, high half first: 0x0a gives "0a", so the result is twice as long as the
// input.
std::string hex(core::ByteSpan b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Reference values from the openssl tool, computed independently of this library's calls.
std::string opensslKey(const std::string& secret) {
  // The parameters are spelled out and not taken from the library, so a changed salt, iteration
  // count or key length there makes the comparison fail.
  auto out = testing::run("openssl kdf -keylen 16 -kdfopt digest:SHA1 -kdfopt pass:" + secret +
                          " -kdfopt salt:kvz -kdfopt iter:64 PBKDF2");
  // EXPECT and not ASSERT, which needs a function returning void. On failure the empty string
  // below then fails the caller's comparison too.
  EXPECT_TRUE(out) << out.error().text();
  std::string k = trimmed(out.value_or(""));
  // The tool prints pairs like "AB:CD"; without colons and in lower case they match what hex()
  // gives.
  std::erase(k, ':');
  for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

std::string opensslCfbEncrypt(const std::string& keyHex, const std::string& ivHex, const std::string& plain) {
  auto dir = testing::certs().dir;
  // The temporary stream is destroyed at the end of this statement, which flushes the file before
  // openssl opens it.
  std::ofstream(dir + "/plain.bin", std::ios::binary) << plain;
  // With -v, od prints repeated lines in full instead of a "*"; tr then joins everything into one
  // hex string.
  auto out = testing::run("openssl enc -aes-128-cfb -nosalt -K " + keyHex + " -iv " + ivHex + " -in " + dir +
                          "/plain.bin | od -An -tx1 -v | tr -d ' \\n'");
  EXPECT_TRUE(out) << out.error().text();
  return out.value_or("");
}

TEST(Crypto, KeyAndCipherMatchTheOpensslTool) {
  for (std::string secret : {"relay-token-123", "s3cr3t"}) {
    EXPECT_EQ(hex(deriveKey(secret)), opensslKey(secret)) << secret;
  }
  // A sealed block: the vector, then what `openssl enc -aes-128-cfb` makes of the data.
  std::string plain(1000, '\0');
  // 31 is odd, so the first 256 bytes take every value once. The size of 1000 is 62 blocks of 16
  // and 8 bytes over, which covers a partial last block.
  for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<char>(i * 31 + 7);
  auto block = Encode(core::asBytes(plain), "relay-token-123").value();
  ASSERT_EQ(block.size(), plain.size() + 16);
  std::string iv = hex(core::ByteSpan(block.data(), 16));
  EXPECT_EQ(hex(core::ByteSpan(block.data() + 16, plain.size())),
            opensslCfbEncrypt(opensslKey("relay-token-123"), iv, plain));
  auto back = Decode(block, "relay-token-123").value();
  EXPECT_EQ(std::string(back.begin(), back.end()), plain);
}

TEST(Crypto, DecodeOfShortBlocks) {
  // One byte short of a vector fails, while exactly a vector is a valid block of empty data.
  auto r = Decode(core::Bytes(15), "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ciphertext too short");
  auto e = Decode(core::Bytes(16), "k");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());
  EXPECT_NE(Encode({}, "k").value(), Encode({}, "k").value());  // fresh vector per call
}

TEST(Crypto, StreamsSendTheirVectorFirstAndDecryptAcrossWrites) {
  auto [a, b] = core::pipe();
  auto enc = NewCryptoReadWriter(a, "token");
  auto enc2 = NewCryptoReadWriter(a, "token");
  // The first message is 6 bytes, so the second write starts inside a 16-byte cipher block and
  // must go on from there.
  std::string msg1 = "hello ", msg2 = std::string(70000, 'z') + "end";
  core::Bytes raw;
  std::jthread w([&] {
    ASSERT_TRUE(enc->write(core::asBytes(msg1)));
    ASSERT_TRUE(enc->write(core::asBytes(msg2)));
  });
  raw.resize(16 + msg1.size() + msg2.size());
  ASSERT_TRUE(core::readFull(*b, raw));
  // The first writer must be finished before enc2 writes, as both send into the same pipe end.
  w.join();
  // The vector, then one continuous CFB stream under it, as the tool computes it.
  std::string iv = hex(core::ByteSpan(raw.data(), 16));
  EXPECT_EQ(hex(core::ByteSpan(raw.data() + 16, raw.size() - 16)),
            opensslCfbEncrypt(opensslKey("token"), iv, msg1 + msg2));

  // Two streams from one key start with different vectors.
  std::jthread w2([&] { ASSERT_TRUE(enc2->write(core::asBytes(std::string("x")))); });
  // 16 bytes of vector and one for the encrypted "x", so the whole write is taken.
  uint8_t iv2[17];
  ASSERT_TRUE(core::readFull(*b, iv2));
  w2.join();
  EXPECT_NE(hex(core::ByteSpan(iv2, 16)), iv);
}

TEST(Crypto, BothDirectionsAtOnceAndErrorsStick) {
  auto [a, b] = core::pipe();
  auto x = WithEncryption(a, "k2");
  auto y = NewCryptoReadWriter(b, "k2");
  std::string big(300000, 'q');
  // A period of 251 does not line up with blocks or buffers sized in powers of two, so lost or
  // swapped pieces show up.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i % 251);
  auto pump = [&](core::ConnPtr from, core::ConnPtr to) {
    std::jthread w([&] { ASSERT_TRUE(from->write(core::asBytes(big))); });
    std::string got(big.size(), '\0');
    ASSERT_TRUE(core::readFull(*to, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    EXPECT_EQ(got, big);
  };
  // One thread sends x to y while this one sends y to x, so each wrapper has one reader and one
  // writer at work.
  std::jthread t1([&] { pump(x, y); });
  pump(y, x);
  t1.join();

  x->close();  // closes the pipe end below, once
  x->close();
  uint8_t buf[4];
  auto r1 = y->read(buf);
  ASSERT_FALSE(r1);
  auto r2 = y->read(buf);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r1.error().text(), r2.error().text());
  // NewCryptoReadWriter's close leaves the stream below alone.
  auto [c, d] = core::pipe();
  NewCryptoReadWriter(c, "k")->close();
  std::jthread w([&] { ASSERT_TRUE(c->write(core::asBytes(std::string("ok")))); });
  uint8_t two[2];
  EXPECT_TRUE(core::readFull(*d, two));
}

}  // namespace
}  // namespace tunnelclient::transport
