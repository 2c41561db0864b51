// The file-transfer and certificate calls against the fake vorn platform over
// real HTTP, through a real worker pool.
#include "service/vorn_file_calls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/fake_vorn.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace ostrel::service::vornfiles {
namespace {

using namespace std::chrono_literals;
using ostrel::testing::FakeReply;
using ostrel::testing::FakeVorn;
using ostrel::testing::LogCapture;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// The content type stays application/json even for the HTML bodies used below, so those cases
// depend on the body and not on the header.
FakeReply Reply(int status, std::string body) {
  return FakeReply{
      .status = status, .body = std::move(body), .headers = {}, .delay = {}, .content_type = "application/json"};
}

// The Outcome overloads turn the different result types into text, which lets one table hold and
// compare calls with unlike signatures.
std::string Outcome(const Status& s) { return s ? "ok" : "error: " + s.error().Message(); }

// Each file adds " id:type:name:data:crc", with the type as its enum number. An empty list gives
// just "files", which keeps it apart from an error.
std::string Outcome(const Result<std::vector<domain::File>>& r) {
  if (!r) return "error: " + r.error().Message();
  std::string out = "files";
  for (const auto& f : *r) {
    out += fmt::format(" {}:{}:{}:{}:{}", f.Id, static_cast<int>(f.FileType), f.Name,
                       std::string(f.Data.begin(), f.Data.end()), f.Crc);
  }
  return out;
}

// The error is tested before the optional, since *r may be read only on success. A missing record
// becomes "none", and a record without a key ends in "key=none".
std::string Outcome(const MaybeResult<domain::Certificate>& r) {
  if (!r) return "error: " + r.error().Message();
  if (!*r) return "none";
  const auto& c = **r;
  return fmt::format("certificate {} {} {} {} key={}", c.Id, c.DistinguishName, c.ExpireOn.Unix(), c.IssuedOn.Unix(),
                     c.Key ? fmt::format("{}/{}/{}", c.Key->KeyId, c.Key->Serial, c.Key->BoxNo) : "none");
}

domain::UpdateCertificate SampleUpdate() {
  domain::UpdateCertificate u;
  // The Id never reaches the platform: the expected request body carries "id":0 whatever is set
  // here.
  u.Id = "ignored";
  u.DistinguishName = "CN=Key CA";
  u.ExpireOn = utils::Time::FromUnix(1900000000);
  u.IssuedOn = utils::Time::FromUnix(1600000000);
  u.KeyId = "key-7";
  return u;
}

struct CallCase {
  const char* name;
  const char* method;
  // Points into strings owned elsewhere, either literals or the path constants of the test, which
  // must outlive the table.
  const char* path;  // script path; also the raw target that must be requested
  FakeReply reply;
  std::function<std::string(wexo::HttpServicePool&)> call;
  std::string outcome;  // outcome text, or its prefix when it ends in ": "
  std::string body;     // exact request body ("" for none)
  std::string log;      // a line that must appear ("" for no error line of the calls)
};

class VornFileCallsTest : public ::testing::Test {
 protected:
  FakeVorn fake;
  // Declared after fake because its initializer needs fake.URL(). Members are destroyed in reverse
  // order, so the fixture lets go of the pool before the fake platform goes away.
  std::shared_ptr<wexo::HttpServicePool> pool = wexo::CreateHttpServicePool(fake.URL(), "", "", 2, 5s, nullptr);
};

TEST_F(VornFileCallsTest, Calls) {
  // The path carries the serial as a signed 32-bit number: 0x80000000, passed by fetch below, is
  // 2147483648 unsigned and becomes -2147483648.
  const std::string kPending = "/vornservice/key-transfer/pending/by/serial/-2147483648";
  const std::string kUpdate = "/vornservice/key-transfer/update";
  const std::string kComplete = "/vornservice/key-transfer/update/complete";
  const std::string kEvaluate = "/vornservice/key-transfer/evaluate";
  auto fetch = [](wexo::HttpServicePool& p) { return Outcome(FetchFiles(p, 0x80000000)); };
  auto start = [](wexo::HttpServicePool& p) { return Outcome(StartFileDownload(p, "17")); };
  auto downloaded = [](wexo::HttpServicePool& p) { return Outcome(DownloadedFile(p, "17")); };
  auto failed = [](wexo::HttpServicePool& p) { return Outcome(FailedDownload(p, "17", "general", 3)); };
  // The ids are unsorted and one contains a quote, so the expected body shows both that their
  // order is kept and that the quote is escaped.
  auto completed = [](wexo::HttpServicePool& p) { return Outcome(TransferCompleted(p, {"9", "3", "a\"b"})); };
  auto ca = [](wexo::HttpServicePool& p) { return Outcome(UpdateKeyCA(p, SampleUpdate())); };
  auto cert = [](wexo::HttpServicePool& p) { return Outcome(UpdateKeyCertificate(p, SampleUpdate())); };
  auto evaluate = [](wexo::HttpServicePool& p) { return Outcome(Evaluate(p)); };

  // "YWJj" decodes to "abc" and "eA==" to "x". Entry 2 cannot be decoded and is dropped with a log
  // line while the others are kept; entry 3 has empty data, which is valid and stays. The types
  // FIRMWARE, "firmware" and "" come out as 0, CERTIFICATE as 1, KEY as 2 and CA as 3. The entries
  // have no checksum, and Crc reads 0.
  const json pending = json::array({
      {{"updateId", 1}, {"type", "FIRMWARE"}, {"name", "fw.bin"}, {"data", "YWJj"}},
      {{"updateId", 2}, {"type", "KEY"}, {"name", "bad"}, {"data", "not base64!"}},
      {{"updateId", 3}, {"type", "firmware"}, {"name", "lower"}, {"data", ""}},
      {{"updateId", 4}, {"type", ""}, {"name", "empty"}, {"data", "eA=="}},
      {{"updateId", 5}, {"type", "CERTIFICATE"}, {"name", "c"}, {"data", "eA=="}},
      {{"updateId", 6}, {"type", "KEY"}, {"name", "k"}, {"data", "eA=="}},
      {{"updateId", 7}, {"type", "CA"}, {"name", "ca"}, {"data", "eA=="}},
  });
  // Covers the conversions of a stored record: serialNo -1 is read as unsigned and becomes
  // 4294967295, and a null issuedOn becomes -62135596800, the Unix time of the start of year 1,
  // instead of failing the call.
  const json stored = {{"id", 42},
                       {"keyId", "key-7"},
                       {"dn", "CN=Key CA"},
                       {"expireOn", 1900000000},
                       {"issuedOn", nullptr},
                       {"type", "CERTIFICATE"},
                       {"key", {{"keyId", "key-7"}, {"serialNo", -1}, {"boxNo", "B1"}}}};
  // Shared by the CA and the certificate calls: both send type CERTIFICATE and a null key, so only
  // the request path tells them apart. The comparison is on exact text, so field order matters
  // too.
  const std::string certBody =
      R"({"id":0,"keyId":"key-7","dn":"CN=Key CA","expireOn":1900000000,"issuedOn":1600000000,"type":"CERTIFICATE","key":null})";

  // The HTTP status and the rc inside the envelope are separate inputs. A fetch with status 404
  // and a readable envelope is an empty list, and a start with status 500 still succeeds, whereas
  // an unreadable body fails even with status 200. Evaluate also looks at the envelope: rc 0 and
  // -3 with a result pass, but rc 211 with a result and rc 200 without one fail, and neither adds
  // an error line. Its "[]" case is valid JSON but not an envelope object.
  const std::vector<CallCase> cases = {
      {"pending list in order, bad Base64 dropped, types mapped", "GET", kPending.c_str(),
       Reply(200, FakeVorn::Envelope(200, pending)), fetch,
       "files 1:0:fw.bin:abc:0 3:0:lower::0 4:0:empty:x:0 5:1:c:x:0 6:2:k:x:0 7:3:ca:x:0", "",
       "error - Could not Base64 decode file data for 2"},
      {"rc 404 with null result is an empty list", "GET", kPending.c_str(), Reply(404, FakeVorn::Envelope(404)), fetch,
       "files", "", ""},
      {"an empty array is an empty list", "GET", kPending.c_str(), Reply(200, FakeVorn::Envelope(200, json::array())),
       fetch, "files", "", ""},
      {"an error page fails the fetch", "GET", kPending.c_str(), Reply(502, "<html>bad gateway</html>"), fetch,
       "error: ", "", "error vorn-service Could not unmarshal Vorn ota update result. ["},
      {"a result that is no list fails the fetch", "GET", kPending.c_str(),
       Reply(200, FakeVorn::Envelope(200, {{"updateId", 1}})), fetch, "error: ", "",
       "error vorn-service Could not unmarshal Vorn ota update list. ["},
      {"start succeeds on any readable envelope", "PUT", kUpdate.c_str(), Reply(500, FakeVorn::Envelope(500)), start,
       "ok", R"({"id":"17","state":"DOWNLOADING"})", ""},
      {"start fails on an HTML body", "PUT", kUpdate.c_str(), Reply(200, "<html></html>"), start,
       "error: ", R"({"id":"17","state":"DOWNLOADING"})",
       "error vorn-service Could not unmarshal Vorn file transfer update result during creation. ["},
      {"downloaded sends id and state only", "PUT", kUpdate.c_str(), Reply(200, FakeVorn::Envelope(200)), downloaded,
       "ok", R"({"id":"17","state":"DOWNLOADED"})", ""},
      {"failed sends id, state, error and retry", "PUT", kUpdate.c_str(), Reply(200, FakeVorn::Envelope(200)), failed,
       "ok", R"({"id":"17","state":"FAILED","error":"general","retry":3})", ""},
      {"completed sends the ids in order", "PUT", kComplete.c_str(), Reply(200, FakeVorn::Envelope(200)), completed,
       "ok", R"(["9","3","a\"b"])", ""},
      {"completed fails on an empty body", "PUT", kComplete.c_str(), Reply(500, ""), completed,
       "error: ", R"(["9","3","a\"b"])",
       "error vorn-service Could not unmarshal Vorn file transfer complete result during creation. ["},
      {"CA record stored and converted", "PUT", "/vornservice/key/ca", Reply(200, FakeVorn::Envelope(200, stored)), ca,
       "certificate 42 CN=Key CA 1900000000 -62135596800 key=key-7/4294967295/B1", certBody, ""},
      {"certificate without result", "PUT", "/vornservice/key/certificate", Reply(200, FakeVorn::Envelope(200)), cert,
       "error: unknown error when updating key", certBody,
       "error service-key Could not update key certificate on Vorn."},
      {"CA without result", "PUT", "/vornservice/key/ca", Reply(200, FakeVorn::Envelope(200)), ca,
       "error: unknown error when updating key", certBody,
       "error service-key Could not update key certificate on Vorn."},
      {"certificate result that is no record", "PUT", "/vornservice/key/certificate",
       Reply(200, FakeVorn::Envelope(200, json::array())), cert, "error: ", certBody,
       "error vorn-service Could not unmarshal Vorn key certificate itself during update. ["},
      {"certificate reply unreadable", "PUT", "/vornservice/key/certificate", Reply(200, "nope"), cert,
       "error: ", certBody, "error vorn-service Could not unmarshal key certificate update. ["},
      {"evaluate rc 0 with an empty object", "PUT", kEvaluate.c_str(),
       Reply(200, FakeVorn::Envelope(0, json::object())), evaluate, "ok", "", ""},
      {"evaluate negative rc with a result", "PUT", kEvaluate.c_str(), Reply(200, FakeVorn::Envelope(-3, 1)), evaluate,
       "ok", "", ""},
      {"evaluate rc 211 with a result", "PUT", kEvaluate.c_str(), Reply(200, FakeVorn::Envelope(211, 1)), evaluate,
       "error: could not evaluate", "", ""},
      {"evaluate rc 200 without a result", "PUT", kEvaluate.c_str(), Reply(200, FakeVorn::Envelope(200)), evaluate,
       "error: could not evaluate", "", ""},
      {"evaluate unreadable", "PUT", kEvaluate.c_str(), Reply(200, "[]"), evaluate, "error: ", "",
       "error vorn-service Could not unmarshal evaluate response. ["},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is shared by the whole table, so without the reset the requests of earlier cases
    // would break the count of one below.
    fake.Reset();
    fake.On(c.method, c.path, c.reply);
    // Created before the call to catch its lines, and anew for each case so that an earlier error
    // line cannot satisfy or spoil this one.
    LogCapture caseLogs;
    const std::string outcome = c.call(*pool);
    // The wording of a decoding error is not fixed here, so such cases give just the prefix
    // "error: ". A full text such as "error: could not evaluate" does not end in ": " and is
    // compared exactly.
    if (c.outcome.ends_with(": ")) {
      EXPECT_THAT(outcome, ::testing::StartsWith(c.outcome));
      EXPECT_GT(outcome.size(), c.outcome.size()) << "the error must carry the decoding error";
    } else {
      EXPECT_EQ(outcome, c.outcome);
    }
    const auto requests = fake.Requests();
    // Has to be an ASSERT because the lines below index requests[0]. A failure here leaves the
    // whole test, so the remaining cases do not run.
    ASSERT_EQ(requests.size(), 1u) << "exactly one request, never retried";
    EXPECT_EQ(requests[0].method, c.method);
    // Compares the target as it was sent, so a change in how the path is written or escaped would
    // show up.
    EXPECT_EQ(requests[0].target, c.path);
    EXPECT_EQ(requests[0].body, c.body);
    if (c.log.empty()) {
      // The pool logs refused statuses itself; the calls add no error line.
      EXPECT_THAT(caseLogs.Summary(), Not(HasSubstr("error vorn-service"))) << caseLogs.Summary();
      EXPECT_THAT(caseLogs.Summary(), Not(HasSubstr("error service-key"))) << caseLogs.Summary();
      // The Base64 message is logged without a service name, as "error - ", so the two checks
      // above would not notice it.
      EXPECT_THAT(caseLogs.Summary(), Not(HasSubstr("error - "))) << caseLogs.Summary();
    } else {
      EXPECT_THAT(caseLogs.Summary(), HasSubstr(c.log)) << caseLogs.Summary();
    }
  }
}

