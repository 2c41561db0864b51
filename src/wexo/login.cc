/*
 * Holds one login as a header value paired with a generation counter, and supplies two ways to
 * obtain it: encoding the credentials locally, or posting them as a form and keeping the returned
 * cookie. Both end in Set(), which replaces the value and advances the counter under the mutex.
 * Requests then pick up value and generation together, and a rejected request hands its generation
 * back so that only that same login is cleared.
 */
#include "wexo/login.h"

#include <chrono>

#include "common/base64.h"
#include "common/logging.h"

namespace ostrel::wexo {
namespace {

const logging::Logger& FormLog() {
  static const logging::Logger log{"vorn-form-authentication"};
  return log;
}

constexpr auto kFormLoginTimeout = std::chrono::seconds(30);

}  // namespace

namespace detail {

bool HeaderLogin::Authenticated() {
  std::lock_guard lock(mu_);
  return !value_.empty();
}

void HeaderLogin::Unauthorized(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  // Two workers send generation 3 and both get a 401: the first clears it, a new login becomes 4,
  // and the second call with 3 then changes nothing.
  if (generation == generation_) value_.clear();
}

std::uint64_t HeaderLogin::UpdateRequest(RequestHeaders& headers) {
  std::lock_guard lock(mu_);
  if (value_.empty()) return 0;
  headers.Add(header_, value_);
  return generation_;
}

void HeaderLogin::Set(std::string value) {
  std::lock_guard lock(mu_);
  value_ = std::move(value);
  // The first login gets 1, so the 0 that UpdateRequest returns without a login never matches a
  // held one.
  ++generation_;
}

}  // namespace detail

bool BasicAuthentication::Login(const std::string& username, const std::string& password) {
  // User "a" with password "b" encodes "a:b" and yields "Basic YTpi".
  Set("Basic " + base64::Encode(username + ":" + password));
  return true;
}

std::shared_ptr<VornFormAuthentication> NewVornFormAuthentication(std::string url) {
  return std::make_shared<VornFormAuthentication>(std::move(url));
}

bool VornFormAuthentication::Login(const std::string& username, const std::string& password) {
  auto url = JoinURL(url_, "/vornservice/login");
  if (!url) return false;
  OutgoingRequest request{.method = "POST", .url = std::move(*url), .headers = {}, .body = {}};
  request.body = "username=" + PercentEncode(username) + "&password=" + PercentEncode(password);
  request.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  request.headers.Add("Accept", "application/json");

  // A client of its own: logins must not wait behind, or time out with,
  // the pool's own settings.
  Transfer client;
  auto reply = client.Do(request, kFormLoginTimeout);
  if (!reply) {
    FormLog().Err().Msgf("Could not login to Vorn. [{}]", reply.error().Message());
    return false;
  }
  auto it = reply->header.find("Set-Cookie");
  if (it == reply->header.end() || it->second.empty() || it->second.front().empty()) {
    FormLog().Err().Msg("Authentication cookie is empty for Vorn.");
    return false;
  }
  // A refused login may still set a cookie (a fresh anonymous session); it
  // must not count as logged in.
  if (reply->status >= 400) {
    FormLog().Err().Int("status", reply->status).Msgf("Vorn refused the login. [{}]", reply->status);
    return false;
  }
  Set(it->second.front());
  return true;
}

}  // namespace ostrel::wexo
