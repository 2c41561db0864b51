// The token refresh route of the phone REST API: GET
// /kavo/refresh/v1/refresh, guarded by the refresh group's token check,
// answers a new access token signed with JWT_SECRET for the claims of the
// accepted refresh token.
//
// Read-only after set-up; shared by all request threads.
#pragma once

#include "common/config.h"
#include "controller/server.h"

namespace ostrel::controller {

// Reads Config.JWT (the access-token secret and duration); `config` is not kept.
void SetupRefreshController(Server& e, Group& api, const common::Config* config);

}  // namespace ostrel::controller
