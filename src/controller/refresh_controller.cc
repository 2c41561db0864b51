/*
 * Exchanges the claims of an already checked refresh token for a new access token. The handler
 * copies the claims into a response record, signs that record with the access-token secret and
 * answers with a second, smaller record. It asks no service and stores nothing.
 */
#include "controller/refresh_controller.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "controller/answers.h"
#include "utils/time.h"

namespace ostrel::controller {

namespace {

class refreshController : public std::enable_shared_from_this<refreshController> {
 public:
  refreshController(Server& e, Group& api, const common::Config& config)
      : e(e),
        api(api),
        secret(config.JWT.Secret),
        expiration(std::chrono::duration_cast<std::chrono::seconds>(config.JWT.Duration)) {}

  void createRoutes() {
    auto self = shared_from_this();
    api.Get("/refresh", [self](Context& c) { return self->refresh(c); });
  }

 private:
  HandlerResult refresh(Context& c) {
    domain::LoginResponse claims;
    std::string keyId;
    // Each claim goes straight to its place in the record that signToken reads; the key ID is
    // passed to it separately. The first claim that cannot be read ends the request with the error
    // from ClaimOrFault.
    for (auto [name, field] : {std::pair{"userId", &claims.UserID}, std::pair{"sessionCookie", &claims.SessionCookie},
                               std::pair{"vornToken", &claims.Token}, std::pair{"keyId", &keyId}}) {
      auto value = ClaimOrFault(c, name);
      if (!value) return std::unexpected(value.error());
      *field = std::move(*value);
    }
    const std::int64_t expiry = utils::UnixTime() + expiration.count();
    auto token = signToken(secret, keyId, expiry, claims);
    if (!token) return std::unexpected(NewHTTPError(500));

    // A fresh record, so that the session cookie and the vornToken claim do not go back to the
    // phone in the open fields of the answer.
    domain::LoginResponse answer;
    answer.UserID = claims.UserID;
    answer.Token = *token;
    answer.ExpireAt = expiry;
    // Phones schedule their next refresh by this; it has always been an hour.
    answer.ExpireIn = 3600;
    return c.JSON(200, LoginResponseJSON(answer));
  }

  [[maybe_unused]] Server& e;
  Group& api;
  std::string secret;
  std::chrono::seconds expiration;
};

}  // namespace

void SetupRefreshController(Server& e, Group& api, const common::Config* config) {
  // The temporary pointer is enough: the route's handler holds its own copy.
  std::make_shared<refreshController>(e, api, *config)->createRoutes();
}

}  // namespace ostrel::controller
