/*
 * Makes a throwaway key and certificate with GnuTLS and loads them into the caller's credentials.
 * The steps share rv: once one sets it to an error, the later rv steps are skipped, and that first
 * error is reported after the clean-up.
 */
#include "tunnelclient/client/visitor/self_signed.h"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <ctime>
#include <string>

namespace tunnelclient::visitor {

core::Status addSelfSignedCert(gnutls_certificate_credentials_t cred, std::string_view commonName) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  int rv = gnutls_x509_privkey_init(&key);
  if (rv == 0) rv = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rv == 0) rv = gnutls_x509_crt_init(&crt);
  uint8_t serial[16];
  gnutls_rnd(GNUTLS_RND_RANDOM, serial, sizeof serial);
  // DER integers are signed, so a set top bit would read as negative: a first byte of 0x9c becomes
  // 0x1c.
  serial[0] &= 0x7f;  // a positive number
  time_t now = time(nullptr);
  if (rv == 0) rv = gnutls_x509_crt_set_version(crt, 3);
  if (rv == 0) rv = gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  // Back-dating keeps the certificate valid for a clock up to an hour behind this one.
  if (rv == 0) rv = gnutls_x509_crt_set_activation_time(crt, now - 3600);
  if (rv == 0) rv = gnutls_x509_crt_set_expiration_time(crt, now + 3650L * 86400);
  if (rv == 0)
    rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, commonName.data(),
                                       static_cast<unsigned>(commonName.size()));
  if (rv == 0) rv = gnutls_x509_crt_set_key(crt, key);
  if (rv == 0) rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  if (rv == 0) rv = gnutls_certificate_set_x509_key(cred, &crt, 1, key);
  // Reached on success and failure alike; the null starting values show which handles were ever
  // made.
  if (crt) gnutls_x509_crt_deinit(crt);
  if (key) gnutls_x509_privkey_deinit(key);
  if (rv != 0) return core::fail(std::string("create certificate error: ") + gnutls_strerror(rv));
  return core::ok();
}

}  // namespace tunnelclient::visitor
