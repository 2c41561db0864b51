// A throw-away PKI made with the openssl command line: a CA, and RSA-2048
// key pairs (PKCS#8 PEM) with certificates that the CA signed. Everything is
// written into the given folder.
#pragma once

#include <filesystem>
#include <string>

namespace ostrel::testing {

struct CertPaths {
  std::filesystem::path key;   // PKCS#8 RSA private key, PEM
  std::filesystem::path cert;  // certificate, PEM
};

class TestPki {
 public:
  // Creates a CA named `ca_name` in `dir`.
  explicit TestPki(std::filesystem::path dir, const std::string& ca_name = "Ostrel Test CA");

  // A PKI whose CA files (ca.key, ca.crt) already exist in `dir`.
  static TestPki Reuse(std::filesystem::path dir);

  const CertPaths& ca() const { return ca_; }

  struct Options {
    int days = 365;
    std::string ext_key_usage;  // e.g. "clientAuth"; empty for none
    bool expired = false;       // validity entirely in the past
  };
  // Issues a certificate with subject CN=`cn`; files are named after `name`.
  CertPaths Issue(const std::string& name, const std::string& cn, const Options& options);
  CertPaths Issue(const std::string& name, const std::string& cn) { return Issue(name, cn, Options{}); }

 private:
  TestPki() = default;
  std::filesystem::path dir_;
  CertPaths ca_;
};

}  // namespace ostrel::testing
