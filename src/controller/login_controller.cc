/*
 * Runs the login, logout, ping and password-change requests against the login, key and refresh
 * services. A login is a chain of checks in which the first refusal ends the request; the key is
 * looked up only after the credentials have been accepted, and the token is signed last. The
 * response object from the login service travels through the whole chain and is completed at the
 * end. The controller keeps only settings and service pointers, so requests share no changing
 * state here.
 */
#include "controller/login_controller.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/logging.h"
#include "controller/answers.h"
#include "controller/binding.h"
#include "domain/json.h"
#include "service/errors.h"
#include "utils/time.h"

namespace ostrel::controller {

namespace {

const logging::Logger kLog{"controller-login"};

class loginController : public std::enable_shared_from_this<loginController> {
 public:
  // Copies the settings out of `config`, which may go away afterwards. The server and the group
  // are held by reference and must outlive the controller. The token duration is cut to whole
  // seconds.
  loginController(Server& e, Group& apiGroup, std::shared_ptr<service::ILoginService> loginService,
                  std::shared_ptr<service::IKeyService> keyService,
                  std::shared_ptr<service::IRefreshService> refreshService, const common::Config& config,
                  BuildInfo buildInfo)
      : e(e),
        apiGroup(apiGroup),
        loginService(std::move(loginService)),
        keyService(std::move(keyService)),
        refreshService(std::move(refreshService)),
        secret(config.JWT.Secret),
        expiration(std::chrono::duration_cast<std::chrono::seconds>(config.JWT.Duration)),
        limitOnlyKeyholder(config.App.LimitKeyholderOnly),
        buildInfo(std::move(buildInfo)),
        restrictAssignedKey(config.App.RestrictAssignedKey),
        restrictActiveKeyOnly(config.App.RestrictActiveKeyOnly) {}

  // Logout goes through the group because its handler needs the claims of a checked token. The
  // other three go on the server directly, as their callers may not have a token yet.
  void createRoutes() {
    auto self = shared_from_this();
    e.Post("/kavo/v1/login", [self](Context& c) { return self->login(c); });
    apiGroup.Delete("/login", [self](Context& c) { return self->logout(c); });
    e.Get("/kavo/v1/ping", [self](Context& c) { return self->ping(c); });
    e.Put("/kavo/v1/login/change/password/:token",
          [self](Context& c) { return self->performChangePasswordRequest(c); });
  }

 private:
  HandlerResult login(Context& c);
  HandlerResult logout(Context& c);
  HandlerResult ping(Context& c);
  HandlerResult performChangePasswordRequest(Context& c);
  HandlerResult credentialsRefused(Context& c, const service::LoginResult& result, bool showResetToken);

