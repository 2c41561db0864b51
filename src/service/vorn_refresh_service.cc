#include "service/vorn_refresh_service.h"

#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/logging.h"
#include "service/vorn_user_calls.h"
#include "vorn/records.h"
#include "wexo/http.h"

namespace ostrel::service {

namespace {

const logging::Logger kLog{"vorn-service"};
constexpr std::string_view kEnvelopeText = "Could not unmarshal Vorn log service result.";

// The shared shape of the three calls: send without a body, read the
// envelope, decode "result" as T. A missing "result" is the empty T without
// an error.
template <class T>
Result<T> refreshCall(wexo::HttpServicePool& pool, std::string_view method, wexo::RequestPath path,
                      std::string_view resultText) {
  auto envelope = CallVorn(pool, method, std::move(path), std::nullopt, kEnvelopeText);
  if (!envelope) return Fail(envelope.error());
  if (!envelope->Result) {
    kLog.Err().Msgf("{} []", kEnvelopeText);
    return T{};
  }
  auto value = vorn::DecodeRaw<T>(*envelope->Result);
  if (!value) {
    kLog.Err().Msgf("{} [{}]", resultText, value.error().Message());
    return Fail(value.error());
  }
  return *value;
}

std::string tokenPath(const std::string& id) { return "/vornservice/token/refresh/" + wexo::PercentEncode(id); }

}  // namespace

std::shared_ptr<VornRefreshService> NewVornRefreshService(std::shared_ptr<wexo::HttpServicePool> pool) {
  return std::make_shared<VornRefreshService>(std::move(pool));
}

Result<std::string> VornRefreshService::Request(const std::string& id, std::int64_t expiry_seconds) {
  return refreshCall<std::string>(*httpService, "PUT", fmt::format("{}?expireSeconds={}", tokenPath(id), expiry_seconds),
                                  "Could not unmarshal Vorn ticket response.");
}

Result<bool> VornRefreshService::Refresh(const std::string& id, const std::string& token) {
  // The token is a secret: log lines show the path without it.
  return refreshCall<bool>(*httpService, "PUT",
                           wexo::RequestPath(tokenPath(id) + "/" + wexo::PercentEncode(token), tokenPath(id) + "/-"),
                           "Could not unmarshal Vorn ticket response.");
}

Result<bool> VornRefreshService::Delete(const std::string& user_id) {
  return refreshCall<bool>(*httpService, "DELETE", tokenPath(user_id), "Could not unmarshal Vorn token delete response.");
}

}  // namespace ostrel::service
