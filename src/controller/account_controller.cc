/*
 * Serves the password-change route. A request passes from body binding through the check for empty
 * fields and the token's user id to the service, which makes the change. Binding and claim errors
 * are returned as unexpected values, while empty fields and service failures answer 400 with a
 * code and text.
 */
#include "controller/account_controller.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "common/logging.h"
#include "controller/answers.h"
#include "controller/binding.h"

namespace ostrel::controller {

namespace {

class accountController : public std::enable_shared_from_this<accountController> {
 public:
  accountController(Server& e, Group& apiGroup, std::shared_ptr<service::IVornService> loginService)
      : e(e), apiGroup(apiGroup), loginService(std::move(loginService)) {}

  void createRoutes() {
    // The handler's copy of this pointer keeps the controller alive once SetupAccountController()
    // has dropped its own. shared_from_this() needs an existing shared_ptr owner, so this cannot
    // move into the constructor.
    auto self = shared_from_this();
    apiGroup.Put("/account/change/password", [self](Context& c) { return self->changePassword(c); });
  }

 private:
  HandlerResult changePassword(Context& c) {
    auto change = BindPasswordChange(c);
    if (!change) return std::unexpected(change.error());
    // Whether the new password and its confirmation agree is the platform's call.
    if (change->Password.empty() || change->NewPassword.empty() || change->ConfirmPassword.empty()) {
      return ErrorAnswer(c, 400, "PASSWORD_DETAILS_REQUIRED", "Password details required");
    }
    // The account comes from the token's claim, not from a user id read here out of the body.
    auto userId = getUserId(c);
    if (!userId) return std::unexpected(userId.error());
    if (auto done = loginService->UpdateUserPassword(*userId, *change); !done) {
      logging::Err().Msgf("Failed change password. [{}]", done.error().Message());
      // The code and text given here are only the fallback; a WrappedVornError brings its own.
      return ErrorAnswer(c, 400,
                         buildWrappedError(done.error(), "SFC_ERR_UNKNOWN_PASSWORD_CHANGE",
                                           "Could not update password at this point"));
    }
    // Success uses the same code-and-message body as the errors, with status 200.
    return ErrorAnswer(c, 200, "SUCCESS", "Successfully updated password");
  }

  [[maybe_unused]] Server& e;
  Group& apiGroup;
  std::shared_ptr<service::IVornService> loginService;  // the vorn service, despite its name
};

}  // namespace

void SetupAccountController(Server& e, Group& apiGroup, std::shared_ptr<service::IVornService> loginService,
                            const common::Config* /*config*/) {
  std::make_shared<accountController>(e, apiGroup, std::move(loginService))->createRoutes();
}

}  // namespace ostrel::controller
