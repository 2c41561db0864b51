// What the phone REST API's handlers share: the access token, the error
// answers (an ErrorMessage body), the reading of the guard's claims and the
// JSON form of a login answer.
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "controller/server.h"
#include "domain/model.h"

namespace ostrel::controller {

// The version and build date of the daemon, as GET /kavo/v1/ping answers them.
struct BuildInfo {
  std::string Version;    // "version"
  std::string BuildDate;  // "buildDate"
};

// The access token: HS256 over {"userId", "sessionCookie", "vornToken",
// "keyId", "exp"} from the response's UserID, SessionCookie and Token, the
// key id and the expiry (Unix seconds).
Result<std::string> signToken(std::string_view secret, const std::string& keyId, std::int64_t expiry,
                              const domain::LoginResponse& response);

// Answers `status` with the ErrorMessage as its body.
HandlerResult ErrorAnswer(Context& c, int status, const domain::ErrorMessage& message);
HandlerResult ErrorAnswer(Context& c, int status, std::string sfc, std::string message,
                          std::optional<std::string> data = std::nullopt);

// The 400 answer for a failed platform call: the code and text of a
// WrappedVornError, else the given code and message; no data.
domain::ErrorMessage buildWrappedError(const Error& error, std::string code, std::string message);

// The "userId" / "keyId" claim of the accepted token; a token without it as
// a text answers 500 "Internal Server Error".
std::expected<std::string, HTTPError> getUserId(const Context& c);
std::expected<std::string, HTTPError> getKeyId(const Context& c);
std::expected<std::string, HTTPError> ClaimOrFault(const Context& c, std::string_view name);

// A login answer as sent: "roles" and "session" null when there are none;
// the session cookie and the password-change request never appear.
nlohmann::json LoginResponseJSON(const domain::LoginResponse& response);

}  // namespace ostrel::controller
