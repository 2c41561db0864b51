#include "service/vorn_login_service.h"

#include <optional>
#include <utility>

#include "common/logging.h"
#include "domain/json.h"
#include "service/errors.h"
#include "service/vorn_user_calls.h"
#include "utils/json.h"
#include "vorn/records.h"
#include "wexo/http.h"

namespace ostrel::service {

namespace {

namespace json = utils::json;

const logging::Logger kLog{"vorn-service"};
const logging::Logger kLoginLog{"login-controller"};
const logging::Logger kKeyLog{"service-key"};

constexpr char kFormType[] = "application/x-www-form-urlencoded";

// The login payload as far as it can be read: a field of the wrong type, or
// a payload that is no object, stays empty instead of failing the login.
vorn::VornLoginResponse readLoginResponse(const std::optional<json::Raw>& raw) {
  vorn::VornLoginResponse out;
  if (!raw) return out;
  auto value = json::Parse(raw->text);
  if (!value || !value->is_object()) return out;
  json::Reader r(*value, json::Reader::Mode::kLenient);
  r.Field("userId", out.UserId)
      .Field("userName", out.UserName)
      .Field("firstName", out.FirstName)
      .Field("lastName", out.LastName)
      .Field("token", out.Token)
      .Field("passwordChangeRequired", out.PasswordChangeRequired)
      .Field("passwordToken", out.PasswordToken);
  if (const json::Value* roles = r.Find("userAppRoles"); roles != nullptr && roles->is_array()) {
    for (const json::Value& entry : *roles) {
      vorn::VornRole role;
      json::Reader(entry, json::Reader::Mode::kLenient).Field("appId", role.AppId).Field("role", role.Role);
      out.UserAppRoles.push_back(std::move(role));
    }
  }
  // A lenient read turns a passwordToken of the wrong type into an empty
  // text; only a real text counts as a reset token.
  if (const json::Value* token = r.Find("passwordToken"); token == nullptr || !token->is_string()) {
    out.PasswordToken.reset();
  }
  return out;
}

LoginResult refused(const Error& error) { return LoginResult{domain::LoginResponse{}, error}; }

}  // namespace

std::shared_ptr<VornLoginService> NewVornLoginService(std::shared_ptr<wexo::HttpServicePool> pool, bool md5Password) {
  return std::make_shared<VornLoginService>(std::move(pool), md5Password);
}

LoginResult VornLoginService::Login(const std::string& user_name, const std::string& password) {
  // Pairs sorted by name, names and values escaped as form data.
  const std::string form = "password=" + wexo::PercentEncode(md5Password ? HashPassword(password) : password) +
                           "&username=" + wexo::PercentEncode(user_name);
  wexo::Reply login = httpService->Post(
      "/vornservice/login", form,
      wexo::Headers{{"Content-Type", kFormType}, {"Content-Length", std::to_string(form.size())}});
  if (!login || login->Code() != 200) return refused(ErrorLoginUnauthorized);

  // An unreadable envelope reads as empty (rc 0) and ends as unauthorized.
  vorn::VornResult envelope = vorn::ReadVornResult(login->Body()).value_or(vorn::VornResult{});

  if (envelope.Rc == 200) {
    // The credentials are good; end the platform session we just opened so
    // that the user's next login is not refused as "already logged in".
    std::string cookie;
    if (auto it = login->Header().find("Set-Cookie"); it != login->Header().end() && !it->second.empty()) {
      cookie = it->second.front();
    }
    wexo::Reply logout =
        httpService->Delete("/vornservice/logout", wexo::Headers{{"Content-Type", kFormType}, {"Cookie", cookie}});
    if (!logout || logout->Code() != 200 || !envelope.Result) return refused(ErrorLoginUnauthorized);
    vorn::VornLoginResponse user = readLoginResponse(envelope.Result);
    domain::LoginResponse response;
    response.UserID = user.UserId;
    response.Token = user.Token;
    for (const vorn::VornRole& role : user.UserAppRoles) response.Roles.push_back(role.Role);
    return LoginResult{std::move(response), std::nullopt};
  }

  if (envelope.Src == "SFC_ALREADY_LOGGED_IN") {
    kLoginLog.Warn().Msg("User already logged in with this account");
    return refused(ErrorAlreadyLoggedIn);
  }
  if (envelope.Src == "SFC_ERR_AUTH" && envelope.Rc == 423) {
    kLoginLog.Warn().Msg("Password change request but handle as account locked/disabled");
    domain::LoginResponse response;
    response.PasswordChangeRequest = domain::PasswordChangeRequest{readLoginResponse(envelope.Result).PasswordToken};
    return LoginResult{std::move(response), ErrorPasswordChange};
  }
  if (envelope.Src == "SFC_ACCOUNT_DISABLED") {
    kLoginLog.Warn().Msg("Account locked/disabled");
    return refused(ErrorAccountDisabled);
  }
  return refused(ErrorLoginUnauthorized);
}

Status VornLoginService::CompletePasswordChangeRequest(const std::string& reset_token,
                                                       const domain::PasswordChange& change) {
  // The token is the path segment the phone sent, already escaped: it goes
  // into the platform path unchanged (escaping it again would change the
  // token), but only when it cannot leave its place there.
  if (!wexo::IsEscapedPathSegment(reset_token)) {
    kLog.Info().Msg("Reset token is not one escaped path segment; not sent");
    return Fail(ErrInvalidResetToken);
  }
  auto envelope = CallVorn(*httpService, "PUT",
                           // The reset token is a secret: log lines show the path without it.
                           wexo::RequestPath("/vornservice/login/change/password/" + reset_token,
                                             "/vornservice/login/change/password/-"),
                           json::Marshal(change), "Could not unmarshal password change request.");
  if (!envelope) return Fail(envelope.error());
  if (envelope->ServiceResult) {
    auto errors = vorn::DecodeRaw<std::vector<vorn::VornError>>(*envelope->ServiceResult);
    if (!errors) {
      kLog.Err().Msgf("Could not unmarshal password error. [{}]", errors.error().Message());
      return Fail(errors.error());
    }
    // Even an empty list is a refusal: the platform only sends it when the change failed.
    std::vector<domain::ErrorMessage> messages;
    for (const vorn::VornError& e : *errors) messages.push_back({e.ReasonCode, e.ReasonMessage, std::nullopt});
    return Fail(NewMultipleErrors(std::move(messages)));
  }
  if (envelope->Result) return {};
  kKeyLog.Err().Msg("Could not perform password change request on Vorn.");
  return Fail("unknown error on password change request");
}

}  // namespace ostrel::service
