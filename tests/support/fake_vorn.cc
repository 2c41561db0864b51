#include "support/fake_vorn.h"

#include <httplib.h>
#include <strings.h>

#include <functional>
#include <future>
#include <memory>
#include <stdexcept>

namespace ostrel::testing {
namespace {

// cpp-httplib builds its set of method names in a function-local static on
// the first request line it parses. A pool worker that parses a request
// later finds the static's guard set by a load inside the library, which
// ThreadSanitizer cannot see, and it reports the set as a race with its
// builder; no suppression can name that without also hiding races in our
// handlers, which run under the library's frames. So the first connection
// is served on the listening thread itself, and only then are the pool's
// threads started: each thread's start orders that first parse before all
// it does.
class PoolAfterFirstConnection : public httplib::TaskQueue {
 public:
  // Enough threads that a pool of many workers never queues at the fake.
  static constexpr std::size_t kThreads = 64;

  explicit PoolAfterFirstConnection(std::shared_ptr<std::promise<void>> started) : started_(std::move(started)) {}

  // Called on the listening thread alone, as is shutdown().
  void enqueue(std::function<void()> fn) override {
    if (pool_ == nullptr) {
      fn();
      pool_ = std::make_unique<httplib::ThreadPool>(kThreads);
      started_->set_value();
      return;
    }
    pool_->enqueue(std::move(fn));
  }

  void shutdown() override {
    if (pool_ != nullptr) pool_->shutdown();
  }

 private:
  std::shared_ptr<std::promise<void>> started_;
  std::unique_ptr<httplib::ThreadPool> pool_;
};

}  // namespace

std::optional<std::string> RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::HeaderValues(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) out.push_back(v);
  }
  return out;
}

FakeVorn::FakeVorn() : server_(std::make_unique<httplib::Server>()) {
  auto poolStarted = std::make_shared<std::promise<void>>();
  auto started = poolStarted->get_future();
  server_->new_task_queue = [poolStarted] { return new PoolAfterFirstConnection(poolStarted); };
  server_->set_keep_alive_max_count(1u << 30);
  server_->set_keep_alive_timeout(1);
  // Without it a reply written in two parts waits for the client's delayed ACK.
  server_->set_tcp_nodelay(true);
  server_->set_payload_max_length(std::size_t{256} << 20);

  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.target = req.target;
    auto q = rec.target.find('?');
    rec.path = rec.target.substr(0, q);
    rec.query = q == std::string::npos ? std::string() : rec.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // httplib adds these itself; they were not sent by the client.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      rec.headers.emplace_back(k, v);
    }
    rec.body = req.body;
    FakeReply reply = Serve(rec);
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mu_);
      stop_cv_.wait_for(lock, reply.delay, [&] { return stopping_; });
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.headers.emplace(k, v);
    if (!reply.body.empty()) res.set_content(reply.body, reply.content_type.c_str());
  };
  const std::string any = ".*";
  server_->Get(any, handle);
  server_->Post(any, handle);
  server_->Put(any, handle);
  server_->Patch(any, handle);
  server_->Delete(any, handle);
  server_->Options(any, handle);

  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake vorn: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // The first connection, served before the pool starts (see
  // PoolAfterFirstConnection). Its method has no route, so no handler sees
  // it and nothing is recorded. Starting the pool's threads takes a while
  // under ThreadSanitizer; a test's first request must not wait for it.
  httplib::Client warmUp("127.0.0.1", port_);
  httplib::Request first;
  first.method = "TRACE";
  first.path = "/";
  if (warmUp.send(first)) started.wait();
}

FakeVorn::~FakeVorn() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeVorn::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeVorn::On(const std::string& method, const std::string& path, std::vector<FakeReply> replies) {
  if (replies.empty()) throw std::invalid_argument("fake vorn: empty script");
  std::lock_guard lock(mu_);
  scripts_[{method, path}] = Script{std::move(replies), nullptr, 0};
}

void FakeVorn::On(const std::string& method, const std::string& path, FakeReply reply) {
  On(method, path, std::vector<FakeReply>{std::move(reply)});
}

void FakeVorn::On(const std::string& method, const std::string& path, FakeHandler handler) {
  std::lock_guard lock(mu_);
  scripts_[{method, path}] = Script{{}, std::move(handler), 0};
}

void FakeVorn::SetDefault(FakeReply reply) {
  std::lock_guard lock(mu_);
  default_reply_ = std::move(reply);
}

void FakeVorn::Reset() {
  std::lock_guard lock(mu_);
  scripts_.clear();
  requests_.clear();
}

bool FakeVorn::Matches(const std::string& key_path, const RecordedRequest& request) {
  return key_path.find('?') != std::string::npos ? key_path == request.target : key_path == request.path;
}

FakeReply FakeVorn::Serve(const RecordedRequest& request) {
  FakeHandler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    // A script on the full target wins over one on the bare path.
    Script* found = nullptr;
    if (auto it = scripts_.find({request.method, request.target}); it != scripts_.end()) {
      found = &it->second;
    } else if (auto it2 = scripts_.find({request.method, request.path}); it2 != scripts_.end()) {
      found = &it2->second;
    }
    if (found == nullptr) return default_reply_;
    if (!found->handler) {
      std::size_t i = std::min(found->next, found->replies.size() - 1);
      ++found->next;
      return found->replies[i];
    }
    handler = found->handler;
  }
  // Outside the lock: a handler may call back into the fake.
  return handler(request);
}

std::vector<RecordedRequest> FakeVorn::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeVorn::Requests(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.method == method && Matches(path, r)) out.push_back(r);
  }
  return out;
}

int FakeVorn::Count(const std::string& method, const std::string& path) const {
  return static_cast<int>(Requests(method, path).size());
}

int FakeVorn::Count() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(requests_.size());
}

void FakeVorn::AcceptLogin(const std::string& cookie) {
  On("POST", "/vornservice/login",
     FakeReply{.status = 200,
               .body = "{}",
               .headers = {{"Set-Cookie", cookie + "; Path=/; HttpOnly"}},
               .delay = {},
               .content_type = "application/json"});
}

std::string FakeVorn::Envelope(int rc, const nlohmann::json& result, const std::string& rm) {
  return "{\"rc\":" + std::to_string(rc) + ",\"rm\":" + nlohmann::json(rm).dump() +
         ",\"src\":\"\",\"result\":" + result.dump() + "}";
}

}  // namespace ostrel::testing
