// The login and refresh services and the phone-side VornService calls
// (password change, key-login/-logout events) against the fake platform over
// real HTTP.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/logging.h"
#include "service/errors.h"
#include "service/vorn_login_service.h"
#include "service/vorn_refresh_service.h"
#include "service/vorn_user_calls.h"
#include "support/fake_vorn.h"
#include "support/log_capture.h"
#include "utils/time.h"
#include "wexo/pool.h"

namespace ostrel::service {
namespace {

using ostrel::testing::FakeReply;
using ostrel::testing::FakeVorn;
using nlohmann::json;

constexpr char kLogin[] = "/vornservice/login";
constexpr char kLogout[] = "/vornservice/logout";

// The HTTP status and the "rc" inside the body are set apart from each other, so a case can pair
// rc 200 with status 201 and show which of the two a service reacts to.
FakeReply Json(const json& body, int status = 200) { return FakeReply{.status = status, .body = body.dump()}; }

using ostrel::testing::LogCapture;

// gtest builds a new fixture object for each test, so canned replies and recorded requests do not
// leak from one test into the next. Within a test they add up until Reset().
class UserServicesTest : public ::testing::Test {
 protected:
  // Makes a new pool on each call, aimed at this test's fake. The login and refresh services take
  // the shared pointer itself; tests of the free functions keep it in a local and pass the pool by
  // reference.
  std::shared_ptr<wexo::HttpServicePool> Pool() {
    return wexo::CreateHttpServicePool(fake_.URL(), "", "", 2, std::chrono::seconds(5), nullptr);
  }
  FakeVorn fake_;
};

// ---- Login

struct LoginCase {
  std::string name;
  // Reply to the login POST; its HTTP status, "rc", "src" and "result" together decide the
  // outcome.
  FakeReply login;
  // Status of the logout reply. It is registered in every case, also where no logout should be
  // sent, so that a stray one is counted.
  int logoutStatus;
  std::optional<Error> error;  // none: success
  // Whether exactly one logout must reach the platform; false means none at all.
  bool logoutSent;
};

// Login passes two gates before the logout is sent: HTTP status 200 and rc 200. The logout must
// then succeed too. In "logout refused" the login reply is perfect, the DELETE goes out once and
// gets 401, and the caller still sees ErrorLoginUnauthorized. For refusals, rc 423 decides even
// when "src" is SFC_ERR_AUTH, while the same "src" with rc 401 is a plain refusal.
TEST_F(UserServicesTest, LoginOutcomes) {
  const json user = {{"userId", "u-1"}, {"token", "vt"}, {"userAppRoles", json::array()}};
  const std::vector<LoginCase> cases = {
      {"ok", Json({{"rc", 200}, {"result", user}}), 200, std::nullopt, true},
      {"status 201 counts as refused", Json({{"rc", 200}, {"result", user}}, 201), 200, ErrorLoginUnauthorized, false},
      {"logout refused", Json({{"rc", 200}, {"result", user}}), 401, ErrorLoginUnauthorized, true},
      {"rc 200 without result", Json({{"rc", 200}, {"result", nullptr}}), 200, ErrorLoginUnauthorized, true},
      {"auth 401", Json({{"rc", 401}, {"src", "SFC_ERR_AUTH"}}), 200, ErrorLoginUnauthorized, false},
      {"already logged in", Json({{"rc", 500}, {"src", "SFC_ALREADY_LOGGED_IN"}}), 200, ErrorAlreadyLoggedIn, false},
      {"disabled", Json({{"rc", 401}, {"src", "SFC_ACCOUNT_DISABLED"}}), 200, ErrorAccountDisabled, false},
      {"password change", Json({{"rc", 423}, {"src", "SFC_ERR_AUTH"}}), 200, ErrorPasswordChange, false},
      {"other src", Json({{"rc", 403}, {"src", "SFC_SOMETHING"}}), 200, ErrorLoginUnauthorized, false},
      {"no envelope", FakeReply{.status = 200, .body = "<html>oops</html>"}, 200, ErrorLoginUnauthorized, false},
      {"platform error page", FakeReply{.status = 500, .body = "{}"}, 200, ErrorLoginUnauthorized, false},
  };
  // One service handles all cases in turn, so a refused login must leave nothing behind that
  // changes the next one.
  VornLoginService service(Pool(), false);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Drops the requests of the previous case, so the logout count at the end covers this case
    // alone.
    fake_.Reset();
    fake_.On("POST", kLogin, tc.login);
    fake_.On("DELETE", kLogout, FakeReply{.status = tc.logoutStatus, .body = "{}"});
    LoginResult r = service.Login("alice", "pw");
    if (tc.error) {
      ASSERT_TRUE(r.Err.has_value());
      EXPECT_TRUE(r.Err->Is(*tc.error)) << r.Err->Message();
      // A failed login must not hand out a user ID, even in the "logout refused" case, where the
      // platform had already sent one.
      EXPECT_TRUE(r.Response.UserID.empty());
    } else {
      ASSERT_FALSE(r.Err.has_value()) << r.Err->Message();
      EXPECT_EQ(r.Response.UserID, "u-1");
      EXPECT_EQ(r.Response.Token, "vt");
      EXPECT_TRUE(r.Response.Roles.empty());
    }
    EXPECT_EQ(fake_.Count("DELETE", kLogout), tc.logoutSent ? 1 : 0);
  }
}

// The platform session is ended straight after the login by sending its cookie back. The reply
// carries two Set-Cookie headers to pin down that the first one is used.
TEST_F(UserServicesTest, LoginSendsSortedFormAndLogsOutWithTheFirstCookie) {
  fake_.On("POST", kLogin,
           FakeReply{.status = 200,
                     .body = json({{"rc", 200},
                                   {"result",
                                    {{"userId", "u-7"},
                                     {"token", "platform-token"},
                                     {"userAppRoles", {{{"appId", "a"}, {"role", "VORN_KEYHOLDER"}}, {{"role", "X"}}}}}}})
                                 .dump(),
                     .headers = {{"Set-Cookie", "JSESSIONID=first; Path=/; HttpOnly"}, {"Set-Cookie", "other=2"}}});
  fake_.On("DELETE", kLogout, FakeReply{.status = 200, .body = ""});
  // Must exist before the login runs, or the lines checked at the end of the test would not be
  // captured.
  LogCapture logs;
  VornLoginService service(Pool(), false);
  LoginResult r = service.Login("bob smith", "p&ss=w%rd+");
  ASSERT_FALSE(r.Err.has_value()) << r.Err->Message();
  EXPECT_EQ(r.Response.UserID, "u-7");
  EXPECT_EQ(r.Response.Token, "platform-token");
  // The second entry has no "appId" and its role still counts; the order of the reply is kept.
  EXPECT_EQ(r.Response.Roles, (std::vector<std::string>{"VORN_KEYHOLDER", "X"}));
  EXPECT_FALSE(r.Response.PasswordChangeRequest.has_value());

  auto posts = fake_.Requests("POST", kLogin);
  ASSERT_EQ(posts.size(), 1u);
  // The keys are in sorted order, password before username. Reserved characters are
  // percent-encoded: & becomes %26, = becomes %3D, % becomes %25, + becomes %2B and a space
  // becomes %20. A bare & or = in the password would otherwise be read as the start of another
  // form field.
  const std::string form = "password=p%26ss%3Dw%25rd%2B&username=bob%20smith";
  EXPECT_EQ(posts[0].body, form);
  EXPECT_EQ(posts[0].Header("Content-Type").value_or(""), "application/x-www-form-urlencoded");
  // Comparing the whole list also proves that the header is sent once, with the length of the
  // encoded form (48 bytes) and not of the typed text.
  EXPECT_EQ(posts[0].HeaderValues("Content-Length"), std::vector<std::string>{std::to_string(form.size())});
  auto logouts = fake_.Requests("DELETE", kLogout);
  ASSERT_EQ(logouts.size(), 1u);
  // The header value goes back whole, attributes such as Path and HttpOnly included; it is not cut
  // at the first semicolon.
  EXPECT_EQ(logouts[0].Header("Cookie").value_or(""), "JSESSIONID=first; Path=/; HttpOnly");
  EXPECT_EQ(logouts[0].Header("Content-Type").value_or(""), "application/x-www-form-urlencoded");
  EXPECT_TRUE(logouts[0].body.empty());

  // The password, the session cookie and the platform token all passed through this login, and
  // none of them may show up in the log.
  const std::string log = logs.Text();
  EXPECT_EQ(log.find("p&ss"), std::string::npos);
  EXPECT_EQ(log.find("JSESSIONID"), std::string::npos);
  EXPECT_EQ(log.find("platform-token"), std::string::npos);
}

// The second constructor argument turns hashing on. A refusal is enough as the reply, because the
// test looks at the outgoing form, and a refused login needs no logout reply.
TEST_F(UserServicesTest, LoginHashesThePasswordWhenSwitchedOn) {
  fake_.On("POST", kLogin, Json({{"rc", 401}, {"src", "SFC_ERR_AUTH"}}));
  VornLoginService service(Pool(), true);
  (void)service.Login("u", "secret");
  auto posts = fake_.Requests("POST", kLogin);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, "password=5eb65d433a752f20d1da4eb86c784c8a&username=u");
  // An empty password gets a digest of its own and does not stay empty.
  EXPECT_EQ(HashPassword(""), "d47674ac2c7e54972b55dccb0338e717");
}

