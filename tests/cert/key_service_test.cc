#include "cert/key_service.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cert/pem.h"
#include "common/logging.h"
#include "support/pki.h"
#include "support/process.h"

namespace ostrel::cert {
namespace {

using testing::ReadFile;
using testing::Shell;

std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

using Bytes = std::vector<std::uint8_t>;
constexpr auto kDay = std::chrono::hours(24);

Bytes DerOf(const std::filesystem::path& pem) { return PemDecode(ReadFile(pem))->Bytes; }
std::string PemOf(const Bytes& der) { return PemEncode(PemBlock{"CERTIFICATE", {}, der}); }

// One BER/DER element: its tag, its contents, and where it ends.
struct Element {
  std::uint8_t tag;
  Bytes contents;
  std::size_t end;
};
Element ReadElement(const Bytes& b, std::size_t at) {
  std::size_t length = b.at(at + 1), header = 2;
  if (length & 0x80) {
    const std::size_t n = length & 0x7F;
    length = 0;
    for (std::size_t i = 0; i < n; ++i) length = length << 8 | b.at(at + 2 + i);
    header += n;
  }
  const auto from = b.begin() + static_cast<std::ptrdiff_t>(at + header);
  return {b.at(at), Bytes(from, from + static_cast<std::ptrdiff_t>(length)), at + header + length};
}
// An element with its length in `lengthBytes` bytes, more than DER allows
// where the length is short.
Bytes Encode(std::uint8_t tag, const Bytes& contents, int lengthBytes) {
  Bytes out{tag, static_cast<std::uint8_t>(0x80 | lengthBytes)};
  for (int i = lengthBytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(contents.size() >> (8 * i)));
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Validity dates as `openssl ca` takes them (YYYYMMDDHHMMSSZ).
struct Dates {
  std::string start, end;
};
const Dates kExpired{"20200101000000Z", "20210101000000Z"};

// Key generation is the slow part of a PKI, and each test runs in a process
// of its own: every leaf certificate here shares one RSA key, issued by the
// CA of a TestPki. `ext_key_usage` may be empty; `dates` replaces the 30
// days from now (only `openssl ca` takes explicit dates).
testing::CertPaths IssueWithKey(const testing::CertPaths& ca, const std::filesystem::path& key,
                                const std::filesystem::path& dir, const std::string& cn,
                                const std::string& ext_key_usage, const std::optional<Dates>& dates = std::nullopt,
                                bool is_ca = false) {
  std::filesystem::create_directories(dir / "db");
  testing::CertPaths p{key, dir / "cert.pem"};
  std::string ext = is_ca ? "basicConstraints=critical,CA:TRUE\\nkeyUsage=critical,keyCertSign\\n"
                          : "basicConstraints=CA:FALSE\\nkeyUsage=digitalSignature,keyEncipherment\\n";
  if (!ext_key_usage.empty()) ext += "extendedKeyUsage=" + ext_key_usage + "\\n";
  std::string sign =
      dates ? "touch db/index.txt && echo 01 > db/serial && "
              "printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=db/index.txt\\nnew_certs_dir=db\\n"
              "serial=db/serial\\ndefault_md=sha256\\npolicy=p\\nunique_subject=no\\n[p]\\n"
              "commonName=supplied\\n' > ca.cnf && "
              "openssl ca -batch -config ca.cnf -cert '{1}' -keyfile '{2}' -in req.csr -out cert.pem "
              "-startdate {7} -enddate {8} -extfile ext.cnf -notext"
            : "openssl x509 -req -in req.csr -CA '{1}' -CAkey '{2}' -set_serial {5} -days 30 -sha256 "
              "-extfile ext.cnf -out cert.pem";
  static int serial = 100;
  const std::string cmd = fmt::format(fmt::runtime("cd '{0}' && printf '{3}' > ext.cnf && "
                                                   "openssl req -new -key '{4}' -subj '/CN={6}' -out req.csr && " +
                                                   sign + " 2>&1"),
                                      dir.string(), ca.cert.string(), ca.key.string(), ext, key.string(), ++serial, cn,
                                      dates ? dates->start : "", dates ? dates->end : "");
  auto r = Shell(cmd);
  if (r.status != 0) throw std::runtime_error("cannot issue certificate: " + r.out + r.err);
  return p;
}

// One PKI for the whole suite: RSA key generation is the slow part.
class KeyServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    try {
      MakePki();
    } catch (const std::exception& e) {
      setup_error_ = new std::string(e.what());
    }
  }
  static void MakePki() {
    pki_ = new testing::TestPki(dir_->path() / "", "Ostrel Key CA");
    const auto& d = dir_->path();
    server_ = pki_->Issue("server", "ostrel-server", {.ext_key_usage = "serverAuth"});
    key_none_ = IssueWithKey(pki_->ca(), server_.key, d / "none", "key-0001", "");
    key_client_ = IssueWithKey(pki_->ca(), server_.key, d / "client", "key-0002", "clientAuth");
    expired_ = IssueWithKey(pki_->ca(), server_.key, d / "expired", "key-0003", "", kExpired);
    std::filesystem::create_directory(d / "other");
    other_pki_ = new testing::TestPki(d / "other", "Foreign CA");
    intermediate_ = IssueWithKey(pki_->ca(), server_.key, d / "intermediate", "Intermediate CA", "", std::nullopt, true);
    below_intermediate_ = IssueWithKey(intermediate_, server_.key, d / "below", "key-0005", "clientAuth");
    foreign_ = IssueWithKey(other_pki_->ca(), server_.key, d / "foreign", "key-0004", "");
    // Whole seconds from a base a day ahead: an intermediate for days 1 to
    // 10; below it a key for days 2 to 20 (so its chain runs from its own
    // start to the intermediate's end) and one for days 0 to 5 (from the
    // intermediate's start to its own end).
    dated_base_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + kDay;
    auto on = [](int day) { return AsnTime(dated_base_ + day * kDay); };
    dated_intermediate_ = IssueWithKey(pki_->ca(), server_.key, d / "dated-intermediate", "Dated Intermediate CA", "",
                                       Dates{on(1), on(10)}, true);
    dated_late_ = IssueWithKey(dated_intermediate_, server_.key, d / "dated-late", "key-0006", "", Dates{on(2), on(20)});
    dated_early_ = IssueWithKey(dated_intermediate_, server_.key, d / "dated-early", "key-0007", "", Dates{on(0), on(5)});
  }
  static std::string AsnTime(std::chrono::system_clock::time_point t) {
    const std::time_t at = std::chrono::system_clock::to_time_t(t);
    struct tm tm {};
    gmtime_r(&at, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &tm);
    return text;
  }
  // A failed set-up must fail every test, not skip it.
  void SetUp() override {
    if (setup_error_ != nullptr) FAIL() << *setup_error_;
  }
  static void TearDownTestSuite() {
    delete setup_error_;
    delete other_pki_;
    delete pki_;
    delete dir_;
  }

