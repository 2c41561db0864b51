// Certificate enrolment at the EJBCA certificate authority: a new RSA key
// and certificate for an electronic key whose certificate is about to
// expire, issued through the authority's REST "pkcs10enroll" endpoint.
//
// Every enrolment makes a fresh RSA-2048 key, a PKCS#10 request for the
// subject CN=<box number>, serialNumber=0x<serial as 8 hex digits>, and
// posts it over TLS, presenting the client certificate pair loaded at
// construction. The authority's server is verified against the system's
// trusted roots (or, where a deployment or a test names one, a CA file) and
// its host name against the configured URL; only https is spoken.
//
// A failure to generate the key or to build the request ends the process
// with status 1: the renewal cannot go on without them and neither fails
// for any reason but a broken crypto library. Other failures are returned.
// The new private key leaves the process only inside the returned record;
// it, the client key and any passphrase never reach a log line.
//
// Thread safety: the settings and the client pair never change after
// construction; Enroll may run on many threads at once (each call has its
// own HTTP client).
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

#include "common/error.h"
#include "domain/model.h"
#include "service/interfaces.h"

namespace ostrel::service {

// The client certificate (with any chain that followed it in its file) and
// its private key, both as PEM text, checked to match.
struct ClientCertificatePair {
  std::string certificatePem;
  std::string keyPem;
};

struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* key) const;
};
using EvpPkey = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

class certificateService : public ICertificateService {
 public:
  // Use NewPrimeKeyService.
  certificateService(std::string primekeyURL, std::string pkiCAName, std::string pkiProfileName,
                     std::string pkiEntityName, ClientCertificatePair certificatePair, std::string trustedCAFile);
  certificateService(const certificateService&) = default;

  // Uses only the certificate's Key (serial, box number, key id). None is
  // never returned without an error: a reply without a certificate and a
  // record without key details are errors.
  MaybeResult<domain::CreatedCertificate> Enroll(const domain::Certificate& certificate) override;

  // The PEM text of a PKCS#10 request for `subject`'s key, signed with
  // `key` (SHA-256 with RSA).
  static Result<std::string> CreateRequest(const domain::KeyMinimal& subject, EVP_PKEY* key);

 private:
  // The two steps whose failure ends the process. Virtual so that a test
  // can make them fail.
  virtual Result<EvpPkey> generateKey() const;
  virtual Result<std::string> createRequest(const domain::KeyMinimal& subject, EVP_PKEY* key) const;

  // POSTs the JSON body to the enrolment URL and returns the reply body.
  Result<std::string> post(const std::string& url, const std::string& body) const;

  std::string primekeyURL;
  std::string pkiCAName;
  std::string pkiProfileName;
  std::string pkiEntityName;
  ClientCertificatePair certificatePair;
  // PEM file of the CA certificates that verify the authority's server in
  // place of the system's trusted roots; empty: the system's roots.
  std::string trustedCAFile;
};

// Loads the client pair from the two PEM files. Fails when a file cannot be
// read, holds no certificate or no unencrypted private key, or when the two
// do not match. `trustedCAFile` empty (the daemon) verifies the authority
// against the system's trusted roots, SSL_CERT_FILE and SSL_CERT_DIR
// included (wexo::UseSystemTrust).
Result<std::shared_ptr<certificateService>> NewPrimeKeyService(std::string url, std::string caName,
                                                               std::string profileName, std::string entityName,
                                                               const std::string& certificateFile,
                                                               const std::string& keyFile,
                                                               std::string trustedCAFile = "");

}  // namespace ostrel::service