// A refusal with rc 423 fills PasswordChangeRequest whether or not a reset token came with it.
// Callers must therefore ask IsValid() and not take its presence as proof of a token.
TEST_F(UserServicesTest, PasswordChangeRefusalCarriesTheResetTokenWhenGiven) {
  VornLoginService service(Pool(), false);
  LogCapture logs;
  fake_.On("POST", kLogin,
           Json({{"rc", 423}, {"src", "SFC_ERR_AUTH"}, {"result", {{"passwordToken", "reset-123"}, {"userId", 5}}}}));
  LoginResult r = service.Login("u", "p");
  ASSERT_TRUE(r.Err && r.Err->Is(ErrorPasswordChange));
  ASSERT_TRUE(r.Response.PasswordChangeRequest.has_value());
  EXPECT_EQ(r.Response.PasswordChangeRequest->ResetToken, std::optional<std::string>("reset-123"));
  // The reset token lets its holder set a password, so it is kept out of the log; the log gets a
  // fixed message instead.
  EXPECT_EQ(logs.Text().find("reset-123"), std::string::npos);
  EXPECT_NE(logs.Text().find("Password change request but handle as account locked/disabled"), std::string::npos);
  EXPECT_NE(logs.Text().find("\"module\":\"login-controller\""), std::string::npos);

  // Three ways to lack a token: a null result, an object without the key, and a key whose value is
  // a number. None may turn the refusal into a different error.
  for (const json& result : {json(nullptr), json::object(), json({{"passwordToken", 7}})}) {
    fake_.On("POST", kLogin, Json({{"rc", 423}, {"src", "SFC_ERR_AUTH"}, {"result", result}}));
    r = service.Login("u", "p");
    ASSERT_TRUE(r.Err && r.Err->Is(ErrorPasswordChange)) << result;
    ASSERT_TRUE(r.Response.PasswordChangeRequest.has_value());
    EXPECT_FALSE(r.Response.PasswordChangeRequest->IsValid()) << result;
  }
}

