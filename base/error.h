// The one error type of the system: a Spanish text, a kind for identity tests, an optional
// operating-system error number and the wrapped cause. Errors are values: functions return
// them (or Result<T>) and callers put their own context in front with Wrapf.
#pragma once

#include <fmt/format.h>

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vel {

// What an error is, for callers that must react to a class of failure without reading texts.
enum class ErrKind : unsigned char {
  kOther,
  kNotFound,          // ENOENT, ENOTDIR, a missing object or row
  kPermission,        // EACCES, EPERM
  kExists,            // EEXIST
  kBusy,              // EBUSY, ETXTBSY, a held lock
  kCancelled,         // the cancellation context was cancelled
  kDeadlineExceeded,  // the cancellation context's deadline passed
  kEndOfStream,       // a reader has no more bytes
  kInvalid,           // malformed input: a request, a setting or a peer's message
  kCorrupt,           // damaged stored data: a sealed object, manifest, shard or key file
  kNoSpace,           // ENOSPC, EDQUOT, a database whose disk is full
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  // A new error with its own identity. Fixed errors are built once and shared, so that
  // err.Is(ErrX) works through any number of wraps.
  static Error New(std::string text, ErrKind kind = ErrKind::kOther);
  // An error whose full text is `text` (normally the caller's context followed by the cause's
  // text) that keeps `cause` for identity tests and inherits its kind.
  static Error Wrap(std::string text, Error cause);
  // Same, with a kind of its own that overrides the cause's (e.g. a parse error of a stored
  // object is damage, not a bad request).
  static Error Wrap(std::string text, Error cause, ErrKind kind);
  // An operating-system failure: "<op> <path>: <reason>" with the kind mapped from errno.
  static Error FromErrno(int errnum, std::string_view op, std::string_view path = {});
  // Same, for an operation without a path: "<op>: <reason>".
  static Error FromErrnoOp(int errnum, std::string_view op) { return FromErrno(errnum, op, {}); }

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The whole text ("" when there is no error).
  const std::string& text() const;
  // The kind of this error or, when it has none of its own, of its nearest cause.
  ErrKind kind() const;
  // The errno of the nearest operating-system cause, or 0.
  int sys_errno() const;
  // The wrapped cause (no error when there is none).
  const Error& cause() const;

  // True when this error or any cause is `target` (same identity, not same text).
  bool Is(const Error& target) const;
  // True when this error or any cause has that kind.
  bool Is(ErrKind k) const;

  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

struct Error::Impl {
  std::string text;
  ErrKind kind = ErrKind::kOther;
  bool has_kind = false;
  int sys_errno = 0;
  Error cause;
};

// Formats a new error: Errorf("cdc: la semilla debe tener {} bytes, tiene {}", 2048, n).
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  return Error::New(fmt::format(f, std::forward<A>(args)...));
}

// Formats an error that keeps `cause`: Wrapf(err, "destino {}: {}", id, err).
template <class... A>
Error Wrapf(Error cause, fmt::format_string<A...> f, A&&... args) {
  std::string text = fmt::format(f, std::forward<A>(args)...);
  return Error::Wrap(std::move(text), std::move(cause));
}

namespace detail {
inline std::string WithCause(std::string text, const Error& cause) {
  text += ": ";
  text += cause.text();
  return text;
}
}  // namespace detail

// Puts context in front of `cause`: Wrap(err, "destino {}", id) reads "destino <id>: <cause>".
// The cause's text is appended here, so no call site can forget it.
template <class... A>
Error Wrap(Error cause, fmt::format_string<A...> f, A&&... args) {
  std::string text = detail::WithCause(fmt::format(f, std::forward<A>(args)...), cause);
  return Error::Wrap(std::move(text), std::move(cause));
}

// Same, for a cause that shows damaged stored data whatever its own kind.
template <class... A>
Error WrapCorrupt(Error cause, fmt::format_string<A...> f, A&&... args) {
  std::string text = detail::WithCause(fmt::format(f, std::forward<A>(args)...), cause);
  return Error::Wrap(std::move(text), std::move(cause), ErrKind::kCorrupt);
}

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : err_(std::move(err)) {     // NOLINT(google-explicit-constructor)
    assert(err_ && "a Result made from an Error needs an error");
  }

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::optional<T> value_;
  Error err_;
};

// The end of a reader's input: the one value every reader reports when it has no more bytes.
inline const Error kErrEof = Error::New("EOF", ErrKind::kEndOfStream);

}  // namespace vel

template <>
struct fmt::formatter<vel::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vel::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};

#define VEL_CONCAT_INNER(a, b) a##b
#define VEL_CONCAT(a, b) VEL_CONCAT_INNER(a, b)

// Returns the error of an Error-valued expression.
#define VEL_TRY(expr)                         \
  do {                                        \
    if (::vel::Error vel_try_err_ = (expr)) { \
      return vel_try_err_;                    \
    }                                         \
  } while (0)

// Declares or assigns `lhs` from a Result-valued expression, or returns its error.
#define VEL_ASSIGN_OR_RETURN(lhs, expr) VEL_ASSIGN_OR_RETURN_IMPL(VEL_CONCAT(vel_result_, __LINE__), lhs, expr)
#define VEL_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return tmp.error();              \
  lhs = std::move(tmp).value()
