// Enrolment against a local fake EJBCA node: real TLS on 127.0.0.1, a client
// certificate required and checked, and the CSR signed by a test CA with the
// openssl command line.
#include "service/certificate_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "cert/pem.h"
#include "common/base64.h"
#include "support/pki.h"
#include "support/process.h"

namespace ostrel::service {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ostrel::testing::CertPaths;
using ostrel::testing::Shell;
using ostrel::testing::TempDir;
using ostrel::testing::TestPki;
using json = nlohmann::json;

constexpr char kEnrollPath[] = "/ejbca/ejbca-rest-api/v1/certificate/pkcs10enroll";

std::string Quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

void RunOk(const std::string& command) {
  auto r = Shell(command);
  ASSERT_EQ(r.status, 0) << command << "\n" << r.err;
}

std::filesystem::path MadeDir(std::filesystem::path dir) {
  std::filesystem::create_directories(dir);
  return dir;
}

// One PKI for the whole suite: making keys with the CLI takes a while.
struct Pki {
  TempDir dir;
  TestPki ca{MadeDir(dir / "ca")};
  CertPaths server;
  CertPaths client;
  CertPaths rogueClient;  // signed by a CA the fake does not trust
  std::filesystem::path encryptedKey;

  Pki() {
    server = ca.Issue("server", "127.0.0.1");
    client = ca.Issue("pki-client", "pki-client", {.days = 30, .ext_key_usage = "clientAuth", .expired = false});
    TestPki rogue(MadeDir(dir / "rogue"), "Rogue CA");
    rogueClient = rogue.Issue("rogue-client", "pki-client");
    encryptedKey = dir / "encrypted.key";
    RunOk("openssl pkcs8 -topk8 -in " + Quoted(client.key) + " -passout pass:hunter2-secret -out " +
          Quoted(encryptedKey));
  }
};

Pki& SharedPki() {
  static Pki* pki = new Pki();
  return *pki;
}

// The fake EJBCA node. By default it signs the request with the test CA and
// answers as EJBCA does; `reply` overrides the answer.
class FakeEjbca {
 public:
  explicit FakeEjbca(Pki& pki)
      : pki_(pki), server_(pki.server.cert.c_str(), pki.server.key.c_str(), pki.ca.ca().cert.c_str()) {
    server_.Post(kEnrollPath, [this](const httplib::Request& req, httplib::Response& res) {
      std::string peer;
      if (X509* cert = SSL_get1_peer_certificate(req.ssl)) {
        char cn[256] = {0};
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
        peer = cn;
        X509_free(cert);
      }
      {
        std::lock_guard lock(mu_);
        bodies_.push_back(req.body);
        contentTypes_.push_back(req.get_header_value("Content-Type"));
        peers_.push_back(peer);
      }
      if (peer != "pki-client") {
        res.status = 403;
        return;
      }
      std::pair<int, std::string> answer = reply_ ? reply_(req.body) : Sign(req.body);
      res.status = answer.first;
      res.set_content(answer.second, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FakeEjbca() {
    server_.stop();
    thread_.join();
  }

  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  void SetReply(std::function<std::pair<int, std::string>(const std::string&)> reply) { reply_ = std::move(reply); }
  std::vector<std::string> Bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::vector<std::string> ContentTypes() const {
    std::lock_guard lock(mu_);
    return contentTypes_;
  }
  std::vector<std::string> Peers() const {
    std::lock_guard lock(mu_);
    return peers_;
  }

  // Issues a certificate for the request with the test CA.
  std::pair<int, std::string> Sign(const std::string& body) {
    TempDir work;
    const std::string csr = json::parse(body).at("certificate_request");
    auto csrPath = work.Write("req.csr", csr);
    auto der = work / "issued.der";
    auto r = Shell("openssl x509 -req -in " + Quoted(csrPath) + " -CA " + Quoted(pki_.ca.ca().cert) + " -CAkey " +
                   Quoted(pki_.ca.ca().key) + " -set_serial 4242 -days 30 -sha256 -outform DER -out " +
                   Quoted(der) + " 2>&1");
    if (r.status != 0) return {400, R"({"error_code":400,"error_message":"bad request"})"};
    const std::string bytes = ostrel::testing::ReadFile(der);
    return {201, json{{"certificate", base64::Encode(bytes)},
                      {"serial_number", "1092"},
                      {"response_format", "DER"},
                      {"certificate_chain", json::array()}}
                     .dump()};
  }

 private:
  Pki& pki_;
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
  std::function<std::pair<int, std::string>(const std::string&)> reply_;
  mutable std::mutex mu_;
  std::vector<std::string> bodies_;
  std::vector<std::string> contentTypes_;
  std::vector<std::string> peers_;
};

std::shared_ptr<certificateService> Service(const std::string& url, const CertPaths& client,
                                            const std::string& trustedCA) {
  auto service = NewPrimeKeyService(url, "SmartlockVornCA", "VornKey", "SmartKey", client.cert.string(),
                                    client.key.string(), trustedCA);
  EXPECT_TRUE(service) << service.error().Message();
  return service ? *service : nullptr;
}

domain::Certificate Expiring(domain::KeySerialNumber serial, std::string box, std::string keyId) {
  domain::Certificate c;
  c.Id = "12";
  c.DistinguishName = "CN=old";
  c.Key = domain::KeyMinimal{.Serial = serial, .BoxNo = std::move(box), .KeyId = std::move(keyId)};
  return c;
}

struct ReqDeleter {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
std::unique_ptr<X509_REQ, ReqDeleter> ParseRequest(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return std::unique_ptr<X509_REQ, ReqDeleter>(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
}

// (text, ASN.1 string type) of a subject entry.
std::pair<std::string, int> SubjectEntry(X509_REQ* req, int nid) {
  X509_NAME* name = X509_REQ_get_subject_name(req);
  int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return {"<missing>", 0};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  return {std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data)),
          ASN1_STRING_type(data)};
}

std::string Unbase64(const std::string& text) {
  auto bytes = base64::Decode(text);
  EXPECT_TRUE(bytes);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(CertificateService, EnrollsAtTheAuthorityWithTheClientCertificate) {
  Pki& pki = SharedPki();
  FakeEjbca ejbca(pki);
  auto service = Service(ejbca.URL(), pki.client, pki.ca.ca().cert.string());
  ASSERT_TRUE(service);

  ::testing::internal::CaptureStdout();
  auto created = service->Enroll(Expiring(31, "BOX-0031", "key-31"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(created) << created.error().Message();
  ASSERT_TRUE(*created);

  // The request: key order, no user name or password, the PEM request.
  auto bodies = ejbca.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(ejbca.Peers(), std::vector<std::string>{"pki-client"});
  EXPECT_EQ(ejbca.ContentTypes(), std::vector<std::string>{"application/json"});
  const json body = json::parse(bodies[0]);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  const std::string csr = body["certificate_request"];
  EXPECT_THAT(bodies[0], StartsWith(R"({"certificate_request":)"));
  EXPECT_THAT(bodies[0], HasSubstr(R"("certificate_authority_name":"SmartlockVornCA","certificate_profile_name":"VornKey",)"
                                   R"("end_entity_profile_name":"SmartKey","key_alg":"RSA","key_spec":"2048",)"
                                   R"("include_chain":false})"));
  EXPECT_FALSE(body.contains("username"));
  EXPECT_FALSE(body.contains("password"));

  // The CSR: subject, signature, a 2048-bit RSA key.
  auto req = ParseRequest(csr);
  ASSERT_TRUE(req);
  EXPECT_EQ(SubjectEntry(req.get(), NID_commonName).first, "BOX-0031");
  EXPECT_EQ(SubjectEntry(req.get(), NID_serialNumber).first, "0x0000001F");
  EVP_PKEY* requestKey = X509_REQ_get0_pubkey(req.get());
  ASSERT_NE(requestKey, nullptr);
  EXPECT_EQ(X509_REQ_verify(req.get(), requestKey), 1);
  EXPECT_EQ(EVP_PKEY_get_base_id(requestKey), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(requestKey), 2048);
  EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_sha256WithRSAEncryption);

  // Standard output: the request, then the received certificate text.
  EXPECT_THAT(out, StartsWith(csr));

  // The result: certificate PEM and the new key, PKCS#1 under "PRIVATE KEY".
  EXPECT_EQ(created->value().KeyId, "key-31");
  EXPECT_EQ(created->value().CertificateSerial, "");
  const std::string certificatePem = Unbase64(created->value().Certificate);
  const std::string keyPem = Unbase64(created->value().Key);
  EXPECT_THAT(certificatePem, StartsWith("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_THAT(keyPem, StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  auto certBlock = cert::PemDecode(certificatePem);
  auto keyBlock = cert::PemDecode(keyPem);
  ASSERT_TRUE(certBlock && keyBlock);
  const unsigned char* p = certBlock->Bytes.data();
  std::unique_ptr<X509, decltype(&X509_free)> issued(d2i_X509(nullptr, &p, static_cast<long>(certBlock->Bytes.size())),
                                                     X509_free);
  ASSERT_TRUE(issued);
  EXPECT_THAT(out, HasSubstr("\n" + base64::Encode(certBlock->Bytes) + "\n"));
  p = keyBlock->Bytes.data();
  // d2i with the RSA type reads only the PKCS#1 RSAPrivateKey structure.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(keyBlock->Bytes.size())), EVP_PKEY_free);
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(issued.get(), key.get()), 1) << "the key belongs to the issued certificate";
  EXPECT_EQ(EVP_PKEY_eq(key.get(), requestKey), 1);

  // A second enrolment makes a new key.
  auto again = service->Enroll(Expiring(31, "BOX-0031", "key-31"));
  ASSERT_TRUE(again && *again);
  EXPECT_NE(again->value().Key, created->value().Key);
}

TEST(CertificateService, RequestSubject) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}),
                                                          EVP_PKEY_free);
  ASSERT_TRUE(key);
  struct Case {
    domain::KeySerialNumber serial;
    std::string box;
    std::string serialText;
    int boxType;
  };
  for (const Case& c : {
           Case{31, "7", "0x0000001F", V_ASN1_PRINTABLESTRING},
           Case{0xFFFFFFFF, "BOX 1", "0xFFFFFFFF", V_ASN1_PRINTABLESTRING},
           Case{0, "Zürich_1", "0x00000000", V_ASN1_UTF8STRING},
           // Longer than OpenSSL's common-name bound: must not fail, a CSR
           // failure ends the process.
           Case{0xAB, std::string(80, 'B'), "0x000000AB", V_ASN1_PRINTABLESTRING},
       }) {
    SCOPED_TRACE(c.box);
    auto pem = certificateService::CreateRequest({.Serial = c.serial, .BoxNo = c.box, .KeyId = "k"}, key.get());
    ASSERT_TRUE(pem) << pem.error().Message();
    auto req = ParseRequest(*pem);
    ASSERT_TRUE(req);
    EXPECT_EQ(SubjectEntry(req.get(), NID_commonName), std::make_pair(c.box, c.boxType));
    EXPECT_EQ(SubjectEntry(req.get(), NID_serialNumber), std::make_pair(c.serialText, V_ASN1_PRINTABLESTRING));
  }
}

TEST(CertificateService, AuthorityRepliesThatFailTheEnrolment) {
  Pki& pki = SharedPki();
  FakeEjbca ejbca(pki);
  auto service = Service(ejbca.URL(), pki.client, pki.ca.ca().cert.string());
  ASSERT_TRUE(service);
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  for (const Case& c : {
           Case{400, R"({"error_code":400,"error_message":"Wrong profile"})", "no certificate in enrolment reply"},
           Case{201, R"({"certificate":"","serial_number":"1"})", "no certificate in enrolment reply"},
           Case{500, "<html>broken</html>", "fail unmarshal renewal: "},
           Case{201, R"({"certificate":"not base64!"})", "fail base64 encode certificate: "},
       }) {
    SCOPED_TRACE(c.body);
    ejbca.SetReply([&](const std::string&) { return std::make_pair(c.status, c.body); });
    ::testing::internal::CaptureStdout();
    auto created = service->Enroll(Expiring(5, "B5", "k5"));
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(created);
    EXPECT_THAT(created.error().Message(), StartsWith(c.error));
  }
}

TEST(CertificateService, TlsIsVerifiedBothWays) {
  Pki& pki = SharedPki();
  FakeEjbca ejbca(pki);
  struct Case {
    std::string name;
    std::string url;
    const CertPaths* client;
    std::string trustedCA;
  };
  const std::string httpURL = "http://127.0.0.1:" + std::to_string(ostrel::testing::FreePort());
  for (const Case& c : {
           // The fake's CA is not among the system's roots.
           Case{"system roots", ejbca.URL(), &pki.client, ""},
           // The fake refuses a client certificate of another CA.
           Case{"rogue client", ejbca.URL(), &pki.rogueClient, pki.ca.ca().cert.string()},
           // The host name must match the server's certificate.
           Case{"wrong host", "https://localhost:" + ejbca.URL().substr(ejbca.URL().rfind(':') + 1), &pki.client,
                pki.ca.ca().cert.string()},
           Case{"plain http", httpURL, &pki.client, pki.ca.ca().cert.string()},
       }) {
    SCOPED_TRACE(c.name);
    auto service = Service(c.url, *c.client, c.trustedCA);
    ASSERT_TRUE(service);
    ::testing::internal::CaptureStdout();
    auto created = service->Enroll(Expiring(5, "B5", "k5"));
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(created);
    EXPECT_THAT(created.error().Message(), StartsWith("fail perform renewal: "));
  }
  EXPECT_TRUE(ejbca.Bodies().empty()) << "no request reached the handler";
}

// A private root that only the operator's SSL_CERT_FILE or SSL_CERT_DIR
// names: enrolment trusts it through them, and without them fails naming the
// verification failure.
TEST(CertificateService, TrustsTheRootsNamedBySslCertFileAndDir) {
  Pki& pki = SharedPki();
  FakeEjbca ejbca(pki);
  TempDir hashed;
  std::filesystem::copy_file(pki.ca.ca().cert, hashed / "private-root.pem");
  RunOk("openssl rehash " + Quoted(hashed.path()));
  using ostrel::testing::ScopedEnv;
  struct Case {
    const char* name;
    std::optional<std::string> file, dir;
    bool trusted;
  };
  for (const Case& c : {Case{"SSL_CERT_FILE", pki.ca.ca().cert.string(), std::nullopt, true},
                        Case{"SSL_CERT_DIR", std::nullopt, hashed.path().string(), true},
                        Case{"neither", std::nullopt, std::nullopt, false},
                        Case{"both empty", "", "", false}}) {
    SCOPED_TRACE(c.name);
    ScopedEnv file("SSL_CERT_FILE", c.file);
    ScopedEnv dir("SSL_CERT_DIR", c.dir);
    auto service = Service(ejbca.URL(), pki.client, "");
    ASSERT_TRUE(service);
    ::testing::internal::CaptureStdout();
    auto created = service->Enroll(Expiring(7, "B7", "k7"));
    ::testing::internal::GetCapturedStdout();
    if (c.trusted) {
      ASSERT_TRUE(created) << created.error().Message();
      EXPECT_TRUE(*created);
    } else {
      ASSERT_FALSE(created);
      EXPECT_THAT(created.error().Message(), StartsWith("fail perform renewal: SSL certificate problem: "));
    }
  }
  EXPECT_EQ(ejbca.Bodies().size(), 2u);
}

TEST(CertificateService, CertificateWithoutKeyDetailsIsRefusedWithoutARequest) {
  Pki& pki = SharedPki();
  FakeEjbca ejbca(pki);
  auto service = Service(ejbca.URL(), pki.client, pki.ca.ca().cert.string());
  ASSERT_TRUE(service);
  domain::Certificate c;
  c.DistinguishName = "CN=nokey";
  auto created = service->Enroll(c);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Message(), "certificate has no key details");
  EXPECT_TRUE(ejbca.Bodies().empty());
}

TEST(CertificateService, UnusableAuthorityURLFailsBeforeSending) {
  Pki& pki = SharedPki();
  auto service = Service("not a url", pki.client, "");
  ASSERT_TRUE(service);
  ::testing::internal::CaptureStdout();
  auto created = service->Enroll(Expiring(5, "B5", "k5"));
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(created);
  EXPECT_THAT(created.error().Message(), StartsWith("fail create request renewal: "));
}

TEST(NewPrimeKeyService, RefusesClientPairsThatCannotBeUsed) {
  Pki& pki = SharedPki();
  struct Case {
    std::string name;
    std::filesystem::path cert, key;
    std::string error;
  };
  for (const Case& c : {
           Case{"missing certificate", pki.dir / "none.crt", pki.client.key, "open "},
           Case{"missing key", pki.client.cert, pki.dir / "none.key", "open "},
           Case{"key as certificate", pki.client.key, pki.client.key, "failed to find any PEM certificate"},
           Case{"pair does not match", pki.client.cert, pki.server.key, "private key does not match public key"},
           Case{"encrypted key", pki.client.cert, pki.encryptedKey, "failed to find an unencrypted PEM private key"},
       }) {
    SCOPED_TRACE(c.name);
    auto service = NewPrimeKeyService("https://127.0.0.1:1", "ca", "p", "e", c.cert.string(), c.key.string());
    ASSERT_FALSE(service);
    EXPECT_THAT(service.error().Message(), StartsWith(c.error));
    EXPECT_THAT(service.error().Message(), Not(HasSubstr("hunter2")));
  }
}

// Key generation and request creation failures end the process.
class FailingKeyGeneration : public certificateService {
 public:
  explicit FailingKeyGeneration(const certificateService& base) : certificateService(base) {}

 private:
  Result<EvpPkey> generateKey() const override { return Fail("entropy gone"); }
};

class FailingRequest : public certificateService {
 public:
  explicit FailingRequest(const certificateService& base) : certificateService(base) {}

 private:
  Result<std::string> createRequest(const domain::KeyMinimal&, EVP_PKEY*) const override {
    return Fail("failed sign certificate request");
  }
};

TEST(CertificateServiceDeathTest, FailedKeyGenerationOrRequestEndsTheProcess) {
  // No thread runs in this test, so the child can be a plain fork that
  // keeps the suite's PKI.
  GTEST_FLAG_SET(death_test_style, "fast");
  Pki& pki = SharedPki();
  auto base = Service("https://127.0.0.1:1", pki.client, pki.ca.ca().cert.string());
  ASSERT_TRUE(base);
  FailingKeyGeneration noKey(*base);
  // Standard output goes to standard error so that the death test sees it.
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        (void)noKey.Enroll(Expiring(1, "B1", "k1"));
      },
      ::testing::ExitedWithCode(1), "^Cannot generate RSA key\n$");
  FailingRequest noRequest(*base);
  EXPECT_EXIT((void)noRequest.Enroll(Expiring(1, "B1", "k1")), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} failed sign certificate request\n$");
}

}  // namespace
}  // namespace ostrel::service