  static std::string P(const std::filesystem::path& p) { return p.string(); }
  static std::unique_ptr<KeyService> Ready() {
    auto ks = NewFileBasedKeyService(P(server_.key), P(server_.cert), P(pki_->ca().cert));
    auto s = ks->Init();
    EXPECT_TRUE(s) << s.error().Message();
    return ks;
  }

  static std::string* setup_error_;
  static testing::TempDir* dir_;
  static testing::TestPki* pki_;
  static testing::TestPki* other_pki_;
  static testing::CertPaths server_, key_none_, key_client_, expired_, foreign_, intermediate_, below_intermediate_;
  static testing::CertPaths dated_intermediate_, dated_late_, dated_early_;
  static std::chrono::system_clock::time_point dated_base_;
};

std::string* KeyServiceTest::setup_error_;
testing::TempDir* KeyServiceTest::dir_;
testing::TestPki* KeyServiceTest::pki_;
testing::TestPki* KeyServiceTest::other_pki_;
testing::CertPaths KeyServiceTest::server_, KeyServiceTest::key_none_, KeyServiceTest::key_client_,
    KeyServiceTest::expired_, KeyServiceTest::foreign_, KeyServiceTest::intermediate_,
    KeyServiceTest::below_intermediate_, KeyServiceTest::dated_intermediate_, KeyServiceTest::dated_late_,
    KeyServiceTest::dated_early_;
std::chrono::system_clock::time_point KeyServiceTest::dated_base_;

TEST_F(KeyServiceTest, InitPresentsTheCertificateFile) {
  auto ks = Ready();
  EXPECT_EQ(ks->PublicCertificate(), ReadFile(server_.cert));
}

TEST_F(KeyServiceTest, CertificateAfterKeyBlockAndMixedCaseLabel) {
  testing::TempDir d;
  const std::string cert = ReadFile(server_.cert);
  auto mixed = cert;
  mixed.replace(mixed.find("CERTIFICATE"), 11, "Certificate");
  mixed.replace(mixed.rfind("CERTIFICATE"), 11, "Certificate");
  auto combined = d.Write("combined.pem", ReadFile(server_.key) + "junk between\n" + mixed);

  auto ks = NewFileBasedKeyService(P(server_.key), P(combined), P(pki_->ca().cert));
  ASSERT_TRUE(ks->Init());
  EXPECT_TRUE(ks->PublicCertificate().starts_with("-----BEGIN Certificate-----\n"));
  EXPECT_EQ(ks->PublicCertificate(), mixed);

  // In the CA file only the exact label counts.
  auto ca_mixed = d.Write("ca-mixed.pem", mixed);
  auto bad = NewFileBasedKeyService(P(server_.key), P(server_.cert), P(ca_mixed));
  auto s = bad->Init();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(FailedParseCA));
  EXPECT_EQ(s.error().Message(), "failed parse CA");
  auto pool = SetupCertificatePool(P(ca_mixed));
  ASSERT_FALSE(pool);
  EXPECT_TRUE(pool.error().Is(FailedParseCA));
}

