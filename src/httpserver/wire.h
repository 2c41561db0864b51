// The answer as it goes on the wire, apart from the connection code so that
// it compiles without the HTTP library. Internal to the transport.
#pragma once

#include <ctime>
#include <string>

#include "httpserver/server.h"

namespace ostrel::httpserver {

// The status line, the server's own Date, Content-Length and Connection, the
// handler's other fields, and the body unless the request was HEAD.
std::string Serialize(const Response& res, bool head_only, bool close);

// `when` as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string HttpDate(std::time_t when);

}  // namespace ostrel::httpserver
