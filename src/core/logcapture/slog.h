// A small structured-logging facility: records with a time, a level, a
// message and key/value attributes, passed to a replaceable process-wide
// handler. Levels are integers: debug -4, info 0, warn 4, error 8; levels in
// between are offsets from the named one below them ("info+2").
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace zl::slog {

using Level = int;
inline constexpr Level kLevelDebug = -4;
inline constexpr Level kLevelInfo = 0;
inline constexpr Level kLevelWarn = 4;
inline constexpr Level kLevelError = 8;

// "debug", "info", "warn", "error", or the nearest lower name with a signed
// offset ("info+2", "debug-2").
std::string LevelName(Level level);

// An attribute value; prints in its default text form.
class Value {
 public:
  Value() = default;
  Value(std::string s) : v_(std::move(s)) {}    // NOLINT(google-explicit-constructor)
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT(google-explicit-constructor)
  Value(bool b) : v_(b) {}                      // NOLINT(google-explicit-constructor)
  Value(double d) : v_(d) {}                    // NOLINT(google-explicit-constructor)
  Value(orv::Error e) : v_(std::move(e)) {}     // NOLINT(google-explicit-constructor)
  Value(std::chrono::nanoseconds d) : v_(d) {}  // NOLINT(google-explicit-constructor)
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T i) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<std::int64_t>(i);
    } else {
      v_ = static_cast<std::uint64_t>(i);
    }
  }
  std::string Text() const;

 private:
  std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, double, bool, std::chrono::nanoseconds,
               orv::Error>
      v_;
};

struct Attr {
  std::string key;
  Value value;
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = kLevelInfo;
  std::string message;
  std::vector<Attr> attrs;  // the record's own attributes, in order
};

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual orv::Error Handle(const Record& record) = 0;
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) = 0;
  virtual std::shared_ptr<Handler> WithGroup(std::string name) = 0;
};

class Logger {
 public:
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  void Log(Level level, std::string message, std::vector<Attr> attrs = {}) const;
  void Debug(std::string message, std::vector<Attr> attrs = {}) const {
    Log(kLevelDebug, std::move(message), std::move(attrs));
  }
  void Info(std::string message, std::vector<Attr> attrs = {}) const {
    Log(kLevelInfo, std::move(message), std::move(attrs));
  }
  void Warn(std::string message, std::vector<Attr> attrs = {}) const {
    Log(kLevelWarn, std::move(message), std::move(attrs));
  }
  void Error(std::string message, std::vector<Attr> attrs = {}) const {
    Log(kLevelError, std::move(message), std::move(attrs));
  }
  Logger With(std::vector<Attr> attrs) const { return Logger(handler_->WithAttrs(std::move(attrs))); }
  Logger WithGroup(std::string name) const { return Logger(handler_->WithGroup(std::move(name))); }
  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
};

// The process-wide logger. Until SetDefault is called it writes
// "2006/01/02 15:04:05 INFO message k=v" lines to standard error.
Logger Default();
void SetDefault(Logger logger);

}  // namespace zl::slog