TEST_F(KeyServiceTest, LongCertificateIsReturnedWhole) {
  testing::TempDir d;
  std::string san = "subjectAltName=DNS:host0.example.test";
  for (int i = 1; i < 200; ++i) san += ",DNS:host" + std::to_string(i) + ".example.test";
  auto long_cert = d / "long.crt";
  auto r = Shell("openssl req -x509 -new -key '" + P(server_.key) + "' -subj /CN=long -days 30 -addext '" + san +
                 "' -out '" + P(long_cert) + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  auto ks = NewFileBasedKeyService(P(server_.key), P(long_cert), P(pki_->ca().cert));
  ASSERT_TRUE(ks->Init());
  EXPECT_GT(ks->PublicCertificate().size(), 4096u);
  EXPECT_EQ(ks->PublicCertificate(), ReadFile(long_cert));
}

TEST_F(KeyServiceTest, PrivateKeyForms) {
  testing::TempDir d;
  auto pkcs1 = d / "pkcs1.key";
  auto ec = d / "ec.key";
  ASSERT_EQ(Shell("openssl rsa -in '" + P(server_.key) + "' -traditional -out '" + P(pkcs1) + "' 2>/dev/null").status, 0);
  ASSERT_EQ(Shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" + P(ec) + "'").status, 0);
  ASSERT_TRUE(ReadFile(pkcs1).starts_with("-----BEGIN RSA PRIVATE KEY-----"));
  auto garbage = d.Write("garbage.key", "no pem here\n");

  std::vector<std::string> lines;
  logging::SetSink([&](std::string_view l) { lines.emplace_back(l); });

  EXPECT_NE(BytesToPrivateKey(ReadFile(server_.key)), nullptr);
  struct Case {
    std::filesystem::path key;
    bool logs;
  } cases[] = {{pkcs1, true}, {ec, false}, {garbage, false}};
  for (const auto& c : cases) {
    lines.clear();
    EXPECT_EQ(BytesToPrivateKey(ReadFile(c.key)), nullptr) << c.key;
    auto ks = NewFileBasedKeyService(P(c.key), P(server_.cert), P(pki_->ca().cert));
    auto s = ks->Init();
    ASSERT_FALSE(s) << c.key;
    EXPECT_TRUE(s.error().Message().starts_with("failed load private key")) << s.error().Message();
    EXPECT_EQ(lines.size(), c.logs ? 2u : 0u) << c.key;  // once per parse
    for (const auto& l : lines) {
      EXPECT_NE(l.find("\"level\":\"error\""), std::string::npos) << l;
      EXPECT_EQ(l.find("\"module\""), std::string::npos) << l;
    }
  }
  logging::SetSink(nullptr);
}

TEST_F(KeyServiceTest, InitFailuresNameTheirStep) {
  testing::TempDir d;
  auto missing = P(d / "missing.pem");
  auto no_cert = d.Write("nocert.pem", ReadFile(server_.key));
  struct Case {
    std::string key, cert, ca, prefix;
  } cases[] = {
      {missing, P(server_.cert), P(pki_->ca().cert), "failed load private key: open "},
      {P(server_.key), missing, P(pki_->ca().cert), "failed load public certificate: open "},
      {P(server_.key), P(no_cert), P(pki_->ca().cert), "failed decode public certificate"},
      {P(server_.key), P(server_.cert), missing, "failed load ca certificate: open "},
      {P(server_.key), P(server_.cert), P(no_cert), "failed parse CA"},
  };
  for (const auto& c : cases) {
    auto s = NewFileBasedKeyService(c.key, c.cert, c.ca)->Init();
    ASSERT_FALSE(s) << c.prefix;
    EXPECT_TRUE(s.error().Message().starts_with(c.prefix)) << s.error().Message();
  }
  auto pool = SetupCertificatePool(missing);
  ASSERT_FALSE(pool);
  EXPECT_TRUE(pool.error().Message().starts_with("open ")) << pool.error().Message();
}

TEST_F(KeyServiceTest, ValidateTable) {
  auto ks = Ready();
  testing::TempDir d;
  const std::string good = ReadFile(key_none_.cert);
  struct Case {
    std::string name;
    std::string text;
    enum { kOk, kParse, kVerify } want;
  } cases[] = {
      {"no EKU", good, Case::kOk},
      {"clientAuth", ReadFile(key_client_.cert), Case::kOk},
      {"serverAuth", ReadFile(server_.cert), Case::kOk},
      {"CA itself", ReadFile(pki_->ca().cert), Case::kOk},
      {"foreign CA", ReadFile(foreign_.cert), Case::kVerify},
      {"expired", ReadFile(expired_.cert), Case::kVerify},
      {"key block first", ReadFile(server_.key) + good, Case::kParse},
      {"no PEM", "hello", Case::kParse},
      {"empty", "", Case::kParse},
      {"body not X.509", "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n", Case::kParse},
  };
  for (const auto& c : cases) {
    auto r = ks->Validate(c.text);
    if (c.want == Case::kOk) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Is(FailedParseCertificate), c.want == Case::kParse) << c.name << ": " << r.error().Message();
  }
}

// A pool that holds only an intermediate CA anchors chains at it; without
// the intermediate, the chain to the root is not completed from the key's
// side (no intermediates are taken from the key).
TEST_F(KeyServiceTest, PartialChainsAnchorAtAnyPoolCertificate) {
  testing::TempDir d;
  auto only_intermediate = NewFileBasedKeyService(P(server_.key), P(server_.cert), P(intermediate_.cert));
  ASSERT_TRUE(only_intermediate->Init());
  auto ok = only_intermediate->Validate(ReadFile(below_intermediate_.cert));
  EXPECT_TRUE(ok) << ok.error().Message();
  EXPECT_FALSE(only_intermediate->Validate(ReadFile(key_none_.cert)));  // issued by the root

  auto root_only = Ready();
  auto chained = ReadFile(below_intermediate_.cert) + ReadFile(intermediate_.cert);
  EXPECT_FALSE(root_only->Validate(chained));

  auto pool = SetupCertificatePool(P(d.Write("two.pem", ReadFile(pki_->ca().cert) + ReadFile(intermediate_.cert))));
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->size(), 2u);
  EXPECT_TRUE(Validate(*pool, ReadFile(below_intermediate_.cert)));
}

