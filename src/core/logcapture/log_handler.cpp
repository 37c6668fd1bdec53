/*
 * Turns a log record into one line of text, stamped with the local time of day and followed by its
 * attributes in their given order, and passes it to the callback.
 */
#include "core/logcapture/log_handler.h"

#include <ctime>

namespace zl {

std::string guiHandler::FormatRecord(const slog::Record& record) {
  std::time_t t = std::chrono::system_clock::to_time_t(record.time);
  std::tm tm{};
  localtime_r(&t, &tm);
  char clock[16];
  std::strftime(clock, sizeof(clock), "%H:%M:%S", &tm);
  std::string line = std::string(clock) + " [" + slog::LevelName(record.level) + "] " + record.message;
  for (const auto& a : record.attrs) line += " " + a.key + "=" + a.value.Text();
  return line;
}

orv::Error guiHandler::Handle(const slog::Record& record) {
  // With an empty callback the record is dropped and success is still returned.
  if (emit) emit(FormatRecord(record));
  return {};
}

}  // namespace zl
