// Error values, returned beside results and never thrown across modules.
//
// An Error is an immutable, cheaply copied handle. Its message is either a
// plain short text or "context: cause" for a wrapped cause. Named errors
// (ErrEntityNotFound, ...) are single objects compared by identity: Is()
// walks the wrap chain, so a wrapped error still matches its cause, while a
// new error with the same text does not. Typed errors (carrying fields) derive
// from ErrorDetail and are found along the chain with As<T>().
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel {

// The node behind an Error. Derive from it for an error that carries fields.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  virtual std::string Message() const = 0;
};

class Error {
 public:
  // A new error with its own identity.
  static Error New(std::string message);
  // A new error of a typed detail (VornError, ...).
  static Error Of(std::shared_ptr<const ErrorDetail> detail);
  // "context: cause", matching the cause's identity through Is().
  static Error Wrap(std::string context, const Error& cause);

  std::string Message() const;
  // True when this error or any error it wraps is `target` itself.
  bool Is(const Error& target) const;
  // The first detail of type T along the wrap chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (auto* d = dynamic_cast<const T*>(n->detail.get())) return d;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;                           // plain text or wrap context
    std::shared_ptr<const ErrorDetail> detail;  // typed error, if any
    std::shared_ptr<const Node> cause;          // set for wrapped errors
  };
  static std::string MessageOf(const Node* n);
  Error() = default;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;

// Value, none without an error, or an error.
template <class T>
using MaybeResult = std::expected<std::optional<T>, Error>;

// For operations that return only success or an error.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error::New(std::move(message)));
}
inline std::unexpected<Error> Fail(const Error& e) { return std::unexpected(e); }
inline std::unexpected<Error> Fail(std::string context, const Error& cause) {
  return std::unexpected(Error::Wrap(std::move(context), cause));
}

}  // namespace ostrel
