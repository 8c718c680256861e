/*
 * Builds immutable error nodes linked by cause, and tests identity by walking that chain and
 * comparing node pointers.
 */
#include "lib/base/error.h"

namespace base {

Error::Error(std::string text) : node_(std::make_shared<const Node>(Node{std::move(text), nullptr})) {}

Error Error::withCause(std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), std::make_shared<const Error>(cause)}));
}

Error Error::wrap(std::string_view context) const {
  std::string text(context);
  text += ": ";
  text += node_->text;
  return withCause(std::move(text), *this);
}

bool Error::is(const Error& other) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Copies of an Error share one node, so a copy still matches, while equal texts in separate
    // nodes do not.
    if (e->node_ == other.node_) return true;
  }
  return false;
}

}  // namespace base
