// The account route of the phone REST API: PUT
// /kavo/api/v1/account/change/password (access token) changes the logged-in
// user's password at the platform (or the standalone store).
//
// Read-only after set-up; shared by all request threads. Passwords never
// reach a log line.
#pragma once

#include <memory>

#include "common/config.h"
#include "controller/server.h"
#include "service/interfaces.h"

namespace ostrel::controller {

// `config` is not read.
void SetupAccountController(Server& e, Group& apiGroup, std::shared_ptr<service::IVornService> loginService,
                            const common::Config* config);

}  // namespace ostrel::controller
