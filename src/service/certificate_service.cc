/*
 * Obtains a new RSA key and certificate for an electronic key from the certificate authority and
 * hands both back as one record. NewPrimeKeyService reads and checks the client pair once; after
 * that Enroll drives a renewal in a fixed order: generate the key, sign a request with it, post
 * the request as JSON, decode the certificate in the reply, and only then encode the private key.
 * Concurrent calls share the settings and the client pair, which post lends to libcurl without a
 * copy. OpenSSL and libcurl objects sit in unique_ptrs, so early returns release them.
 */
#include "service/certificate_service.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cert/pem.h"
#include "common/base64.h"
#include "common/logging.h"
#include "common/openssl_error.h"
#include "utils/json.h"
#include "wexo/http.h"

namespace ostrel::service {
namespace {

namespace json = utils::json;

// Enrolment requests get this long; a hung authority must not hold a
// renewal (and the monitor firing that runs it) for ever.
constexpr long kEnrolmentTimeoutMs = 60'000;
// Counts inside the enrolment limit, not on top of it: a connection set up in 10 s leaves 50 s for
// the request and its reply.
constexpr long kConnectTimeoutMs = 15'000;

// The request of the "pkcs10enroll" endpoint.
struct CertificateEnrolment {
  std::string CertificateRequest;
  std::string CertificateAuthorityName;
  std::string CertificateProfileName;
  std::string EndEntityProfileName;
  std::string Username;
  std::string Password;
  std::string KeyAlg;
  std::string KeySpec;
  bool IncludeChain = false;
};

// Enroll leaves Username and Password empty, so OmitEmpty keeps both names out of the body; the
// client certificate of the TLS connection identifies the caller instead.
void ToJson(json::Object& o, const CertificateEnrolment& v) {
  o.Field("certificate_request", v.CertificateRequest)
      .Field("certificate_authority_name", v.CertificateAuthorityName)
      .Field("certificate_profile_name", v.CertificateProfileName)
      .Field("end_entity_profile_name", v.EndEntityProfileName)
      .OmitEmpty("username", v.Username)
      .OmitEmpty("password", v.Password)
      .Field("key_alg", v.KeyAlg)
      .Field("key_spec", v.KeySpec)
      .Field("include_chain", v.IncludeChain);
}

struct EnrolmentResponse {
  std::string Certificate;  // standard Base64 of the DER form
  std::string SerialNumber;
  std::string ResponseFormat;
};

Status FromJson(const json::Value& j, EnrolmentResponse& v) {
  return json::Reader(j)
      .Field("certificate", v.Certificate)
      .Field("serial_number", v.SerialNumber)
      .Field("response_format", v.ResponseFormat)
      .status();
}

// The newest OpenSSL error as text, for errors that carry no secret.
std::string OpenSslError(std::string_view what) {
  // Without a queued OpenSSL error the result is `what` alone, with no trailing colon.
  auto text = common::TakeOpenSSLError();
  return text ? fmt::format("{}: {}", what, *text) : std::string(what);
}

// unique_ptr deleters for the OpenSSL C objects, so that a failing step can simply return. Freeing
// a memory BIO leaves the string it reads from untouched.
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct ReqDeleter {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct NameDeleter {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};

// Never asks for a passphrase: an encrypted client key fails to load rather
// than prompting on the daemon's terminal.
extern "C" int NoPassphrase(char*, int, int, void*) { return -1; }

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream text;
  // Inserting an empty file sets failbit on `text`, not on `in`, so it comes back as an empty
  // string; LoadClientPair then rejects it for holding no PEM block.
  text << in.rdbuf();
  if (in.bad()) return Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  return text.str();
}

Result<ClientCertificatePair> LoadClientPair(const std::string& certificateFile, const std::string& keyFile) {
  auto certificatePem = ReadFile(certificateFile);
  if (!certificatePem) return Fail(certificatePem.error());
  auto keyPem = ReadFile(keyFile);
  if (!keyPem) return Fail(keyPem.error());

  // A memory BIO made this way reads the string in place, so the text must stay alive and
  // unchanged until parsing is done.
  std::unique_ptr<BIO, BioDeleter> certBio(BIO_new_mem_buf(certificatePem->data(), static_cast<int>(certificatePem->size())));
  // Parses the first certificate only, the one the key is checked against below. A client
  // certificate must therefore come first in its file; any chain after it stays in the text handed
  // on.
  std::unique_ptr<X509, X509Deleter> certificate(
      certBio ? PEM_read_bio_X509(certBio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  if (!certificate) return Fail(OpenSslError("failed to find any PEM certificate in " + certificateFile));

  std::unique_ptr<BIO, BioDeleter> keyBio(BIO_new_mem_buf(keyPem->data(), static_cast<int>(keyPem->size())));
  EvpPkey key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  if (!key) {
    // OPENSSL_cleanse rather than memset, which a compiler may drop for a buffer that is about to
    // be freed.
    OPENSSL_cleanse(keyPem->data(), keyPem->size());
    // The OpenSSL error may quote the key file's structure, never its bytes;
    // it is still left out, so that nothing of a key reaches a log line.
    ERR_clear_error();
    return Fail("failed to find an unencrypted PEM private key in " + keyFile);
  }
  // A mismatch found here stops construction, instead of showing up as a failed TLS handshake at
  // the first renewal.
  if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(keyPem->data(), keyPem->size());
    return Fail("private key does not match public key");
  }
  // The parsed objects served only for the checks; the PEM text is what is kept, because post
  // passes it to libcurl in that form.
  return ClientCertificatePair{.certificatePem = std::move(*certificatePem), .keyPem = std::move(*keyPem)};
}

// ASN.1 PrintableString characters; other texts go as UTF8String.
bool IsPrintableString(std::string_view text) {
  // "Box 12-A" passes, "BOX_7" does not, since the underscore is outside the set. An empty text
  // passes. The bytes of a non-ASCII character fail the ranges, so such a text becomes a
  // UTF8String.
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
              std::string_view(" '()+,-./:=?").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool AddNameEntry(X509_NAME* name, int nid, const std::string& value) {
  // An explicit string type (not an MBSTRING_ flag) takes the text as it is,
  // without OpenSSL's upper length bounds (64 for a common name): a long box
  // number must not make the request fail, since that failure is fatal.
  int type = IsPrintableString(value) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
  // Position -1 with set 0 appends the entry as a relative name of its own, so the order of the
  // calls is the order in the subject.
  return X509_NAME_add_entry_by_NID(name, nid, type, reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

std::string Pem(std::string type, std::vector<std::uint8_t> der) {
  return cert::PemEncode(cert::PemBlock{.Type = std::move(type), .Headers = {}, .Bytes = std::move(der)});
}

void PrintOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// What CollectBody gathers for one transfer. The flag lets post tell an oversized reply from other
// write failures, which libcurl reports with the same code.
struct ReplySink {
  std::string body;
  bool tooBig = false;
};

// libcurl calls this for each piece of the body. Returning fewer bytes than offered makes it abort
// the transfer with a write error.
extern "C" std::size_t CollectBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<ReplySink*>(user);
  std::size_t len = size * n;
  // Checked before appending, so the body never grows past the limit; a reply of exactly that many
  // bytes is still accepted.
  if (sink->body.size() + len > wexo::kMaxReplyBody) {
    sink->tooBig = true;
    return 0;
  }
  try {
    sink->body.append(data, len);
  } catch (...) {
    return 0;  // no exception may cross libcurl
  }
  return len;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Defined here so that the header needs only OpenSSL's type declarations.
void EvpPkeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

certificateService::certificateService(std::string primekeyURL, std::string pkiCAName, std::string pkiProfileName,
                                       std::string pkiEntityName, ClientCertificatePair certificatePair,
                                       std::string trustedCAFile)
    : primekeyURL(std::move(primekeyURL)),
      pkiCAName(std::move(pkiCAName)),
      pkiProfileName(std::move(pkiProfileName)),
      pkiEntityName(std::move(pkiEntityName)),
      certificatePair(std::move(certificatePair)),
      trustedCAFile(std::move(trustedCAFile)) {}

Result<std::shared_ptr<certificateService>> NewPrimeKeyService(std::string url, std::string caName,
                                                               std::string profileName, std::string entityName,
                                                               const std::string& certificateFile,
                                                               const std::string& keyFile,
                                                               std::string trustedCAFile) {
  wexo::GlobalInit();
  // Loading the pair at construction makes a missing or mismatched file fail start-up work rather
  // than a later renewal.
  auto pair = LoadClientPair(certificateFile, keyFile);
  if (!pair) return Fail(pair.error());
  return std::make_shared<certificateService>(std::move(url), std::move(caName), std::move(profileName),
                                              std::move(entityName), std::move(*pair), std::move(trustedCAFile));
}

Result<EvpPkey> certificateService::generateKey() const {
  // Two primes, public exponent 65537, from OpenSSL's secure random source.
  EvpPkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048)));
  if (!key) return Fail(OpenSslError("failed generate RSA key"));
  return key;
}

Result<std::string> certificateService::createRequest(const domain::KeyMinimal& subject, EVP_PKEY* key) const {
  return CreateRequest(subject, key);
}

Result<std::string> certificateService::CreateRequest(const domain::KeyMinimal& subject, EVP_PKEY* key) {
  std::unique_ptr<X509_REQ, ReqDeleter> request(X509_REQ_new());
  std::unique_ptr<X509_NAME, NameDeleter> name(X509_NAME_new());
  if (!request || !name) return Fail("out of memory");
  // The serial is padded to at least eight upper-case hex digits: 6699 becomes 0x00001A2B.
  if (!AddNameEntry(name.get(), NID_commonName, subject.BoxNo) ||
      !AddNameEntry(name.get(), NID_serialNumber, fmt::format("0x{:08X}", subject.Serial))) {
    return Fail(OpenSslError("failed set request subject"));
  }
  // The setters store copies of the name and the public key, so `name` and `key` stay with their
  // owners. All fields must be set before signing, because the signature covers them.
  if (X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_subject_name(request.get(), name.get()) != 1 || X509_REQ_set_pubkey(request.get(), key) != 1) {
    return Fail(OpenSslError("failed build certificate request"));
  }
  // Returns the signature's length on success, hence the test for a positive value instead of 1.
  if (X509_REQ_sign(request.get(), key, EVP_sha256()) <= 0) {
    return Fail(OpenSslError("failed sign certificate request"));
  }
  // The first call, with no buffer, only measures. The second writes and moves `out` past the end,
  // which is why a separate pointer is passed and `der` keeps the start.
  int size = i2d_X509_REQ(request.get(), nullptr);
  if (size <= 0) return Fail(OpenSslError("failed encode certificate request"));
  std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
  unsigned char* out = der.data();
  if (i2d_X509_REQ(request.get(), &out) != size) return Fail(OpenSslError("failed encode certificate request"));
  return Pem("CERTIFICATE REQUEST", std::move(der));
}

// Succeeds for any complete HTTP reply, whatever its status; only transport failures, an oversized
// body or failed set-up are errors.
Result<std::string> certificateService::post(const std::string& url, const std::string& body) const {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Fail("could not create HTTP client");
  CURL* h = curl.get();
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  if (!headers) return Fail("out of memory");
  // An empty "Expect:" stops libcurl from asking for a 100-continue and waiting for it before a
  // larger body.
  if (curl_slist* next = curl_slist_append(headers.get(), "Expect:"); next != nullptr) {
    (void)headers.release();
    // Appending to a list returns the same head, so ownership is released first; a bare reset
    // would free the list it had just taken. If the append fails, the first header is still owned
    // and is sent alone.
    headers.reset(next);
  }
  // NOCOPY makes libcurl read the members directly. They outlive the handle and are not modified;
  // the const_cast only satisfies the blob's pointer type.
  curl_blob certBlob{const_cast<char*>(certificatePair.certificatePem.data()), certificatePair.certificatePem.size(),
                     CURL_BLOB_NOCOPY};
  curl_blob keyBlob{const_cast<char*>(certificatePair.keyPem.data()), certificatePair.keyPem.size(),
                    CURL_BLOB_NOCOPY};
  ReplySink sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for time-outs, which would be unsound with enrolments on
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // A redirect ends the transfer with its own reply, so the request is not repeated to another
  // host.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  wexo::UseSystemTrust(h);
  // Set after UseSystemTrust so that the configured file is the last word on the CA file.
  if (!trustedCAFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, trustedCAFile.c_str());
  curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
  curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &certBlob);
  curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
  curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &keyBlob);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kEnrolmentTimeoutMs);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // With the size given, libcurl does not look for a terminating zero. It does not copy the body
  // either, so `body` must live until the transfer ends.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h);
  // Tested before `rc`, since the aborted transfer also sets an error code and its generic text
  // would hide the real cause.
  if (sink.tooBig) {
    return Fail("fail read response body", Error::New(fmt::format("reply body exceeds {} bytes", wexo::kMaxReplyBody)));
  }
  if (rc != CURLE_OK) {
    // The buffer starts zeroed, so a non-empty first byte means libcurl wrote a specific message;
    // otherwise the code's general text is used.
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // Without a status line the request itself failed (connection, TLS, a
    // refused client certificate, time-out); after it, reading the body did.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return Fail(status == 0 ? "fail perform renewal" : "fail read response body", Error::New(std::move(detail)));
  }
  return std::move(sink.body);
}

