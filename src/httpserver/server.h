// The HTTP/1.1 server side under the phone API's router and the standalone
// store's interface. Requests are parsed by Boost.Beast's strict parser on a
// few I/O threads; each complete request is handed to a handler thread, so a
// handler that waits on a slow platform holds up neither reading nor
// answering other connections. A connection has at most one request in its
// handler at a time; pipelined requests are answered in order.
//
// What one client may hold is bounded, each wait by a deadline it cannot
// reset: the request head (request line and fields, blank lines before it
// included) must complete within `head_deadline` of its first byte, else 408
// and close; the body within `body_deadline` of the end of the head, else
// 408 and close; an idle connection closes after `keep_alive`; an answer
// must be taken within `write_timeout`. A head over `head_limit` bytes or
// with more than `field_limit` fields answers 431; a declared body over
// `body_limit` answers 413 before a byte of it is read (a chunked body is
// decoded under the same cap); every framing fault (conflicting lengths,
// a transfer coding that is not chunked last, bad chunk or field syntax,
// a missing Host on HTTP/1.1) answers 400. Each of these answers is the
// last on its connection. A head with a folded line (one that begins with a
// blank) answers 400; CONNECT answers 501 and nothing after its head is read.
// Any other method token reaches the handler. Every answer carries Date.
//
// What all clients together may hold is bounded too: at most
// `handler_threads` handlers run at once (`light_threads` more for requests
// that `light` picks), and the requests being received hold at most
// `request_memory` bytes. A read takes only what its client has sent, so a
// client holds of that budget about what it sent. A request past either
// answers 503 with Retry-After and closes; nothing waits in a queue. At most
// `connection_limit` connections are open: at the bound a new one ends the
// oldest that has no request in a handler, idle ones first, so that a flood
// of idle or slow connections cannot keep a new request out. A client that
// does not take its answer within `write_timeout` is reset, so that the
// kernel does not keep the rest for it.
//
// Thread safety: Stop() may be called from any thread; the handler runs
// concurrently on handler threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace ostrel::httpserver {

using namespace std::chrono_literals;

// Header fields in the order they came or were set; names are compared
// without regard to case.
class Fields {
 public:
  // The first value of `name`; null when absent.
  const std::string* Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  // The first value of `name`; empty when absent.
  std::string Get(std::string_view name) const;
  void Add(std::string name, std::string value);
  // Replaces every field `name` with this one.
  void Set(std::string_view name, std::string value);

  std::size_t size() const { return list_.size(); }
  auto begin() const { return list_.begin(); }
  auto end() const { return list_.end(); }

 private:
  std::vector<std::pair<std::string, std::string>> list_;
};

struct Request {
  std::string method;  // any token, as sent
  std::string target;  // path and query, as sent
  int version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
  Fields headers;
  std::string body;
  std::string remote_addr;  // the peer, IPv4 in dotted form also on the IPv6 socket
  int remote_port = 0;

  // The path part of the target, percent-decoded.
  std::string DecodedPath() const;
  // The first query parameter `name`, percent-decoded with '+' as a blank;
  // none when absent.
  std::optional<std::string> Query(std::string_view name) const;
};

struct Response {
  int status = 200;
  Fields headers;  // Content-Length and Connection are the server's own
  std::string body;
};

// Field names, methods and codings compare without regard to ASCII case.
bool EqualNoCase(std::string_view a, std::string_view b);

// "%XX" sequences decoded; malformed ones are kept as they are.
std::string PercentDecode(std::string_view text, bool plus_as_blank);

// The standard reason text of a status ("Not Found"); empty if unknown.
std::string_view StatusText(int code);

struct Options {
  std::size_t body_limit = 1 << 20;
  // Request line and fields together.
  std::size_t head_limit = 1 << 20;
  // Phones send a dozen; a node per field is what a large head costs.
  std::size_t field_limit = 200;
  std::chrono::milliseconds head_deadline = 30s;
  std::chrono::milliseconds body_deadline = 30s;
  std::chrono::milliseconds keep_alive = 5s;
  std::chrono::milliseconds write_timeout = 10s;
  // Threads that read, parse and write; handlers run on threads of their own.
  int io_threads = 2;
  // Handlers running at once; a request beyond them answers 503.
  std::size_t handler_threads = 256;
  // More handlers for requests that `light` picks: those that answer from
  // memory without waiting on anything, so that they are served while slow
  // handlers hold every other thread. Runs on an I/O thread; must be quick.
  std::size_t light_threads = 16;
  std::function<bool(const Request&)> light;
  // Bytes of the requests being received, over all connections; past it a
  // request answers 503. The last sixteenth is kept for requests whose head
  // and body together are at most 64 KiB.
  std::size_t request_memory = 256 << 20;
  // Connections at once; 0: only the descriptor limit bounds them. A new
  // connection at the bound ends the oldest idle one, else the oldest
  // without a request in a handler (one still sending its request or taking
  // its answer); only when every connection has a request in a handler is
  // the new one answered 503 and closed.
  std::size_t connection_limit = 0;
  // Fills the answer of an error the server raises itself (400, 408, 413,
  // 431, 500, 501, 503); the status is already set. Empty: no body.
  std::function<void(Response&)> error_body;
};

using Handler = std::function<void(const Request&, Response&)>;

class Server {
 public:
  Server(Options options, Handler handler);
  // Stops and waits until Serve has returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" or ":port"; port 0 picks a free one. An empty host
  // listens on every interface of both families (one IPv6 socket that also
  // takes IPv4). Errors: "listen tcp <address>: ...".
  Status Listen(std::string_view address);
  // The bound port (after Listen).
  int Port() const;
  // Accepts and serves until Stop(); returns once every connection has
  // closed and every handler has returned.
  void Serve();
  // Ends Serve and every connection; idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::httpserver
