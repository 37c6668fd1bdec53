/*
 * Builds immutable, shared error links and walks them: Wrap puts a text in front of a cause,
 * Unwrap steps to that cause, and Is repeats the step until a link matches.
 */
#include "base/error.h"

namespace orv {
namespace {

class TextError final : public ErrorInfo {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class WrappedError final : public ErrorInfo {
 public:
  WrappedError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  const Error* Cause() const override { return &cause_; }

 private:
  std::string text_;
  Error cause_;
};

}  // namespace

Error Error::New(std::string text) { return Error(std::make_shared<const TextError>(std::move(text))); }

Error Error::Wrap(std::string text, Error cause) {
  // Keeps empty errors out of chains: a WrappedError made here has a real cause.
  if (!cause) return New(std::move(text));
  return Error(std::make_shared<const WrappedError>(std::move(text), std::move(cause)));
}

Error Error::Unwrap() const {
  if (!info_) return {};
  const Error* next = info_->Cause();
  return next ? *next : Error();
}

bool Error::Is(const Error& target) const {
  if (!target) return !info_;
  for (Error cur = *this; cur; cur = cur.Unwrap()) {
    // Compares pointers, so two errors made separately with the same text do not match.
    if (cur.info_ == target.info_) return true;
  }
  return false;
}

}  // namespace orv