MaybeResult<domain::CreatedCertificate> certificateService::Enroll(const domain::Certificate& certificate) {
  // Guards the dereference below. It is a fault of one record, so it is returned rather than
  // ending the process.
  if (!certificate.Key) return Fail("certificate has no key details");
  const domain::KeyMinimal& subject = *certificate.Key;

  auto key = generateKey();
  if (!key) {
    PrintOut("Cannot generate RSA key\n");
    logging::Exit(1);
  }
  auto request = createRequest(subject, key->get());
  if (!request) logging::Fatal(request.error().Message());
  PrintOut(*request);

  // From here on failures are returned. The fresh key is then dropped along with its request, and
  // another call starts with a new pair.
  auto url = wexo::JoinURL(primekeyURL, "/ejbca/ejbca-rest-api/v1/certificate/pkcs10enroll");
  if (!url) return Fail("fail create request renewal", url.error());
  const std::string body = json::Marshal(CertificateEnrolment{
      .CertificateRequest = *request,
      .CertificateAuthorityName = pkiCAName,
      .CertificateProfileName = pkiProfileName,
      .EndEntityProfileName = pkiEntityName,
      .Username = "",
      .Password = "",
      .KeyAlg = "RSA",
      .KeySpec = "2048",
      .IncludeChain = false,
  });
  auto reply = post(*url, body);
  if (!reply) return Fail(reply.error());

  // The HTTP status is not examined: an error reply of the authority carries
  // no certificate and fails below.
  auto enrolment = json::Unmarshal<EnrolmentResponse>(*reply);
  if (!enrolment) return Fail("fail unmarshal renewal", enrolment.error());
  if (enrolment->Certificate.empty()) return Fail("no certificate in enrolment reply");
  // Printed before decoding, so that a certificate text that is not valid Base64 can still be seen
  // on stdout.
  PrintOut(fmt::format("\n{}\n", enrolment->Certificate));
  auto der = base64::Decode(enrolment->Certificate);
  if (!der) return Fail("fail base64 encode certificate", der.error());
  // The reply holds bare DER in Base64; it is wrapped as PEM here and the whole PEM text is Base64
  // encoded again for the record.
  const std::string certificatePem = Pem("CERTIFICATE", std::move(*der));

  // The platform takes the RSA key in its PKCS#1 form under the PEM type
  // "PRIVATE KEY".
  int size = i2d_PrivateKey(key->get(), nullptr);
  if (size <= 0) return Fail(OpenSslError("failed encode private key"));
  std::vector<std::uint8_t> keyDer(static_cast<std::size_t>(size));
  unsigned char* out = keyDer.data();
  if (i2d_PrivateKey(key->get(), &out) != size) {
    OPENSSL_cleanse(keyDer.data(), keyDer.size());
    return Fail(OpenSslError("failed encode private key"));
  }
  std::string keyPem = Pem("PRIVATE KEY", std::move(keyDer));

  logging::Plain(certificatePem);
  // Both fields encode complete PEM texts, so each begins with LS0tLS1C, the Base64 of "-----B".
  domain::CreatedCertificate created{
      .Certificate = base64::Encode(certificatePem),
      .Key = base64::Encode(keyPem),
      .KeyId = subject.KeyId,
      .CertificateSerial = "",
  };
  // Must follow the encoding above. It wipes this plain copy; the record still carries the key in
  // Base64.
  OPENSSL_cleanse(keyPem.data(), keyPem.size());
  return created;
}

}  // namespace ostrel::service
