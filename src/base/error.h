// Error values. An operation returns `Error` (empty on success) or `Result<T>`;
// nothing is thrown across a module boundary. Context is added by wrapping:
// `errorf("load account quota: {}", err)` formats the text and keeps `err`
// reachable, so a caller can still find a typed error (an `APIError`, say)
// anywhere in the chain with `err.As<APIError>()`.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace orv {

class Error;

// One link of an error chain. Typed errors derive from this.
class ErrorInfo {
 public:
  virtual ~ErrorInfo() = default;
  virtual std::string Text() const = 0;
  // The wrapped error, or an empty Error at the end of the chain.
  virtual const Error* Cause() const { return nullptr; }
};

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::shared_ptr<const ErrorInfo> info) : info_(std::move(info)) {}

  // A plain error with this text.
  static Error New(std::string text);
  // An error whose text is `text` (which normally embeds the cause's text)
  // and whose chain continues with `cause`.
  static Error Wrap(std::string text, Error cause);
  // A typed error value; T must derive from ErrorInfo.
  template <class T, class... A>
  static Error Make(A&&... a) {
    static_assert(std::is_base_of_v<ErrorInfo, T>);
    return Error(std::make_shared<const T>(std::forward<A>(a)...));
  }

  explicit operator bool() const { return info_ != nullptr; }
  bool ok() const { return info_ == nullptr; }
  std::string Text() const { return info_ ? info_->Text() : std::string(); }

  // The next link of the chain (empty at its end).
  Error Unwrap() const;

  // The first link of type T in the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const ErrorInfo* cur = info_.get(); cur != nullptr;) {
      if (auto* hit = dynamic_cast<const T*>(cur)) return hit;
      const Error* next = cur->Cause();
      cur = next ? next->info_.get() : nullptr;
    }
    return nullptr;
  }

  // True when `target` (compared by identity) is this error or any link of its chain.
  bool Is(const Error& target) const;

  const ErrorInfo* info() const { return info_.get(); }

 private:
  std::shared_ptr<const ErrorInfo> info_;
};

namespace detail {
template <class T>
void CaptureCause(Error& slot, const T& arg) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (arg) slot = arg;
  }
}
}  // namespace detail

// Formats an error text with fmt-style placeholders. An `Error` argument prints
// as its text; the last non-empty `Error` argument becomes the wrapped cause.
template <class... A>
Error errorf(fmt::format_string<A...> format, A&&... args) {
  Error cause;
  (detail::CaptureCause(cause, args), ...);
  std::string text = fmt::format(format, std::forward<A>(args)...);
  if (cause) return Error::Wrap(std::move(text), std::move(cause));
  return Error::New(std::move(text));
}

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    static const Error none;
    return ok() ? none : std::get<1>(v_);
  }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace orv

template <>
struct fmt::formatter<orv::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const orv::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