// A verified chain is taken again only while the pool's clock lies within
// every certificate of it; a pool never sees the chains of another; failures
// are never remembered; the oldest chain makes room past the bound.
TEST_F(KeyServiceTest, VerifiedChainsAreTakenOnlyWithinTheirDates) {
  testing::TempDir d;
  const std::string ca = ReadFile(pki_->ca().cert);
  const std::string key = ReadFile(below_intermediate_.cert);
  const auto& t0 = std::chrono::system_clock::now();
  auto now = t0;
  auto pool = SetupCertificatePool(P(d.Write("ca.pem", ca)));
  ASSERT_TRUE(pool);
  CertificatePool clocked([&now] { return now; }, 2);
  auto data = ReadFile(pki_->ca().cert) + ReadFile(intermediate_.cert);
  for (std::string_view rest = data; auto block = PemDecode(rest, &rest);) clocked.AddDER(block->Bytes);

  auto first = Validate(clocked, key);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(clocked.VerifiedCount(), 1u);
  auto again = Validate(clocked, key);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());  // the remembered certificate: no second verification

  // Past the end of the chain's dates (the leaf lives 30 days) and before its
  // start, the same bytes are verified again, and fail.
  for (auto at : {t0 + std::chrono::hours(24 * 31), t0 - std::chrono::hours(24 * 2)}) {
    now = at;
    auto r = Validate(clocked, key);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("x509: certificate "), std::string::npos) << r.error().Message();
  }
  now = t0;
  EXPECT_TRUE(Validate(clocked, key));

  // A pool without the intermediate knows nothing of the chains above.
  auto rootOnly = Validate(*pool, key);
  ASSERT_FALSE(rootOnly);
  // Failures are not remembered: the expired and foreign stay refused, and
  // take no room.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(Validate(clocked, ReadFile(expired_.cert)));
    EXPECT_FALSE(Validate(clocked, ReadFile(foreign_.cert)));
  }
  EXPECT_EQ(clocked.VerifiedCount(), 1u);
  EXPECT_TRUE(Validate(clocked, ReadFile(key_none_.cert)));
  EXPECT_TRUE(Validate(clocked, ReadFile(key_client_.cert)));
  EXPECT_EQ(clocked.VerifiedCount(), 2u);
  // The oldest went; it is verified again (and still passes).
  auto evicted = Validate(clocked, key);
  ASSERT_TRUE(evicted);
  EXPECT_NE(evicted->get(), first->get());
}

