// Capture of the process's standard output. A pipe replaces descriptor 1;
// a reader thread splits what arrives into lines (a CR right before the LF
// is removed), strips colour sequences ("\x1b[...m"), drops lines that end
// up empty, keeps blank ones, and hands each line to `emit`. A line longer
// than 1 MiB is passed on in 1 MiB pieces, so the reader never stalls and
// writers never block on a full pipe.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace zl {

using EmitFunc = std::function<void(std::string line)>;

inline constexpr std::size_t kCaptureInitialBuffer = 64 * 1024;
inline constexpr std::size_t kCaptureMaxLine = 1024 * 1024;

// Removes every "\x1b[" digits-and-semicolons "m" sequence.
std::string StripColorEscapes(std::string_view line);

// Splits a byte stream into lines and passes on the non-empty ones (after
// CR and colour stripping). Pure; the capture's reader uses it.
class LineSplitter {
 public:
  explicit LineSplitter(EmitFunc emit, std::size_t max_line = kCaptureMaxLine);
  void Feed(std::string_view bytes);
  // End of stream: a last line without a line feed is delivered.
  void Finish();

 private:
  void Deliver(std::string_view line, bool complete);
  EmitFunc emit_;
  std::size_t max_line_;
  std::string pending_;
};

class StdoutCapture {
 public:
  // Puts a pipe on descriptor 1 and starts the reader. Returns nullptr, with
  // standard output left as it was, when the pipe cannot be made.
  static std::unique_ptr<StdoutCapture> Install(EmitFunc emit);

  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  // Stops the capture if it was not detached.
  ~StdoutCapture();

  struct Private {};  // keeps construction to Install
  explicit StdoutCapture(Private) {}

  // Puts the previous standard output back and waits for the reader to
  // deliver everything written so far. (Writers that still hold the pipe,
  // such as child processes, keep the reader alive until they exit.)
  void Stop();
  // Leaves the capture running for the rest of the process.
  void Detach();

 private:
  int saved_stdout_ = -1;
  std::thread reader_;
  bool active_ = false;
};

// Installs the capture for the life of the process and returns at once.
// A failed pipe leaves standard output alone, silently.
void hookStdout(EmitFunc emit);

}  // namespace zl