TEST_F(UserServicesTest, UnreachablePlatformMeansUnauthorized) {
  // Pool() would reach the fake, so this test builds its own pool for a port where no listener is
  // expected. The failed connection must come out as the same error as a refused login.
  auto pool = wexo::CreateHttpServicePool("http://127.0.0.1:1", "", "", 1, std::chrono::seconds(2), nullptr);
  VornLoginService service(pool, false);
  LoginResult r = service.Login("u", "p");
  ASSERT_TRUE(r.Err && r.Err->Is(ErrorLoginUnauthorized));
}

// A field of the wrong type does not fail the login; it reads as an empty string. The role 3 keeps
// its place as "", so Roles has two entries and not one.
TEST_F(UserServicesTest, UnreadableLoginFieldsStayEmpty) {
  fake_.On("POST", kLogin,
           Json(json::parse(R"({"rc":200,"result":{"userId":"u-1","token":17,"userAppRoles":[{"role":3},{"role":"R"}]}})")));
  fake_.On("DELETE", kLogout, FakeReply{.status = 200});
  VornLoginService service(Pool(), false);
  LoginResult r = service.Login("u", "p");
  ASSERT_FALSE(r.Err.has_value());
  EXPECT_EQ(r.Response.UserID, "u-1");
  EXPECT_EQ(r.Response.Token, "");
  EXPECT_EQ(r.Response.Roles, (std::vector<std::string>{"", "R"}));
}

