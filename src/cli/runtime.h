// What the terminal front end runs on: its two output streams, the main loop
// that stands in for the desktop's UI thread (posted functions and signals),
// and reading the password.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/controller/platform.h"

namespace zl::cli {

// Standard output and standard error as whole-line writers, safe from any
// thread. Standard output is a private copy of descriptor 1 taken at start,
// so it keeps going to the terminal or pipe the user gave even while
// descriptor 1 itself is captured.
class Streams {
 public:
  // Takes the copy of descriptor 1; nothing is closed on destruction but it.
  Streams();
  ~Streams();
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;

  // Writes `text` (a line break is added when missing).
  void Out(std::string_view text);
  void Err(std::string_view text);

 private:
  void write(int fd, std::string_view text);
  int out_ = 1;
  std::mutex mu_;
};

// Functions posted from any thread run on the thread inside Run, in posting
// order. SIGINT, SIGTERM and SIGHUP are blocked in the creating thread and in
// every thread started after it, and arrive in Run as calls of the signal
// handler: no work happens inside an asynchronous signal handler.
class MainLoop : public Platform {
 public:
  // Create before any other thread starts. Also ignores SIGPIPE.
  static orv::Result<std::unique_ptr<MainLoop>> Create(Streams& streams);
  ~MainLoop() override;
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  void PostToUi(std::function<void()> fn) override;
  // There is no browser here: the address is printed on standard error.
  orv::Error OpenURL(const std::string& url) override;

  void SetSignalHandler(std::function<void(int signo)> onSignal) { onSignal_ = std::move(onSignal); }
  // Runs posted functions and signal handlers until Quit.
  void Run();
  void Quit() { quit_ = true; }

  // Readable when a blocked signal is pending (for waits outside Run).
  int SignalFd() const { return sigfd_; }
  // Takes one pending signal off the queue; 0 when none.
  int TakeSignal();

  struct Private {};
  MainLoop(Private, Streams& streams, int sigfd, int wakefd);

 private:
  Streams& streams_;
  int sigfd_;
  int wakefd_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::function<void(int)> onSignal_;
  bool quit_ = false;
};

enum class readOutcome { ok, interrupted, failed };

struct secretRead {
  readOutcome outcome = readOutcome::failed;
  std::string value;  // the secret, when ok
  std::string error;  // why not, when failed
  int signo = 0;      // when interrupted
};

// The password from a prompt on the terminal at descriptor `fd`, without echo
// (the terminal's settings come back on every path), or, with `fromStdin`, the
// first line of descriptor `fd` (its line break removed, nothing else). A
// signal pending on `loop` ends the wait.
secretRead readPassword(int fd, bool fromStdin, MainLoop& loop);

// Overwrites the text's bytes before it is dropped.
void wipe(std::string& secret);

}  // namespace zl::cli
