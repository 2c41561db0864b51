// HTTP worker pool: every call to the vorn platform goes through one.
//
// A fixed number of worker threads take requests from one bounded queue
// (four slots per worker), log in through the pool's provider when needed,
// send the request, retry after an expired login, and put exactly one reply
// into the request's own one-slot reply queue. Failures are replies, never
// exceptions: ServiceError 513 when a request cannot be built, 514 when it
// cannot be sent (or the worker fails in any other way), ServiceError with
// the platform's status for a refusal.
//
// Thread safety: Get/Post/Put/Patch/Delete may be called from any number of
// threads; each blocks until its reply arrives. A caller waits at most the
// pool's time-out for a worker to take its request (queue space included):
// a request that no worker has taken by then is withdrawn, never sent, and
// answered 514 as one that could not be sent. Once taken, the time-out
// bounds each attempt, so a caller has its reply within about twice the
// time-out however many callers queue behind a stalled platform. A time-out
// of zero or less waits for ever. The pool is meant to live until the
// process ends; destroying it lets the workers finish the queued requests
// and joins them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/error.h"
#include "wexo/http.h"
#include "wexo/login.h"

namespace ostrel::wexo {

// One pool's settings, as the configuration holds them.
using HttpSettings = common::HttpSettings;

// Headers a caller adds to its request: name -> value.
using Headers = std::map<std::string, std::string>;

class IWebResponse {
 public:
  virtual ~IWebResponse() = default;
  virtual const std::string& Body() const = 0;
  virtual int Code() const = 0;
  virtual const HeaderMap& Header() const = 0;
};

using Reply = std::shared_ptr<const IWebResponse>;

// The platform answered 200-210, 404, or 401 after the last attempt.
class WebResponse final : public IWebResponse {
 public:
  WebResponse(std::string body, int code, HeaderMap header)
      : body_(std::move(body)), code_(code), header_(std::move(header)) {}
  const std::string& Body() const override { return body_; }
  int Code() const override { return code_; }
  const HeaderMap& Header() const override { return header_; }

 private:
  std::string body_;
  int code_;
  HeaderMap header_;
};

// The request failed: any other status (with the platform's body and header),
// 513 (not built) or 514 (not sent), the latter two with neither. Also an
// error value: Error::Of(reply) reads "Exception (<code>) Body: <body>".
class ServiceError final : public IWebResponse, public ErrorDetail {
 public:
  static constexpr int kNotBuilt = 513;
  static constexpr int kNotSent = 514;
  ServiceError(int code, std::string body, HeaderMap header)
      : code_(code), body_(std::move(body)), header_(std::move(header)) {}
  const std::string& Body() const override { return body_; }
  int Code() const override { return code_; }
  const HeaderMap& Header() const override { return header_; }
  std::string Message() const override;

 private:
  int code_;
  std::string body_;
  HeaderMap header_;
};

// A request's reply queue: room for exactly one reply.
class ResponseQueue {
 public:
  // False (and the reply dropped) when a reply is already there.
  bool Put(Reply reply);
  // Waits for the reply.
  Reply Take();
  // Waits for the reply until `deadline`; whether it is there.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  bool Filled();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Reply reply_;
};

// A request path and, when the path itself carries a secret (a password
// reset token, a refresh token), the form that log lines show instead.
struct RequestPath {
  RequestPath(std::string p) : path(std::move(p)) {}  // NOLINT: plain paths convert
  RequestPath(const char* p) : path(p) {}             // NOLINT
  RequestPath(std::string p, std::string shown) : path(std::move(p)), log(std::move(shown)) {}
  std::string path;
  std::optional<std::string> log;
};

class IWebRequest {
 public:
  virtual ~IWebRequest() = default;
  virtual const std::optional<wexo::Headers>& Headers() const = 0;
  virtual const std::string& Path() const = 0;
  // What log lines show of the path.
  virtual std::string_view LogPath() const { return Path(); }
  virtual ResponseQueue& Response() = 0;
  // "GET", "POST", "PUT", "PATCH" or "DELETE".
  virtual std::string_view Method() const = 0;
  // The body; absent for GET and DELETE and when no data was given.
  virtual const std::optional<std::string>& Data() const = 0;
};

class BaseRequest : public IWebRequest {
 public:
  BaseRequest(RequestPath path, std::optional<wexo::Headers> headers)
      : headers_(std::move(headers)), path_(std::move(path.path)), log_path_(std::move(path.log)) {}
  const std::optional<wexo::Headers>& Headers() const override { return headers_; }
  const std::string& Path() const override { return path_; }
  std::string_view LogPath() const override { return log_path_ ? *log_path_ : path_; }
  ResponseQueue& Response() override { return response_; }
  const std::optional<std::string>& Data() const override { return data_; }

