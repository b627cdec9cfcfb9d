// The SMB location: the text that names, for one engine call, the server, the account and
// the path. Syntax:
//
//   :smb,host="<host>",port=<decimal>,user="<user>",pass="<protected password>":<path>
//
// Quoted values double every '"' inside them, so no character in them (quote, comma, colon)
// can end a value early; the path is everything after the colon that closes the parameter
// list and is taken unchanged. The password never stands in the text in plain form: it is
// carried in the protected form made by protectPassword, which only this process can undo.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace engine {

struct Location {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;  // plain after parseLocation; protected inside the text
  std::string path;      // "" for the server itself, "share" or "share/dir/file"
};

// The protected form of a password: AES-256-GCM under a key made at random once per process
// (never stored), with a fresh nonce, in unpadded Base64url. Reversible only in-process.
std::string protectPassword(std::string_view plain);
core::Result<std::string> revealPassword(std::string_view protectedForm);

// Writes the location; `password` must already be in protected form.
std::string formatLocation(std::string_view host, int port, std::string_view user,
                           std::string_view protectedPassword, std::string_view path);
// Reads a location and undoes the password's protection.
core::Result<Location> parseLocation(std::string_view text);

}  // namespace engine