// ---- Password change by reset token

TEST_F(UserServicesTest, CompletePasswordChangeRequest) {
  // The token is already escaped when it is passed in, so %2F must arrive as it is; escaping it
  // again would give %252F and miss this path.
  const std::string path = "/vornservice/login/change/password/tok%2Fen";
  const domain::PasswordChange change{"old", "new", "new"};
  // Hashing is switched on here to show that the reset-token call ignores the switch.
  VornLoginService service(Pool(), true);

  fake_.On("PUT", path, Json({{"rc", 200}, {"result", true}}));
  EXPECT_TRUE(service.CompletePasswordChangeRequest("tok%2Fen", change));
  auto puts = fake_.Requests("PUT", path);
  ASSERT_EQ(puts.size(), 1u);
  // Sent as typed: the reset-token call never hashes.
  EXPECT_EQ(json::parse(puts[0].body), json({{"password", "old"}, {"newPassword", "new"}, {"confirmPassword", "new"}}));

  // Each serviceResult entry becomes one message, with reasonCode as Sfc and reasonMessage as
  // Message, in the order of the reply.
  fake_.On("PUT", path,
           Json({{"rc", 400},
                 {"serviceResult",
                  {{{"reasonCode", "PW_SHORT"}, {"reasonMessage", "too short"}}, {{"reasonCode", "PW_OLD"}, {"reasonMessage", "reused"}}}}}));
  auto refused = service.CompletePasswordChangeRequest("tok%2Fen", change);
  ASSERT_FALSE(refused);
  const auto* multiple = refused.error().As<MultipleErrors>();
  ASSERT_NE(multiple, nullptr);
  EXPECT_EQ(refused.error().Message(), "multiple errors");
  ASSERT_EQ(multiple->Messages.size(), 2u);
  EXPECT_EQ(multiple->Messages[1].Sfc, "PW_OLD");
  EXPECT_EQ(multiple->Messages[1].Message, "reused");
  EXPECT_FALSE(multiple->Messages[1].Data.has_value());

  // A serviceResult list means refusal by its mere presence, even when it is empty and rc and
  // result report success. UpdateUserPassword differs: there rc 200 with an empty list is a
  // success.
  fake_.On("PUT", path, Json({{"rc", 200}, {"result", true}, {"serviceResult", json::array()}}));
  refused = service.CompletePasswordChangeRequest("tok%2Fen", change);
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().As<MultipleErrors>(), nullptr);
  EXPECT_TRUE(refused.error().As<MultipleErrors>()->Messages.empty());

  // With neither "result" nor "serviceResult" there is nothing to judge by, and rc 200 alone does
  // not count as success.
  fake_.On("PUT", path, Json({{"rc", 200}}));
  refused = service.CompletePasswordChangeRequest("tok%2Fen", change);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "unknown error on password change request");

  fake_.On("PUT", path, FakeReply{.status = 502, .body = "bad gateway"});
  EXPECT_FALSE(service.CompletePasswordChangeRequest("tok%2Fen", change));
  fake_.On("PUT", path, Json({{"rc", 400}, {"serviceResult", "nope"}}));
  EXPECT_FALSE(service.CompletePasswordChangeRequest("tok%2Fen", change));

  // The token is the escaped segment the phone sent: a token that would
  // leave its place in the platform path is refused before any request.
  const std::size_t sent = fake_.Requests().size();
  // A slash, ? or # would end the segment, control bytes and spaces do not belong in a request
  // line, and an empty token, "." or ".." would change which path is meant. The literal "a\x01"
  // "b" is split because a hex escape swallows all hex digits that follow, b included.
  const std::vector<std::string> refused_tokens = {"tok/en", "a?b=1", "a#b", "a\x01" "b", "a\x7f", "a b", "", ".", ".."};
  for (const std::string& bad : refused_tokens) {
    auto r = service.CompletePasswordChangeRequest(bad, change);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(ErrInvalidResetToken)) << bad;
  }
  // The count covers requests of all methods and paths, so no refused token led to any traffic.
  EXPECT_EQ(fake_.Requests().size(), sent);
}

