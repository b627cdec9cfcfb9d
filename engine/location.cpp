/*
 * Builds and parses the SMB location text, with its password held encrypted. A caller passes the
 * password through protectPassword and hands the result to formatLocation; parseLocation walks the
 * text once from left to right and ends by calling revealPassword. Both password functions take
 * their key from processKey, so a location with a password can be read back only in the process
 * that wrote it.
 */
#include "engine/location.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <mutex>

namespace engine {
namespace {

constexpr size_t kNonce = 12, kTag = 16;

// The first call fills the key, and concurrent callers wait in call_once until it is ready.
// Without random bytes the process aborts, so no caller gets an unfilled key.
const std::array<unsigned char, 32>& processKey() {
  static std::array<unsigned char, 32> key;
  static std::once_flag once;
  std::call_once(once, [] {
    if (RAND_bytes(key.data(), int(key.size())) != 1) std::abort();
  });
  return key;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes give four characters; one byte left over gives two, and two give three. The shortest
// protected form, 28 bytes for an empty password, thus takes 36 + 2 = 38 characters.
std::string b64url(const std::string& in) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kB64[(v >> s) & 63];
  }
  if (size_t r = in.size() - i; r > 0) {
    uint32_t v = uint8_t(in[i]) << 16 | (r == 2 ? uint8_t(in[i + 1]) << 8 : 0);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    if (r == 2) out += kB64[(v >> 6) & 63];
  }
  return out;
}

// Old bits shifted out of the top of v do no harm, as only the newest are read. A possible length
// leaves 0, 2 or 4 bits at the end; 6 means a lone last character, too little for a byte, and is
// refused.
bool unb64url(std::string_view in, std::string& out) {
  uint32_t v = 0;
  int bits = 0;
  for (char c : in) {
    // Searching 64 characters leaves out the array's closing NUL, which would otherwise count as a
    // digit.
    const char* p = std::char_traits<char>::find(kB64, 64, c);
    if (p == nullptr) return false;
    v = v << 6 | uint32_t(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((v >> bits) & 0xff);
    }
  }
  return bits < 6;
}

void quote(std::string& out, std::string_view v) {
  out += '"';
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string protectPassword(std::string_view plain) {
  std::string nonce(kNonce, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), int(kNonce));
  std::string ct(plain.size(), '\0'), tag(kTag, '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, processKey().data(),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(ct.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()));
  EVP_EncryptFinal_ex(c, nullptr, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, int(kTag), tag.data());
  EVP_CIPHER_CTX_free(c);
  return b64url(nonce + ct + tag);
}

core::Result<std::string> revealPassword(std::string_view protectedForm) {
  std::string raw;
  if (!unb64url(protectedForm, raw) || raw.size() < kNonce + kTag)
    return core::fail("the password in the SMB location is not in protected form");
  // The fixed sizes at both ends give the cut: 29 raw bytes are 12 of nonce, 1 of ciphertext and
  // 16 of tag.
  std::string ct = raw.substr(kNonce, raw.size() - kNonce - kTag);
  std::string tag = raw.substr(raw.size() - kTag);
  std::string plain(ct.size(), '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, processKey().data(),
                     reinterpret_cast<const unsigned char*>(raw.data()));
  EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &n,
                    reinterpret_cast<const unsigned char*>(ct.data()), int(ct.size()));
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, int(kTag), tag.data());
  // The tag is compared here, so plain must not be used before this succeeds; another key or
  // altered text fails.
  bool good = EVP_DecryptFinal_ex(c, nullptr, &n) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!good) return core::fail("the password in the SMB location is not in protected form");
  return plain;
}

std::string formatLocation(std::string_view host, int port, std::string_view user,
                           std::string_view protectedPassword, std::string_view path) {
  std::string out = ":smb,host=";
  quote(out, host);
  out += ",port=" + std::to_string(port) + ",user=";
  quote(out, user);
  out += ",pass=";
  quote(out, protectedPassword);
  out += ':';
  out += path;
  return out;
}

// Parameters may come in any order, and a repeated one overrides the earlier value. An absent port
// stays 0; an absent user or password stays empty.
core::Result<Location> parseLocation(std::string_view text) {
  auto bad = [&] { return core::fail("not an SMB location: " + std::string(text.substr(0, 40))); };
  constexpr std::string_view prefix = ":smb";
  if (!text.starts_with(prefix)) return bad();
  size_t i = prefix.size();
  Location loc;
  std::string pass;
  bool havePass = false;
  while (i < text.size() && text[i] == ',') {
    ++i;
    size_t eq = text.find('=', i);
    if (eq == std::string_view::npos) return bad();
    std::string_view key = text.substr(i, eq - i);
    i = eq + 1;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      for (++i;; ++i) {
        if (i >= text.size()) return bad();
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            value += '"';
            ++i;
            continue;
          }
          ++i;
          break;
        }
        value += text[i];
      }
    } else {
      size_t end = text.find_first_of(",:", i);
      if (end == std::string_view::npos) return bad();
      value = std::string(text.substr(i, end - i));
      i = end;
    }
    if (key == "host") {
      loc.host = value;
    } else if (key == "port") {
      // At most five digits keep stoi from overflowing; 70000 gets through here and fails the
      // range check below.
      if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos)
        return bad();
      loc.port = std::stoi(value);
      if (loc.port > 65535) return bad();
    } else if (key == "user") {
      loc.user = value;
    } else if (key == "pass") {
      pass = value;
      havePass = true;
    } else {
      return bad();
    }
  }
  // A quoted value followed by anything but a comma or colon also ends up here.
  if (i >= text.size() || text[i] != ':') return bad();
  loc.path = std::string(text.substr(i + 1));
  if (loc.host.empty()) return core::fail("the SMB location names no host");
  if (havePass) {
    auto plain = revealPassword(pass);
    if (!plain) return std::unexpected(plain.error());
    loc.password = std::move(*plain);
  }
  return loc;
}

}  // namespace engine
