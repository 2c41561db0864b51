// Error values and error types shared by the service interfaces.
//
// The named errors are single objects: compare with err.Is(ErrEntityNotFound),
// which also matches when the value is wrapped any number of times, but not
// a new error that merely has the same text. The typed errors are found with
// err.As<VornError>() and friends; their message is their own text.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "domain/model.h"

namespace ostrel::service {

inline const Error ErrEntityNotFound = Error::New("not found");
inline const Error ErrorLoginUnauthorized = Error::New("unauthorized access");
inline const Error ErrorAlreadyLoggedIn = Error::New("already logged in");
inline const Error ErrorAccountDisabled = Error::New("account disabled");
inline const Error ErrorPasswordChange = Error::New("password change required");
// A reset token that is not one escaped path segment (wexo::IsEscapedPathSegment).
inline const Error ErrInvalidResetToken = Error::New("invalid reset token");

// A refusal of the platform: its "src" code and its "rm" text.
class VornError : public ErrorDetail {
 public:
  VornError(std::string code, std::string message) : Code(std::move(code)), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  std::string Code;

 private:
  std::string message_;
};

// A platform refusal that the phone REST API passes on as "sfc" and "message".
class WrappedVornError : public ErrorDetail {
 public:
  WrappedVornError(std::string sfc, std::string message) : Sfc(std::move(sfc)), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  std::string Sfc;

 private:
  std::string message_;
};

// The platform's list of refusals; its own text is always "multiple errors".
class MultipleErrors : public ErrorDetail {
 public:
  explicit MultipleErrors(std::vector<domain::ErrorMessage> messages) : Messages(std::move(messages)) {}
  std::string Message() const override { return "multiple errors"; }
  std::vector<domain::ErrorMessage> Messages;
};

Error NewVornError(std::string code, std::string message);
Error NewWrappedVornError(std::string sfc, std::string message);
Error NewMultipleErrors(std::vector<domain::ErrorMessage> messages);

}  // namespace ostrel::service
