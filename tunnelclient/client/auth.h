// Proofs of a shared secret and the token authenticator of the control session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "tunnelclient/client/config.h"
#include "tunnelclient/msg/msg.h"

namespace tunnelclient::client {

// Lower-case hexadecimal MD5 of the secret's bytes followed by the decimal digits of
// timestamp (no separator).
std::string GetAuthKey(const std::string& secret, int64_t timestamp);

// The "token" method: signs the login always, pings and work connections only when the
// scope list asks for it ("HeartBeats", "NewWorkConns"). Immutable; thread-safe.
class TokenAuthSetter {
 public:
  explicit TokenAuthSetter(const AuthConfig& cfg) : token_(cfg.token), scopes_(cfg.additionalScopes) {}
  core::Status SetLogin(msg::Login& m) const;
  core::Status SetPing(msg::Ping& m) const;
  core::Status SetNewWorkConn(msg::NewWorkConn& m) const;

 private:
  bool hasScope(const char* s) const;
  const std::string token_;
  const std::vector<std::string> scopes_;
};

}  // namespace tunnelclient::client
