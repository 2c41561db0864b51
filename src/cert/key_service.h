// The server's RSA key and certificate, and the check of key certificates
// against the trusted CA certificates.
//
// A KeyService is made once, initialised once, and then shared read-only by
// every session thread: PublicCertificate, SignRSA256 and Validate take no
// lock and are safe to call from many threads at once. The OpenSSL objects
// behind it are never changed after Init.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "common/error.h"
#include "utils/time.h"

namespace ostrel::cert {

inline const Error FailedParseCA = Error::New("failed parse CA");
inline const Error FailedParseCertificate = Error::New("failed parse certificate");

using Bytes = std::vector<std::uint8_t>;
using PrivateKey = std::shared_ptr<EVP_PKEY>;

// A parsed X.509 certificate; copies share the same read-only object.
class X509Certificate {
 public:
  explicit X509Certificate(std::shared_ptr<X509> x509) : x509_(std::move(x509)) {}

  X509* get() const { return x509_.get(); }
  std::string Subject() const;            // RFC 2253 string form
  std::string SubjectCommonName() const;  // the subject's common name, or empty
  utils::Time NotBefore() const;          // start of validity, UTC
  utils::Time NotAfter() const;           // end of validity, UTC
  // Checks an RSASSA-PKCS1-v1_5 SHA-256 signature over `data` with the
  // certificate's public key; fails also when that key is not RSA.
  Status VerifyRSA256(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) const;

 private:
  std::shared_ptr<X509> x509_;
};

// Key certificates whose chain verified against one pool, by the digest of
// the certificate encoded again after parsing (so the BER forms of one
// certificate share an entry), with the chain the verification built, and
// the digests of the texts received for them (so the same text again is not
// even parsed). Only successes are kept, and a kept chain counts only while
// the pool's clock lies within the dates of each of its certificates,
// compared as the verification compares them; past the bound the oldest is
// dropped. Thread-safe; every certificate it holds has its extension cache
// filled.
class VerifiedChains;

// Trusted CA certificates; copies share the same read-only store, clock and
// verified chains.
class CertificatePool {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr std::size_t kVerifiedChains = 10000;

  // `clock` is the time certificates are checked at (the system clock by
  // default); at most `verifiedChains` verified chains are remembered.
  explicit CertificatePool(WallClock clock = {}, std::size_t verifiedChains = kVerifiedChains);
  X509_STORE* get() const { return store_.get(); }
  std::size_t size() const { return size_; }
  // Adds a certificate given as DER; false when it does not parse. Its
  // extension cache is filled here, before any session can use it, and the
  // verified chains are forgotten. Not to be called once sessions run.
  bool AddDER(std::span<const std::uint8_t> der);

  std::chrono::system_clock::time_point Now() const { return clock_(); }
  VerifiedChains& verified() const { return *verified_; }
  // How many verified chains are remembered now.
  std::size_t VerifiedCount() const;

 private:
  std::shared_ptr<X509_STORE> store_;
  std::size_t size_ = 0;
  WallClock clock_;
  std::shared_ptr<VerifiedChains> verified_;
};

class KeyService {
 public:
  virtual ~KeyService() = default;
  // Loads the three files; must succeed before anything else is used.
  virtual Status Init() = 0;
  // The server certificate as PEM text.
  virtual std::string PublicCertificate() const = 0;
  // RSASSA-PKCS1-v1_5 over the SHA-256 digest of data; as long as the modulus.
  virtual Result<Bytes> SignRSA256(std::span<const std::uint8_t> data) const = 0;
  // Parses a key's PEM certificate and verifies it against the CA pool.
  virtual Result<X509Certificate> Validate(std::string_view certificate) const = 0;
};

// Reads nothing: Init loads the files.
std::unique_ptr<KeyService> NewFileBasedKeyService(std::string privateKeyFile, std::string publicCertificateFile,
                                                   std::string caFile);

// A CA pool from a PEM file: every block typed exactly "CERTIFICATE", with no
// headers, whose body parses; FailedParseCA when there is none.
Result<CertificatePool> SetupCertificatePool(const std::string& path);

// The first PEM block of `certificate` parsed as X.509 and verified against
// `pool` at the pool's current time: partial chains to any pool certificate,
// any extended key usage, no host name. A certificate whose chain verified
// before and is still within all its dates is not verified again: the
// certificate parsed then is returned, shared with every other caller.
Result<X509Certificate> Validate(const CertificatePool& pool, std::string_view certificate);

// The RSA key of the first PEM block, whose body must be PKCS#8; nullptr
// otherwise. A parse failure is logged at error level.
PrivateKey BytesToPrivateKey(std::string_view data);

}  // namespace ostrel::cert
