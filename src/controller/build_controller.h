// The build and runtime routes of the phone REST API: GET /kavo/v1/build
// (version and build date) and GET /kavo/v1/info (the number of running
// threads and the latency histograms of the schedule and vorn services).
//
// Read-only after set-up; shared by all request threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "controller/server.h"
#include "service/interfaces.h"

namespace ostrel::controller {

// The controller behind the two routes; `api` is kept but routes no path.
class buildController : public std::enable_shared_from_this<buildController> {
 public:
  buildController(Server& e, Group& api, std::string version, std::string build,
                  std::shared_ptr<service::ITransactionService> transactionService,
                  std::shared_ptr<service::IVornService> vornService)
      : e(e),
        api(api),
        version(std::move(version)),
        build(std::move(build)),
        transactionService(std::move(transactionService)),
        vornService(std::move(vornService)) {}

  void createRoutes();

 private:
  HandlerResult getBuildInfo(Context& c);
  HandlerResult getInfo(Context& c);

  Server& e;
  Group& api;
  std::string version;
  std::string build;  // build date
  std::shared_ptr<service::ITransactionService> transactionService;
  std::shared_ptr<service::IVornService> vornService;
};

void SetupBuildController(Server& e, Group& api, std::string version, std::string build,
                          std::shared_ptr<service::ITransactionService> transactionService,
                          std::shared_ptr<service::IVornService> vornService);

// The threads the process runs at this moment (at least 1).
std::size_t RunningTaskCount();

}  // namespace ostrel::controller