 protected:
  std::optional<wexo::Headers> headers_;
  std::string path_;
  std::optional<std::string> log_path_;
  ResponseQueue response_;
  std::optional<std::string> data_;
};

class GetRequest final : public BaseRequest {
 public:
  using BaseRequest::BaseRequest;
  std::string_view Method() const override { return "GET"; }
};

class DeleteRequest final : public BaseRequest {
 public:
  using BaseRequest::BaseRequest;
  std::string_view Method() const override { return "DELETE"; }
};

// The request kinds that carry data.
template <const char* kMethod>
class DataRequest final : public BaseRequest {
 public:
  DataRequest(RequestPath path, std::optional<std::string> data, std::optional<wexo::Headers> headers)
      : BaseRequest(std::move(path), std::move(headers)) {
    data_ = std::move(data);
  }
  std::string_view Method() const override { return kMethod; }
};
inline constexpr char kPost[] = "POST";
inline constexpr char kPut[] = "PUT";
inline constexpr char kPatch[] = "PATCH";
using PostRequest = DataRequest<kPost>;
using PutRequest = DataRequest<kPut>;
using PatchRequest = DataRequest<kPatch>;

class HttpServicePool {
 public:
  // Use CreateHttpServicePool.
  HttpServicePool(HttpSettings settings, std::shared_ptr<ILoginProvider> provider);
  ~HttpServicePool();
  HttpServicePool(const HttpServicePool&) = delete;
  HttpServicePool& operator=(const HttpServicePool&) = delete;

  // `path` is relative to the base URL, query included; ids inside it must
  // have gone through PercentEncode. Absent data sends no content (POST, PUT
  // and PATCH still state "Content-Length: 0").
  Reply Get(RequestPath path, std::optional<Headers> headers = std::nullopt);
  Reply Delete(RequestPath path, std::optional<Headers> headers = std::nullopt);
  Reply Post(RequestPath path, std::optional<std::string> data, std::optional<Headers> headers = std::nullopt);
  Reply Put(RequestPath path, std::optional<std::string> data, std::optional<Headers> headers = std::nullopt);
  Reply Patch(RequestPath path, std::optional<std::string> data, std::optional<Headers> headers = std::nullopt);

  // Queues a request and waits for its one reply.
  Reply Do(std::unique_ptr<IWebRequest> request);

  const HttpSettings& Settings() const { return settings_; }
  std::size_t WorkerCount() const { return workers_.size(); }
  std::size_t QueueCapacity() const { return capacity_; }

 private:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  // Queues the request, waiting for room until `deadline`; false when there
  // was none by then.
  bool Enqueue(std::shared_ptr<IWebRequest> request, const Deadline& deadline);
  // Takes the request back out of the queue; false when a worker has it.
  bool Withdraw(const std::shared_ptr<IWebRequest>& request);
  // The reply of a request that no worker took in time.
  Reply Unserved(const IWebRequest& request);
  std::shared_ptr<IWebRequest> Dequeue();
  void WorkerLoop(int w);
  void Handle(int w, Transfer& client, IWebRequest& request);

  HttpSettings settings_;
  std::shared_ptr<ILoginProvider> provider_;
  std::mutex auth_lock_;

  std::mutex queue_mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<std::shared_ptr<IWebRequest>> work_;
  std::size_t capacity_ = 4;
  bool stopping_ = false;

  std::vector<std::thread> workers_;
};

// Builds the pool and starts max(1, max) workers. Never fails: a bad base
// URL makes every request a 513 reply.
std::shared_ptr<HttpServicePool> CreateHttpServicePool(std::string url, std::string username,
                                                       std::string password, std::int64_t max,
                                                       std::chrono::nanoseconds timeout,
                                                       std::shared_ptr<ILoginProvider> provider);

}  // namespace ostrel::wexo
