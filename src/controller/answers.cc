/*
 * Builds the tokens, claim lookups and JSON bodies that handlers share. The error answers funnel
 * into one overload that sends an ErrorMessage, and both claim getters go through ClaimOrFault(),
 * so status and body form are each settled in one place.
 */
#include "controller/answers.h"

#include <utility>

#include "common/jwt.h"
#include "domain/json.h"
#include "service/errors.h"
#include "utils/json.h"

namespace ostrel::controller {

// The claim names are a contract with the readers: getUserId() and getKeyId() look up "userId" and
// "keyId" by these spellings, and VerifyJwt() tests "exp".
Result<std::string> signToken(std::string_view secret, const std::string& keyId, std::int64_t expiry,
                              const domain::LoginResponse& response) {
  nlohmann::json claims = {{"userId", response.UserID},
                           {"sessionCookie", response.SessionCookie},
                           {"vornToken", response.Token},
                           {"keyId", keyId},
                           {"exp", expiry}};
  return common::SignJwt(common::JwtAlgorithm::kHS256, secret, claims);
}

HandlerResult ErrorAnswer(Context& c, int status, const domain::ErrorMessage& message) {
  // Marshal() decides the field names and null handling; its text is parsed back because the value
  // is handed to c.JSON() as JSON.
  return c.JSON(status, nlohmann::json::parse(utils::json::Marshal(message)));
}

HandlerResult ErrorAnswer(Context& c, int status, std::string sfc, std::string message,
                          std::optional<std::string> data) {
  return ErrorAnswer(c, status, domain::ErrorMessage{std::move(sfc), std::move(message), std::move(data)});
}

domain::ErrorMessage buildWrappedError(const Error& error, std::string code, std::string message) {
  // As() gives null when the error holds no WrappedVornError, and the caller's code and message
  // are used instead.
  if (const auto* wrapped = error.As<service::WrappedVornError>()) {
    return domain::ErrorMessage{wrapped->Sfc, wrapped->Message(), std::nullopt};
  }
  return domain::ErrorMessage{std::move(code), std::move(message), std::nullopt};
}

std::expected<std::string, HTTPError> ClaimOrFault(const Context& c, std::string_view name) {
  auto claim = c.ClaimText(name);
  // A missing claim becomes an HTTP error value that handlers can return unchanged.
  if (!claim) return std::unexpected(NewHTTPError(500));
  return *claim;
}

std::expected<std::string, HTTPError> getUserId(const Context& c) { return ClaimOrFault(c, "userId"); }
std::expected<std::string, HTTPError> getKeyId(const Context& c) { return ClaimOrFault(c, "keyId"); }

nlohmann::json LoginResponseJSON(const domain::LoginResponse& response) {
  nlohmann::json out = nlohmann::json::parse(utils::json::Marshal(response));
  // No roles is no list at all, which phones read as null rather than [].
  if (response.Roles.empty()) out["roles"] = nullptr;
  return out;
}

}  // namespace ostrel::controller
