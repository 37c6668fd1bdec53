// Log plumbing kept free of Qt headers (Qt defines "emit" as a macro, which the log handler uses
// as a name).
#pragma once

#include <functional>
#include <string>

namespace zl::app {

using LineFunc = std::function<void(std::string line)>;

// Makes a logger whose handler is guiHandler(out) the process-wide default.
void installGuiLogger(LineFunc out);
// Replaces standard output by the capture pipe; each line goes to `out`.
void captureStdout(LineFunc out);
// One record on the process-wide logger; `level` is -4 debug, 0 info, 4 warn, 8 error.
void logRecord(int level, std::string message);
void logInfo(std::string message);

}  // namespace zl::app