// ---- The user's own password change

TEST_F(UserServicesTest, UpdateUserPassword) {
  // Unlike the reset token, the user ID is passed raw and escaped by the call: "user 1" becomes
  // user%201.
  const std::string path = "/vornservice/systemuser/password/for/user%201";
  auto pool = Pool();
  const domain::PasswordChange change{"secret", "n3w", "n3w"};

  fake_.On("PUT", path, Json({{"rc", 200}, {"serviceResult", json::array()}}));
  EXPECT_TRUE(UpdateUserPassword(*pool, true, "user 1", change));
  auto puts = fake_.Requests("PUT", path);
  ASSERT_EQ(puts.size(), 1u);
  // With the flag on, only the current password is hashed; the new one and its confirmation go out
  // as typed.
  EXPECT_EQ(json::parse(puts[0].body),
            json({{"password", "5eb65d433a752f20d1da4eb86c784c8a"}, {"newPassword", "n3w"}, {"confirmPassword", "n3w"}}));

  // Without this the first recorded PUT would still be the hashed one from above.
  fake_.Reset();
  fake_.On("PUT", path, Json({{"rc", 204}}));
  EXPECT_TRUE(UpdateUserPassword(*pool, false, "user 1", change));
  EXPECT_EQ(json::parse(fake_.Requests("PUT", path).at(0).body)["password"], "secret");

  // A refusal that names no reason falls back to a general code and message.
  fake_.On("PUT", path, Json({{"rc", 500}, {"serviceResult", json::array()}}));
  auto failed = UpdateUserPassword(*pool, true, "user 1", change);
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().As<WrappedVornError>(), nullptr);
  EXPECT_EQ(failed.error().As<WrappedVornError>()->Sfc, "SFC_GENERAL_PASSWORD_UPDATE_FAIL");
  EXPECT_EQ(failed.error().Message(), "Failed to change password");

  // With several reasons the first one supplies both code and message and the second is dropped.
  // The body is read although the HTTP status is 400.
  fake_.On("PUT", path,
           Json({{"rc", 200},
                 {"serviceResult",
                  {{{"reasonCode", "SFC_PW_POLICY"}, {"reasonMessage", "Too weak"}}, {{"reasonCode", "B"}, {"reasonMessage", "b"}}}}},
                400));
  failed = UpdateUserPassword(*pool, true, "user 1", change);
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().As<WrappedVornError>(), nullptr);
  EXPECT_EQ(failed.error().As<WrappedVornError>()->Sfc, "SFC_PW_POLICY");
  EXPECT_EQ(failed.error().Message(), "Too weak");

  fake_.On("PUT", path, FakeReply{.status = 200, .body = "not json"});
  failed = UpdateUserPassword(*pool, true, "user 1", change);
  ASSERT_FALSE(failed);
  // A reply that cannot be parsed gives a different error type, so callers must expect
  // As<WrappedVornError>() to return null.
  EXPECT_EQ(failed.error().As<WrappedVornError>(), nullptr);
}

// ---- Key-login and key-logout events

