// Certificates made on the spot: the accepting side of a direct QUIC connection presents a
// fresh self-signed one (its peer verifies none), so no key is ever stored.
//
// Threading: no shared state; call from any thread.
#pragma once

#include <gnutls/gnutls.h>

#include <string_view>

#include "internal/core/error.h"

namespace tunnelclient::visitor {

// Makes a new P-256 key and a self-signed certificate for it (version 3, a random serial,
// valid from an hour ago for ten years, the common name given) and puts both into cred.
core::Status addSelfSignedCert(gnutls_certificate_credentials_t cred, std::string_view commonName);

}  // namespace tunnelclient::visitor
