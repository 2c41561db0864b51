// The HTTP layer under the worker pools and the login providers: libcurl
// set-up, header maps, URL checks, percent-encoding and one blocking
// transfer on an easy handle.
//
// Every outgoing call keeps TLS verification on, follows no redirects, speaks
// only http and https, and caps the reply body, so that a misbehaving
// platform can neither send us elsewhere nor exhaust memory.
//
// Thread safety: the free functions may be called from any thread once
// GlobalInit() has run; a Transfer belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace ostrel::wexo {

// Initialises libcurl once for the process. The daemon calls it early in
// main, before any thread starts; the pool constructor calls it as well.
void GlobalInit();

// A reply's headers, by canonical name ("Set-Cookie"), values in order.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// Go-style canonical header name: "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~).
// Every id or value inserted into a request path, a query or a form body goes
// through this one function, so that "/", "?", "&", "=", "%" and "#" in an id
// stay data.
std::string PercentEncode(std::string_view text);

// True for a path segment that arrived already escaped and can stand in a
// request path as it is without leaving its place: not empty, not "." or
// "..", and only the printable ASCII characters other than "/", "?" and "#".
// A value that arrived decoded goes through PercentEncode instead.
bool IsEscapedPathSegment(std::string_view segment);

// Makes the libcurl easy handle `curl` (a CURL*) trust what the operator's
// system trusts: like OpenSSL and other daemons, a non-empty SSL_CERT_FILE
// replaces the CA bundle (CAINFO) and a non-empty SSL_CERT_DIR the hashed CA
// directory (CAPATH); unset or empty, libcurl's system defaults stay. Read at
// every call, so a request follows the environment the process runs with.
void UseSystemTrust(void* curl);

// Headers of an outgoing request, in the order added. Add() appends under the
// canonical name, so a header may appear more than once.
class RequestHeaders {
 public:
  void Add(std::string_view name, std::string_view value);
  bool Has(std::string_view name) const;
  // Fails on a name that is not an HTTP token or a value holding a line
  // break or NUL, which would let a caller smuggle in headers of its own.
  Status Validate() const;
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Largest reply body accepted; a bigger one fails the transfer.
inline constexpr std::size_t kMaxReplyBody = 64u << 20;

// The base URL followed directly by `path`. Fails when the path does not
// start with "/", when the result is not a valid http(s) URL, or when it no
// longer names the base URL's scheme, host and port.
Result<std::string> JoinURL(std::string_view base, std::string_view path);

// `path` without its query and fragment, for log lines (queries may carry ids
// and tokens).
std::string_view PathForLog(std::string_view path);

struct OutgoingRequest {
  std::string method;  // "GET", "POST", "PUT", "PATCH" or "DELETE"
  std::string url;     // from JoinURL
  RequestHeaders headers;
  std::optional<std::string> body;  // absent: no body at all
};

struct IncomingReply {
  int status = 0;
  std::string body;
  HeaderMap header;
};

// One libcurl easy handle, reused for every transfer so that its connection
// stays open between requests.
class Transfer {
 public:
  Transfer();
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sends the request and reads the whole reply within `timeout` (0 or less:
  // no limit). Fails when the request cannot be sent or the reply not read,
  // including a body above `max_body` bytes.
  Result<IncomingReply> Do(const OutgoingRequest& request, std::chrono::nanoseconds timeout,
                           std::size_t max_body = kMaxReplyBody);

 private:
  void* handle_;  // CURL*
};

}  // namespace ostrel::wexo
