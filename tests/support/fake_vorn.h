// A fake vorn platform over real HTTP on 127.0.0.1 (random free port).
//
// Tests script replies per method and path (status, headers such as
// Set-Cookie, body, delay), then read back every request the fake received
// (method, raw target, headers, body) and call counts. A script holds one or
// more replies served in order; its last reply repeats. A request without a
// script gets 404 with an empty body (see SetDefault).
//
// Matching: a script whose path holds a "?" matches the raw request target
// exactly; any other script matches the target's path without its query.
// Both compare the raw (still percent-encoded) text as the client sent it.
//
// Thread safety: every member may be called from any thread, also while
// requests are served. Destroying the fake cuts scripted delays short.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace ostrel::testing {

struct FakeReply {
  int status = 200;
  std::string body;
  // Extra reply headers, in order; a name may repeat (two Set-Cookie lines).
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  std::string content_type = "application/json";
};

struct RecordedRequest {
  std::string method;
  std::string target;  // raw request target, query included
  std::string path;    // raw target without the query
  std::string query;   // raw query without the "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of a header (name without regard to case), or none.
  std::optional<std::string> Header(const std::string& name) const;
  // Every value of a header, in order.
  std::vector<std::string> HeaderValues(const std::string& name) const;
};

using FakeHandler = std::function<FakeReply(const RecordedRequest&)>;

class FakeVorn {
 public:
  FakeVorn();
  ~FakeVorn();
  FakeVorn(const FakeVorn&) = delete;
  FakeVorn& operator=(const FakeVorn&) = delete;

  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string URL() const;
  int Port() const { return port_; }

  // Replaces the script of method + path.
  void On(const std::string& method, const std::string& path, std::vector<FakeReply> replies);
  void On(const std::string& method, const std::string& path, FakeReply reply);
  // A handler that computes each reply from the request.
  void On(const std::string& method, const std::string& path, FakeHandler handler);
  // The reply to requests without a script (404, empty body, by default).
  void SetDefault(FakeReply reply);
  // Forgets scripts and the record.
  void Reset();

  std::vector<RecordedRequest> Requests() const;
  // Requests matching method + path by the rules above.
  std::vector<RecordedRequest> Requests(const std::string& method, const std::string& path) const;
  int Count(const std::string& method, const std::string& path) const;
  int Count() const;

  // Scripted login: POST "/vornservice/login" answered 200 with
  // "Set-Cookie: <cookie>; Path=/; HttpOnly".
  void AcceptLogin(const std::string& cookie = "JSESSIONID=fake-session");

  // A platform envelope: {"rc": rc, "rm": rm, "src": "", "result": result}.
  static std::string Envelope(int rc, const nlohmann::json& result = nullptr, const std::string& rm = "");

 private:
  struct Script {
    std::vector<FakeReply> replies;
    FakeHandler handler;
    std::size_t next = 0;
  };
  FakeReply Serve(const RecordedRequest& request);
  static bool Matches(const std::string& key_path, const RecordedRequest& request);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, Script> scripts_;
  FakeReply default_reply_{.status = 404, .body = "", .headers = {}, .delay = {}, .content_type = "text/plain"};
  std::vector<RecordedRequest> requests_;
};

}  // namespace ostrel::testing
