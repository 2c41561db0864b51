#include "cert/key_service.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "cert/pem.h"
#include "common/logging.h"
#include "common/openssl_error.h"

namespace ostrel::cert {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// The text of OpenSSL's root-cause error on this thread, or `fallback`; the
// thread's error queue is left empty either way.
std::string OpenSslError(std::string_view fallback) {
  return common::TakeOpenSSLError().value_or(std::string(fallback));
}

Result<std::string> ReadFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string data;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) data.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) return Fail(fmt::format("read {}: {}", path, std::strerror(err)));
  return data;
}

std::shared_ptr<X509> ParseDER(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr || p != der.data() + der.size()) {
    X509_free(x);
    ERR_clear_error();
    return nullptr;
  }
  return std::shared_ptr<X509>(x, X509_free);
}

CertificatePool PoolFromPem(std::string_view data) {
  CertificatePool pool;
  std::string_view rest = data;
  while (auto block = PemDecode(rest, &rest)) {
    if (block->Type != "CERTIFICATE" || !block->Headers.empty()) continue;
    pool.AddDER(block->Bytes);
  }
  return pool;
}

// The RSA key of the first PEM block: none without a block or for a key that
// is not RSA, an error when the body is not PKCS#8.
Result<PrivateKey> ParsePrivateKey(std::string_view data) {
  auto block = PemDecode(data);
  if (!block) return PrivateKey{};
  const unsigned char* p = block->Bytes.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(block->Bytes.size())));
  if (!info || p != block->Bytes.data() + block->Bytes.size()) {
    ERR_clear_error();
    return Fail("failed to parse private key: not a PKCS#8 key");
  }
  EVP_PKEY* key = EVP_PKCS82PKEY(info.get());
  if (key == nullptr) return Fail(fmt::format("failed to parse private key: {}", OpenSslError("unknown key")));
  PrivateKey owned(key, EVP_PKEY_free);
  if (!EVP_PKEY_is_a(key, "RSA")) return PrivateKey{};
  return owned;
}

utils::Time FromAsn1(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return utils::Time();
  }
  return utils::Time::FromDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

class keyService final : public KeyService {
 public:
  keyService(std::string private_key_file, std::string public_certificate_file, std::string ca_file)
      : privateKeyFile(std::move(private_key_file)),
        publicCertificateFile(std::move(public_certificate_file)),
        caFile(std::move(ca_file)) {}

  Status Init() override {
    auto key_data = ReadFile(privateKeyFile);
    if (!key_data) return Fail("failed load private key", key_data.error());
    auto key = ParsePrivateKey(*key_data);
    if (!key) {
      logging::Err().Msg(key.error().Message());
      return Fail("failed load private key", key.error());
    }
    if (!*key) return Fail("failed load private key");

    auto cert_data = ReadFile(publicCertificateFile);
    if (!cert_data) return Fail("failed load public certificate", cert_data.error());
    std::optional<PemBlock> cert_block;
    std::string_view rest = *cert_data;
    while (auto block = PemDecode(rest, &rest)) {
      std::string type = block->Type;
      for (char& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (type == "certificate") {
        cert_block = std::move(block);
        break;
      }
    }
    if (!cert_block) return Fail("failed decode public certificate");

    auto ca_data = ReadFile(caFile);
    if (!ca_data) return Fail("failed load ca certificate", ca_data.error());
    CertificatePool pool = PoolFromPem(*ca_data);
    if (pool.size() == 0) return std::unexpected(FailedParseCA);

    privateKey = std::move(*key);
    publicCertData = PemEncode(*cert_block);
    certificatePool = std::move(pool);
    return {};
  }

  std::string PublicCertificate() const override { return publicCertData; }

  Result<Bytes> SignRSA256(std::span<const std::uint8_t> data) const override {
    if (!privateKey) return Fail("key service not initialised");
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    std::size_t len = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, privateKey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1) {
      return Fail(OpenSslError("signing failed"));
    }
    Bytes sig(len);
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1) {
      return Fail(OpenSslError("signing failed"));
    }
    sig.resize(len);
    return sig;
  }

  Result<X509Certificate> Validate(std::string_view certificate) const override {
    return cert::Validate(certificatePool, certificate);
  }

 private:
  const std::string privateKeyFile;
  const std::string publicCertificateFile;
  const std::string caFile;
  PrivateKey privateKey;
  std::string publicCertData;
  CertificatePool certificatePool;
};

// The X.509 extensions of a certificate are read into a cache inside the
// object on first use, under the object's lock, while other readers of the
// same object take no lock. A certificate that several sessions use at once
// (a pool certificate, a remembered key certificate) therefore has its cache
// filled once, before any session can reach it.
void FillExtensionCache(X509* x) {
  if (X509_check_purpose(x, -1, 0) != 1) ERR_clear_error();
}