// A remembered chain is taken exactly when a fresh verification would pass:
// from the second of the latest start on, up to but not at the second of
// the earliest end (at notAfter itself a certificate counts as expired),
// whether that start or end is the key's or the intermediate's.
TEST_F(KeyServiceTest, VerifiedChainsHoldToEachCertificatesDatesToTheSecond) {
  auto now = dated_base_;
  auto clock = [&now] { return now; };
  CertificatePool fresh(clock, 0), remembering(clock);
  for (auto* pool : {&fresh, &remembering}) {
    ASSERT_TRUE(pool->AddDER(DerOf(pki_->ca().cert)));
    ASSERT_TRUE(pool->AddDER(DerOf(dated_intermediate_.cert)));
  }
  const auto second = std::chrono::seconds(1);
  struct Case {
    std::string name;
    const testing::CertPaths* key;
    std::chrono::system_clock::time_point from, until;
  } cases[] = {
      {"the key's start, the intermediate's end", &dated_late_, dated_base_ + 2 * kDay, dated_base_ + 10 * kDay},
      {"the intermediate's start, the key's end", &dated_early_, dated_base_ + kDay, dated_base_ + 5 * kDay},
  };
  for (const auto& c : cases) {
    const std::string pem = ReadFile(c.key->cert);
    now = c.from + kDay;
    auto remembered = Validate(remembering, pem);
    ASSERT_TRUE(remembered) << c.name << ": " << remembered.error().Message();
    struct At {
      std::string name;
      std::chrono::system_clock::time_point at;
      bool valid;
    } ats[] = {{"before the start", c.from - second, false},
               {"at the start", c.from, true},
               {"before the end", c.until - second, true},
               {"at the end", c.until, false}};
    for (const auto& at : ats) {
      now = at.at;
      auto verified = Validate(fresh, pem);
      auto taken = Validate(remembering, pem);
      ASSERT_EQ(verified.has_value(), at.valid) << c.name << ", " << at.name;
      ASSERT_EQ(taken.has_value(), at.valid) << c.name << ", " << at.name;
      if (at.valid) {
        EXPECT_EQ(taken->get(), remembered->get()) << c.name << ", " << at.name;  // remembered, not verified again
      } else {
        EXPECT_EQ(taken.error().Message(), verified.error().Message()) << c.name << ", " << at.name;
      }
    }
  }
  EXPECT_EQ(remembering.VerifiedCount(), 2u);
  EXPECT_EQ(fresh.VerifiedCount(), 0u);
}

