/*
 * Thin wrappers around the log capture library; installGuiLogger replaces the process-wide default
 * logger that logRecord and logInfo look up per call, so earlier records miss its callback.
 */
#include "app/log_setup.h"

#include <memory>

#include "core/logcapture/log_handler.h"
#include "core/logcapture/slog.h"
#include "core/logcapture/stdout_hook.h"

namespace zl::app {

void installGuiLogger(LineFunc out) { slog::SetDefault(slog::Logger(std::make_shared<guiHandler>(std::move(out)))); }

void captureStdout(LineFunc out) { hookStdout(std::move(out)); }

void logRecord(int level, std::string message) { slog::Default().Log(level, std::move(message)); }

void logInfo(std::string message) { slog::Default().Info(std::move(message)); }

}  // namespace zl::app
