/*
 * Puts routing, token checks, error answers and request logging on top of the HTTP transport. Each
 * request enters at Dispatch, which wraps it in a Context, checks the token if a guarded group
 * covers the path, picks the best route and runs its handler. An error or exception becomes a JSON
 * answer there, and the log line is written last. Routes and groups are read by the request
 * threads without a lock, so they have to be registered before the server runs.
 */
#include "controller/server.h"

#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "httpserver/server.h"

#include "common/json_depth.h"
#include "common/jwt.h"

namespace ostrel::controller {
namespace {

constexpr std::size_t kMaxStack = 4096;
constexpr const char* kJsonType = "application/json; charset=UTF-8";

// "/a/b" gives "", "a" and "b", and a trailing slash adds one more empty segment, so "/a/" does
// not match a route "/a". The views point into `path`, which must outlive them.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = path.find('/', start);
    out.push_back(path.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

// Control characters from the request must not break the one-line log form.
std::string Printable(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

// "2006-01-02T15:04:05Z07:00" in local time.
std::string Rfc3339Now() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &t);
  // Seconds east of UTC. The sign is taken off first, since division and remainder would both come
  // out negative: -12600 gives "-" and then 03:30.
  long off = t.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

// The stack of the catching thread, frames separated by blanks, cut at 4 KB.
std::string StackText() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out += ' ';
    // backtrace_symbols returns null when it cannot allocate; the bare frame addresses are written
    // then.
    if (symbols != nullptr) {
      out += symbols[i];
    } else {
      out += fmt::format("{}", frames[i]);
    }
    // Stops adding frames once the limit is reached; the resize below cuts what the last one put
    // over it.
    if (out.size() >= kMaxStack) break;
  }
  std::free(symbols);  // NOLINT: backtrace_symbols allocates with malloc
  if (out.size() > kMaxStack) out.resize(kMaxStack);
  return Printable(out);
}

// `segments` is `path` split once at registration, so that matching a request does not split every
// route again.
struct Route {
  std::string method;
  std::string path;
  std::vector<std::string> segments;
  Handler handler;
};

// How well a route's segments fit the request's; none when they do not.
// Literal segments rank before parameters, compared left to right.
std::optional<std::vector<int>> Fit(const Route& route, const std::vector<std::string_view>& segs) {
  if (route.segments.size() != segs.size()) return std::nullopt;
  std::vector<int> rank;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const auto& s = route.segments[i];
    // A parameter takes any segment, even an empty one. For the request "/login/me", route
    // "/login/:id" ranks {0,0,1} and route "/login/me" ranks {0,0,0}, so the literal one wins.
    if (s.starts_with(':')) {
      rank.push_back(1);
    } else if (s == segs[i]) {
      rank.push_back(0);
    } else {
      return std::nullopt;
    }
  }
  return rank;
}

}  // namespace

std::string HTTPError::Text() const { return fmt::format("code={}, message={}", code, message); }

std::string_view StatusText(int code) { return httpserver::StatusText(code); }

HTTPError NewHTTPError(int code, std::string message) {
  // An empty message stands for the standard text of the status code.
  if (message.empty()) message = std::string(StatusText(code));
  return HTTPError{code, std::move(message)};
}

HTTPError UnmarshalTypeError(std::string_view expected, std::string_view got, std::string_view field,
                             std::size_t offset) {
  return HTTPError{400, fmt::format("Unmarshal type error: expected={}, got={}, field={}, offset={}", expected, got,
                                    field, offset)};
}

// ---- Context ----

Context::Context(const httpserver::Request& req, httpserver::Response& res) : req_(req), res_(res) {}

const std::string& Context::Method() const { return req_.method; }

std::string_view Context::Path() const {
  std::string_view target = req_.target;
  // Without a '?' find gives npos, and substr then returns the whole target. Percent escapes stay
  // as they were sent.
  return target.substr(0, target.find('?'));
}

const std::string& Context::RequestURI() const { return req_.target; }

// An unknown name and an empty parameter both give an empty string.
std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return "";
}

std::optional<std::string> Context::QueryParam(std::string_view name) const { return req_.Query(name); }

std::optional<std::string> Context::Header(std::string_view name) const {
  const std::string* value = req_.headers.Find(name);
  if (value == nullptr) return std::nullopt;
  return *value;
}

