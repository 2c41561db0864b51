// The login routes of the phone REST API: POST /kavo/v1/login, DELETE
// /kavo/api/v1/login (access token), GET /kavo/v1/ping and PUT
// /kavo/v1/login/change/password/:token.
//
// A login checks the user's credentials at the platform, optionally the
// user's role, looks the key up (adding an unknown key and refusing the
// login until it is assigned), optionally checks the key's assignment and
// validation, registers the phone, logs a key-login event, has the platform
// generate a key session, and answers an access token signed with
// JWT_SECRET. Refusals answer an ErrorMessage; no log line carries a
// password, a reset token or a token.
//
// The controller is read-only after set-up and shared by all request threads.
#pragma once

#include <memory>
#include <string>

#include "common/config.h"
#include "controller/server.h"
#include "service/interfaces.h"

namespace ostrel::controller {

// Registers the four routes. Reads Config.JWT (secret, duration) and the
// switches App.LimitKeyholderOnly, App.RestrictAssignedKey and
// App.RestrictActiveKeyOnly; `config` is not kept.
void SetupLoginController(Server& e, Group& apiGroup, std::shared_ptr<service::ILoginService> loginService,
                          std::shared_ptr<service::IKeyService> keyService,
                          std::shared_ptr<service::IRefreshService> refreshService, const common::Config* config,
                          std::string version, std::string build);

}  // namespace ostrel::controller
