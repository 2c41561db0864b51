// The platform calls behind the phone REST API: the user's own password
// change and the key-login and key-logout events, over the service-account
// pool; plus the pieces that the login and refresh services share with them
// (password hashing, one send-and-read-envelope step).
//
// Free functions over a pool, so that VornService's KeyLogin, KeyLogout and
// UpdateUserPassword are one-line forwards. They hold no state and may be
// called from any thread; each blocks until the pool answers. Failures are
// returned with one error line of module "vorn-service"; no line carries a
// password, a token or a cookie.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "domain/model.h"
#include "vorn/records.h"
#include "wexo/pool.h"

namespace ostrel::service {

// The lower-case hexadecimal MD5 digest (32 characters) of the password's
// bytes: the form in which the vorn platform expects hashed passwords.
std::string HashPassword(std::string_view password);

// Sends one request through `pool` and reads the reply body as the
// VornServiceResult envelope, whatever the HTTP status. A body that is no
// envelope is logged as "<envelopeText> [<error>]" (module "vorn-service")
// and returned as the error. `method` is "GET", "POST", "PUT" or "DELETE";
// absent data sends no body.
Result<vorn::VornServiceResult> CallVorn(wexo::HttpServicePool& pool, std::string_view method,
                                         wexo::RequestPath path, std::optional<std::string> data,
                                         std::string_view envelopeText);

// PUT "/vornservice/systemuser/password/for/<user id>" with the change as
// JSON, "password" hashed when `hashPasswordChange`. The platform's first
// refusal record, or a code outside 200-210, comes back as a WrappedVornError.
Status UpdateUserPassword(wexo::HttpServicePool& pool, bool hashPasswordChange, const std::string& userId,
                          const domain::PasswordChange& change);

// A key event of type EventKeyLogin / EventKeyLogout for the key and user,
// stamped now. Errors only for a reply that cannot be read; "rc" is not
// looked at.
Status KeyLogin(wexo::HttpServicePool& pool, const std::string& keyId, const std::string& userId);
Status KeyLogout(wexo::HttpServicePool& pool, const std::string& keyId, const std::string& userId);

// The steps behind KeyLogin and KeyLogout: builds the event and posts it
// with logSecure; "failed log event" when logSecure returns false without
// an error.
Status logGenericKeyEvent(wexo::HttpServicePool& pool, const std::string& keyId, const std::string& userId,
                          domain::EventType type);
// POST "/vornservice/elstaticlock/secure-lock" with the event's platform record.
Result<bool> logSecure(wexo::HttpServicePool& pool, const domain::Event& event);

}  // namespace ostrel::service