// Looks at X-Forwarded-For first, then X-Real-IP, then the connection's own peer. From a list such
// as "a, b" the first entry is taken. The brackets go because IPv6 addresses may be written in
// them.
std::string Context::RealIP() const {
  auto strip = [](std::string_view ip) {
    while (!ip.empty() && ip.front() == ' ') ip.remove_prefix(1);
    while (!ip.empty() && ip.back() == ' ') ip.remove_suffix(1);
    if (ip.starts_with('[')) ip.remove_prefix(1);
    if (ip.ends_with(']')) ip.remove_suffix(1);
    return std::string(ip);
  };
  if (auto xff = Header("X-Forwarded-For"); xff && !xff->empty()) {
    std::string_view v = *xff;
    auto comma = v.find(',');
    if (comma != std::string_view::npos && comma > 0) return strip(v.substr(0, comma));
    return *xff;
  }
  if (auto real = Header("X-Real-IP"); real && !real->empty()) return strip(*real);
  return req_.remote_addr;
}

const std::string& Context::Body() const { return req_.body; }

std::expected<nlohmann::json, HTTPError> Context::BindJSON() const {
  return ParseJSONBody(req_.headers.Get("Content-Type"), req_.body);
}

namespace {
// The library's text starts with its own error tag; keep the reason.
std::string_view Reason(const nlohmann::json::exception& e) {
  // The returned view points into the exception's own text, so it must be used before the catch
  // block ends.
  std::string_view what = e.what();
  if (auto pos = what.find("] "); pos != std::string_view::npos) what.remove_prefix(pos + 2);
  return what;
}
}  // namespace

std::expected<nlohmann::json, HTTPError> ParseJSONBody(std::string_view content_type, std::string_view body) {
  // Comes before the content-type check, so that a request without a body needs no Content-Type.
  if (body.empty()) return nlohmann::json::object();
  // Compares the start only, which lets parameters such as "; charset=UTF-8" follow.
  if (!content_type.starts_with("application/json")) return std::unexpected(NewHTTPError(415));
  // Runs on the raw text, so that a body nested too deeply is refused before any value is built
  // from it.
  if (auto at = common::JsonTooDeepAt(body)) {
    return std::unexpected(HTTPError{400, fmt::format("Syntax error: offset={}, error=exceeded max depth", *at)});
  }
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    return std::unexpected(HTTPError{400, fmt::format("Syntax error: offset={}, error={}", e.byte, Reason(e))});
  } catch (const nlohmann::json::exception& e) {
    // A number beyond the range of a double: the body is well-formed text
    // but holds no value we could bind, so it is the client's error too.
    return std::unexpected(HTTPError{400, fmt::format("Syntax error: error={}", Reason(e))});
  }
}

