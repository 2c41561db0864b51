// The REST server of the phone API: a thin router of our own on the
// httpserver transport.
//
// Routes are registered on the server or on a route group (a path prefix,
// optionally guarded by a bearer token), all before Start(). Paths are
// matched on the request path as the client sent it (not percent-decoded);
// a segment ":name" is a path parameter, and a literal segment wins over a
// parameter. Every request runs on one of the server's threads, in this
// order: the guard of the group whose prefix holds the path (even when no
// route matches), routing (404 {"message":"Not Found"}, 405 {"message":
// "Method Not Allowed"}), the handler. A handler that throws is answered 500
// {"message":"Internal Server Error"}, one "[PANIC RECOVER]" line with the
// fault and at most 4 KB of stack text goes to the log output, and the
// server goes on. Framework errors answer a JSON object whose one key
// "message" holds the text. When the request log is on, one line per request
// goes to the log output after the answer.
//
// Thread safety: registering routes is not; handlers run concurrently and
// share only what they capture.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace ostrel::httpserver {
struct Request;
struct Response;
}  // namespace ostrel::httpserver

namespace ostrel::controller {

// An answer raised by the framework or a handler: the status and
// {"message": message}.
struct HTTPError {
  int code = 500;
  std::string message;
  // "code=<code>, message=<message>", the request log's error text.
  std::string Text() const;
};

// An HTTPError whose message is the status's standard text when empty
// ("Not Found", "Unauthorized", ...).
HTTPError NewHTTPError(int code, std::string message = "");
// The standard text of a status ("Internal Server Error"); empty if unknown.
std::string_view StatusText(int code);
// 400 "Unmarshal type error: expected=%v, got=%v, field=%v, offset=%v", for
// handlers that find a value of the wrong type in a bound body.
HTTPError UnmarshalTypeError(std::string_view expected, std::string_view got, std::string_view field,
                             std::size_t offset);

using HandlerResult = std::expected<void, HTTPError>;

// A request body as JSON: an empty body gives an empty object; a content
// type other than application/json answers 415 "Unsupported Media Type";
// invalid JSON, or JSON nested deeper than common::kMaxJsonDepth, answers 400
// "Syntax error: offset=%v, error=%v". Needs no request or server.
std::expected<nlohmann::json, HTTPError> ParseJSONBody(std::string_view content_type, std::string_view body);

// One request as a handler sees it; valid only during the handler call.
class Context {
 public:
  Context(const httpserver::Request& req, httpserver::Response& res);

  const std::string& Method() const;
  // The path as the client sent it, without the query.
  std::string_view Path() const;
  // Path and query as the client sent them.
  const std::string& RequestURI() const;
  // The path parameter `name` of the route (":name"); empty when none.
  std::string Param(std::string_view name) const;
  // A query parameter, percent-decoded; none when absent.
  std::optional<std::string> QueryParam(std::string_view name) const;
  // A request header (name without regard to case); none when absent.
  std::optional<std::string> Header(std::string_view name) const;
  // The client address: the first X-Forwarded-For entry, else X-Real-IP,
  // else the connection's peer. For logging only: clients can set it.
  std::string RealIP() const;
  const std::string& Body() const;

  // The JSON body, as ParseJSONBody reads it.
  std::expected<nlohmann::json, HTTPError> BindJSON() const;

  // The claims of the bearer token that the group's guard accepted; null
  // for routes without a guard.
  const nlohmann::json& Claims() const { return claims_; }
  // A claim that is a JSON string; none when absent or of another type.
  std::optional<std::string> ClaimText(std::string_view name) const;

  // Answers `body` as JSON with `status`; returns success for `return c.JSON(...)`.
  HandlerResult JSON(int status, const nlohmann::json& body);
  void SetHeader(const std::string& name, const std::string& value);
  // True once an answer has been written.
  bool Committed() const { return committed_; }

 private:
  friend class Server;
  const httpserver::Request& req_;
  httpserver::Response& res_;
  std::vector<std::pair<std::string, std::string>> params_;
  nlohmann::json claims_;
  bool committed_ = false;
};

using Handler = std::function<HandlerResult(Context&)>;

class Server;

// A path prefix whose routes share a guard. Made by Server::NewGroup.
class Group {
 public:
  // `path` is appended to the prefix ("/login" on "/kavo/api/v1").
  void Add(std::string method, std::string_view path, Handler handler);
  void Get(std::string_view path, Handler h) { Add("GET", path, std::move(h)); }
  void Post(std::string_view path, Handler h) { Add("POST", path, std::move(h)); }
  void Put(std::string_view path, Handler h) { Add("PUT", path, std::move(h)); }
  void Delete(std::string_view path, Handler h) { Add("DELETE", path, std::move(h)); }
  const std::string& Prefix() const { return prefix_; }

 private:
  friend class Server;
  Group(Server* server, std::string prefix, std::optional<std::string> secret)
      : server_(server), prefix_(std::move(prefix)), secret_(std::move(secret)) {}
  Server* server_;
  std::string prefix_;
  std::optional<std::string> secret_;  // bearer-token guard when set
};

struct ServerOptions {
  // The request logger; start-up turns it on when the log format is exactly "pretty".
  bool request_log = false;
  // Largest accepted request body; larger ones answer 413.
  std::size_t body_limit = 1 << 20;
  // A request head not complete this long after its first byte answers 408.
  std::chrono::milliseconds head_deadline = std::chrono::seconds(30);
  // Connections at once (see httpserver::Options); 0: no bound but the
  // descriptor limit.
  std::size_t connection_limit = 0;
  // The framework's log output (request log, recovered faults), one call per
  // line with its newline; standard output when empty.
  std::function<void(std::string_view)> output;
  // Unix seconds for the token time claims; the wall clock when empty.
  std::function<std::int64_t()> now;
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Add(std::string method, std::string_view path, Handler handler);
  void Get(std::string_view path, Handler h) { Add("GET", path, std::move(h)); }
  void Post(std::string_view path, Handler h) { Add("POST", path, std::move(h)); }
  void Put(std::string_view path, Handler h) { Add("PUT", path, std::move(h)); }
  void Delete(std::string_view path, Handler h) { Add("DELETE", path, std::move(h)); }

  // A route group without a guard.
  Group& NewGroup(std::string prefix);
  // A route group guarded by "Authorization: Bearer <token>", the token an
  // HS256 JSON Web Token signed with `jwt_secret`: 400 "missing or malformed
  // jwt" without such a header, 401 "invalid or expired jwt" for a token
  // that does not verify.
  Group& NewGroup(std::string prefix, std::string jwt_secret);

  // Binds "host:port" or ":port" (all interfaces, both IP families); port 0
  // picks a free one.
  // Errors: "listen tcp <address>: ...".
  Status Start(std::string_view address);
  // The bound port (after Start).
  int Port() const;
  // Serves until Stop() or a failure; always returns the reason it ended.
  Status Run();
  void Stop();

 private:
  struct Impl;
  friend class Group;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::controller
