/*
 * Renders levels and attribute values as text and passes records to the process-wide handler. A
 * logger asks its handler whether a level is enabled, then stamps the record and hands it over.
 * Until another handler is installed, a built-in one writes to descriptor 2. The current handler
 * sits behind one mutex, which is held only while the pointer is copied or replaced, not while a
 * record is written.
 */
#include "core/logcapture/slog.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

#include "base/duration.h"
#include "base/gofmt.h"

namespace zl::slog {

std::string LevelName(Level level) {
  auto named = [](const char* base, int off) {
    std::string s = base;
    // Only the plus sign is added by hand, since to_string already writes the minus: level 6 gives
    // "warn+2", level -6 gives "debug-2".
    if (off > 0) s.push_back('+');
    if (off != 0) s.append(std::to_string(off));
    return s;
  };
  if (level < kLevelInfo) return named("debug", level - kLevelDebug);
  if (level < kLevelWarn) return named("info", level - kLevelInfo);
  if (level < kLevelError) return named("warn", level - kLevelWarn);
  return named("error", level - kLevelError);
}

std::string Value::Text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          return orv::FormatDuration(v);
        } else if constexpr (std::is_same_v<T, orv::Error>) {
          // An empty error prints like an unset value.
          return v ? v.Text() : "<nil>";
        } else {
          return orv::Sprintf("%v", v);
        }
      },
      v_);
}

void Logger::Log(Level level, std::string message, std::vector<Attr> attrs) const {
  // The level is checked before the clock is read, so a disabled record costs only its arguments.
  if (!handler_ || !handler_->Enabled(level)) return;
  Record r{std::chrono::system_clock::now(), level, std::move(message), std::move(attrs)};
  (void)handler_->Handle(r);
}

namespace {

// The handler in place before the program installs its own.
class StderrHandler : public Handler {
 public:
  explicit StderrHandler(std::vector<Attr> attrs = {}) : attrs_(std::move(attrs)) {}
  bool Enabled(Level level) const override { return level >= kLevelInfo; }
  orv::Error Handle(const Record& r) override {
    std::time_t t = std::chrono::system_clock::to_time_t(r.time);
    std::tm tm{};
    localtime_r(&t, &tm);
    char head[32];
    std::strftime(head, sizeof(head), "%Y/%m/%d %H:%M:%S ", &tm);
    std::string name = LevelName(r.level);
    // Only ASCII letters change, so an offset survives: "info+2" becomes "INFO+2".
    for (auto& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    std::string line = head + name + " " + r.message;
    // The logger's own attributes come before the record's. The cast gives both list entries the
    // same pointer type.
    for (const std::vector<Attr>* list : {static_cast<const std::vector<Attr>*>(&attrs_), &r.attrs})
      for (const auto& a : *list) line += " " + a.key + "=" + a.value.Text();
    line += "\n";
    std::size_t done = 0;
    // write may take only part of the line, so the loop goes on from the first unwritten byte.
    while (done < line.size()) {
      ssize_t n = ::write(2, line.data() + done, line.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return {};
  }
  // Builds a new handler, so loggers that share this one keep their attributes unchanged.
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) override {
    std::vector<Attr> all = attrs_;
    for (auto& a : attrs) all.push_back(std::move(a));
    return std::make_shared<StderrHandler>(std::move(all));
  }
  std::shared_ptr<Handler> WithGroup(std::string) override { return shared_from_this(); }

 private:
  std::vector<Attr> attrs_;
};

std::mutex& DefaultMu() {
  static std::mutex mu;
  return mu;
}

// Created on first use, so logging works even during static initialization.
std::shared_ptr<Handler>& DefaultHandler() {
  static std::shared_ptr<Handler> h = std::make_shared<StderrHandler>();
  return h;
}

}  // namespace

// The returned logger shares ownership of its handler and keeps using it after a later SetDefault.
Logger Default() {
  std::lock_guard lock(DefaultMu());
  return Logger(DefaultHandler());
}

void SetDefault(Logger logger) {
  std::lock_guard lock(DefaultMu());
  // A logger without a handler leaves the current one in place.
  if (logger.handler()) DefaultHandler() = logger.handler();
}

}  // namespace zl::slog