std::optional<std::string> Context::ClaimText(std::string_view name) const {
  // Claims are set by CheckToken alone, so a handler outside the guarded groups finds none. A
  // claim that is not text counts as missing.
  if (!claims_.is_object()) return std::nullopt;
  auto it = claims_.find(name);
  if (it == claims_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

HandlerResult Context::JSON(int status, const nlohmann::json& body) {
  res_.status = status;
  // Invalid UTF-8 in a text is replaced rather than failing the answer.
  res_.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  res_.headers.Set("Content-Type", kJsonType);
  // Tells Dispatch that an answer exists, so that an error returned later does not write over it.
  committed_ = true;
  return {};
}

void Context::SetHeader(const std::string& name, const std::string& value) { res_.headers.Set(name, value); }

// ---- Server ----

struct Server::Impl {
  ServerOptions options;
  std::unique_ptr<httpserver::Server> http;
  std::vector<Route> routes;
  // A deque, because NewGroup hands out references to its elements: adding at the end of a deque
  // leaves them valid, while a vector could move its elements.
  std::deque<Group> groups;
  // Stays -1 until Start has succeeded; Run uses that to detect a server that is not listening.
  int port = -1;
  std::atomic<bool> stopped{false};

  void Output(std::string_view line) {
    // The hook is called without the lock, from whichever thread has a line, so it must cope with
    // concurrent calls itself.
    if (options.output) {
      options.output(line);
      return;
    }
    // Static, so that all servers of the process share one lock and their lines on stdout do not
    // mix.
    static std::mutex mu;
    std::lock_guard lock(mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  std::int64_t Now() const { return options.now ? options.now() : common::JwtNow(); }

  // The guarded group whose prefix holds the path, the longest one.
  const Group* GuardFor(std::string_view path) const {
    const Group* best = nullptr;
    for (const auto& g : groups) {
      // A group without a secret is skipped, so it does not lift the guard of a shorter guarded
      // prefix around it.
      if (!g.secret_) continue;
      // The prefix must end at a segment border: "/kavo/api" covers "/kavo/api" and
      // "/kavo/api/v1", but not "/kavo/apix".
      bool under = path == g.prefix_ || (path.starts_with(g.prefix_) && path.size() > g.prefix_.size() &&
                                         (g.prefix_.ends_with('/') || path[g.prefix_.size()] == '/'));
      if (under && (best == nullptr || g.prefix_.size() > best->prefix_.size())) best = &g;
    }
    return best;
  }

  HandlerResult CheckToken(const Group& g, Context& c) const {
    static constexpr std::string_view kScheme = "Bearer ";
    auto auth = c.Header("Authorization");
    // The size test asks for at least one character after the scheme and comes first, so that the
    // comparison has a full prefix to look at. A missing or misshapen header gives 400, a token
    // that fails verification 401.
    if (!auth || auth->size() <= kScheme.size() ||
        !httpserver::EqualNoCase(std::string_view(*auth).substr(0, kScheme.size()), kScheme)) {
      return std::unexpected(HTTPError{400, "missing or malformed jwt"});
    }
    auto claims =
        common::VerifyJwt(std::string_view(*auth).substr(kScheme.size()), *g.secret_, {common::JwtAlgorithm::kHS256}, Now());
    if (!claims) return std::unexpected(HTTPError{401, "invalid or expired jwt"});
    c.claims_ = std::move(*claims);
    return {};
  }

  HandlerResult RouteAndHandle(Context& c) {
    auto segs = Segments(c.Path());
    const Route* best = nullptr;
    std::vector<int> best_rank;
    std::string allowed;
    for (const auto& r : routes) {
      auto rank = Fit(r, segs);
      if (!rank) continue;
      if (r.method != c.Method()) {
        // Collects the methods of routes that fit the path, each once, for the Allow header.
        if (allowed.find(r.method) == std::string::npos) allowed += (allowed.empty() ? "" : ", ") + r.method;
        continue;
      }
      // Vectors compare element by element, so the leftmost difference decides. On equal ranks the
      // route registered first stays.
      if (best == nullptr || *rank < best_rank) {
        best = &r;
        best_rank = std::move(*rank);
      }
    }
    // Nothing collected means that no route has this path, hence 404; otherwise the path exists
    // under other methods, hence 405.
    if (best == nullptr) {
      if (allowed.empty()) return std::unexpected(NewHTTPError(404));
      c.SetHeader("Allow", allowed);
      return std::unexpected(NewHTTPError(405));
    }
    for (std::size_t i = 0; i < segs.size(); ++i) {
      // The colon is dropped, so ":token" is found as "token".
      if (best->segments[i].starts_with(':')) c.params_.emplace_back(best->segments[i].substr(1), segs[i]);
    }
    return best->handler(c);
  }

  void Dispatch(const httpserver::Request& req, httpserver::Response& res) {
    Context c(req, res);
    HandlerResult result;
    std::string error_text;
    try {
      // The guard runs before the route lookup: an unknown path under a guarded prefix, requested
      // without a token, gets 400 and not 404. Without a guard `result` keeps its default, which
      // is success.
      if (const Group* g = GuardFor(c.Path())) result = CheckToken(*g, c);
      if (result) result = RouteAndHandle(c);
      if (!result) error_text = result.error().Text();
    } catch (const std::exception& e) {
      // The fault's text and the stack go to the log, while the client sees only the general 500
      // message. Both catch blocks keep a handler's exception from reaching the transport.
      Recovered(e.what());
      error_text = Printable(e.what());
      result = std::unexpected(NewHTTPError(500));
    } catch (...) {
      Recovered("unknown fault");
      error_text = "unknown fault";
      result = std::unexpected(NewHTTPError(500));
    }
    // An answer the handler has already written stays, even if it then returned an error; the
    // error still appears in the log line.
    if (!result && !c.Committed()) {
      c.JSON(result.error().code, nlohmann::json{{"message", result.error().message}});
    }
    if (options.request_log) {
      Output(fmt::format("{} remote_ip:[{}], method:[{}], uri:[{}], status:[{}], error:[{}]\n", Rfc3339Now(),
                         Printable(c.RealIP()), Printable(req.method), Printable(LoggedURI(c, req.target)),
                         res.status,
                         Printable(error_text)));
    }
  }

  // A path parameter named "token" carries a secret (a password-reset
  // token): the request log shows "-" in its place.
  static std::string LoggedURI(const Context& c, const std::string& target) {
    const std::string token = c.Param("token");
    if (token.empty()) return target;
    std::string uri = target;
    const std::string segment = "/" + token;
    const std::size_t query = uri.find('?');
    std::size_t at = uri.find(segment);
    // Looks in the path part only; without a query, `query` is npos and limits nothing. For token
    // abc, "/password/abc?x=1" becomes "/password/-?x=1".
    while (at != std::string::npos && at < query) {
      const std::size_t end = at + segment.size();
      // Replaces whole segments only, so "/abc" is not cut out of "/abcd".
      if (end == uri.size() || uri[end] == '/' || uri[end] == '?') {
        uri.replace(at, segment.size(), "/-");
        break;
      }
      at = uri.find(segment, at + 1);
    }
    return uri;
  }

  void Recovered(std::string_view fault) {
    Output(fmt::format("[PANIC RECOVER] {} {}\n", Printable(fault), StackText()));
  }
};

void Group::Add(std::string method, std::string_view path, Handler handler) {
  // Only the prefix is added here. The token check goes by the request's path, so it also covers a
  // route put directly on the server under a guarded prefix.
  server_->Add(std::move(method), prefix_ + std::string(path), std::move(handler));
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  // Must come first, because the transport's limits are read from the moved-in options.
  impl_->options = std::move(options);
  httpserver::Options transport{.body_limit = impl_->options.body_limit,
                                .head_deadline = impl_->options.head_deadline,
                                .write_timeout = std::chrono::seconds(5),
                                .connection_limit = impl_->options.connection_limit};
  // The ping answers from memory: it may use the transport's spare threads,
  // so that phones can tell the server is up while logins wait on a slow
  // platform in every other handler thread.
  transport.light = [](const httpserver::Request& req) {
    // Has to name the same path as the ping route of the login controller, or the ping loses its
    // spare threads.
    return req.method == "GET" && req.DecodedPath() == "/kavo/v1/ping";
  };
  // Answers the transport makes itself (malformed request, body or head too
  // large, head too slow) get the same JSON form as ours.
  transport.error_body = [](httpserver::Response& res) {
    auto text = StatusText(res.status);
    // A status without a standard text still gets a message, "Error".
    nlohmann::json body{{"message", text.empty() ? std::string("Error") : std::string(text)}};
    res.body = body.dump() + "\n";
    res.headers.Set("Content-Type", kJsonType);
  };
  // Every request, whatever its method, comes to our router.
  impl_->http = std::make_unique<httpserver::Server>(
      std::move(transport),
      [this](const httpserver::Request& req, httpserver::Response& res) { impl_->Dispatch(req, res); });
}

Server::~Server() {
  // Members are destroyed in reverse order of declaration, so without the explicit reset the
  // routes and groups would go before the transport that still calls into them.
  Stop();
  // Waits for the connection threads, which use the routes.
  impl_->http.reset();
}

void Server::Add(std::string method, std::string_view path, Handler handler) {
  Route r{std::move(method), std::string(path), {}, std::move(handler)};
  // Copied into strings, since views into r.path could dangle once the route is moved into the
  // list.
  for (auto s : Segments(r.path)) r.segments.emplace_back(s);
  impl_->routes.push_back(std::move(r));
}

Group& Server::NewGroup(std::string prefix) {
  return impl_->groups.emplace_back(Group(this, std::move(prefix), std::nullopt));
}

Group& Server::NewGroup(std::string prefix, std::string jwt_secret) {
  return impl_->groups.emplace_back(Group(this, std::move(prefix), std::move(jwt_secret)));
}

Status Server::Start(std::string_view address) {
  // On failure the port stays unset, and a later Run refuses to serve.
  if (auto s = impl_->http->Listen(address); !s) return s;
  impl_->port = impl_->http->Port();
  return {};
}

int Server::Port() const { return impl_->port; }

// Returns an error in every case, also after an ordinary Stop, so callers have to tell the two
// messages apart.
Status Server::Run() {
  if (impl_->port < 0) return Fail("http: server not started");
  impl_->http->Serve();
  return Fail("http: Server closed");
}

void Server::Stop() {
  impl_->stopped = true;
  impl_->http->Stop();
}

}  // namespace ostrel::controller
