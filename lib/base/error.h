// Errors as values. An `Error` is a short English text with an optional cause; `Result<T>` is
// std::expected<T, Error>. A sentinel is a named constant (`inline const Error ErrX =
// Error::sentinel("x")`) compared by identity: `err.is(ErrX)` is true for the sentinel itself and
// for any error that has it somewhere in its chain of causes. Texts are never compared.
// Errors are immutable and cheap to copy; they are safe to share between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace base {

class Error {
 public:
  // A plain error with `text`.
  explicit Error(std::string text);

  // A new sentinel: an error with its own identity. Define it once, as a namespace-level constant.
  static Error sentinel(std::string text) { return Error(std::move(text)); }

  // An error whose text is exactly `text` and whose cause is `cause` (like Go's "%w").
  static Error withCause(std::string text, const Error& cause);

  // "<context>: <this text>", with this error as the cause.
  Error wrap(std::string_view context) const;

  const std::string& text() const { return node_->text; }
  // The direct cause, or nullptr.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // True when `other` is this error or one of its causes (identity, not text).
  bool is(const Error& other) const;

  // Identity comparison of the error itself (not its causes).
  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Result<void> helpers: `return ok();` and `return fail("text");`.
inline Result<void> ok() { return {}; }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(const Error& e) { return std::unexpected(e); }

}  // namespace base
