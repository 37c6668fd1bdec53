/*
 * Turns a message into one coloured, time-stamped line and writes it to descriptor 1, or to a sink
 * when one is set. A Logger puts its prefix text in front and hands the result to the shared
 * EngineLogger, whose Output filters by level, formats, and then writes under its lock. Each
 * Logger guards its prefixes with its own mutex, which keeps the list and its ready-made text in
 * step.
 */
#include "engine/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

namespace orv::log {

std::string_view LevelTag(Level level) {
  static constexpr std::string_view kTags[] = {"[M] ", "[A] ", "[C] ", "[E] ", "[W] ", "[N] ", "[I] ", "[D] ", "[T] "};
  auto i = static_cast<int>(level);
  return i >= 0 && i <= 8 ? kTags[i] : std::string_view("[?] ");
}

std::string_view LevelColor(Level level) {
  static constexpr std::string_view kColors[] = {"1;37", "1;36", "1;35", "1;31", "1;33",
                                                 "1;32", "1;34", "1;34", "1;34"};
  auto i = static_cast<int>(level);
  return i >= 0 && i <= 8 ? kColors[i] : std::string_view("1;34");
}

EngineLogger& EngineLogger::Get() {
  static EngineLogger logger;
  return logger;
}

std::string EngineLogger::FormatLine(Level level, std::string_view text, std::string_view file, unsigned line) {
  auto slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  if (file.empty()) {
    file = "???";
    line = 0;
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string out;
  out.reserve(48 + text.size() + file.size());
  fmt::format_to(std::back_inserter(out), "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out += "\x1b[";
  out += LevelColor(level);
  out += "m";
  out += LevelTag(level);
  fmt::format_to(std::back_inserter(out), "[{}:{}] ", file, line);
  out += text;
  out += "\x1b[0m\n";
  return out;
}

void EngineLogger::Output(Level level, std::string_view text, const std::source_location& loc) {
  if (!Enabled(level)) return;
  std::string line = FormatLine(level, text, loc.file_name() ? loc.file_name() : "", loc.line());
  std::lock_guard lock(mu_);
  // The sink runs with mu_ held, so it must not log or replace the sink itself: one thread cannot
  // lock a std::mutex twice.
  if (sink_) {
    sink_(line);
    return;
  }
  // Descriptor 1 as it is now: after the capture is installed it is the pipe.
  std::size_t done = 0;
  // A write may take part of the line. The loop sends the rest under the same lock, so lines of
  // other threads using this logger cannot land in between.
  while (done < line.size()) {
    ssize_t n = ::write(1, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failed log write
    }
    done += static_cast<std::size_t>(n);
  }
}

void EngineLogger::SetSinkForTest(Sink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

Logger::Logger(const Logger& o) {
  std::lock_guard lock(o.mu_);
  prefixes_ = o.prefixes_;
  prefix_text_ = o.prefix_text_;
}

Logger& Logger::operator=(const Logger& o) {
  if (this == &o) return *this;
  // Copies out under the other object's lock, then stores under this one. Holding both at once
  // could deadlock two threads that assign a to b and b to a.
  std::vector<std::string> p;
  std::string t;
  {
    std::lock_guard lock(o.mu_);
    p = o.prefixes_;
    t = o.prefix_text_;
  }
  std::lock_guard lock(mu_);
  prefixes_ = std::move(p);
  prefix_text_ = std::move(t);
  return *this;
}

Logger& Logger::AppendPrefix(std::string prefix) {
  std::lock_guard lock(mu_);
  // Has to come before the move below, which gives up the contents of prefix.
  prefix_text_ += "[" + prefix + "] ";
  prefixes_.push_back(std::move(prefix));
  return *this;
}

void Logger::ResetPrefixes(std::vector<std::string> prefixes) {
  std::string text;
  for (const auto& p : prefixes) text += "[" + p + "] ";
  std::lock_guard lock(mu_);
  prefixes_ = std::move(prefixes);
  prefix_text_ = std::move(text);
}

std::vector<std::string> Logger::Prefixes() const {
  std::lock_guard lock(mu_);
  return prefixes_;
}

std::string Logger::PrefixText() const {
  std::lock_guard lock(mu_);
  return prefix_text_;
}

void Logger::Emit(Level level, std::string_view message, const std::source_location& loc) const {
  // The prefixes are put in front of the formatted message rather than
  // formatted with it, so a "%" in a run id or proxy name cannot eat an argument.
  std::string text = PrefixText();
  text += message;
  EngineLogger::Get().Output(level, text, loc);
}

const Logger& Root() {
  static const Logger root;
  return root;
}

}  // namespace orv::log
