// Login providers of the service-account pool: HTTP basic authentication and
// the vorn platform's form login with a session cookie.
//
// A provider holds one login value (header or cookie) shared by all workers
// of its pool. The value is guarded by the provider's own mutex, held only
// while it is read or replaced, never while a login request is in flight
// (the pool serialises logins with its own lock). Each login gets a new
// generation number; UpdateRequest() tells the worker which generation it
// sent, and Unauthorized() forgets the login only when it is still that
// generation, so a 401 to a request sent with an old login cannot wipe a
// login made since.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "wexo/http.h"

namespace ostrel::wexo {

class ILoginProvider {
 public:
  virtual ~ILoginProvider() = default;
  // Whether the provider holds a login.
  virtual bool Authenticated() = 0;
  // Logs in and keeps the login; true on success.
  virtual bool Login(const std::string& username, const std::string& password) = 0;
  // Forgets the login of `generation` (a later login stays).
  virtual void Unauthorized(std::uint64_t generation) = 0;
  // Adds the login to an outgoing request; returns its generation (0 when
  // there is no login).
  virtual std::uint64_t UpdateRequest(RequestHeaders& headers) = 0;
};

namespace detail {
// A login kept as one header value ("Authorization" or "Cookie") with its
// generation, behind its own mutex. The two providers differ only in how
// they log in.
class HeaderLogin : public ILoginProvider {
 public:
  explicit HeaderLogin(std::string header) : header_(std::move(header)) {}
  bool Authenticated() override;
  void Unauthorized(std::uint64_t generation) override;
  std::uint64_t UpdateRequest(RequestHeaders& headers) override;

 protected:
  void Set(std::string value);

 private:
  const std::string header_;
  std::mutex mu_;
  std::string value_;
  std::uint64_t generation_ = 0;
};
}  // namespace detail

// "Authorization: Basic base64(user:password)", made without contacting the
// platform. Built empty (logged out).
class BasicAuthentication final : public detail::HeaderLogin {
 public:
  BasicAuthentication() : HeaderLogin("Authorization") {}
  bool Login(const std::string& username, const std::string& password) override;
};

// Form POST of user name and password to "<url>/vornservice/login"; the
// first Set-Cookie of a reply below status 400 is the login, sent back as
// the "Cookie" header.
class VornFormAuthentication final : public detail::HeaderLogin {
 public:
  explicit VornFormAuthentication(std::string url) : HeaderLogin("Cookie"), url_(std::move(url)) {}
  bool Login(const std::string& username, const std::string& password) override;

 private:
  std::string url_;
};

std::shared_ptr<VornFormAuthentication> NewVornFormAuthentication(std::string url);

}  // namespace ostrel::wexo
