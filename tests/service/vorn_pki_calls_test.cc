// The expiring-certificate, renewal and plain-lock calls against the fake
// vorn platform over real HTTP, through a real worker pool.
#include "service/vorn_pki_calls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/logging.h"
#include "service/errors.h"
#include "support/fake_vorn.h"

namespace ostrel::service::vornpki {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ostrel::testing::FakeReply;
using ostrel::testing::FakeVorn;
using json = nlohmann::json;

// Sixteen bytes, a valid AES key length. The same text is used to encrypt through the service and
// to decrypt in the test, so the two uses have to stay in step.
constexpr char kLockKey[] = "0123456789abcdef";

// "<level> <module> <message>" of every log line, one per line.
class LogSummary {
 public:
  // Switches logging to JSON before installing the sink, because the sink parses each line it
  // receives. The sink holds a pointer to this object, so the object has to stay at one address
  // for as long as it is installed.
  LogSummary() {
    logging::Configure(logging::Level::kInfo, logging::Format::kJson, "ostrel-vornd");
    logging::SetSink([this](std::string_view line) {
      const json l = json::parse(line);
      // Lines can come from the pool's worker thread as well as from the test, so appending is
      // guarded. Parsing is done before the lock is taken, which keeps the guarded part to the one
      // append.
      std::lock_guard lock(mu_);
      text_ += l.value("level", "") + " " + l.value("module", "-") + " " + l.value("message", "") + "\n";
    });
  }
  // Removes the sink before the text and the mutex go away; a line logged later would otherwise be
  // written into a destroyed object.
  ~LogSummary() { logging::SetSink(nullptr); }
  // Returns a copy made under the lock, so a caller can search it while other threads go on
  // logging.
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

FakeReply Reply(int status, std::string body) {
  return FakeReply{.status = status, .body = std::move(body), .headers = {}, .delay = {}, .content_type = "application/json"};
}

// The pool is built from the fake's URL and therefore comes last. Destruction runs the other way
// round: the pool handle goes first, then the fake, and the log sink stays in place until both are
// gone.
class VornPkiCalls : public ::testing::Test {
 protected:
  LogSummary log;  // first: sets the level before the pool's worker starts
  FakeVorn fake;
  std::shared_ptr<wexo::HttpServicePool> pool = wexo::CreateHttpServicePool(fake.URL(), "", "", 1, 5s, nullptr);
};

// Holds no query, so the script answers whatever the call appends; the query is checked separately
// on the recorded request.
constexpr char kExpiringPath[] = "/vornservice/key-certificate/expiring/certificates";

TEST_F(VornPkiCalls, ExpiringCertificatesAreConvertedInOrder) {
  // The count, limit and offset contradict the list on purpose. Two entries still come back
  // although the limit says 1 and the count 99, so only the list decides how many certificates are
  // returned.
  const json page = {
      {"list",
       {{{"id", 7}, {"keyId", "k-7"}, {"dn", "CN=BOX7"}, {"expireOn", 1767225600}, {"issuedOn", nullptr},
         {"type", "CERTIFICATE"}, {"key", {{"keyId", "ignored"}, {"serialNo", -1}, {"boxNo", "BOX7"}}}},
        {{"id", 8}, {"keyId", "k-8"}, {"dn", "CN=BOX8"}, {"key", nullptr}}}},
      {"count", 99}, {"limit", 1}, {"offset", 5}};
  fake.On("GET", kExpiringPath, Reply(200, FakeVorn::Envelope(200, page)));
  auto list = FindExpiringCertificates(*pool);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  const auto& a = (*list)[0];
  EXPECT_EQ(a.Id, "7");
  EXPECT_EQ(a.DistinguishName, "CN=BOX7");
  EXPECT_EQ(a.ExpireOn, utils::Time::FromUnix(1767225600));
  EXPECT_EQ(a.IssuedOn, utils::Time{});
  ASSERT_TRUE(a.Key);
  // The platform sends the serial as a signed number while the key stores it unsigned: -1 becomes
  // 0xFFFFFFFF, with the same 32 bits.
  EXPECT_EQ(a.Key->Serial, 0xFFFFFFFFu);
  EXPECT_EQ(a.Key->BoxNo, "BOX7");
  EXPECT_EQ(a.Key->KeyId, "k-7");  // the certificate's own key id
  EXPECT_EQ((*list)[1].Id, "8");
  EXPECT_FALSE((*list)[1].Key);
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].query, "days=90");
  EXPECT_THAT(log.Text(), Not(HasSubstr("vorn-service"))) << "none of these outcomes is logged";
}

