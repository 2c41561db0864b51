/*
 * Runs blocking HTTP calls through a fixed set of worker threads. The caller's thread queues a
 * request and sleeps on that request's own reply slot; a worker dequeues it, logs in if needed,
 * sends it and fills the slot. Queue, capacity check and stop flag share one mutex with two
 * condition variables, one for waiting workers and one for callers waiting for room. Logins are
 * serialised by a separate lock, so a slow login does not block queueing.
 */
#include "wexo/pool.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include <fmt/format.h>

#include "common/flags.h"
#include "common/logging.h"

namespace ostrel::wexo {
namespace {

const logging::Logger& Log() {
  static const logging::Logger log{"http-service-pool"};
  return log;
}

// A 401 leads to at most two further sends; the third 401 goes to the caller.
constexpr int kMaxAttempts = 3;
// Bodies reach the log only at debug level and cut to this size.
constexpr std::size_t kLoggedBodyMax = 512;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required because std::tolower is undefined for negative values
  // other than EOF.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Reply NotBuilt() { return std::make_shared<ServiceError>(ServiceError::kNotBuilt, "", HeaderMap{}); }
Reply NotSent() { return std::make_shared<ServiceError>(ServiceError::kNotSent, "", HeaderMap{}); }

}  // namespace

std::string ServiceError::Message() const { return fmt::format("Exception ({}) Body: {}", code_, body_); }

// The first reply wins and later ones are dropped. WorkerLoop depends on this: it offers a 514
// after every request, which only takes effect when Handle left the slot empty.
bool ResponseQueue::Put(Reply reply) {
  {
    std::lock_guard lock(mu_);
    if (reply_) return false;
    reply_ = std::move(reply);
  }
  cv_.notify_all();
  return true;
}

Reply ResponseQueue::Take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return reply_ != nullptr; });
  // Returns a copy and leaves the slot filled, so a later Put is still refused.
  return reply_;
}

bool ResponseQueue::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return reply_ != nullptr; });
}

bool ResponseQueue::Filled() {
  std::lock_guard lock(mu_);
  return reply_ != nullptr;
}

HttpServicePool::HttpServicePool(HttpSettings settings, std::shared_ptr<ILoginProvider> provider)
    : settings_(std::move(settings)), provider_(std::move(provider)) {
  GlobalInit();
  std::int64_t n = std::max<std::int64_t>(1, settings_.Max);
  // Max 5 gives 5 workers and 20 slots; Max 0 or below gives 1 worker and 4 slots. Set before the
  // threads start, since callers and workers then read it without further changes.
  capacity_ = static_cast<std::size_t>(4 * n);
  workers_.reserve(static_cast<std::size_t>(n));
  for (int w = 1; w <= n; ++w) {
    Log().Debug().Msgf("Starting HTTP pool worker [{}]", w);
    workers_.emplace_back([this, w] { WorkerLoop(w); });
  }
}

HttpServicePool::~HttpServicePool() {
  {
    std::lock_guard lock(queue_mu_);
    // Set under the queue mutex so that a worker which has just found the queue empty, but is not
    // yet asleep, cannot miss the wake-up.
    stopping_ = true;
  }
  not_empty_.notify_all();
  for (auto& t : workers_) t.join();
}

std::shared_ptr<HttpServicePool> CreateHttpServicePool(std::string url, std::string username,
                                                       std::string password, std::int64_t max,
                                                       std::chrono::nanoseconds timeout,
                                                       std::shared_ptr<ILoginProvider> provider) {
  HttpSettings settings{.URL = std::move(url),
                        .Username = std::move(username),
                        .Password = std::move(password),
                        .Max = max,
                        .Timeout = timeout};
  return std::make_shared<HttpServicePool>(std::move(settings), std::move(provider));
}

Reply HttpServicePool::Get(RequestPath path, std::optional<Headers> headers) {
  return Do(std::make_unique<GetRequest>(std::move(path), std::move(headers)));
}

Reply HttpServicePool::Delete(RequestPath path, std::optional<Headers> headers) {
  return Do(std::make_unique<DeleteRequest>(std::move(path), std::move(headers)));
}

Reply HttpServicePool::Post(RequestPath path, std::optional<std::string> data, std::optional<Headers> headers) {
  return Do(std::make_unique<PostRequest>(std::move(path), std::move(data), std::move(headers)));
}

