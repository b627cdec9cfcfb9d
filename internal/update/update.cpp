/*
 * Decodes a release reply, builds the address that asks for one, and decides whether a downloaded
 * file may be installed. verify ties the file to the release in two steps: the file's digest must
 * equal the checksum, and the signature must cover that checksum under the given key. The
 * functions keep no state of their own, and failures come back as error values.
 */
#include "internal/update/update.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cctype>

#include "internal/config/settings.h"
#include "internal/core/codec.h"
#include "internal/core/json.h"

namespace update {

core::Status verify(core::ByteSpan digest, const Release& r, std::string_view releaseKeyHex) {
  auto want = core::hexDecode(r.SHA256);
  if (!want || want->size() != 32) return core::fail("release checksum is malformed");
  // hexEncode gives lower-case digits, so the release's checksum is lowered before the texts are
  // compared: "AB" matches "ab".
  std::string wantHex = r.SHA256;
  for (char& c : wantHex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (core::hexEncode(digest) != wantHex)
    return core::fail("downloaded file does not match its checksum");
  auto key = core::hexDecode(releaseKeyHex);
  if (!key || key->size() != 32) return core::fail("built-in signing key is invalid");
  // Only the Base64 form is checked here. A signature of the wrong length, even an empty one,
  // fails in the verification below and gets the mismatch text.
  auto sig = core::base64Decode(r.Signature);
  if (!sig) return core::fail("release signature is malformed");

  auto bytes = [](const auto& b) { return reinterpret_cast<const unsigned char*>(b.data()); };
  bool good = false;
  if (EVP_PKEY* pkey =
          EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(*key), key->size())) {
    if (EVP_MD_CTX* md = EVP_MD_CTX_new()) {
      // The message is the checksum's 32 raw bytes (plain Ed25519, no pre-hash, no context).
      good = EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
             EVP_DigestVerify(md, bytes(*sig), sig->size(), bytes(*want), want->size()) == 1;
      EVP_MD_CTX_free(md);
    }
    EVP_PKEY_free(pkey);
  }
  // A failed verification can leave entries in this thread's OpenSSL error queue, where a later,
  // unrelated OpenSSL call could mistake them for its own.
  ERR_clear_error();
  if (!good) return core::fail("release signature does not match \u2014 refusing to install");
  return core::ok();
}

core::Result<Release> decodeRelease(std::string_view body) {
  auto v = core::parseFirst(body);
  if (!v) return core::fail(v.error());
  Release r;
  // A body of null decodes to a release with all fields empty; Check then rejects it as
  // incomplete.
  if (v->is_null()) return r;
  if (auto st = core::requireObject(*v, "update.Release"); !st) return core::fail(st.error());
  const std::pair<const char*, std::string*> fields[] = {
      {"version", &r.Version}, {"url", &r.URL},
      {"sha256", &r.SHA256},   {"signature", &r.Signature},
      {"notes", &r.Notes},     {"minVersion", &r.MinVersion},
      {"notice", &r.Notice},   {"noticeLevel", &r.NoticeLevel},
  };
  // Stops at the first field of the wrong type, in table order. Keys outside the table are
  // ignored.
  for (auto [key, out] : fields) {
    if (auto st = core::readString(*v, "Release", key, *out); !st) return core::fail(st.error());
  }
  return r;
}

std::string checkURL(std::string_view baseURL, std::string_view version,
                     std::string_view installID) {
  if (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  std::string url(baseURL);
  url += "/api/v1/app/latest?os=";
  url += config::kOS;
  url += "&arch=";
  url += config::kArch;
  url += "&ver=" + core::queryEscape(version);
  url += "&iid=" + core::queryEscape(installID);
  return url;
}

}  // namespace update