// Whether `now` lies within the dates of `x`, by the comparison that the
// verification makes (X509_cmp_time: valid from notBefore on, expired at
// notAfter itself); a date that does not read counts as outside.
bool WithinDates(const X509* x, std::time_t now) {
  const int from = X509_cmp_time(X509_get0_notBefore(x), &now);
  const int until = X509_cmp_time(X509_get0_notAfter(x), &now);
  if (from == 0 || until == 0) ERR_clear_error();
  return from < 0 && until > 0;
}

using Digest = std::array<std::uint8_t, SHA256_DIGEST_LENGTH>;

// SHA-256 of `bytes`; the digest is fetched once, as an implicit fetch per
// call costs a provider lookup under a lock.
std::optional<Digest> Sha256(std::span<const std::uint8_t> bytes) {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  Digest d{};
  if (md == nullptr || EVP_Digest(bytes.data(), bytes.size(), d.data(), nullptr, md, nullptr) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return d;
}

}  // namespace

// Two bounded maps: verified chains by the SHA-256 of the certificate as
// OpenSSL encodes it again after parsing (i2d_X509), and the SHA-256 of each
// text received for such a certificate. The re-encoding makes the BER forms
// that the parser takes for one certificate (a length in more bytes than
// needed, a BIT STRING in constructed form) share one chain; it keeps the
// signed part exactly as received, so two texts share a chain only when
// their signed bytes are the same. Naming each received text lets a key
// that sends the same bytes every time skip the parse, in OpenSSL 3.0 the
// dearest part of a remembered check; a flood of other forms of one
// certificate pushes out only such names, never a chain.
class VerifiedChains {
 public:
  explicit VerifiedChains(std::size_t capacity) : chains_(capacity), received_(capacity) {}

  // The key of a parsed certificate; none when it does not encode.
  static std::optional<Digest> KeyOf(X509* x) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    std::optional<Digest> key;
    if (n > 0) key = Sha256({der, static_cast<std::size_t>(n)});
    OPENSSL_free(der);
    if (!key) ERR_clear_error();
    return key;
  }

  // The remembered certificate of a text received before, when `now` lies
  // within the dates of each certificate of its chain.
  std::shared_ptr<X509> FindReceived(const Digest& received, std::time_t now) const {
    std::lock_guard lock(mu_);
    const Digest* key = received_.Find(received);
    return key == nullptr ? nullptr : TakenAt(*key, now);
  }

  // The same by the key of the parsed text; on a hit, the text received
  // becomes another name of the chain.
  std::shared_ptr<X509> Find(const Digest& key, const Digest& received, std::time_t now) {
    std::lock_guard lock(mu_);
    auto certificate = TakenAt(key, now);
    if (certificate) received_.Put(received, key);
    return certificate;
  }

  // Remembers a chain that verified; `chain` is the one the verification
  // built, the certificate first.
  void Add(const Digest& key, const Digest& received, std::shared_ptr<X509> certificate, STACK_OF(X509) * chain) {
    if (chain == nullptr || sk_X509_num(chain) == 0) return;
    FillExtensionCache(certificate.get());
    Chain c{std::move(certificate)};
    for (int i = 1; i < sk_X509_num(chain); ++i) {
      X509* above = sk_X509_value(chain, i);
      if (X509_up_ref(above) != 1) return;
      c.emplace_back(above, X509_free);
    }
    std::lock_guard lock(mu_);
    chains_.Put(key, std::move(c));
    received_.Put(received, key);
  }

  void Clear() {
    std::lock_guard lock(mu_);
    chains_.Clear();
    received_.Clear();
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return chains_.Size();
  }

 private:
  // The key certificate, handed to every session that presents it, then the
  // certificates above it as the verification found them in the pool.
  using Chain = std::vector<std::shared_ptr<X509>>;

  // At most `capacity` values by digest; past that the oldest goes.
  template <typename V>
  class Bounded {
   public:
    explicit Bounded(std::size_t capacity) : capacity_(capacity) {}
    const V* Find(const Digest& k) const {
      auto it = map_.find(k);
      return it == map_.end() ? nullptr : &it->second;
    }
    void Put(const Digest& k, V v) {
      if (capacity_ == 0 || !map_.insert_or_assign(k, std::move(v)).second) return;
      order_.push_back(k);
      if (map_.size() > capacity_) {
        map_.erase(order_.front());
        order_.pop_front();
      }
    }
    void Clear() {
      map_.clear();
      order_.clear();
    }
    std::size_t Size() const { return map_.size(); }

   private:
    struct Hash {
      std::size_t operator()(const Digest& d) const {
        std::size_t h;
        std::memcpy(&h, d.data(), sizeof h);
        return h;
      }
    };
    const std::size_t capacity_;
    std::unordered_map<Digest, V, Hash> map_;
    std::deque<Digest> order_;  // keys of map_, oldest first
  };

  // The chain's certificate when it is remembered and `now` lies within the
  // dates of each certificate of it; mu_ held.
  std::shared_ptr<X509> TakenAt(const Digest& key, std::time_t now) const {
    const Chain* chain = chains_.Find(key);
    if (chain == nullptr) return nullptr;
    for (const auto& c : *chain) {
      if (!WithinDates(c.get(), now)) return nullptr;
    }
    return chain->front();
  }

  mutable std::mutex mu_;
  Bounded<Chain> chains_;
  Bounded<Digest> received_;
};