// BER forms of one certificate that the parser takes (a length in more bytes
// than needed, the signature as a constructed BIT STRING) share the entry of
// its DER form, whichever came first. A form whose signed part differs from
// the signed bytes fails as it does on a pool that remembers nothing.
TEST_F(KeyServiceTest, EncodingsOfOneCertificateShareOneVerifiedChain) {
  const Bytes der = DerOf(key_client_.cert);
  const Element outer = ReadElement(der, 0);
  ASSERT_EQ(outer.end, der.size());
  const Element tbs = ReadElement(outer.contents, 0);
  const Element algorithm = ReadElement(outer.contents, tbs.end);
  const Element signature = ReadElement(outer.contents, algorithm.end);
  ASSERT_EQ(signature.tag, 0x03);
  ASSERT_EQ(signature.end, outer.contents.size());
  const Bytes tbsBytes(outer.contents.begin(), outer.contents.begin() + static_cast<std::ptrdiff_t>(tbs.end));
  const Bytes rest(outer.contents.begin() + static_cast<std::ptrdiff_t>(tbs.end), outer.contents.end());
  const Bytes algorithmBytes(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(algorithm.end - tbs.end));
  const Bytes signatureBytes(rest.begin() + static_cast<std::ptrdiff_t>(algorithm.end - tbs.end), rest.end());

  const Bytes longOuter = Encode(0x30, outer.contents, 4);
  const Bytes constructedSignature =
      Encode(0x30, Cat({tbsBytes, algorithmBytes, Encode(0x23, signatureBytes, 2)}), 2);
  const Bytes longSignedPart = Encode(0x30, Cat({Encode(0x30, tbs.contents, 3), rest}), 2);
  ASSERT_EQ(Encode(0x30, outer.contents, 2), der);  // the helpers rebuild the DER form itself

  CertificatePool empty;
  ASSERT_TRUE(empty.AddDER(DerOf(pki_->ca().cert)));
  for (const auto& form : {longOuter, constructedSignature}) {
    CertificatePool pool;
    ASSERT_TRUE(pool.AddDER(DerOf(pki_->ca().cert)));
    auto first = Validate(pool, PemOf(form));
    ASSERT_TRUE(first) << first.error().Message();
    for (const auto& other : {der, longOuter, constructedSignature}) {
      auto again = Validate(pool, PemOf(other));
      ASSERT_TRUE(again) << again.error().Message();
      EXPECT_EQ(again->get(), first->get());
    }
    EXPECT_EQ(pool.VerifiedCount(), 1u);

    auto refused = Validate(pool, PemOf(longSignedPart));
    auto refusedFresh = Validate(empty, PemOf(longSignedPart));
    ASSERT_FALSE(refused);
    ASSERT_FALSE(refusedFresh);
    EXPECT_EQ(refused.error().Message(), "x509: certificate signature failure");
    EXPECT_EQ(refused.error().Message(), refusedFresh.error().Message());
    EXPECT_EQ(pool.VerifiedCount(), 1u);
  }

  // However many forms of one certificate arrive, they never push out the
  // chain of another.
  CertificatePool small({}, 2);
  ASSERT_TRUE(small.AddDER(DerOf(pki_->ca().cert)));
  const std::string other = ReadFile(key_none_.cert);
  auto otherFirst = Validate(small, other);
  ASSERT_TRUE(otherFirst);
  for (const auto& form : {der, longOuter, constructedSignature, Encode(0x30, outer.contents, 3)}) {
    ASSERT_TRUE(Validate(small, PemOf(form)));
  }
  EXPECT_EQ(small.VerifiedCount(), 2u);
  auto otherAgain = Validate(small, other);
  ASSERT_TRUE(otherAgain);
  EXPECT_EQ(otherAgain->get(), otherFirst->get());
}

