// VornRefreshService: IRefreshService at the vorn platform, over the
// service-account pool. Three refresh-token calls; only Delete has a caller
// (the phone logout), which ignores its result.
//
// A reply without "result" gives the empty result (empty text, false) and no
// error, so callers that care compare the result; an unreadable reply gives
// the decoding error. Nothing is retried here (the pool retries an expired
// service-account login).
//
// Thread safety: no changing state; shared by all REST API threads. No log
// line carries a token.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "service/interfaces.h"
#include "wexo/pool.h"

namespace ostrel::service {

class VornRefreshService final : public IRefreshService {
 public:
  // Use NewVornRefreshService.
  explicit VornRefreshService(std::shared_ptr<wexo::HttpServicePool> pool) : httpService(std::move(pool)) {}

  // DELETE "/vornservice/token/refresh/<id>".
  Result<bool> Delete(const std::string& user_id) override;
  // PUT "/vornservice/token/refresh/<id>/<token>".
  Result<bool> Refresh(const std::string& id, const std::string& token) override;
  // PUT "/vornservice/token/refresh/<id>?expireSeconds=<n>".
  Result<std::string> Request(const std::string& id, std::int64_t expiry_seconds) override;

 private:
  std::shared_ptr<wexo::HttpServicePool> httpService;
};

std::shared_ptr<VornRefreshService> NewVornRefreshService(std::shared_ptr<wexo::HttpServicePool> pool);

}  // namespace ostrel::service
