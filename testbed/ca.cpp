/*
 * Makes a self-signed CA with OpenSSL and signs server certificates with it. Both kinds start in
 * newCert, which fills in serial, validity, key and subject; the caller then sets the issuer, adds
 * the extensions and signs last, since the signature covers all of that. create() also writes the
 * CA certificate to a fresh folder, whose path the object keeps for its destructor. OpenSSL
 * objects are held in owning pointers, so an early return on an error frees them.
 */
#include "testbed/ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace testbed {

namespace {

// Makes an OpenSSL free function part of the pointer's type, so the pointers below need no stored
// deleter.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Reports the oldest queued OpenSSL error and drops the rest, so that a later failure on this
// thread does not show a stale reason.
core::Error sslError(const std::string& what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return core::Error(what + ": " + buf);
}

KeyPtr newKey() { return KeyPtr(EVP_EC_gen("P-256")); }

// The context lets values refer to the certificates: "hash" is computed from the subject's public
// key, "keyid:always" is read from the issuer. Both must therefore be filled in before the call.
// X509_add_ext stores a copy, so ext is freed here either way.
bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate with a random serial, valid from an hour ago for 30 days.
CertPtr newCert(EVP_PKEY* key, const std::string& cn) {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit (0xff becomes 0x7f) keeps the encoded serial within 16 bytes; DER would
  // otherwise put a zero byte in front to keep it positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  return cert;
}

std::string certPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the string has to copy it before bio is destroyed on
  // return.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, n);
}

std::string keyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, n);
}

bool isIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

struct CertAuthority::Impl {
  KeyPtr key;
  CertPtr cert;
  mutable std::mutex mu;  // OpenSSL objects are not shared across threads while signing
};

core::Result<std::shared_ptr<CertAuthority>> CertAuthority::create(const std::string& commonName) {
  std::shared_ptr<CertAuthority> ca(new CertAuthority());
  ca->impl_ = std::make_unique<Impl>();
  Impl& im = *ca->impl_;
  im.key = newKey();
  if (!im.key) return core::fail(sslError("making the CA key"));
  im.cert = newCert(im.key.get(), commonName);
  if (!im.cert) return core::fail(sslError("making the CA certificate"));
  // Issuer equal to subject makes this the root; issue() later copies the same name into each leaf
  // so that the chain links up.
  X509_set_issuer_name(im.cert.get(), X509_get_subject_name(im.cert.get()));
  if (!addExt(im.cert.get(), im.cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExt(im.cert.get(), im.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExt(im.cert.get(), im.cert.get(), NID_subject_key_identifier, "hash")) {
    return core::fail(sslError("CA extensions"));
  }
  if (X509_sign(im.cert.get(), im.key.get(), EVP_sha256()) == 0) return core::fail(sslError("signing the CA"));
  ca->pem_ = certPem(im.cert.get());

  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/testbed-ca-XXXXXX";
  // mkdtemp replaces the X's in tmpl in place and creates the folder with access for the owner
  // only.
  if (mkdtemp(tmpl.data()) == nullptr) return core::fail("making a temporary folder for the CA failed");
  // Set before the file is written, so that the destructor removes the folder even when writing
  // fails.
  ca->dir_ = tmpl;
  ca->file_ = tmpl + "/ca.pem";
  std::ofstream out(ca->file_, std::ios::binary);
  out << ca->pem_;
  // Closing flushes the stream, so the check below also catches an error that shows up only then.
  out.close();
  if (!out) return core::fail("writing " + ca->file_ + " failed");
  return ca;
}

CertAuthority::~CertAuthority() {
  if (!dir_.empty()) {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

core::Result<KeyPair> CertAuthority::issue(const std::vector<std::string>& names) const {
  std::lock_guard lk(impl_->mu);
  KeyPtr key = newKey();
  if (!key) return core::fail(sslError("making a server key"));
  CertPtr cert = newCert(key.get(), names.empty() ? "localhost" : names.front());
  if (!cert) return core::fail(sslError("making a server certificate"));
  X509_set_issuer_name(cert.get(), X509_get_subject_name(impl_->cert.get()));
  // Builds OpenSSL's list syntax: {"localhost", "::1"} becomes "DNS:localhost,IP:::1". With no
  // names the string stays empty and the extension is left out, leaving only the common name
  // "localhost".
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (isIP(n) ? "IP:" : "DNS:") + n;
  }
  if ((!san.empty() && !addExt(cert.get(), impl_->cert.get(), NID_subject_alt_name, san)) ||
      !addExt(cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExt(cert.get(), impl_->cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExt(cert.get(), impl_->cert.get(), NID_ext_key_usage, "serverAuth") ||
      !addExt(cert.get(), impl_->cert.get(), NID_authority_key_identifier, "keyid:always")) {
    return core::fail(sslError("server certificate extensions"));
  }
  if (X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) == 0) return core::fail(sslError("signing"));
  return KeyPair{certPem(cert.get()), keyPem(key.get())};
}

}  // namespace testbed