  Server& e;
  Group& apiGroup;
  std::shared_ptr<service::ILoginService> loginService;
  std::shared_ptr<service::IKeyService> keyService;
  std::shared_ptr<service::IRefreshService> refreshService;
  std::string secret;
  std::chrono::seconds expiration;
  bool limitOnlyKeyholder;
  BuildInfo buildInfo;
  bool restrictAssignedKey;
  bool restrictActiveKeyOnly;
};

// Call only with `result.Err` set, since it is dereferenced at once. The order of the tests
// matters: a password change with a valid request gets 423, one without falls through to the 401
// of a disabled account.
HandlerResult loginController::credentialsRefused(Context& c, const service::LoginResult& result,
                                                  bool showResetToken) {
  const Error& err = *result.Err;
  if (err.Is(service::ErrorPasswordChange) && result.Response.PasswordChangeRequest &&
      result.Response.PasswordChangeRequest->IsValid()) {
    // The reset token lets its holder set the password: it goes to the
    // client that asked for it, never into the log.
    kLog.Info().Msg("Password change required for this login");
    if (showResetToken) {
      // ResetToken is dereferenced without a test of its own and relies on the IsValid() call
      // above.
      nlohmann::json data = {{"resetToken", *result.Response.PasswordChangeRequest->ResetToken}};
      return ErrorAnswer(c, 423, "PASSWORD_CHANGE_REQUESTED", "Password change required, please update your password",
                         data.dump());
    }
    return ErrorAnswer(c, 423, "ACCOUNT_DISABLED", "Account disabled, please contact Support");
  }
  if (err.Is(service::ErrorPasswordChange) || err.Is(service::ErrorAccountDisabled)) {
    return ErrorAnswer(c, 401, "ACCOUNT_DISABLED", "Account disabled, please contact Support");
  }
  if (err.Is(service::ErrorAlreadyLoggedIn)) {
    return ErrorAnswer(c, 401, "ALREADY_LOGGED_IN", "This account is already logged in");
  }
  // Every other error ends here, whatever its cause, and the text does not tell which of the two
  // entries was wrong.
  return ErrorAnswer(c, 401, "UNAUTHORIZED_ACCESS", "Username and or password entered incorrectly");
}

HandlerResult loginController::login(Context& c) {
  auto body = BindUserLogin(c);
  if (!body) return std::unexpected(body.error());
  auto spc = c.QueryParam("spc");
  // Only a client that sends spc=true, in any letter case, gets the reset token; others are told
  // that the account is disabled.
  const bool showResetToken = spc && EqualFold(*spc, "true");

  // Serial 0 counts as no key at all and is refused before the credentials are sent on.
  if (body->Key.Serial == 0) {
    kLog.Err().Msg("Valid key details required to login");
    return ErrorAnswer(c, 400, "KEY_SERIAL_REQURIED", "key details requried during login");
  }

  service::LoginResult result = loginService->Login(body->Username, body->Password);
  if (result.Err) return credentialsRefused(c, result, showResetToken);
  domain::LoginResponse& response = result.Response;

  // One matching role is enough, and a user without any roles is refused.
  if (limitOnlyKeyholder) {
    bool keyholder = false;
    for (const std::string& role : response.Roles) {
      if (role == "VORN_KEYHOLDER" || role == "VORN_SUPERVISOR") {
        kLog.Info().Msg("Valid keyholder role found");
        keyholder = true;
        break;
      }
    }
    if (!keyholder) {
      kLog.Err().Msgf("User [{}] is not a keyholder and system configured to check for this", response.UserID);
      return ErrorAnswer(c, 401, "FORBIDDEN_ACCESS", "Your account does not allow you to use this application");
    }
  }

  // Keys carry 32-bit serials; a larger number sent by a phone names the key of its low 32 bits.
  const auto serial = static_cast<domain::KeySerialNumber>(static_cast<std::uint64_t>(body->Key.Serial));
  auto found = keyService->FindKeyBySerial(serial);
  if (!found) {
    kLog.Info().Msgf("Error [{}] in key retrieval for [{}]", found.error().Message(), body->Key.Serial);
    return ErrorAnswer(c, 500, "KEY_UNKNOWN", "Could not find key on the system");
  }
  // `found` has two layers: an error means that the lookup failed, an empty optional that the
  // lookup worked but the key is not known. Only the second case may add a key.
  if (!found->has_value()) {
    domain::Key unknown;
    unknown.Serial = serial;
    // The fallback name is built from the number as sent, not from the cut serial: 4294967301
    // gives serial 5 and box KAVO_4294967301.
    unknown.BoxNo = body->Key.Box ? *body->Key.Box : fmt::format("KAVO_{}", body->Key.Serial);
    if (auto added = keyService->AddKey(unknown); !added) {
      kLog.Err().Msgf("Could not add the key to the system. [{}]", added.error().Message());
      return ErrorAnswer(c, 500, "KEY_UNKNOWN", "Could not find key on the system");
    }
    // Adding the key succeeded, yet this login still ends in a refusal; a later attempt can find
    // the key and go on.
    kLog.Err().Msg("Key added to system, needs to be assigned first");
    return ErrorAnswer(c, 400, "KEY_ADDED_ASSIGNMENT_REQUIRED",
                       "The key was added to the system, it needs to be assigned to your account");
  }
  // Unwraps both layers. The reference points into `found`, which has to stay unchanged for the
  // rest of the method.
  const domain::Key& key = **found;

  // This switch and the next work independently: with both on, a key must belong to the user and
  // be validated.
  if (restrictAssignedKey && key.UserID != response.UserID) {
    kLog.Err().Msgf("Key [{}] not assigned to user [{}]", key.UserID, response.UserID);
    return ErrorAnswer(c, 400, "KEY_ASSIGNMENT_REQUIRED", "The key is not assigned to your account");
  }
  if (restrictActiveKeyOnly && !key.Validated) {
    return ErrorAnswer(c, 400, "KEY_NOT_ACTIVE", "The key is not active on the system");
  }

  // Neither the device registration nor the key-login event decides the outcome: their results are
  // dropped, so a failure there still lets the login go on to the session.
  if (body->Device) {
    kLog.Info().Msg(body->Device->String());
    (void)keyService->RegisterDevice(response.UserID, *body->Device);
  }
  (void)keyService->KeyLogin(key.ID, response.UserID);

  auto session = keyService->GenerateSession(key.ID);
  if (!session) return ErrorAnswer(c, 400, "FAILED_CREATE_SESSION", "Failed to create session for this key");

  // With a clock at 1700000000 and a duration of 3600 seconds, the phone gets ExpireAt 1700003600
  // and ExpireIn 3600.
  const std::int64_t expiry = utils::UnixTime() + expiration.count();
  // Must run before response.Token is replaced below: signToken is given the response while it
  // still holds the token from the login service.
  auto token = signToken(secret, key.ID, expiry, response);
  if (!token) return std::unexpected(NewHTTPError(500));

  response.Token = *token;
  response.ExpireAt = expiry;
  response.ExpireIn = expiration.count();
  response.Session = *session;
  return c.JSON(200, LoginResponseJSON(response));
}

HandlerResult loginController::logout(Context& c) {
  // Both claims are read before anything is changed, so a token that lacks one leaves the refresh
  // entry and the key's state alone. The results of the two calls after that are dropped, and the
  // answer is success either way.
  auto userId = getUserId(c);
  if (!userId) return std::unexpected(userId.error());
  auto keyId = getKeyId(c);
  if (!keyId) return std::unexpected(keyId.error());
  (void)refreshService->Delete(*userId);
  (void)keyService->KeyLogout(*keyId, *userId);
  return c.JSON(200, nlohmann::json{{"success", true}});
}

// Must stay free of service calls and waits, because the server runs this path on the transport's
// spare threads.
HandlerResult loginController::ping(Context& c) {
  return c.JSON(200, nlohmann::json{{"version", buildInfo.Version}, {"buildDate", buildInfo.BuildDate}});
}

HandlerResult loginController::performChangePasswordRequest(Context& c) {
  auto change = BindPasswordChange(c);
  if (!change) return std::unexpected(change.error());
  // The token in the path takes the place of a login here; no access token is asked for.
  auto done = loginService->CompletePasswordChangeRequest(c.Param("token"), *change);
  if (done) return c.JSON(200, nlohmann::json{{"success", true}});

  kLog.Info().Msgf("Failed to update user change password request. {}", done.error().Message());
  std::string data;  // empty: null
  // Only a MultipleErrors fault has a list to show, and its messages go to the client as JSON. Any
  // other fault leaves `data` empty, and its text appears in the log alone.
  if (const auto* multiple = done.error().As<service::MultipleErrors>(); multiple && !multiple->Messages.empty()) {
    data = utils::json::Marshal(multiple->Messages);
  }
  return ErrorAnswer(c, 400, "FAILED_UPDATE_PASSWORD", "Failed to perform password change request", data);
}

}  // namespace

// `config` must not be null, and is needed only during this call.
void SetupLoginController(Server& e, Group& apiGroup, std::shared_ptr<service::ILoginService> loginService,
                          std::shared_ptr<service::IKeyService> keyService,
                          std::shared_ptr<service::IRefreshService> refreshService, const common::Config* config,
                          std::string version, std::string build) {
  auto controller = std::make_shared<loginController>(e, apiGroup, std::move(loginService), std::move(keyService),
                                                      std::move(refreshService), *config,
                                                      BuildInfo{std::move(version), std::move(build)});
  // The local pointer ends here; the handlers' copies keep the controller alive.
  controller->createRoutes();
}

}  // namespace ostrel::controller
