// Errors as values: every operation that can fail returns Result<T> or Status.
//
// Result is our own small expected-type rather than std::expected, because the fuzz build uses
// clang 14, which cannot compile libstdc++ 12's <expected>. It converts implicitly from a T and
// from an Error, so `return value;` and `return Error("...");` both work.
#pragma once

#include <cassert>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarnwick::base {

// Kinds let callers test an error's nature without matching its text.
enum class ErrorKind {
  kNone,
  kNotFound,
  kInvalid,
  kConflict,
  kPermission,
  kTimeout,
  kCancelled,
  kUnavailable,
  kIO,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kNone)
      : message_(std::move(message)), kind_(kind) {}

  // The whole text: the message, then ": " and the cause's text for each wrapped cause.
  std::string text() const {
    if (!cause_) return message_;
    if (message_.empty()) return cause_->text();
    return message_ + ": " + cause_->text();
  }
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // The kind of this error or, when it has none, of the nearest cause that has one.
  ErrorKind kind() const {
    for (const Error* e = this; e; e = e->cause_.get())
      if (e->kind_ != ErrorKind::kNone) return e->kind_;
    return ErrorKind::kNone;
  }
  bool is(ErrorKind k) const { return kind() == k; }

  // Wraps `cause` with a context phrase: text() prints "phrase: <cause>".
  static Error Wrap(std::string phrase, Error cause) {
    Error e(std::move(phrase));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kNone;
  std::shared_ptr<const Error> cause_;
};

inline Error wrap(std::string phrase, Error cause) {
  return Error::Wrap(std::move(phrase), std::move(cause));
}
inline Error NotFound(std::string m) { return Error(std::move(m), ErrorKind::kNotFound); }
inline Error Invalid(std::string m) { return Error(std::move(m), ErrorKind::kInvalid); }

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cvref_t<T>, Error>);

 public:
  // No default: a Result is made from its value or from its error, so that `return {};` cannot
  // pass for a success.
  Result() = delete;
  Result(const T& v) : v_(std::in_place_index<0>, v) {}  // NOLINT: implicit by design
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Error> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result> &&
             !std::is_same_v<std::remove_cvref_t<U>, T>)
  Result(U&& u) : v_(std::in_place_index<0>, std::forward<U>(u)) {}  // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  bool ok() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  template <class U>
  T value_or(U&& d) const& { return has_value() ? value() : static_cast<T>(std::forward<U>(d)); }

  const Error& error() const& { assert(!has_value()); return std::get<1>(v_); }
  Error&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e)) {}  // NOLINT: implicit by design
  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  bool ok() const { return has_value(); }
  void value() const { assert(has_value()); }
  const Error& error() const& { assert(e_); return *e_; }
  Error&& error() && { assert(e_); return std::move(*e_); }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;
inline Status Ok() { return {}; }

// Drops a result that the caller does not act on, and says why in `why`, a non-empty literal for
// the reader (a record beside a change that is answered already, a best-effort step on a way out
// that reports its own failure). Every result that is not looked at goes through here.
template <class R, std::size_t N>
  requires(N > 1)
constexpr void Discard(R&& /*result*/, const char (& /*why*/)[N]) noexcept {}

}  // namespace tarnwick::base

// TW_TRY(var, expr): evaluates a Result, returns its error from the enclosing function on failure,
// and otherwise moves the value into `var`.
#define TW_CONCAT_INNER(a, b) a##b
#define TW_CONCAT(a, b) TW_CONCAT_INNER(a, b)
#define TW_TRY(var, expr)                                                 \
  auto TW_CONCAT(_tw_r_, __LINE__) = (expr);                              \
  if (!TW_CONCAT(_tw_r_, __LINE__)) return std::move(TW_CONCAT(_tw_r_, __LINE__)).error(); \
  var = std::move(TW_CONCAT(_tw_r_, __LINE__)).value()
// TW_CHECK(expr): returns the error of a Status or Result from the enclosing function.
#define TW_CHECK(expr)                                                    \
  do {                                                                    \
    auto _tw_s = (expr);                                                  \
    if (!_tw_s) return std::move(_tw_s).error();                          \
  } while (0)