TEST_F(VornPkiCalls, ExpiringCertificatesOutcomes) {
  // The expected outcome is one string: the word "empty" stands for a success with no
  // certificates, and anything else is compared with the error's message in full.
  struct Case {
    std::string name;
    FakeReply reply;
    std::string want;  // "empty" or the error text
  };
  const json goodPage = {{"list", json::array()}};
  // The rows follow the reply from the outside in. HTTP 500 and 404 are errors even around a
  // well-formed page. Within an HTTP 200, a body that is no envelope or an envelope without a
  // result counts as no certificates, whereas a result that is present but has the wrong shape is
  // an error.
  for (const Case& c : {
           Case{"http 500 with an envelope", Reply(500, FakeVorn::Envelope(200, goodPage)),
                "failed to get expiring certificates"},
           Case{"http 404", Reply(404, FakeVorn::Envelope(200, goodPage)), "failed to get expiring certificates"},
           Case{"rc 404", Reply(200, FakeVorn::Envelope(404, goodPage)), "empty"},
           Case{"rc 201", Reply(200, FakeVorn::Envelope(201, goodPage)), "empty"},
           Case{"no result", Reply(200, FakeVorn::Envelope(200)), "empty"},
           Case{"not an envelope", Reply(200, "<html>oops</html>"), "empty"},
           Case{"result not a page", Reply(200, FakeVorn::Envelope(200, "text")),
                "could not unmarshal certificate pagination"},
           Case{"list not a list", Reply(200, FakeVorn::Envelope(200, {{"list", {{"id", 1}}}})),
                "could not unmarshal expiring certificates"},
           Case{"no list", Reply(200, FakeVorn::Envelope(200, json::object())),
                "could not unmarshal expiring certificates"},
       }) {
    SCOPED_TRACE(c.name);
    fake.On("GET", kExpiringPath, c.reply);
    auto list = FindExpiringCertificates(*pool);
    if (c.want == "empty") {
      ASSERT_TRUE(list) << list.error().Message();
      EXPECT_TRUE(list->empty());
    } else {
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error().Message(), c.want);
    }
  }
  // The pool logs the refused requests; the call itself logs nothing.
  EXPECT_THAT(log.Text(), Not(HasSubstr("vorn-service")));
}

TEST_F(VornPkiCalls, CertificateRenewedSendsTheRecordAndJudgesByResult) {
  // The certificate serial is filled with a marker value so that the exact comparison of the body
  // below proves it is left out of the request.
  const domain::CreatedCertificate created{
      .Certificate = "Q0VSVA==", .Key = "S0VZ", .KeyId = "key/1", .CertificateSerial = "not sent"};
  const std::string path = "/vornservice/key-certificate/renew";

  fake.On("PUT", path, Reply(200, FakeVorn::Envelope(500, "renewed")));
  auto ok = CertificateRenewed(*pool, created);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(*ok);  // "rc" is not examined
  auto sent = fake.Requests("PUT", path);
  ASSERT_EQ(sent.size(), 1u);
  // Compared as raw text, so field order and spacing are fixed too. The slash in the key id stays
  // as it is here, since percent-encoding applies to paths and not to JSON bodies.
  EXPECT_EQ(sent[0].body, R"({"keyId":"key/1","certificate":"Q0VSVA==","key":"S0VZ"})");

  fake.On("PUT", path, Reply(200, R"({"rc":200,"result":null})"));
  auto refused = CertificateRenewed(*pool, created);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "unknown error when updating key");
  // Equality over the whole captured text does double duty: it checks this failure's line and
  // shows that the successful call before it logged nothing.
  EXPECT_EQ(log.Text(), "error service-key Could not renew key certificate on Vorn.\n");

  fake.On("PUT", path, Reply(502, "bad gateway"));
  auto broken = CertificateRenewed(*pool, created);
  ASSERT_FALSE(broken);
  EXPECT_THAT(log.Text(), HasSubstr("error vorn-service Could not unmarshal certificate renewal. ["));
  // The private key travels in the request, so the failure line must not repeat it. This search
  // covers the lines of all three calls.
  EXPECT_THAT(log.Text(), Not(HasSubstr("S0VZ")));
}

