// The program's handler of the process-wide structured logger: one line per
// record, "15:04:05 [info] message key=value", handed to `emit`.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/logcapture/slog.h"

namespace zl {

class guiHandler : public slog::Handler {
 public:
  explicit guiHandler(std::function<void(std::string)> emit) : emit(std::move(emit)) {}

  // Information and above; debug records are not shown.
  bool Enabled(slog::Level level) const override { return level >= slog::kLevelInfo; }
  orv::Error Handle(const slog::Record& record) override;
  // Attributes of derived loggers and groups are dropped: the same handler.
  std::shared_ptr<slog::Handler> WithAttrs(std::vector<slog::Attr>) override { return shared_from_this(); }
  std::shared_ptr<slog::Handler> WithGroup(std::string) override { return shared_from_this(); }

  // The line Handle passes on.
  static std::string FormatRecord(const slog::Record& record);

 private:
  std::function<void(std::string)> emit;
};

}  // namespace zl
