// The phone REST API end to end: the real router and controllers on a
// loopback port, the real login service over a user-login pool (no
// provider) against the fake platform, mocked key, vorn, refresh and
// schedule services, and PyJWT as the independent token checker.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/config.h"
#include "common/logging.h"
#include "controller/account_controller.h"
#include "controller/binding.h"
#include "controller/build_controller.h"
#include "controller/login_controller.h"
#include "controller/refresh_controller.h"
#include "controller/server.h"
#include "service/errors.h"
#include "service/vorn_login_service.h"
#include "support/fake_vorn.h"
#include "support/log_capture.h"
#include "support/mocks.h"
#include "support/process.h"
#include "utils/time.h"
#include "wexo/pool.h"

namespace ostrel::controller {
namespace {

using nlohmann::json;
using ostrel::testing::FakeReply;
using ostrel::testing::FakeVorn;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

constexpr char kSecret[] = "plain-sign-@-moon-cats";
// Differs from kSecret so that a token made for one route group fails the signature check of the
// other.
constexpr char kRefreshSecret[] = "renew-token-@-delta-echo-xyz";
// The "&" and "=" would split a form body if they were sent unescaped; the successful login test
// looks for them as %26 and %3D.
constexpr char kPassword[] = "hunter2-&=";

// PyJWT mints ([secret, claims] pairs, "exp": ["now", offset]) or verifies
// (HS256 only) tokens.
std::vector<std::string> PyJwtSign(const json& specs) {
  // A list value stands for a time relative to now: ["now", 600] becomes the current second plus
  // 600, because only v[1] is read. The server checks expiry against the real clock, so fixed
  // times would not do here. It also means that a claim whose value is really a list cannot be
  // minted this way.
  static const char* kScript =
      "import json, sys, time, jwt\n"
      "now = int(time.time())\n"
      "out = []\n"
      "for secret, claims in json.loads(sys.argv[1]):\n"
      "    claims = {k: now + v[1] if isinstance(v, list) else v for k, v in claims.items()}\n"
      "    out.append(jwt.encode(claims, secret, algorithm='HS256'))\n"
      "print(json.dumps(out))\n";
  auto r = ostrel::testing::RunCommand({"/usr/bin/python3", "-c", kScript, specs.dump()});
  EXPECT_EQ(r.status, 0) << r.err;
  // Tokens come back in the order of the specs, and the tests pick them by index. Output that is
  // not JSON throws here and ends the test.
  return json::parse(r.out).get<std::vector<std::string>>();
}

json PyJwtVerify(const std::string& token, const std::string& secret) {
  // PyJWT checks the signature and, unlike the minting script, also compares exp with the real
  // clock. A token it rejects makes the script exit non-zero, which the status check reports
  // together with the Python error text.
  static const char* kScript =
      "import json, sys, jwt\n"
      "header = jwt.get_unverified_header(sys.argv[1])\n"
      "claims = jwt.decode(sys.argv[1], sys.argv[2], algorithms=['HS256'])\n"
      "print(json.dumps({'header': header, 'claims': claims}))\n";
  auto r = ostrel::testing::RunCommand({"/usr/bin/python3", "-c", kScript, token, secret});
  EXPECT_EQ(r.status, 0) << r.err;
  return json::parse(r.out, nullptr, false);
}

// The baseline for the tests: a keyholder role is required and the key must belong to the user,
// but it need not be validated. Tests that need other rules change their own copy before they
// build PhoneApi. The one-hour JWT duration is where the 3600 seconds in the login answers come
// from.
common::Config DefaultConfig() {
  common::Config config;
  config.JWT = {kSecret, std::chrono::hours(1)};
  config.Refresh = {kRefreshSecret, std::chrono::hours(24)};
  config.App.LimitKeyholderOnly = true;
  config.App.RestrictAssignedKey = true;
  config.App.RestrictActiveKeyOnly = false;
  return config;
}

// The ID is fixed at "key-1", which the session and key login expectations match on. Only the
// owner and the validated flag vary, since those two decide whether a login may use the key. An
// empty userId stands for a key that belongs to nobody yet.
domain::Key StoredKey(std::string userId, bool validated = true) {
  domain::Key key;
  key.ID = "key-1";
  key.Serial = 1;
  key.BoxNo = "BOX-1";
  key.UserID = std::move(userId);
  key.Validated = validated;
  return key;
}

// The daemon's phone API as start-up wires it, on a free loopback port.
class PhoneApi {
 public:
  // Takes a copy of the configuration, because the controllers are given its address and the
  // caller's object may be a temporary, as in PhoneApi(DefaultConfig()). Routes are registered
  // before Start, and Run gets its own thread because the test thread acts as the client.
  explicit PhoneApi(const common::Config& config) : config_(config) {
    pool_ = wexo::CreateHttpServicePool(fake.URL(), "", "", 2, std::chrono::seconds(5), nullptr);
    server_ = std::make_unique<Server>(ServerOptions{.output = [](std::string_view) {}});
    // The secret belongs to the group, so the two groups accept different tokens: api takes access
    // tokens, refreshGroup takes those signed with the refresh secret.
    auto& api = server_->NewGroup("/kavo/api/v1", config_.JWT.Secret);
    auto& refreshGroup = server_->NewGroup("/kavo/refresh/v1", config_.Refresh.Secret);
    SetupLoginController(*server_, api, service::NewVornLoginService(pool_, false), vorn, refresh, &config_, "0.3.4",
                         "2026-03-30 16:55:00");
    SetupBuildController(*server_, api, "0.3.4", "2026-03-30 16:55:00", transactions, vorn);
    SetupRefreshController(*server_, refreshGroup, &config_);
    SetupAccountController(*server_, api, vorn, &config_);
    // Port 0 lets the system pick a free port, so tests can run side by side. The client has to be
    // created after this, once Port() is known.
    auto started = server_->Start("127.0.0.1:0");
    EXPECT_TRUE(started) << started.error().Message();
    runner_ = std::thread([this] { (void)server_->Run(); });
    client = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
    // The new thread may not be serving yet, so ping until it answers. It gives up after 500 tries
    // with 5 ms pauses, about 2.5 seconds plus the time of the requests, and the first real
    // request of the test then fails instead.
    for (int i = 0; i < 500 && !client->Get("/kavo/v1/ping"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~PhoneApi() {
    // Stop must come before join, since the thread ends only when Run returns. Destroying a thread
    // that is still joinable would end the whole process.
    server_->Stop();
    if (runner_.joinable()) runner_.join();
  }

  // The platform accepts the credentials of `userId` with these roles.
  void PlatformUser(const std::string& userId, const std::vector<std::string>& roles) {
    // Starts as an array so that a user without roles sends [] and not null.
    json appRoles = json::array();
    for (const auto& r : roles) appRoles.push_back({{"appId", "kavo"}, {"role", r}});
    // The session cookie is there so that a test can check that it shows up neither in the log nor
    // in the token's claims.
    fake.On("POST", "/vornservice/login",
            FakeReply{.status = 200,
                      .body = json({{"rc", 200},
                                    {"result", {{"userId", userId}, {"token", "vorn-tok"}, {"userAppRoles", appRoles}}}})
                                  .dump(),
                      .headers = {{"Set-Cookie", "JSESSIONID=s1; Path=/"}}});
    // A login that succeeds also closes the platform session, so the logout needs an answer as
    // well.
    fake.On("DELETE", "/vornservice/logout", FakeReply{.status = 200, .body = ""});
  }

  httplib::Result Login(const json& body, const std::string& query = "") {
    // A null body is sent as zero bytes, not as the text "null", which is what the empty body case
    // needs.
    return client->Post("/kavo/v1/login" + query, body.is_null() ? "" : body.dump(), "application/json");
  }

  std::string Logs() const { return logs_.Text(); }
  int Port() const { return server_->Port(); }

  FakeVorn fake;
  std::shared_ptr<NiceMock<ostrel::testing::MockVornService>> vorn =
      std::make_shared<NiceMock<ostrel::testing::MockVornService>>();
  std::shared_ptr<NiceMock<ostrel::testing::MockRefreshService>> refresh =
      std::make_shared<NiceMock<ostrel::testing::MockRefreshService>>();
  std::shared_ptr<NiceMock<ostrel::testing::MockTransactionService>> transactions =
      std::make_shared<NiceMock<ostrel::testing::MockTransactionService>>();
  std::unique_ptr<httplib::Client> client;

 private:
  // Members are destroyed in reverse order, so standing ahead of the pool and the server keeps the
  // capture in place while they shut down.
  ostrel::testing::LogCapture logs_;  // catches everything the pool, server and controllers log
  // Declared before server_ because the controllers are given its address; it must outlive them.
  common::Config config_;
  std::shared_ptr<wexo::HttpServicePool> pool_;
  std::unique_ptr<Server> server_;
  std::thread runner_;
};

// The request must have received an answer, since a failed one has no body to read; that is why
// tests assert on the result first. A body that is not JSON gives a discarded value, which fails
// the comparison without throwing.
json Body(const httplib::Result& r) { return json::parse(r->body, nullptr, false); }

// The serial is a signed 64-bit number on purpose: tests send values outside 32 bits, and -1.
// Without a box the field is left out altogether, which makes the server form a box number itself.
json LoginBody(std::int64_t serial, std::optional<std::string> box = std::nullopt) {
  json key = {{"serial", serial}};
  if (box) key["boxNo"] = *box;
  return {{"username", "alice"}, {"password", kPassword}, {"key", key}};
}

// ---- Login refusals, step by step

enum class Lookup { kNotReached, kError, kUnknown, kUnknownAddFails, kOwn, kOwnNotValidated, kOther };

// One way for a login to be refused. platform may be empty when the request should fail before the
// platform is asked, and lookup selects what the mocked key service answers, or that it must not
// be asked at all. The answer is compared as a whole, so an extra field fails the case.
struct RefusalCase {
  std::string name;
  std::function<void(PhoneApi&)> platform;  // scripts the platform's login answer
  Lookup lookup;
  json body;
  std::string query;
  int status;
  json answer;  // the whole ErrorMessage body
  bool restrictActiveKeyOnly = false;
};

// The HTTP status is 200 even for refusals; the outcome is in the envelope's rc and src. This
// checks that the login service reads the envelope and does not rely on the HTTP status.
void PlatformAnswers(PhoneApi& api, const json& envelope) {
  api.fake.On("POST", "/vornservice/login", FakeReply{.status = 200, .body = envelope.dump()});
}

// The cases follow the order of the checks: key details in the body, platform login, role, key
// lookup, owner, validated flag. A case has to pass the earlier checks to reach its own. The key
// of another user is also not validated, and the answer must name the assignment, which shows that
// the owner is checked first.
TEST(PhoneApiTest, LoginRefusals) {
  // One platform answer, two replies: with spc=TRUE the phone gets the reset token, without it a
  // plain ACCOUNT_DISABLED, both with status 423. If the platform sends no passwordToken, the
  // status is 401 even with spc=true.
  const json changeWithToken = {{"rc", 423}, {"src", "SFC_ERR_AUTH"}, {"result", {{"passwordToken", "rt-1"}}}};
  // Passes the role check, so that the case goes on to the key lookup. Role names are
  // case-sensitive, as the lower-case case shows, and one accepted role among several is enough.
  auto keyholder = [](PhoneApi& api) { api.PlatformUser("u-1", {"VORN_KEYHOLDER"}); };
  const std::vector<RefusalCase> cases = {
      {"empty body", nullptr, Lookup::kNotReached, nullptr, "", 400,
       {{"sfc", "KEY_SERIAL_REQURIED"}, {"message", "key details requried during login"}}},
      {"serial 0", nullptr, Lookup::kNotReached, LoginBody(0), "", 400,
       {{"sfc", "KEY_SERIAL_REQURIED"}, {"message", "key details requried during login"}}},
      {"password change, spc TRUE", [&](PhoneApi& a) { PlatformAnswers(a, changeWithToken); }, Lookup::kNotReached,
       LoginBody(1), "?spc=TRUE", 423,
       {{"sfc", "PASSWORD_CHANGE_REQUESTED"},
        {"message", "Password change required, please update your password"},
        {"data", {{"resetToken", "rt-1"}}}}},
      {"password change, no spc", [&](PhoneApi& a) { PlatformAnswers(a, changeWithToken); }, Lookup::kNotReached,
       LoginBody(1), "", 423, {{"sfc", "ACCOUNT_DISABLED"}, {"message", "Account disabled, please contact Support"}}},
      {"password change without token",
       [](PhoneApi& a) { PlatformAnswers(a, {{"rc", 423}, {"src", "SFC_ERR_AUTH"}, {"result", nullptr}}); },
       Lookup::kNotReached, LoginBody(1), "?spc=true", 401,
       {{"sfc", "ACCOUNT_DISABLED"}, {"message", "Account disabled, please contact Support"}}},
      {"account disabled", [](PhoneApi& a) { PlatformAnswers(a, {{"rc", 401}, {"src", "SFC_ACCOUNT_DISABLED"}}); },
       Lookup::kNotReached, LoginBody(1), "", 401,
       {{"sfc", "ACCOUNT_DISABLED"}, {"message", "Account disabled, please contact Support"}}},
      {"already logged in", [](PhoneApi& a) { PlatformAnswers(a, {{"rc", 409}, {"src", "SFC_ALREADY_LOGGED_IN"}}); },
       Lookup::kNotReached, LoginBody(1), "", 401,
       {{"sfc", "ALREADY_LOGGED_IN"}, {"message", "This account is already logged in"}}},
      {"bad credentials", [](PhoneApi& a) { PlatformAnswers(a, {{"rc", 401}, {"src", "SFC_ERR_AUTH"}}); },
       Lookup::kNotReached, LoginBody(1), "", 401,
       {{"sfc", "UNAUTHORIZED_ACCESS"}, {"message", "Username and or password entered incorrectly"}}},
      {"role in lower case", [](PhoneApi& a) { a.PlatformUser("u-1", {"vorn_keyholder"}); }, Lookup::kNotReached,
       LoginBody(1), "", 401,
       {{"sfc", "FORBIDDEN_ACCESS"}, {"message", "Your account does not allow you to use this application"}}},
      {"key lookup fails", keyholder, Lookup::kError, LoginBody(1), "", 500,
       {{"sfc", "KEY_UNKNOWN"}, {"message", "Could not find key on the system"}}},
      {"unknown key, adding fails", keyholder, Lookup::kUnknownAddFails, LoginBody(4294967297), "", 500,
       {{"sfc", "KEY_UNKNOWN"}, {"message", "Could not find key on the system"}}},
      {"unknown key added", keyholder, Lookup::kUnknown, LoginBody(4294967297), "", 400,
       {{"sfc", "KEY_ADDED_ASSIGNMENT_REQUIRED"},
        {"message", "The key was added to the system, it needs to be assigned to your account"}}},
      {"key of another user, not validated", keyholder, Lookup::kOther, LoginBody(1), "", 400,
       {{"sfc", "KEY_ASSIGNMENT_REQUIRED"}, {"message", "The key is not assigned to your account"}}, true},
      {"key not validated", [](PhoneApi& a) { a.PlatformUser("u-1", {"X", "VORN_SUPERVISOR"}); },
       Lookup::kOwnNotValidated, LoginBody(1), "", 400,
       {{"sfc", "KEY_NOT_ACTIVE"}, {"message", "The key is not active on the system"}}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    common::Config config = DefaultConfig();
    config.App.RestrictActiveKeyOnly = tc.restrictActiveKeyOnly;
    // A new server and new mocks for each case. The expectations are verified when this object
    // goes out of scope at the end of the round, so a missing call is reported under the right
    // trace name.
    PhoneApi api(config);
    if (tc.platform) tc.platform(api);
    auto& vorn = *api.vorn;
    // The mocks are NiceMocks, which let unexpected calls pass silently. Calls that must not
    // happen therefore need an explicit Times(0).
    if (tc.lookup == Lookup::kNotReached) EXPECT_CALL(vorn, FindKeyBySerial(_)).Times(0);
    // The service takes 32 bits, so the serial 4294967297, which is 2^32 + 1, arrives as 1. That
    // is why one expectation fits the large serial and the plain 1 alike.
    if (tc.lookup != Lookup::kNotReached) EXPECT_CALL(vorn, FindKeyBySerial(1)).WillOnce([&] {
      switch (tc.lookup) {
        case Lookup::kError: return MaybeResult<domain::Key>(std::unexpected(Error::New("platform down")));
        case Lookup::kUnknown:
        case Lookup::kUnknownAddFails: return MaybeResult<domain::Key>(std::nullopt);
        case Lookup::kOther: return MaybeResult<domain::Key>(StoredKey("u-2", false));
        case Lookup::kOwnNotValidated: return MaybeResult<domain::Key>(StoredKey("u-1", false));
        default: return MaybeResult<domain::Key>(StoredKey("u-1"));
      }
    });
    // Only a lookup that succeeds and finds nothing leads to an added key. A failed lookup must
    // not, or an outage of the key service would create keys that already exist.
    const bool adds = tc.lookup == Lookup::kUnknown || tc.lookup == Lookup::kUnknownAddFails;
    if (!adds) EXPECT_CALL(vorn, AddKey(_)).Times(0);
    if (adds) EXPECT_CALL(vorn, AddKey(_)).WillOnce([&](const domain::Key& key) {
      EXPECT_EQ(key.Serial, 1u);
      // The box number is formed from the serial as the phone sent it, before it is cut to 32
      // bits, so it reads 4294967297 although Serial is 1.
      EXPECT_EQ(key.BoxNo, "KAVO_4294967297");
      EXPECT_TRUE(key.ID.empty());
      if (tc.lookup == Lookup::kUnknownAddFails) return MaybeResult<domain::Key>(std::unexpected(Error::New("nope")));
      return MaybeResult<domain::Key>(StoredKey(""));
    });
    // A refused login must leave no trace behind: no session secret, no key login and no
    // registered device.
    EXPECT_CALL(vorn, GenerateSession(_)).Times(0);
    EXPECT_CALL(vorn, KeyLogin(_, _)).Times(0);
    EXPECT_CALL(vorn, RegisterDevice(_, _)).Times(0);

    auto r = api.Login(tc.body, tc.query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(Body(r), tc.answer);
    // Without a usable key serial the request is refused before the credentials are sent to the
    // platform.
    if (tc.body.is_null() || tc.body["key"]["serial"] == 0) {
      EXPECT_EQ(api.fake.Count(), 0);
    }
    // Neither the password nor the reset token is ever logged.
    EXPECT_EQ(api.Logs().find("hunter2"), std::string::npos);
    EXPECT_EQ(api.Logs().find("rt-1"), std::string::npos);
  }
}

TEST(PhoneApiTest, UnknownKeyTakesTheBoxNumberOfTheRequest) {
  PhoneApi api(DefaultConfig());
  api.PlatformUser("u-1", {"VORN_KEYHOLDER"});
  // Serial -1 cut to 32 unsigned bits is 0xFFFFFFFF, or 4294967295.
  EXPECT_CALL(*api.vorn, FindKeyBySerial(0xFFFFFFFFu)).WillOnce(Return(MaybeResult<domain::Key>(std::nullopt)));
  EXPECT_CALL(*api.vorn, AddKey(_)).WillOnce([](const domain::Key& key) {
    EXPECT_EQ(key.Serial, 0xFFFFFFFFu);
    EXPECT_EQ(key.BoxNo, "B-9");
    return MaybeResult<domain::Key>(StoredKey(""));
  });
  auto r = api.Login(LoginBody(-1, "B-9"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(Body(r)["sfc"], "KEY_ADDED_ASSIGNMENT_REQUIRED");
}

TEST(PhoneApiTest, UnreadableBodies) {
  PhoneApi api(DefaultConfig());
  auto r = api.client->Post("/kavo/v1/login", R"({"username": "a", "key": {"serial": "12"}})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // The offset is the number of bytes up to the end of the offending value: "12" with its quotes
  // ends after byte 40. The other offsets work the same way; in the next body the 5 is byte 14.
  EXPECT_EQ(Body(r), json({{"message", "Unmarshal type error: expected=int64, got=string, field=key.serial, offset=40"}}));

  r = api.client->Post("/kavo/v1/login", R"({"username": 5})", "application/json");
  EXPECT_EQ(Body(r)["message"], "Unmarshal type error: expected=string, got=number, field=username, offset=14");
  r = api.client->Post("/kavo/v1/login", R"({"key": {"serial": 1.5}})", "application/json");
  // A fraction is named with its value, since its type alone, a number, would look acceptable
  // where an integer is expected.
  EXPECT_EQ(Body(r)["message"], "Unmarshal type error: expected=int64, got=number 1.5, field=key.serial, offset=22");
  r = api.client->Post("/kavo/v1/login", R"({"device": []})", "application/json");
  EXPECT_EQ(Body(r)["message"], "Unmarshal type error: expected=Device, got=array, field=device, offset=13");

  r = api.client->Post("/kavo/v1/login", R"({"username": )", "application/json");
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(Body(r)["message"].get<std::string>().starts_with("Syntax error: offset=")) << r->body;
  // A number beyond a double's range is refused like any other bad body,
  // not left to the panic recovery.
  r = api.client->Post("/kavo/v1/login", R"({"key": {"serial": 1264E430}})", "application/json");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(Body(r)["message"], "Syntax error: error=number overflow parsing '1264E430'") << r->body;
  r = api.client->Post("/kavo/v1/login", "username=a", "application/x-www-form-urlencoded");
  // The content type is judged before the body, so a form post gets 415 and not a syntax error.
  EXPECT_EQ(r->status, 415);
  EXPECT_EQ(Body(r), json({{"message", "Unsupported Media Type"}}));
  EXPECT_EQ(api.fake.Count(), 0);

  // Both "A" and "a" match the first step of the path, and the later one counts. Inside it, the
  // array after "b" ends at byte 33. The "}" within the string must not be taken for a closing
  // brace, or the walk would stop too early.
  EXPECT_EQ(ValueEndOffset(R"( {"A":1, "a" : {"b":[1,{"c":"}"}] ,"x" : true } } )", {"a", "b"}), 33u);
  // Keys match without regard to case, and the last of duplicates counts.
  EXPECT_EQ(ValueEndOffset(R"( {"A":1, "a" : {"b":[1,{"c":"}"}] ,"B" : true } } )", {"a", "b"}), 45u);
  // A path that is not found gives 0, which cannot be the end of a real value.
  EXPECT_EQ(ValueEndOffset(R"({"x":1})", {"y"}), 0u);
}

// Bodies nested far beyond any record, on the routes that bind a body before
// any guard: the framework's syntax error, and the server goes on.
TEST(PhoneApiTest, DeeplyNestedBodiesAreRefusedAndTheServerGoesOn) {
  PhoneApi api(DefaultConfig());
  // 300000 nested arrays, and below 100000 nested objects. Parsing or freeing such a value with
  // one stack frame per level could exhaust the stack, which would bring down the process and not
  // just the request.
  const std::string arrays = R"({"username":)" + std::string(300000, '[') + std::string(300000, ']') + "}";
  std::string objects = R"({"username":)";
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  objects += "1" + std::string(100000, '}') + "}";
  // The outer object is level 1, so 255 arrays inside it make exactly 256 levels, the deepest
  // nesting that is still parsed.
  const std::string at_limit = R"({"username":)" + std::string(255, '[') + std::string(255, ']') + "}";
  for (const std::string path : {"/kavo/v1/login", "/kavo/v1/login/change/password/rt-1"}) {
    SCOPED_TRACE(path);
    for (const std::string* body : std::vector<const std::string*>{&arrays, &objects}) {
      auto r = path.ends_with("login") ? api.client->Post(path, *body, "application/json")
                                       : api.client->Put(path, *body, "application/json");
      ASSERT_TRUE(r);
      // The prefix {"username": has 12 bytes, and 255 more levels fit after the outer object. The
      // first bracket too many therefore stands at offset 12 + 255 = 267 for arrays and at 12 +
      // 255 * 5 = 1287 for objects, where each level {"a": takes 5 bytes.
      EXPECT_EQ(r->status, 400);
      // The first bracket beyond 256 levels.
      EXPECT_EQ(Body(r), json({{"message", "Syntax error: offset=" + std::to_string(12 + 255 * (body == &arrays ? 1 : 5)) +
                                               ", error=exceeded max depth"}}));
    }
  }
  // Nesting within the limit reaches the type check and its offset walk.
  auto r = api.client->Post("/kavo/v1/login", at_limit, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(Body(r), json({{"message", "Unmarshal type error: expected=string, got=array, field=username, offset=" +
                                           std::to_string(at_limit.size() - 1)}}));
  EXPECT_EQ(api.fake.Count(), 0);

  // An ordinary login on the same server shows that it survived the bodies above.
  api.PlatformUser("u-1", {"VORN_SUPERVISOR"});
  EXPECT_CALL(*api.vorn, FindKeyBySerial(1)).WillOnce(Return(MaybeResult<domain::Key>(StoredKey("u-1"))));
  EXPECT_CALL(*api.vorn, GenerateSession("key-1")).WillOnce(Return(MaybeResult<domain::Session>(domain::Session{"c2VjcmV0", 42})));
  r = api.Login(LoginBody(1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;

  // The same rule without a server, and the offset walk at any depth.
  auto bound = BindUserLoginBody("application/json", arrays);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().code, 400);
  const std::string deep_valid = R"({"a":)" + std::string(300000, '[') + std::string(300000, ']') + "}";
  // The array ends just before the final brace, hence size minus one. The walk has no depth limit
  // of its own, unlike the parser.
  EXPECT_EQ(ValueEndOffset(deep_valid, {"a"}), deep_valid.size() - 1);
  // Text that ends before the path is found gives 0 as well.
  EXPECT_EQ(ValueEndOffset(std::string(300000, '{'), {"a"}), 0u);
}

// ---- A login that succeeds

TEST(PhoneApiTest, LoginAnswersASignedAccessTokenAndTheKeySession) {
  PhoneApi api(DefaultConfig());
  api.PlatformUser("u-1", {"VORN_SUPERVISOR"});
  auto& vorn = *api.vorn;
  EXPECT_CALL(vorn, FindKeyBySerial(1)).WillOnce(Return(MaybeResult<domain::Key>(StoredKey("u-1"))));
  // Device registration and key login both return errors here, yet the login still answers 200.
  // They are side tasks whose failure must not keep the user out; only the session below decides.
  EXPECT_CALL(vorn, RegisterDevice("u-1", _)).WillOnce([](const std::string&, const domain::Device& d) {
    EXPECT_EQ(d.Id, "dev-1");
    EXPECT_EQ(d.OS, "ios");
    return MaybeResult<domain::Device>(std::unexpected(Error::New("ignored")));
  });
  EXPECT_CALL(vorn, KeyLogin("key-1", "u-1")).WillOnce(Return(Status(std::unexpected(Error::New("ignored")))));
  EXPECT_CALL(vorn, GenerateSession("key-1")).WillOnce(Return(MaybeResult<domain::Session>(domain::Session{"c2VjcmV0", 42})));

  json body = LoginBody(1);
  body["device"] = {{"id", "dev-1"}, {"userId", "u-1"}, {"name", "Phone"}, {"version", "17"}, {"os", "ios"}};
  // The server reads its clock somewhere between the two readings, so exp is checked against a
  // range. An exact comparison would fail whenever a second ticks over during the request.
  const std::int64_t before = utils::UnixTime();
  auto r = api.Login(body);
  const std::int64_t after = utils::UnixTime();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  json answer = Body(r);
  EXPECT_EQ(answer["userId"], "u-1");
  EXPECT_EQ(answer["expIn"], 3600);
  EXPECT_GE(answer["exp"].get<std::int64_t>(), before + 3600);
  EXPECT_LE(answer["exp"].get<std::int64_t>(), after + 3600);
  EXPECT_EQ(answer["roles"], json({"VORN_SUPERVISOR"}));
  EXPECT_EQ(answer["session"], json({{"secret", "c2VjcmV0"}, {"number", 42}}));
  // These fields have to be missing altogether; a null or false value would fail the check.
  EXPECT_FALSE(answer.contains("keyActive"));
  EXPECT_FALSE(answer.contains("sessionCookie"));
  EXPECT_FALSE(answer.contains("passwordChangeRequest"));

  json token = PyJwtVerify(answer["token"], kSecret);
  EXPECT_EQ(token["header"]["alg"], "HS256");
  EXPECT_EQ(token["header"]["typ"], "JWT");
  // The claims are compared as a whole, so an additional claim would fail. sessionCookie stays
  // empty although the platform did set a cookie.
  EXPECT_EQ(token["claims"], json({{"userId", "u-1"},
                                   {"sessionCookie", ""},
                                   {"vornToken", "vorn-tok"},
                                   {"keyId", "key-1"},
                                   {"exp", answer["exp"]}}));

  // The platform saw the credentials as typed, then its session was closed.
  auto posts = api.fake.Requests("POST", "/vornservice/login");
  ASSERT_EQ(posts.size(), 1u);
  // Form fields are sent in alphabetical order, and the special characters of the password are
  // escaped so that the platform reads them back as typed.
  EXPECT_EQ(posts[0].body, "password=hunter2-%26%3D&username=alice");
  EXPECT_EQ(api.fake.Count("DELETE", "/vornservice/logout"), 1);

  const std::string logs = api.Logs();
  EXPECT_NE(logs.find("Valid keyholder role found"), std::string::npos);
  EXPECT_NE(logs.find("Device ID [dev-1] - Phone version 17"), std::string::npos);
  // The platform's token and cookie and the new access token each let their bearer act as the
  // user, so they are kept out of the log just like the password.
  for (const std::string& secret : std::vector<std::string>{"hunter2", "vorn-tok", "JSESSIONID", answer["token"]}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }
}

TEST(PhoneApiTest, LoginLifetimeFollowsTheConfigurationAndNoRolesIsNull) {
  common::Config config = DefaultConfig();
  config.JWT.Duration = std::chrono::minutes(30);
  config.App.LimitKeyholderOnly = false;
  config.App.RestrictAssignedKey = false;
  PhoneApi api(config);
  api.PlatformUser("u-1", {});
  // With RestrictAssignedKey off, a key that belongs to someone else is accepted.
  EXPECT_CALL(*api.vorn, FindKeyBySerial(1)).WillOnce(Return(MaybeResult<domain::Key>(StoredKey("someone-else"))));
  // The request names no device, so there is nothing to register.
  EXPECT_CALL(*api.vorn, RegisterDevice(_, _)).Times(0);
  // No session is not an error: the login succeeds and the answer has a null session. The second
  // login below gets a real error from the same call and is refused with 400.
  EXPECT_CALL(*api.vorn, GenerateSession("key-1")).WillOnce(Return(MaybeResult<domain::Session>(std::nullopt)));
  auto r = api.Login(LoginBody(1));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(Body(r)["expIn"], 1800);
  EXPECT_TRUE(Body(r)["roles"].is_null());
  EXPECT_TRUE(Body(r)["session"].is_null());

  // GoogleMock tries the newest expectation first, so the second login uses these two and leaves
  // the used-up ones above alone.
  EXPECT_CALL(*api.vorn, FindKeyBySerial(1)).WillOnce(Return(MaybeResult<domain::Key>(StoredKey("u-1"))));
  EXPECT_CALL(*api.vorn, GenerateSession("key-1"))
      .WillOnce(Return(MaybeResult<domain::Session>(std::unexpected(Error::New("x")))));
  r = api.Login(LoginBody(1));
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(Body(r), json({{"sfc", "FAILED_CREATE_SESSION"}, {"message", "Failed to create session for this key"}}));
}

// ---- Logout

TEST(PhoneApiTest, LogoutDeletesTheRefreshTokenAndLogsTheKeyOut) {
  PhoneApi api(DefaultConfig());
  // By index: 0 is a complete access token, 1 lacks the keyId, 2 carries the refresh secret's
  // signature, and 3 expired a minute ago.
  auto tokens = PyJwtSign(json::array({
      {kSecret, {{"userId", "u-1"}, {"keyId", "key-1"}, {"exp", json::array({"now", 600})}}},
      {kSecret, {{"userId", "u-1"}, {"exp", json::array({"now", 600})}}},  // no keyId
      {kRefreshSecret, {{"userId", "u-1"}, {"keyId", "key-1"}}},
      {kSecret, {{"userId", "u-1"}, {"keyId", "key-1"}, {"exp", json::array({"now", -60})}}},
  }));
  // Both services report a failure and the phone still gets success, so an outage does not keep a
  // user logged in on the phone. Each is expected exactly once, which also means that the refused
  // requests further down must not reach them.
  EXPECT_CALL(*api.refresh, Delete("u-1")).WillOnce(Return(Result<bool>(std::unexpected(Error::New("down")))));
  EXPECT_CALL(*api.vorn, KeyLogout("key-1", "u-1")).WillOnce(Return(Status(std::unexpected(Error::New("down")))));
  // The scheme is written in lower case here on purpose; it has to match without regard to case.
  auto r = api.client->Delete("/kavo/api/v1/login", {{"Authorization", "bearer " + tokens[0]}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(Body(r), json({{"success", true}}));

  struct Case {
    std::optional<std::string> authorization;
    int status;
    std::string message;
  };
  // A missing header or another scheme is 400, while a bearer token with a wrong signature or a
  // past expiry is 401. The token without keyId passes the guard and fails in the handler, hence
  // the 500 without details.
  for (const Case& c : {Case{std::nullopt, 400, "missing or malformed jwt"},
                        Case{"Basic dTpw", 400, "missing or malformed jwt"},
                        Case{"Bearer " + tokens[2], 401, "invalid or expired jwt"},
                        Case{"Bearer " + tokens[3], 401, "invalid or expired jwt"},
                        Case{"Bearer " + tokens[1], 500, "Internal Server Error"}}) {
    httplib::Headers headers;
    if (c.authorization) headers.emplace("Authorization", *c.authorization);
    r = api.client->Delete("/kavo/api/v1/login", headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.message;
    EXPECT_EQ(Body(r), json({{"message", c.message}}));
  }
}

// ---- Password changes

TEST(PhoneApiTest, PasswordChangeByResetToken) {
  PhoneApi api(DefaultConfig());
  const std::string path = "/vornservice/login/change/password/rt-1";
  const std::string change = R"({"password":"old","newPassword":"n","confirmPassword":"n"})";

  api.fake.On("PUT", path, FakeReply{.status = 200, .body = R"({"rc":200,"result":true})"});
  auto r = api.client->Put("/kavo/v1/login/change/password/rt-1", change, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(Body(r), json({{"success", true}}));
  EXPECT_EQ(json::parse(api.fake.Requests("PUT", path).at(0).body)["password"], "old");

  // Setting the same route again replaces the earlier reply. Each reason from the platform becomes
  // one entry in data, with reasonCode as sfc and reasonMessage as message, in the same order.
  api.fake.On("PUT", path,
              FakeReply{.status = 400,
                        .body = R"({"rc":400,"serviceResult":[{"reasonCode":"PW_SHORT","reasonMessage":"too short"},
                                   {"reasonCode":"PW_OLD","reasonMessage":"reused"}]})"});
  r = api.client->Put("/kavo/v1/login/change/password/rt-1", change, "application/json");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(Body(r), json({{"sfc", "FAILED_UPDATE_PASSWORD"},
                           {"message", "Failed to perform password change request"},
                           {"data",
                            {{{"sfc", "PW_SHORT"}, {"message", "too short"}},
                             {{"sfc", "PW_OLD"}, {"message", "reused"}}}}}));

  // The HTTP status is 200 each time, but the body reports no success: a failure with no reasons,
  // a failure without the list, and text that is not JSON. All three give the same answer with
  // null data.
  for (const std::string reply : {R"({"rc":400,"serviceResult":[]})", R"({"rc":500})", "oops"}) {
    api.fake.On("PUT", path, FakeReply{.status = 200, .body = reply});
    r = api.client->Put("/kavo/v1/login/change/password/rt-1", change, "application/json");
    EXPECT_EQ(r->status, 400) << reply;
    EXPECT_EQ(Body(r), json({{"sfc", "FAILED_UPDATE_PASSWORD"},
                             {"message", "Failed to perform password change request"},
                             {"data", nullptr}}))
        << reply;
  }
  // Searched with its quotes, as it stands in the JSON body, because the bare word could appear in
  // an unrelated log line.
  EXPECT_EQ(api.Logs().find("\"old\""), std::string::npos);
}

// The status line of one request written as it stands on a new connection.
std::string RawStatusLine(int port, const std::string& method, const std::string& target, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A server that never answers ends the wait after ten seconds, and the result is then an empty
  // line instead of a test that hangs.
  timeval timeout{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[4096];
  // The reply may arrive in pieces, so read until the first line is complete, the server closes
  // the connection or the timeout strikes.
  for (ssize_t n; reply.find("\r\n") == std::string::npos && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply.substr(0, reply.find("\r\n"));
}

// The reset token reaches the platform as the phone sent it, one escaped
// segment (a Base64 token with "/" arrives as "%2F"); a segment that would
// leave its place in the platform path is refused without a platform call.
TEST(PhoneApiTest, ResetTokenReachesThePlatformAsSent) {
  PhoneApi api(DefaultConfig());
  const std::string change = R"({"password":"old","newPassword":"n","confirmPassword":"n"})";
  // The fake accepts whatever path it is sent, so a token that was decoded or escaped twice would
  // still get a 200. What catches it is the count below, which looks for the exact path.
  api.fake.SetDefault(FakeReply{.status = 200, .body = R"({"rc":200,"result":true})"});
  // Targets go out byte for byte, as a phone app's would.
  api.client->set_url_encode(false);
  for (const std::string token : {"a%2Fb", "ab%2B%2F%3D%3D", "x%3Fy%23z", "a+b=="}) {
    auto r = api.client->Put("/kavo/v1/login/change/password/" + token, change, "application/json");
    ASSERT_TRUE(r) << token;
    EXPECT_EQ(r->status, 200) << token;
    EXPECT_EQ(api.fake.Requests("PUT", "/vornservice/login/change/password/" + token).size(), 1u) << token;
  }
  // Sent on a raw socket, byte for byte: client libraries refuse control
  // bytes and a raw "#" before they could reach the server.
  const std::size_t sent = api.fake.Requests().size();
  for (const std::string token : {"a%01b\x01", "..", ".", "a#b"}) {
    // Twelve characters cover the protocol version and the status code but not the reason phrase.
    EXPECT_EQ(RawStatusLine(api.Port(), "PUT", "/kavo/v1/login/change/password/" + token, change)
                  .substr(0, 12),
              "HTTP/1.1 400")
        << token;
  }
  // An unchanged count shows that none of the four refused tokens led to a platform call.
  EXPECT_EQ(api.fake.Requests().size(), sent);
  EXPECT_EQ(api.Logs().find("a%2Fb"), std::string::npos);
}

TEST(PhoneApiTest, AccountPasswordChange) {
  PhoneApi api(DefaultConfig());
  // The token has no exp claim and is accepted; expiry is checked only where the claim is present.
  auto tokens = PyJwtSign(json::array({{kSecret, {{"userId", "u-1"}, {"keyId", "key-1"}}}}));
  const httplib::Headers auth = {{"Authorization", "Bearer " + tokens[0]}};
  auto put = [&](const json& body) {
    return api.client->Put("/kavo/api/v1/account/change/password", auth, body.dump(), "application/json");
  };
  // The confirmation differs from the new password and is still passed on. The controller checks
  // only that the fields are filled in and leaves the comparison to the service behind it.
  const json full = {{"password", "old-pw"}, {"newPassword", "new-pw"}, {"confirmPassword", "other"}};

  // Cleared again after the first request. Without that step, the three expected calls below would
  // be set up beside a ban on the same method.
  EXPECT_CALL(*api.vorn, UpdateUserPassword(_, _)).Times(0);
  auto r = put({{"password", "old-pw"}, {"newPassword", "new-pw"}, {"confirmPassword", ""}});
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(Body(r), json({{"sfc", "PASSWORD_DETAILS_REQUIRED"}, {"message", "Password details required"}}));
  ::testing::Mock::VerifyAndClearExpectations(api.vorn.get());

  // The three actions are used up in order by the three requests that follow: success, a platform
  // error whose code and message go to the phone unchanged, and an internal error.
  EXPECT_CALL(*api.vorn, UpdateUserPassword("u-1", _))
      .WillOnce([](const std::string&, const domain::PasswordChange& c) {
        EXPECT_EQ(c.Password, "old-pw");
        EXPECT_EQ(c.ConfirmPassword, "other");
        return Status{};
      })
      .WillOnce(Return(Status(std::unexpected(service::NewWrappedVornError("SFC_PW_POLICY", "Too weak")))))
      .WillOnce(Return(Status(std::unexpected(Error::New("could not unmarshal")))));
  r = put(full);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(Body(r), json({{"sfc", "SUCCESS"}, {"message", "Successfully updated password"}}));
  r = put(full);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(Body(r), json({{"sfc", "SFC_PW_POLICY"}, {"message", "Too weak"}}));
  r = put(full);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(Body(r),
            json({{"sfc", "SFC_ERR_UNKNOWN_PASSWORD_CHANGE"}, {"message", "Could not update password at this point"}}));
  // The phone gets a general text for the internal error; the actual cause appears only in the
  // log.
  EXPECT_NE(api.Logs().find("Failed change password. [could not unmarshal]"), std::string::npos);
  EXPECT_EQ(api.Logs().find("old-pw"), std::string::npos);
}

// ---- Token refresh

TEST(PhoneApiTest, RefreshIssuesAnAccessTokenForTheRefreshClaims) {
  common::Config config = DefaultConfig();
  config.JWT.Duration = std::chrono::minutes(30);
  PhoneApi api(config);
  const json claims = {{"userId", "u-1"}, {"sessionCookie", "c=1"}, {"vornToken", "vt"}, {"keyId", "key-1"}};
  json partial = claims;
  partial.erase("vornToken");
  // Token 0 is a proper refresh token, 1 has the right claims but the access secret's signature,
  // and 2 is signed correctly but lacks vornToken.
  auto tokens = PyJwtSign(json::array({{kRefreshSecret, claims}, {kSecret, claims}, {kRefreshSecret, partial}}));

  const std::int64_t before = utils::UnixTime();
  auto r = api.client->Get("/kavo/refresh/v1/refresh", {{"Authorization", "Bearer " + tokens[0]}});
  const std::int64_t after = utils::UnixTime();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  json answer = Body(r);
  EXPECT_EQ(answer["userId"], "u-1");
  EXPECT_EQ(answer["expIn"], 3600);
  // The new expiry follows JWT.Duration, here 30 minutes, and not the 24 hours configured for
  // refresh.
  EXPECT_GE(answer["exp"].get<std::int64_t>(), before + 1800);
  EXPECT_LE(answer["exp"].get<std::int64_t>(), after + 1800);
  EXPECT_TRUE(answer["roles"].is_null());
  EXPECT_TRUE(answer["session"].is_null());
  json expected = claims;
  expected["exp"] = answer["exp"];
  // Verified with the access secret: the claims are carried over, but the new token is signed for
  // the api group and gets an expiry that the refresh token did not have.
  EXPECT_EQ(PyJwtVerify(answer["token"], kSecret)["claims"], expected);

  r = api.client->Get("/kavo/refresh/v1/refresh", {{"Authorization", "Bearer " + tokens[1]}});
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(Body(r), json({{"message", "invalid or expired jwt"}}));
  r = api.client->Get("/kavo/refresh/v1/refresh", {{"Authorization", "Bearer " + tokens[2]}});
  // The signature is good, so the guard lets the token through; the missing claim is found only in
  // the handler, which answers 500.
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(Body(r), json({{"message", "Internal Server Error"}}));
  // An access token for the api group is not a refresh token either way round.
  r = api.client->Put("/kavo/api/v1/account/change/password", {{"Authorization", "Bearer " + tokens[0]}}, "{}",
                      "application/json");
  EXPECT_EQ(r->status, 401);
}

// ---- Build and runtime information

TEST(PhoneApiTest, BuildAndRuntimeInformation) {
  PhoneApi api(DefaultConfig());
  auto r = api.client->Get("/kavo/v1/ping");
  ASSERT_TRUE(r);
  // Ping and build report the same date under different names, "buildDate" here and "build" in the
  // next answer.
  EXPECT_EQ(Body(r), json({{"version", "0.3.4"}, {"buildDate", "2026-03-30 16:55:00"}}));
  r = api.client->Get("/kavo/v1/build");
  EXPECT_EQ(Body(r), json({{"version", "0.3.4"}, {"build", "2026-03-30 16:55:00"}}));

  // Each service is asked once per info request, and the second, empty answers serve the second
  // request. Both services report "events" the first time, to show which one wins.
  EXPECT_CALL(*api.transactions, GenerateMetrics())
      .WillOnce(Return(service::Metrics{{"transactions", {R"({"unit":"ms"})"}}, {"events", {R"({"from":"tx"})"}}}))
      .WillOnce(Return(service::Metrics{}));
  EXPECT_CALL(*api.vorn, GenerateMetrics())
      .WillOnce(Return(service::Metrics{{"events", {R"({"from":"vorn"})"}}, {"keyDetails", {"[1,2]"}}}))
      .WillOnce(Return(service::Metrics{}));
  r = api.client->Get("/kavo/v1/info");
  ASSERT_EQ(r->status, 200);
  json info = Body(r);
  EXPECT_GE(info["goRoutineCount"].get<int>(), 2);  // this test's threads and the server's at least
  // The metrics are JSON texts that must be embedded as JSON and not as quoted strings. For
  // "events", the vorn service's value replaces the one from the transactions.
  EXPECT_EQ(info["metrics"],
            json({{"transactions", {{"unit", "ms"}}}, {"events", {{"from", "vorn"}}}, {"keyDetails", {1, 2}}}));
  // The standalone services report nothing.
  r = api.client->Get("/kavo/v1/info");
  // Without metrics the field is an empty object, not null and not missing.
  EXPECT_EQ(Body(r)["metrics"], json::object());
  EXPECT_NE(api.Logs().find("\"level\":\"warn\""), std::string::npos);
}

}  // namespace
}  // namespace ostrel::controller
