// The standalone store's HTTP interface: plain HTTP on exact paths.
//
//   /events, /locks, /keys, /fingerprints   any method: the stored records
//   /notification                           POST/PUT replaces it (202), else reads it
//   /file/transfer/mode                     POST/PUT ?mode=<hex> sets the mask; answers the mask
//
// Bodies are JSON and a line feed; errors answer {"code","message"}. Request
// bodies are capped (kMaxRequestBody) for every method, request heads at
// 1 MiB; a body must arrive within 10 s of its head, an answer be taken
// within 10 s (see httpserver/server.h).
// The server runs on a thread of its own from Start until destruction.
// Internal to the standalone module.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "httpserver/server.h"

namespace ostrel::service {

class VornFileService;

inline constexpr std::size_t kMaxRequestBody = 64 * 1024;

// The transfer mask as the route reads it: hexadecimal digits without a
// prefix, an optional sign, within the signed 32-bit range; the result is
// that number's 32-bit pattern. The error text never repeats the input.
Result<std::uint32_t> ParseTransferMask(std::string_view text);

class FileServiceHttp {
 public:
  // Binds `address` ("host:port", ":port" for every interface of both IP
  // families, port 0 for a free one) and starts serving, at most
  // `connection_limit` connections at once (0: no bound but the descriptor
  // limit; see httpserver::Options). A bind failure is returned; after that,
  // a server that stops unless this object is being destroyed ends the
  // process (fatal line "Error starting server").
  static Result<std::unique_ptr<FileServiceHttp>> Start(VornFileService& store, const std::string& address,
                                                        std::size_t connection_limit);
  // Closes the listener, logs "Server exiting" and joins the thread.
  ~FileServiceHttp();
  FileServiceHttp(const FileServiceHttp&) = delete;
  FileServiceHttp& operator=(const FileServiceHttp&) = delete;

  int Port() const { return port_; }

 private:
  explicit FileServiceHttp(VornFileService& store);
  void Handle(const httpserver::Request& req, httpserver::Response& res);
  void Records(httpserver::Response& res, Result<std::string> loaded, const char* code, const char* message,
               const char* log_line);
  void Notification(const httpserver::Request& req, httpserver::Response& res);
  void TransferMode(const httpserver::Request& req, httpserver::Response& res);

  VornFileService& store_;
  std::unique_ptr<httpserver::Server> http_;
  std::thread thread_;
  std::atomic<bool> closing_{false};
  int port_ = -1;
};

}  // namespace ostrel::service