// A missing result and an empty array both succeed, and the info line is what tells them apart:
// the null result logs it, the empty array does not.
TEST_F(VornFileCallsTest, InfoLineOnlyWhenNoResult) {
  const std::string kPending = "/vornservice/key-transfer/pending/by/serial/16";
  fake.On("GET", kPending, Reply(200, FakeVorn::Envelope(404)));
  {
    LogCapture l;
    ASSERT_TRUE(FetchFiles(*pool, 16));
    EXPECT_THAT(l.Summary(), HasSubstr("info vorn-service Did not find any ota updates"));
  }
  // Scripts the same method and path again. The second half relies on this reply taking the place
  // of the first, and its own LogCapture keeps the earlier info line out of the check.
  fake.On("GET", kPending, Reply(200, FakeVorn::Envelope(200, json::array())));
  {
    LogCapture l;
    ASSERT_TRUE(FetchFiles(*pool, 16));
    EXPECT_THAT(l.Summary(), Not(HasSubstr("Did not find any ota updates")));
  }
}

// Uses no fixture, since a running fake platform would defeat the purpose.
TEST(VornFileCallsUnreachable, FailsWithTheDecodingError) {
  // Nothing listens on the port: the pool answers 514 with an empty body,
  // which every call reads as an unreadable envelope.
  LogCapture logs;
  auto pool = wexo::CreateHttpServicePool(fmt::format("http://127.0.0.1:{}", ostrel::testing::FreePort()), "", "", 1,
                                          2s, nullptr);
  // An unreachable platform must not look like an empty list: a readable 404 envelope means no
  // files, but an empty body is a failure.
  EXPECT_FALSE(FetchFiles(*pool, 1));
  EXPECT_FALSE(StartFileDownload(*pool, "1"));
  EXPECT_FALSE(UpdateKeyCA(*pool, SampleUpdate()));
  EXPECT_FALSE(Evaluate(*pool));
  // Of the four failed calls, just the last one has its log line checked here.
  EXPECT_THAT(logs.Summary(), HasSubstr("error vorn-service Could not unmarshal evaluate response. ["));
}

}  // namespace
}  // namespace ostrel::service::vornfiles
