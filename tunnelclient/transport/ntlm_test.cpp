/*
 * Checks the NTLM helpers against published vectors and hand-built byte layouts, with no proxy or
 * network involved. The first two tests follow the chain of computation: digest, then the version
 * 2 key made from it, then the response proof. The last looks at raw message bytes and at input
 * the challenge parser must refuse.
 */
#include "tunnelclient/transport/ntlm.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tunnelclient::transport::ntlm {
namespace {

std::string hexOf(core::ByteSpan b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}
template <size_t N>
std::string hex(const std::array<uint8_t, N>& b) {
  return hexOf(core::ByteSpan(b.data(), N));
}

// The last input has 80 characters, the one case here that needs more than a single 64-byte MD4
// block.
TEST(Ntlm, MD4MatchesRfc1320) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (auto& c : cases) EXPECT_EQ(hexOf(md4(core::asBytes(c.in))), c.out) << c.in;
}

// The NTLMv2 example of the protocol's published documentation: user "User", domain
// "Domain", password "Password", server challenge 0123456789abcdef, client challenge aa..aa,
// time 0, target info with the domain "Domain" and the server "Server".
TEST(Ntlm, V2ResponseMatchesThePublishedExample) {
  EXPECT_EQ(hexOf(md4(utf16le("Password"))), "a46ecfd7d3e5be03630ec990b6f5164d");
  auto key = ntowfV2("User", "Password", "Domain");
  EXPECT_EQ(hex(key), "0c868a403bfd7a93a3001ef22ef02e3f");
  Challenge ch;
  ch.serverChallenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  // Each entry is a two-byte type and a two-byte length, low byte first, then UTF-16LE text: 0x0c
  // is 12 bytes, six characters. An all-zero entry ends the list.
  ch.targetInfo = {0x02, 0x00, 0x0c, 0x00, 'D', 0, 'o', 0, 'm', 0, 'a', 0, 'i', 0, 'n', 0,
                   0x01, 0x00, 0x0c, 0x00, 'S', 0, 'e', 0, 'r', 0, 'v', 0, 'e', 0, 'r', 0,
                   0x00, 0x00, 0x00, 0x00};
  std::array<uint8_t, 8> cc;
  cc.fill(0xaa);
  auto resp = ntlmV2Response(key, ch, cc, 0);
  // Just the leading 16 bytes, the proof, are compared; the blob follows them.
  EXPECT_EQ(hexOf(core::ByteSpan(resp.data(), 16)), "68cd0ab851e51c96aabc927bebef6a1c");
}

TEST(Ntlm, MessagesHaveTheirLayout) {
  EXPECT_EQ(splitDomain("CORP\\alice"), (std::pair<std::string, std::string>{"CORP", "alice"}));
  EXPECT_EQ(splitDomain("alice"), (std::pair<std::string, std::string>{"", "alice"}));
  auto neg = negotiateMessage("CORP", "");
  ASSERT_GE(neg.size(), 36u);
  // The explicit length 8 keeps the signature's closing NUL in the comparison.
  EXPECT_EQ(std::string(neg.begin(), neg.begin() + 8), std::string("NTLMSSP\0", 8));
  EXPECT_EQ(neg[8], 1);
  EXPECT_EQ(std::string(neg.end() - 4, neg.end()), "CORP");
  EXPECT_TRUE(neg[13] & 0x10);  // domain supplied

  // The first two lack the signature; the third has the wrong message type.
  for (auto bad : {core::Bytes{}, core::Bytes(32, 0), negotiateMessage("", "")}) {
    EXPECT_FALSE(parseChallenge(bad));
  }
  core::Bytes ch(48, 0);
  std::memcpy(ch.data(), "NTLMSSP\0\2\0\0\0", 12);
  ch[40] = 200;  // target info longer than the message
  ch[44] = 48;
  EXPECT_FALSE(parseChallenge(ch));
}

}  // namespace
}  // namespace tunnelclient::transport::ntlm
