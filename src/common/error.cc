/*
 * Builds errors as chains of shared immutable nodes, where Wrap links a new node to its cause and
 * Message and Is walk those links.
 */
#include "common/error.h"

namespace ostrel {

Error Error::New(std::string message) {
  auto n = std::make_shared<Node>();
  n->text = std::move(message);
  return Error(std::move(n));
}

Error Error::Of(std::shared_ptr<const ErrorDetail> detail) {
  auto n = std::make_shared<Node>();
  n->detail = std::move(detail);
  return Error(std::move(n));
}

Error Error::Wrap(std::string context, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(context);
  n->cause = cause.node_;
  return Error(std::move(n));
}

std::string Error::MessageOf(const Node* n) {
  if (n == nullptr) return "";
  // Context goes before cause at every level, so wrapping "x" in "b" and then in "a" gives "a: b:
  // x".
  if (n->cause) return n->text + ": " + MessageOf(n->cause.get());
  if (n->detail) return n->detail->Message();
  return n->text;
}

std::string Error::Message() const { return MessageOf(node_.get()); }

bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace ostrel