TEST_F(VornPkiCalls, FindPlainLocksReadsOnePage) {
  // The second lock has a usable latitude but a text as longitude. Half a position is not kept:
  // the lock is still returned, only without a Position.
  const json page = {{"list",
                      {{{"lockId", "L1"}, {"rfId", 77}, {"serialNo", 1001}, {"description", "Gate"}, {"state", "OPEN"}},
                       {{"lockId", "L2"}, {"rfId", 78}, {"serialNo", -2}, {"longitude", "x"}, {"latitude", 1.5}}}},
                     {"count", 2}};
  fake.On("GET", "/vornservice/lock/plain", Reply(200, FakeVorn::Envelope(-5, page)));
  auto locks = FindPlainLocks(*pool, 0, 100);
  ASSERT_TRUE(locks) << locks.error().Message();  // codes below 200 count as success
  ASSERT_EQ(locks->size(), 2u);
  EXPECT_EQ((*locks)[0].Id, "L1");
  EXPECT_EQ((*locks)[0].Serial, 1001);
  EXPECT_EQ((*locks)[0].RfId, 77);
  EXPECT_EQ((*locks)[0].State, domain::LockState::OPEN);
  EXPECT_EQ((*locks)[1].Serial, -2);
  EXPECT_FALSE((*locks)[1].Position);
  EXPECT_EQ(fake.Requests()[0].query, "offset=0&limit=100");
  EXPECT_EQ(log.Text(), "");
}

TEST_F(VornPkiCalls, FindPlainLocksOutcomes) {
  // The refusal is mapped field by field: "src" becomes the error's code and "rm" both its message
  // and the warning in the log. The empty list that comes along is ignored because rc 302 has
  // already decided.
  fake.On("GET", "/vornservice/lock/plain",
          Reply(200, R"({"rc":302,"rm":"Not allowed","src":"SFC_DENIED","result":{"list":[]}})"));
  auto refused = FindPlainLocks(*pool, 0, 100);
  ASSERT_FALSE(refused);
  const auto* vornError = refused.error().As<VornError>();
  // As returns a pointer that is null for another error type, so this check has to be fatal before
  // the code is read through it.
  ASSERT_NE(vornError, nullptr);
  EXPECT_EQ(vornError->Code, "SFC_DENIED");
  EXPECT_EQ(refused.error().Message(), "Not allowed");
  EXPECT_EQ(log.Text(), "warn vorn-service Not allowed\n");

  fake.On("GET", "/vornservice/lock/plain", Reply(200, R"({"rc":210,"result":null})"));
  auto none = FindPlainLocks(*pool, 0, 100);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  struct Case {
    FakeReply reply;
    std::string logged;
  };
  // Each row breaks one layer deeper: the envelope, the page inside it, then the list inside the
  // page. The captured text is not cleared between rows, but the three messages differ, so an
  // earlier line cannot satisfy a later row.
  for (const Case& c : {
           Case{Reply(200, "not json"), "error vorn-service Could not unmarshal Vorn result. ["},
           Case{Reply(200, FakeVorn::Envelope(200, json::array())),
                "error vorn-service Could not unmarshal Vorn pagination result. ["},
           Case{Reply(200, FakeVorn::Envelope(200, {{"list", "x"}})),
                "error vorn-service Could not unmarshal Vorn plain lock list. ["},
       }) {
    SCOPED_TRACE(c.logged);
    fake.On("GET", "/vornservice/lock/plain", c.reply);
    EXPECT_FALSE(FindPlainLocks(*pool, 0, 100));
    EXPECT_THAT(log.Text(), HasSubstr(c.logged));
  }
}