// A CA added to the pool after a chain was remembered forgets every chain.
TEST_F(KeyServiceTest, CertificateAddedToThePoolForgetsVerifiedChains) {
  CertificatePool pool;
  ASSERT_TRUE(pool.AddDER(DerOf(pki_->ca().cert)));
  const std::string key = ReadFile(key_none_.cert);
  auto first = Validate(pool, key);
  ASSERT_TRUE(first);
  auto hit = Validate(pool, key);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->get(), first->get());
  EXPECT_EQ(pool.VerifiedCount(), 1u);

  EXPECT_FALSE(pool.AddDER(Bytes{0x30, 0x00}));  // what does not parse changes nothing
  EXPECT_EQ(pool.VerifiedCount(), 1u);
  ASSERT_TRUE(pool.AddDER(DerOf(other_pki_->ca().cert)));
  EXPECT_EQ(pool.VerifiedCount(), 0u);
  auto after = Validate(pool, key);
  ASSERT_TRUE(after);
  EXPECT_NE(after->get(), first->get());
  EXPECT_TRUE(Validate(pool, ReadFile(foreign_.cert)));  // the new CA counts
}

TEST_F(KeyServiceTest, CertificateDetails) {
  auto ks = Ready();
  auto c = ks->Validate(ReadFile(key_client_.cert));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->SubjectCommonName(), "key-0002");
  EXPECT_EQ(c->Subject(), "CN=key-0002");
  auto dates = Shell("openssl x509 -noout -startdate -enddate -dateopt iso_8601 -in '" + P(key_client_.cert) + "'");
  ASSERT_EQ(dates.status, 0) << dates.err;
  // "notBefore=2026-12-17 11:58:01Z" -> RFC 3339
  auto iso = [](std::string line) {
    line = line.substr(line.find('=') + 1);
    line[10] = 'T';
    return line;
  };
  auto nl = dates.out.find('\n');
  EXPECT_EQ(c->NotBefore().Format(), iso(dates.out.substr(0, nl)));
  EXPECT_EQ(c->NotAfter().Format(), iso(dates.out.substr(nl + 1, dates.out.size() - nl - 2)));

  testing::TempDir d;
  auto data = d.Write("params.bin", std::string("\x01\x02key agreement", 15));
  auto sig = d / "params.sig";
  ASSERT_EQ(Shell("openssl dgst -sha256 -sign '" + P(key_client_.key) + "' -out '" + P(sig) + "' '" + P(data) + "'").status, 0);
  const std::string s = ReadFile(sig);
  EXPECT_TRUE(c->VerifyRSA256(AsBytes(ReadFile(data)), AsBytes(s)));
  EXPECT_FALSE(c->VerifyRSA256(AsBytes("other bytes"), AsBytes(s)));
}

