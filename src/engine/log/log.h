// Engine log output. One process-wide engine logger writes every line to the
// process's standard output (descriptor 1 as it is at the moment of writing),
// synchronously, one write call per line under one lock:
//
//   2024/05/01 09:05:03 \x1b[1;34m[I] [service.cpp:120] [runid] [web] message\x1b[0m\n
//
// Levels above debug (trace) are dropped. Engine code logs through a
// context `Logger` that carries prefixes (the run id, then the proxy name):
//
//   orv::log::Logger xl;
//   xl.AppendPrefix(run_id);
//   xl.Infof("login to server success, get run id [%s]", run_id);
//
// The caller's file and line come from std::source_location. Formats are
// printf-style with the verbs of gofmt.h; a message without arguments is
// written as it is, so a "%" in it stays literal.
#pragma once

#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/gofmt.h"

namespace orv::log {

enum class Level : int {
  kEmergency = 0,
  kAlert = 1,
  kCritical = 2,
  kError = 3,
  kWarning = 4,
  kNotice = 5,
  kInfo = 6,
  kDebug = 7,
  kTrace = 8,
};

// Tag ("[I] ") and colour code ("1;34") of a level.
std::string_view LevelTag(Level level);
std::string_view LevelColor(Level level);

// A format text with the source position of the statement that logs it.
struct LogFormat {
  LogFormat(const char* f, std::source_location l = std::source_location::current())  // NOLINT
      : format(f), loc(l) {}
  LogFormat(std::string_view f, std::source_location l = std::source_location::current())  // NOLINT
      : format(f), loc(l) {}
  LogFormat(const std::string& f, std::source_location l = std::source_location::current())  // NOLINT
      : format(f), loc(l) {}
  std::string_view format;
  std::source_location loc;
};

class EngineLogger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  static EngineLogger& Get();

  Level threshold() const { return Level::kDebug; }
  bool Enabled(Level level) const { return level <= threshold(); }

  // Writes one finished message (prefixes included) as a line.
  void Output(Level level, std::string_view text, const std::source_location& loc);

  // Builds the line without writing it (time header included).
  static std::string FormatLine(Level level, std::string_view text, std::string_view file, unsigned line);

  // Tests: send lines to `sink` instead of descriptor 1 (empty sink = back to 1).
  void SetSinkForTest(Sink sink);

 private:
  EngineLogger() = default;
  std::mutex mu_;
  Sink sink_;
};

// Context logger: a list of prefixes in front of every message.
class Logger {
 public:
  Logger() = default;
  Logger(const Logger& o);
  Logger& operator=(const Logger& o);

  // Appends one prefix, written as "[prefix] ".
  Logger& AppendPrefix(std::string prefix);
  // Replaces all prefixes by `prefixes`.
  void ResetPrefixes(std::vector<std::string> prefixes = {});
  std::vector<std::string> Prefixes() const;
  std::string PrefixText() const;
  // An independent copy (for a proxy that appends its own name).
  Logger Spawn() const { return *this; }

  template <class... A>
  void Log(Level level, LogFormat f, const A&... args) const {
    if (!EngineLogger::Get().Enabled(level)) return;
    std::string text;
    if constexpr (sizeof...(A) == 0) {
      text = std::string(f.format);
    } else {
      text = Sprintf(f.format, args...);
    }
    Emit(level, text, f.loc);
  }
  template <class... A>
  void Errorf(LogFormat f, const A&... args) const {
    Log(Level::kError, f, args...);
  }
  template <class... A>
  void Warnf(LogFormat f, const A&... args) const {
    Log(Level::kWarning, f, args...);
  }
  template <class... A>
  void Infof(LogFormat f, const A&... args) const {
    Log(Level::kInfo, f, args...);
  }
  template <class... A>
  void Debugf(LogFormat f, const A&... args) const {
    Log(Level::kDebug, f, args...);
  }
  template <class... A>
  void Tracef(LogFormat f, const A&... args) const {
    Log(Level::kTrace, f, args...);
  }

 private:
  void Emit(Level level, std::string_view message, const std::source_location& loc) const;
  mutable std::mutex mu_;
  std::vector<std::string> prefixes_;
  std::string prefix_text_;
};

// The logger of code that has no context logger: no prefixes.
const Logger& Root();

}  // namespace orv::log