CertificatePool::CertificatePool(WallClock clock, std::size_t verifiedChains)
    : store_(X509_STORE_new(), X509_STORE_free),
      clock_(clock ? std::move(clock) : WallClock([] { return std::chrono::system_clock::now(); })),
      verified_(std::make_shared<VerifiedChains>(verifiedChains)) {}

std::size_t CertificatePool::VerifiedCount() const { return verified_->Size(); }

bool CertificatePool::AddDER(std::span<const std::uint8_t> der) {
  auto x = ParseDER(der);
  if (!x) return false;
  FillExtensionCache(x.get());
  // Chains verified against the pool as it was do not speak for the new one.
  verified_->Clear();
  // A certificate already in the store is not an error worth refusing.
  if (X509_STORE_add_cert(store_.get(), x.get()) != 1) ERR_clear_error();
  ++size_;
  return true;
}

std::string X509Certificate::Subject() const {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(x509_.get()), 0, XN_FLAG_RFC2253) < 0) {
    ERR_clear_error();
    return "";
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<std::size_t>(n));
}

std::string X509Certificate::SubjectCommonName() const {
  X509_NAME* name = X509_get_subject_name(x509_.get());
  std::string cn;
  // The last common name wins, as when a name is read attribute by attribute.
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
    if (n >= 0) cn.assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
  }
  ERR_clear_error();
  return cn;
}

utils::Time X509Certificate::NotBefore() const { return FromAsn1(X509_get0_notBefore(x509_.get())); }
utils::Time X509Certificate::NotAfter() const { return FromAsn1(X509_get0_notAfter(x509_.get())); }

Status X509Certificate::VerifyRSA256(std::span<const std::uint8_t> data,
                                     std::span<const std::uint8_t> signature) const {
  EVP_PKEY* key = X509_get0_pubkey(x509_.get());
  if (key == nullptr || !EVP_PKEY_is_a(key, "RSA")) {
    ERR_clear_error();
    return Fail("not an RSA public key");
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    return Fail(OpenSslError("verification failed"));
  }
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) != 1) {
    ERR_clear_error();
    return Fail("verification error");
  }
  return {};
}

std::unique_ptr<KeyService> NewFileBasedKeyService(std::string privateKeyFile, std::string publicCertificateFile,
                                                   std::string caFile) {
  return std::make_unique<keyService>(std::move(privateKeyFile), std::move(publicCertificateFile),
                                      std::move(caFile));
}

Result<CertificatePool> SetupCertificatePool(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return std::unexpected(data.error());
  CertificatePool pool = PoolFromPem(*data);
  if (pool.size() == 0) return std::unexpected(FailedParseCA);
  return pool;
}

Result<X509Certificate> Validate(const CertificatePool& pool, std::string_view certificate) {
  auto block = PemDecode(certificate);
  if (!block) return std::unexpected(FailedParseCertificate);
  const std::time_t now = std::chrono::system_clock::to_time_t(pool.Now());
  VerifiedChains& verified = pool.verified();
  const auto received = Sha256(block->Bytes);
  if (received) {
    if (auto known = verified.FindReceived(*received, now)) return X509Certificate(std::move(known));
  }
  auto x = ParseDER(block->Bytes);
  if (!x) return std::unexpected(FailedParseCertificate);
  const auto key = received ? VerifiedChains::KeyOf(x.get()) : std::nullopt;
  if (key) {
    if (auto known = verified.Find(*key, *received, now)) return X509Certificate(std::move(known));
  }

  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), pool.get(), x.get(), nullptr) != 1) {
    return Fail(OpenSslError("cannot set up certificate verification"));
  }
  // Any pool certificate may anchor the chain; no purpose is set, so any
  // extended key usage passes.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_CTX_set_time(ctx.get(), 0, now);
  if (X509_verify_cert(ctx.get()) != 1) {
    const int err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return Fail(fmt::format("x509: {}", X509_verify_cert_error_string(err)));
  }
  if (key) verified.Add(*key, *received, x, X509_STORE_CTX_get0_chain(ctx.get()));
  return X509Certificate(std::move(x));
}

PrivateKey BytesToPrivateKey(std::string_view data) {
  auto key = ParsePrivateKey(data);
  if (!key) {
    logging::Err().Msg(key.error().Message());
    return nullptr;
  }
  return *key;
}

}  // namespace ostrel::cert