TEST_F(VornPkiCalls, UpdateLockPrivateKeySendsEachSerialEncrypted) {
  const auto pins = encryption::NewAESGCMEncryptionService(kLockKey);
  const std::vector<domain::Lock> locks{domain::Lock{.Id = "L1", .Serial = 1001},
                                        domain::Lock{.Id = "L/2", .Serial = -7}};
  fake.On("PUT", "/vornservice/lock/plain", Reply(200, FakeVorn::Envelope(210)));
  ASSERT_TRUE(UpdateLockPrivateKey(*pool, pins, locks));
  // The same locks are sent a second time only to obtain two encryptions of each serial under one
  // key, which are compared at the end.
  ASSERT_TRUE(UpdateLockPrivateKey(*pool, pins, locks));
  auto sent = fake.Requests("PUT", "/vornservice/lock/plain");
  ASSERT_EQ(sent.size(), 2u);
  std::vector<std::string> texts;
  for (const auto& request : sent) {
    const json body = json::parse(request.body);
    ASSERT_EQ(body.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(body[i]["lockId"], locks[i].Id);
      const std::string text = body[i]["privateKey"];
      // The length is the same for 1001 and for -7, so the size of the text does not depend on how
      // many digits the serial has.
      EXPECT_EQ(text.size(), 44u);
      auto pin = encryption::DecryptPin(kLockKey, text);
      ASSERT_TRUE(pin);
      EXPECT_EQ(*pin, locks[i].Serial);
      texts.push_back(text);
    }
  }
  // The texts were collected request by request, so index 0 is L1 from the first request and index
  // 2 is L1 from the second: the same serial and key, yet a different text.
  EXPECT_NE(texts[0], texts[2]) << "a fresh nonce for every encryption";
  EXPECT_EQ(log.Text(), "");
}

TEST_F(VornPkiCalls, UpdateLockPrivateKeyOutcomes) {
  const auto pins = encryption::NewAESGCMEncryptionService(kLockKey);
  const std::vector<domain::Lock> locks{domain::Lock{.Id = "L1", .Serial = 1}};

  EXPECT_TRUE(UpdateLockPrivateKey(*pool, pins, {}));
  EXPECT_EQ(fake.Count(), 0) << "an empty list sends nothing";

  // The codes just outside 200 to 210, and one far outside. The result is null here as it is in
  // the successful rc 200 call further down, so the code alone decides.
  for (int rc : {199, 211, 500}) {
    SCOPED_TRACE(rc);
    fake.On("PUT", "/vornservice/lock/plain", Reply(200, FakeVorn::Envelope(rc, nullptr, "pin refused")));
    EXPECT_FALSE(UpdateLockPrivateKey(*pool, pins, locks));
  }
  EXPECT_THAT(log.Text(), HasSubstr("error vorn-service Could not update lock pin. [pin refused]"));
  fake.On("PUT", "/vornservice/lock/plain", Reply(200, FakeVorn::Envelope(200)));
  EXPECT_TRUE(UpdateLockPrivateKey(*pool, pins, locks));

  fake.On("PUT", "/vornservice/lock/plain", Reply(503, ""));
  EXPECT_FALSE(UpdateLockPrivateKey(*pool, pins, locks));
  EXPECT_THAT(log.Text(),
              HasSubstr("error vorn-service Could not unmarshal Vorn update pin service result during update. ["));
}

TEST_F(VornPkiCalls, LockWhosePinCannotBeEncryptedIsLeftOut) {
  // A 24-byte key cannot encrypt: every lock is left out and an empty array sent.
  const auto pins = encryption::NewAESGCMEncryptionService("0123456789abcdef01234567");
  fake.On("PUT", "/vornservice/lock/plain", Reply(200, FakeVorn::Envelope(200)));
  ASSERT_TRUE(UpdateLockPrivateKey(*pool, pins, {domain::Lock{.Id = "L9", .Serial = 123456}}));
  // A list that becomes empty because encryption failed is still sent and still succeeds, unlike
  // an empty input list, which makes no request at all.
  EXPECT_EQ(fake.Requests("PUT", "/vornservice/lock/plain")[0].body, "[]");
  // The line names the lock by its id and gives the reason. Because the whole text is compared, it
  // also proves that the serial 123456 does not reach the log.
  EXPECT_EQ(log.Text(), "error vorn-service Failed to generate pin for L9. [key length too short]\n");
}

}  // namespace
}  // namespace ostrel::service::vornpki
