// A throwaway certificate authority for tests and the demo: made fresh at start, its
// certificate written to a PEM file in a private temporary folder that the destructor
// removes. It issues server certificates for any list of names.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/core/error.h"

namespace testbed {

struct KeyPair {
  std::string certPem;  // the leaf certificate
  std::string keyPem;   // its private key (PKCS#8, unencrypted)
};

class CertAuthority {
 public:
  // A new CA (ECDSA P-256, valid from one hour ago for 30 days). Its certificate is
  // written to "<fresh temp folder>/ca.pem".
  static core::Result<std::shared_ptr<CertAuthority>> create(const std::string& commonName = "Testbed CA");
  ~CertAuthority();
  CertAuthority(const CertAuthority&) = delete;
  CertAuthority& operator=(const CertAuthority&) = delete;

  const std::string& pem() const { return pem_; }
  const std::string& file() const { return file_; }
  // The temporary folder (ca.pem lives there; callers may put more files in it).
  const std::string& dir() const { return dir_; }

  // A server certificate valid for every name: DNS names (wildcards such as
  // "*.demo.localhost" allowed) and IPv4/IPv6 addresses. Thread-safe.
  core::Result<KeyPair> issue(const std::vector<std::string>& names) const;

  struct Impl;

 private:
  CertAuthority() = default;
  std::unique_ptr<Impl> impl_;
  std::string pem_, file_, dir_;
};

}  // namespace testbed
