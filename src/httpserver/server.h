// The HTTP/1.1 server side under the phone API's router and the standalone
// store's interface: an accept loop and one thread per connection, blocking
// reads with poll deadlines, httplib::Request/Response as the data types.
//
// What one client may hold is bounded: live connections (further clients
// wait in the listen backlog), the request head (request line and headers
// complete within `head_deadline` of their first byte, else 408 and close;
// over `head_limit` bytes, 431 and close), the body (a Content-Length over
// `body_limit` answers 413 without reading the body, for every method;
// chunked bodies are decoded under the same cap), and idle keep-alive time.
// Any method token reaches the handler. Answers the server makes itself
// carry the body that `error_body` gives.
//
// Thread safety: Stop() may be called from any thread; the handler runs
// concurrently on the connection threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <httplib.h>

#include "common/error.h"

namespace ostrel::httpserver {

using namespace std::chrono_literals;

struct Options {
  std::size_t body_limit = 1 << 20;
  // Request line and headers together.
  std::size_t head_limit = 1 << 20;
  // From the first byte of a request head to its end.
  std::chrono::milliseconds head_deadline = 30s;
  // Longest wait for the next bytes of a body, and for a write to progress.
  std::chrono::milliseconds read_timeout = 10s;
  std::chrono::milliseconds write_timeout = 10s;
  // An idle connection (no byte of a next request) closes after this.
  std::chrono::milliseconds keep_alive = 5s;
  std::size_t max_connections = 1024;
  // Fills the answer of an error the server raises itself (400, 408, 413,
  // 431, 500); the status is already set. Empty: no body.
  std::function<void(httplib::Response&)> error_body;
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// The standard reason text of a status ("Not Found"); empty if unknown.
std::string_view StatusText(int code);

class Server {
 public:
  Server(Options options, Handler handler);
  // Stops and waits for every connection thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" or ":port"; port 0 picks a free one. An empty host
  // listens on every interface of both families (one IPv6 socket that also
  // takes IPv4). Errors: "listen tcp <address>: ...".
  Status Listen(std::string_view address);
  // The bound port (after Listen).
  int Port() const;
  // Accepts and serves until Stop(); returns once every connection ended.
  void Serve();
  // Ends Serve and every connection; idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::httpserver