Reply HttpServicePool::Put(RequestPath path, std::optional<std::string> data, std::optional<Headers> headers) {
  return Do(std::make_unique<PutRequest>(std::move(path), std::move(data), std::move(headers)));
}

Reply HttpServicePool::Patch(RequestPath path, std::optional<std::string> data, std::optional<Headers> headers) {
  return Do(std::make_unique<PatchRequest>(std::move(path), std::move(data), std::move(headers)));
}

Reply HttpServicePool::Do(std::unique_ptr<IWebRequest> request) {
  // Shared between caller and worker, because the worker still touches the reply slot after the
  // caller may have taken its reply and returned.
  std::shared_ptr<IWebRequest> shared(std::move(request));
  // Waiting for a worker costs a caller no more than a request may take:
  // behind a stalled platform, callers (and the threads they hold) would
  // otherwise drain at the workers' pace, one time-out per worker each.
  Deadline deadline;
  if (settings_.Timeout.count() > 0) {
    deadline = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings_.Timeout);
  }
  if (!Enqueue(shared, deadline)) return Unserved(*shared);
  auto& response = shared->Response();
  // When the deadline passes, Withdraw settles who owns the request. Success means no worker will
  // ever see it, so answering 514 is correct; failure means a worker already has it, and Take
  // below waits for the real outcome.
  if (deadline && !response.WaitUntil(*deadline) && Withdraw(shared)) return Unserved(*shared);
  return response.Take();
}

bool HttpServicePool::Enqueue(std::shared_ptr<IWebRequest> request, const Deadline& deadline) {
  {
    std::unique_lock lock(queue_mu_);
    auto room = [&] { return work_.size() < capacity_; };
    if (!deadline) {
      not_full_.wait(lock, room);
    } else if (!not_full_.wait_until(lock, *deadline, room)) {
      return false;
    }
    work_.push_back(std::move(request));
  }
  not_empty_.notify_one();
  return true;
}

bool HttpServicePool::Withdraw(const std::shared_ptr<IWebRequest>& request) {
  {
    std::lock_guard lock(queue_mu_);
    // Matches by pointer, under the mutex Dequeue also holds, so a request is either withdrawn or
    // handed to a worker, never both.
    auto it = std::find(work_.begin(), work_.end(), request);
    if (it == work_.end()) return false;
    work_.erase(it);
  }
  not_full_.notify_one();
  return true;
}

Reply HttpServicePool::Unserved(const IWebRequest& request) {
  Log().Err().Str("path", PathForLog(request.LogPath())).Msgf(
      "Could not 'do' request @ [{}]. [no worker free within {}]", Lower(request.Method()),
      flags::FormatDuration(settings_.Timeout));
  return NotSent();
}

std::shared_ptr<IWebRequest> HttpServicePool::Dequeue() {
  std::shared_ptr<IWebRequest> request;
  {
    std::unique_lock lock(queue_mu_);
    not_empty_.wait(lock, [&] { return !work_.empty() || stopping_; });
    // Reached with an empty queue only when stopping. Requests still queued are therefore served
    // first, and the null return ends the worker's loop.
    if (work_.empty()) return nullptr;
    request = std::move(work_.front());
    work_.pop_front();
  }
  not_full_.notify_one();
  return request;
}

void HttpServicePool::WorkerLoop(int w) {
  Log().Debug().Int("http-worker-id", w).Msgf("Running worker {} {}", w, fmt::ptr(&work_));
  // One handle per worker keeps its connection open across requests and is used by this thread
  // alone.
  Transfer client;
  while (auto request = Dequeue()) {
    // An exception must not leave the thread, as that would terminate the process; it is logged
    // and the caller gets the 514 below.
    try {
      Handle(w, client, *request);
    } catch (const std::exception& e) {
      Log().Err().Int("http-worker-id", w).Msgf("HTTP pool worker failed. [{}]", e.what());
    } catch (...) {
      Log().Err().Int("http-worker-id", w).Msg("HTTP pool worker failed.");
    }
    // Exactly one reply per request, whatever happened above.
    request->Response().Put(NotSent());
  }
}

