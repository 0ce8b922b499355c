#include "internal/base/error.h"

namespace quillport {

Error Error::New(std::string text) {
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(text), nullptr});
  return e;
}

Error Error::Wrap(std::string context, const Error& cause) {
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(context), cause.node_});
  return e;
}

std::string Error::Message() const {
  std::string out;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (!out.empty() || n != node_.get()) out += ": ";
    out += n->text;
  }
  return out;
}

bool Error::Is(const Error& target) const {
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace quillport
