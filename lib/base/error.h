// Errors as values. An `Error` is a short English text with an optional cause; `Result<T>` is
// std::expected<T, Error>, [[nodiscard]]. A sentinel is a named constant (`inline const Error ErrX =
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

// std::expected<T, E> that the compiler will not let a caller drop: ignoring a returned one is an
// error under -Werror. Where dropping is right, say so with `(void)` and a comment. It converts
// both ways with std::expected<T, E>.
template <typename T, typename E>
class [[nodiscard]] Expected : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  using Base::Base;
  Expected(const Base& other) : Base(other) {}
  Expected(Base&& other) : Base(std::move(other)) {}
};

// Two of them compare as the std::expected they are (else std::expected's comparison with a
// plain value would take the other one for its value).
template <typename T, typename U, typename E>
bool operator==(const Expected<T, E>& a, const Expected<U, E>& b) {
  return static_cast<const std::expected<T, E>&>(a) == static_cast<const std::expected<U, E>&>(b);
}

template <typename T>
using Result = Expected<T, Error>;

// Result<void> helpers: `return ok();` and `return fail("text");`.
inline Result<void> ok() { return {}; }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(const Error& e) { return std::unexpected(e); }

}  // namespace base

// `TOLM_TRY(expr);` evaluates `expr`, a Result of any type, and returns its error from the enclosing
// function (which returns a Result) when it failed; a value it holds is dropped.
#define TOLM_TRY(expr)                                                                                            \
  do {                                                                                                            \
    if (auto tolmTryResult_ = (expr); !tolmTryResult_) return std::unexpected(std::move(tolmTryResult_).error()); \
  } while (false)

// `TOLM_TRY_ASSIGN(auto x, expr);` (or `TOLM_TRY_ASSIGN(x, expr);` for a declared `x`) evaluates
// `expr`, a Result, and moves its value into `x`, or returns its error from the enclosing function.
// It expands to several statements: not for the body of an unbraced `if` or loop.
#define TOLM_TRY_ASSIGN(lhs, expr) TOLM_TRY_ASSIGN_IMPL_(TOLM_TRY_CONCAT_(tolmTryResult, __LINE__), lhs, expr)
#define TOLM_TRY_CONCAT_(a, b) TOLM_TRY_CONCAT_IMPL_(a, b)
#define TOLM_TRY_CONCAT_IMPL_(a, b) a##b
#define TOLM_TRY_ASSIGN_IMPL_(result, lhs, expr)                  \
  auto result = (expr);                                           \
  if (!result) return std::unexpected(std::move(result).error()); \
  lhs = std::move(*result)
