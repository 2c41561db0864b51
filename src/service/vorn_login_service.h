// VornLoginService: ILoginService at the vorn platform, over the user-login
// pool (no login provider; each call carries the phone user's own
// credentials).
//
// Login checks the credentials with a form login that is logged out again at
// once, and answers a LoginResponse or exactly one of the four login errors
// (ErrorLoginUnauthorized, ErrorAlreadyLoggedIn, ErrorAccountDisabled,
// ErrorPasswordChange); a platform that cannot be reached makes every login
// unauthorized. CompletePasswordChangeRequest sets a new password with the
// reset token that a refused login handed out.
//
// Thread safety: no changing state; shared by all REST API threads. Each
// call blocks until the pool answers (one Login takes two pool requests).
// No log line carries a password, a token or a cookie.
#pragma once

#include <memory>
#include <string>

#include "service/interfaces.h"
#include "wexo/pool.h"

namespace ostrel::service {

class VornLoginService final : public ILoginService {
 public:
  // Use NewVornLoginService.
  VornLoginService(std::shared_ptr<wexo::HttpServicePool> pool, bool md5Password)
      : httpService(std::move(pool)), md5Password(md5Password) {}

  // A MultipleErrors (possibly without messages) carries the platform's refusals.
  Status CompletePasswordChangeRequest(const std::string& reset_token, const domain::PasswordChange& change) override;
  // With ErrorPasswordChange the response holds only the PasswordChangeRequest,
  // whose reset token is absent when the platform gave none.
  LoginResult Login(const std::string& user_name, const std::string& password) override;

 private:
  std::shared_ptr<wexo::HttpServicePool> httpService;
  bool md5Password;  // send the login password as its MD5 digest
};

std::shared_ptr<VornLoginService> NewVornLoginService(std::shared_ptr<wexo::HttpServicePool> pool, bool md5Password);

}  // namespace ostrel::service