TEST_F(KeyServiceTest, SignaturesVerifyWithOpenssl) {
  auto ks = Ready();
  testing::TempDir d;
  const std::string data = "ecdh public parameters \x00\xff";
  auto s1 = ks->SignRSA256(AsBytes(data));
  auto s2 = ks->SignRSA256(AsBytes(data));
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(*s1, *s2);
  EXPECT_EQ(s1->size(), 256u);  // RSA-2048 modulus
  auto pub = d / "pub.pem";
  ASSERT_EQ(Shell("openssl x509 -pubkey -noout -in '" + P(server_.cert) + "' > '" + P(pub) + "'").status, 0);
  auto data_file = d.Write("data.bin", data);
  auto sig_file = d.Write("data.sig", std::string(s1->begin(), s1->end()));
  auto r = Shell("openssl dgst -sha256 -verify '" + P(pub) + "' -signature '" + P(sig_file) + "' '" +
                 P(data_file) + "'");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Verified OK\n");
}

// Sessions share one service: signing and validation from many threads at
// once must give the same answers as from one. Under ThreadSanitizer this
// also shows the pool's and the remembered certificates shared safely.
TEST_F(KeyServiceTest, ConcurrentUse) {
  auto ks = Ready();
  const std::string good = ReadFile(key_none_.cert);
  const std::string foreign = ReadFile(foreign_.cert);
  const auto want = *ks->SignRSA256(AsBytes("x"));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto s = ks->SignRSA256(AsBytes("x"));
        if (!s || *s != want) ++failures;
        // Every session of one key gets the one remembered certificate (the
        // keys here share the server's RSA key) and reads it at once.
        auto c = ks->Validate(good);
        if (!c || !c->VerifyRSA256(AsBytes("x"), want) || c->SubjectCommonName() != "key-0001") ++failures;
        if (ks->Validate(foreign)) ++failures;
        if (ks->PublicCertificate().empty()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(Pem, DecodeSkipsMalformedBlocksAndReadsHeaders) {
  const std::string text =
      "lead-in\r\n"
      "-----BEGIN BROKEN-----\nAAEC\n-----END OTHER-----\n"
      "-----BEGIN BAD BASE64-----\nA===\n-----END BAD BASE64-----\n"
      "-----BEGIN THING-----\r\nProc-Type: 4,ENCRYPTED\r\nDEK-Info: x\r\n\r\nAA\r\n EC\r\n-----END THING-----\r\n"
      "tail";
  std::string_view rest;
  auto b = PemDecode(text, &rest);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Type, "THING");
  EXPECT_EQ(b->Headers.size(), 2u);
  EXPECT_EQ(b->Headers["Proc-Type"], "4,ENCRYPTED");
  EXPECT_EQ(b->Bytes, (std::vector<std::uint8_t>{0x00, 0x01, 0x02}));
  EXPECT_EQ(rest, "tail");
  EXPECT_EQ(PemEncode(*b), "-----BEGIN THING-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: x\n\nAAEC\n-----END THING-----\n");
  EXPECT_FALSE(PemDecode(rest, &rest));
  EXPECT_EQ(rest, "tail");
}

// A header decoded, written back and decoded again is the same header, with
// any ASCII white space at the ends of its key or value.
TEST(Pem, HeadersRoundTripWithAnyWhiteSpace) {
  const std::string_view texts[] = {
      "-----BEGIN -----\n:\r\r\n\n-----END -----",
      "-----BEGIN X-----\n\vKey\f:\r value \r\r\n\nAAEC\n-----END X-----\n",
      "-----BEGIN X-----\r\n\tKey\t:\t\x0b\r\n\r\nAAEC\r\n-----END X-----\r\n",
  };
  for (std::string_view text : texts) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    auto first = PemDecode(text);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->Headers.size(), 1u);
    const auto& [key, value] = *first->Headers.begin();
    EXPECT_EQ(key.find_first_of(" \t\n\v\f\r"), std::string::npos);
    EXPECT_EQ(value.find_first_of(" \t\n\v\f\r"), std::string::npos);
    auto again = PemDecode(PemEncode(*first));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Type, first->Type);
    EXPECT_EQ(again->Headers, first->Headers);
    EXPECT_EQ(again->Bytes, first->Bytes);
  }
}

}  // namespace
}  // namespace ostrel::cert
