/*
 * Answers two GET routes from values fixed at set-up and from numbers gathered anew for each
 * request. The set-up function hands the controller to its own route handlers, which keep it alive
 * for as long as the server keeps them.
 */
#include "controller/build_controller.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/logging.h"

namespace ostrel::controller {

// Linux shows one entry per thread in this directory. The error_code overloads keep a failed read
// from throwing: the loop ends and what was counted so far is returned, with 0 raised to 1.
std::size_t RunningTaskCount() {
  std::size_t count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count > 0 ? count : 1;
}

void buildController::createRoutes() {
  // Needs a shared_ptr that already owns the controller, so the routes cannot be created in the
  // constructor.
  auto self = shared_from_this();
  e.Get("/kavo/v1/build", [self](Context& c) { return self->getBuildInfo(c); });
  e.Get("/kavo/v1/info", [self](Context& c) { return self->getInfo(c); });
}

HandlerResult buildController::getBuildInfo(Context& c) {
  return c.JSON(200, nlohmann::json{{"version", version}, {"build", build}});
}

HandlerResult buildController::getInfo(Context& c) {
  const std::size_t count = RunningTaskCount();
  logging::Warn().Msgf("Running tasks: {}", count);
  nlohmann::json metrics = nlohmann::json::object();
  // The vorn service's entries win over same-named ones of the schedule service.
  for (const service::Metrics& source : {transactionService->GenerateMetrics(), vornService->GenerateMetrics()}) {
    for (const auto& [name, raw] : source) {
      // An empty text becomes null, because the parser does not accept empty input.
      metrics[name] = raw.text.empty() ? nlohmann::json() : nlohmann::json::parse(raw.text, nullptr, false);
    }
  }
  return c.JSON(200, nlohmann::json{{"goRoutineCount", count}, {"metrics", metrics}});
}

void SetupBuildController(Server& e, Group& api, std::string version, std::string build,
                          std::shared_ptr<service::ITransactionService> transactionService,
                          std::shared_ptr<service::IVornService> vornService) {
  auto controller = std::make_shared<buildController>(e, api, std::move(version), std::move(build),
                                                      std::move(transactionService), std::move(vornService));
  controller->createRoutes();
}

}  // namespace ostrel::controller
