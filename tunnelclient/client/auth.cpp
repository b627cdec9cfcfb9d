/*
 * Signs control-session messages by hashing the token together with a timestamp that travels in
 * the same message, so a holder of the token can recompute the key.
 */
#include "tunnelclient/client/auth.h"

#include <openssl/evp.h>

#include <algorithm>
#include <ctime>

namespace tunnelclient::client {

std::string GetAuthKey(const std::string& secret, int64_t timestamp) {
  std::string in = secret + std::to_string(timestamp);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), md, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; i++) {
    // High nibble first: byte 0x0a gives "0a", and MD5's 16 bytes give 32 characters.
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

bool TokenAuthSetter::hasScope(const char* s) const { return std::find(scopes_.begin(), scopes_.end(), s) != scopes_.end(); }

core::Status TokenAuthSetter::SetLogin(msg::Login& m) const {
  // Uses the timestamp already in m, so the caller must set it first; the other two setters stamp
  // the time themselves.
  m.privilege_key = GetAuthKey(token_, m.timestamp);
  return core::ok();
}

core::Status TokenAuthSetter::SetPing(msg::Ping& m) const {
  // Without the scope the message stays untouched and the result is still ok.
  if (!hasScope("HeartBeats")) return core::ok();
  m.timestamp = static_cast<int64_t>(std::time(nullptr));
  m.privilege_key = GetAuthKey(token_, m.timestamp);
  return core::ok();
}

core::Status TokenAuthSetter::SetNewWorkConn(msg::NewWorkConn& m) const {
  if (!hasScope("NewWorkConns")) return core::ok();
  m.timestamp = static_cast<int64_t>(std::time(nullptr));
  m.privilege_key = GetAuthKey(token_, m.timestamp);
  return core::ok();
}

}  // namespace tunnelclient::client