// Makes up to kMaxAttempts passes over login, build and send. Only a 401 with a provider starts
// another pass; each other outcome fills the reply slot and returns. URL and headers are rebuilt
// on every pass, so a retry carries the new login and not the rejected one.
void HttpServicePool::Handle(int w, Transfer& client, IWebRequest& request) {
  const std::string method(request.Method());
  // A view into the request's own string, valid here because WorkerLoop holds the request until
  // Handle returns.
  const std::string_view log_path = PathForLog(request.LogPath());
  auto& response = request.Response();
  // Bodies of the pool without a provider are users' own login replies
  // (tokens, personal data): they never reach the log.
  auto log_body = [&](std::string_view body) {
    if (!provider_ || body.empty()) return;
    Log().Debug().Int("http-worker-id", w).Msgf("Response body [{}]", body.substr(0, kLoggedBodyMax));
  };

  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    // 1. Login check; the second check under the lock lets only the first
    // of several workers log in.
    if (provider_ && !provider_->Authenticated()) {
      Log().Debug().Msgf("{} - Login required for this pool. Attempting now.", w);
      std::lock_guard lock(auth_lock_);
      if (provider_->Authenticated()) {
        Log().Debug().Msgf("{} - Already authenticated. We can continue.", w);
      } else {
        // The result is not checked: with no login held, the request goes out without one and the
        // platform's status decides.
        provider_->Login(settings_.Username, settings_.Password);
      }
    }

    // 2. and 3. URL and request.
    OutgoingRequest out{.method = method, .url = {}, .headers = {}, .body = {}};
    auto url = JoinURL(settings_.URL, request.Path());
    Status built = url ? Status{} : Status(std::unexpected(url.error()));
    if (url) {
      out.url = std::move(*url);
      if (method != "GET" && method != "DELETE") out.body = request.Data();
      if (const auto& headers = request.Headers()) {
        for (const auto& [name, value] : *headers) out.headers.Add(name, value);
      }
      // Runs after the caller's headers are copied, so a Content-Type given by the caller replaces
      // the JSON default.
      if (!out.headers.Has("Content-Type")) out.headers.Add("Content-Type", "application/json");
      out.headers.Add("Accept", "application/json");
      built = out.headers.Validate();
    }
    if (!built) {
      Log().Err().Int("http-worker-id", w).Msgf("Could not create {} request. [{}]", method, built.error().Message());
      response.Put(NotBuilt());
      return;
    }
    // Remembers which login this attempt carries, so that a 401 clears that one and not a newer
    // login by another worker.
    std::uint64_t generation = provider_ ? provider_->UpdateRequest(out.headers) : 0;

    // 4. Send.
    auto reply = client.Do(out, settings_.Timeout);
    if (!reply) {
      Log().Err().Int("http-worker-id", w).Str("path", log_path).Msgf(
          "Could not 'do' request @ [{}]. [{}]", Lower(method), reply.error().Message());
      // Not retried, so this loop never repeats a request whose transfer failed part-way.
      response.Put(NotSent());
      return;
    }

    // 5. Decide by the status.
    const int status = reply->status;
    // 204 and 210 become a WebResponse, while 211, 302 or 500 fall through to the ServiceError at
    // the end.
    if (status >= 200 && status <= 210) {
      response.Put(std::make_shared<WebResponse>(std::move(reply->body), status, std::move(reply->header)));
      return;
    }
    if (status == 401) {
      Log().Err().Int("http-worker-id", w).Msgf(
          "Unauthorized response received. Invalidating loginProvider if present. [{}]", log_path);
      log_body(reply->body);
      // Attempts 1 and 2 drop the login and go round again; attempt 3, or a first 401 without a
      // provider, returns the 401 as a WebResponse.
      if (provider_ && attempt < kMaxAttempts) {
        provider_->Unauthorized(generation);
        continue;
      }
      response.Put(std::make_shared<WebResponse>(std::move(reply->body), status, std::move(reply->header)));
      return;
    }
    if (status == 404) {
      Log().Debug().Msgf("{} - Resource @ [{}] not found", w, log_path);
      response.Put(std::make_shared<WebResponse>(std::move(reply->body), status, std::move(reply->header)));
      return;
    }
    Log().Err().Int("http-worker-id", w).Int("status", status).Msgf("Response to [{}] NOT successful.", log_path);
    // Must precede the next statement, which moves the body out of the reply.
    log_body(reply->body);
    response.Put(std::make_shared<ServiceError>(status, std::move(reply->body), std::move(reply->header)));
    return;
  }
}

}  // namespace ostrel::wexo
