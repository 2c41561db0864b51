/*
 * Talks to the platform about users: it changes passwords and reports key logins and logouts as
 * events. Each operation builds a JSON body and goes through CallVorn, which sends it over the
 * pool and decodes the reply envelope. CallVorn reports decoding failures only; what the envelope
 * says is left to its caller. The functions share no state beyond the logger.
 */
#include "service/vorn_user_calls.h"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/logging.h"
#include "domain/json.h"
#include "service/errors.h"
#include "utils/json.h"
#include "vorn/convert.h"
#include "wexo/http.h"

namespace ostrel::service {

namespace {

const logging::Logger kLog{"vorn-service"};

void logError(std::string_view text, const Error& error) { kLog.Err().Msgf("{} [{}]", text, error.Message()); }

}  // namespace

// MD5 gives 16 bytes, returned as 32 lowercase hex digits. The two-digit padding matters: a byte
// of 10 must print as "0a", or the text would be shorter and no longer match.
std::string HashPassword(std::string_view password) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // MD5 is what the platform speaks for hashed passwords; it is no choice of ours.
  if (EVP_Digest(password.data(), password.size(), digest.data(), &size, EVP_md5(), nullptr) != 1) {
    // Only a crypto library without MD5 gets here; an empty text never
    // matches a stored password, so the login is refused rather than sent in the clear.
    return "";
  }
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
  return hex;
}

// Any method other than GET, DELETE or PUT is sent as a POST, so a misspelt name does not fail.
// The data is ignored for GET and DELETE. A missing reply is decoded as an empty body, and
// envelopeText opens the log line if decoding fails.
Result<vorn::VornServiceResult> CallVorn(wexo::HttpServicePool& pool, std::string_view method,
                                         wexo::RequestPath path, std::optional<std::string> data,
                                         std::string_view envelopeText) {
  wexo::Reply reply;
  if (method == "GET") {
    reply = pool.Get(std::move(path));
  } else if (method == "DELETE") {
    reply = pool.Delete(std::move(path));
  } else if (method == "PUT") {
    reply = pool.Put(std::move(path), std::move(data));
  } else {
    reply = pool.Post(std::move(path), std::move(data));
  }
  static const std::string kNoBody;
  auto envelope = vorn::ReadVornServiceResult(reply ? reply->Body() : kNoBody);
  if (!envelope) logError(envelopeText, envelope.error());
  return envelope;
}

Status UpdateUserPassword(wexo::HttpServicePool& pool, bool hashPasswordChange, const std::string& userId,
                          const domain::PasswordChange& change) {
  domain::PasswordChange sent = change;
  // Only the current password is hashed; the platform takes the new one as typed.
  if (hashPasswordChange) sent.Password = HashPassword(change.Password);
  // The user id is percent-encoded so that a slash or question mark in it cannot change the path.
  auto envelope = CallVorn(pool, "PUT", "/vornservice/systemuser/password/for/" + wexo::PercentEncode(userId),
                           utils::json::Marshal(sent), "Could not unmarshal password change response.");
  if (!envelope) return Fail(envelope.error());
  // The error list is checked before the code, so a listed error fails the change even if Rc is
  // 200. Only the first error is logged and returned.
  if (envelope->ServiceResult) {
    auto errors = vorn::DecodeRaw<std::vector<vorn::VornError>>(*envelope->ServiceResult);
    if (!errors) {
      logError("Could not unmarshal errors.", errors.error());
      return Fail(errors.error());
    }
    if (!errors->empty()) {
      const vorn::VornError& first = errors->front();
      kLog.Err().Msgf("Vorn reported failure {} : {}", first.ReasonCode, first.ReasonMessage);
      return Fail(NewWrappedVornError(first.ReasonCode, first.ReasonMessage));
    }
  }
  if (envelope->Rc >= 200 && envelope->Rc <= 210) return {};
  return Fail(NewWrappedVornError("SFC_GENERAL_PASSWORD_UPDATE_FAIL", "Failed to change password"));
}

Result<bool> logSecure(wexo::HttpServicePool& pool, const domain::Event& event) {
  auto envelope = CallVorn(pool, "POST", "/vornservice/elstaticlock/secure-lock",
                           utils::json::Marshal(vorn::fromDomainEvent(event)),
                           "Could not unmarshal Vorn login event service result.");
  if (!envelope) return Fail(envelope.error());
  if (envelope->Result) {
    // The stored event is decoded just to check that it is readable; its contents are dropped.
    auto stored = vorn::DecodeRaw<vorn::Event>(*envelope->Result);
    if (!stored) {
      logError("Could not unmarshal Vorn event itself.", stored.error());
      return Fail(stored.error());
    }
  }
  return true;
}

Status logGenericKeyEvent(wexo::HttpServicePool& pool, const std::string& keyId, const std::string& userId,
                          domain::EventType type) {
  domain::Event event;
  event.KeyId = keyId;
  // This path knows the key by its text id alone, so the serial is set to 0.
  event.KeySerial = 0;
  event.Type = type;
  event.Time = domain::UnixTime();
  event.UserId = userId;
  auto logged = logSecure(pool, event);
  if (!logged) return Fail(logged.error());
  if (!*logged) return Fail("failed log event");
  return {};
}

Status KeyLogin(wexo::HttpServicePool& pool, const std::string& keyId, const std::string& userId) {
  return logGenericKeyEvent(pool, keyId, userId, domain::EventKeyLogin);
}

Status KeyLogout(wexo::HttpServicePool& pool, const std::string& keyId, const std::string& userId) {
  return logGenericKeyEvent(pool, keyId, userId, domain::EventKeyLogout);
}

}  // namespace ostrel::service