TEST_F(UserServicesTest, KeyLoginAndLogoutPostTheKeyEvent) {
  // Both events go to the same path; the notificationId in the body, 24 for login and 322 for
  // logout, tells them apart.
  const std::string path = "/vornservice/elstaticlock/secure-lock";
  auto pool = Pool();
  fake_.On("POST", path, Json({{"rc", 200}, {"result", {{"keyId", "k-1"}, {"notificationId", 24}}}}));
  // Taken before the first call and again after the second, so loggedTime must fall between the
  // two however slow the run is.
  const std::int64_t before = utils::UnixTime();
  ASSERT_TRUE(KeyLogin(*pool, "k-1", "u-1"));
  // rc 500 with a null result still counts as delivered: the key events need a readable envelope,
  // but rc does not decide their outcome.
  fake_.On("POST", path, FakeReply{.status = 200, .body = R"({"rc":500,"rm":"x","result":null})"});
  ASSERT_TRUE(KeyLogout(*pool, "k-1", "u-1"));
  const std::int64_t after = utils::UnixTime();

  auto posts = fake_.Requests("POST", path);
  ASSERT_EQ(posts.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    json event = json::parse(posts[i].body);
    EXPECT_EQ(event["notificationId"], i == 0 ? 24 : 322);
    EXPECT_TRUE(event["logId"].is_null());
    EXPECT_TRUE(event["lockId"].is_null());
    EXPECT_EQ(event["keyId"], "k-1");
    EXPECT_EQ(event["keyholderId"], "u-1");
    EXPECT_EQ(event["keySerialNo"], 0);
    EXPECT_EQ(event["lockSerialNo"], 0);
    EXPECT_EQ(event["lockRfId"], 0);
    EXPECT_EQ(event["longitude"], 0);
    EXPECT_EQ(event["latitude"], 0);
    EXPECT_EQ(event["logAction"], "NONE");
    EXPECT_GE(event["loggedTime"].get<std::int64_t>(), before);
    EXPECT_LE(event["loggedTime"].get<std::int64_t>(), after);
  }

  // An HTTP error with an unreadable body fails the call, and so does a readable envelope whose
  // result is a string and not an event.
  fake_.On("POST", path, FakeReply{.status = 500, .body = "boom"});
  EXPECT_FALSE(KeyLogin(*pool, "k-1", "u-1"));
  fake_.On("POST", path, Json({{"rc", 200}, {"result", "not an event"}}));
  EXPECT_FALSE(KeyLogout(*pool, "k-1", "u-1"));
}

// ---- Refresh tokens

TEST_F(UserServicesTest, RefreshServiceCalls) {
  // User IDs and tokens are passed raw and escaped as single path segments: "u/1" becomes u%2F1
  // and "a+b" becomes a%2Bb.
  VornRefreshService service(Pool());
  fake_.On("DELETE", "/vornservice/token/refresh/u%2F1", Json({{"rc", 200}, {"result", true}}));
  auto deleted = service.Delete("u/1");
  // Two layers are checked: the result itself says whether the call worked, and the value inside
  // it is the platform's answer.
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);

  fake_.On("PUT", "/vornservice/token/refresh/u1?expireSeconds=90", Json({{"rc", 200}, {"result", "tkn"}}));
  auto requested = service.Request("u1", 90);
  ASSERT_TRUE(requested);
  EXPECT_EQ(*requested, "tkn");

  // rc 500 with a readable result is an answer, not an error: the caller gets false and has to
  // look at the value.
  fake_.On("PUT", "/vornservice/token/refresh/u1/a%2Bb", Json({{"rc", 500}, {"result", false}}));
  auto refreshed = service.Refresh("u1", "a+b");
  ASSERT_TRUE(refreshed);
  EXPECT_FALSE(*refreshed);

  // No "result": the empty answer and no error.
  fake_.On("DELETE", "/vornservice/token/refresh/u1", Json({{"rc", 200}}));
  deleted = service.Delete("u1");
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(*deleted);
  // A "result" of the wrong type, or no envelope: an error.
  fake_.On("DELETE", "/vornservice/token/refresh/u1", Json({{"rc", 200}, {"result", "yes"}}));
  EXPECT_FALSE(service.Delete("u1"));
  fake_.On("DELETE", "/vornservice/token/refresh/u1", FakeReply{.status = 503, .body = ""});
  EXPECT_FALSE(service.Delete("u1"));
  // Everything travels in the path or query, so no request may carry a body, the failed calls
  // included.
  for (const auto& r : fake_.Requests()) EXPECT_TRUE(r.body.empty()) << r.target;
}

}  // namespace
}  // namespace ostrel::service
