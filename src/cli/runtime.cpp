/*
 * Provides the program's output, event loop and password prompt. Streams writes whole texts under
 * a lock, with results going to its own duplicate of standard output. MainLoop turns signals into
 * readable events through a signalfd and is woken by an eventfd when another thread queues a
 * function. readPassword polls the same signalfd before the loop runs, so an interrupt at the
 * prompt still restores the terminal.
 */
#include "cli/runtime.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "cli/texts.h"

namespace zl::cli {
namespace {

constexpr std::size_t kMaxPassword = 64 * 1024;

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed pipe or a full disk: nothing more to do
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

Streams::Streams() {
  // The duplicate keeps the original standard output reachable after descriptor 1 is redirected.
  // If duplication fails, out_ is left as it was.
  int fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (fd >= 0) out_ = fd;
}

Streams::~Streams() {
  if (out_ != 1) ::close(out_);
}

void Streams::write(int fd, std::string_view text) {
  // The newline is added before the single locked write, so texts from different threads do not
  // mix within a line.
  std::string line(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(mu_);
  writeAll(fd, line);
}

void Streams::Out(std::string_view text) { write(out_, text); }
void Streams::Err(std::string_view text) { write(2, text); }

orv::Result<std::unique_ptr<MainLoop>> MainLoop::Create(Streams& streams) {
  sigset_t set = handledSignals();
  // A signalfd receives only blocked signals. Threads inherit the mask, so this must run before
  // any are started.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return orv::Error::New(fmt::format("block signals: {}", strerror(rc)));
  }
  ::signal(SIGPIPE, SIG_IGN);
  int sigfd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigfd < 0) return orv::Error::New(fmt::format("signalfd: {}", strerror(errno)));
  int wakefd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakefd < 0) {
    ::close(sigfd);
    return orv::Error::New(fmt::format("eventfd: {}", strerror(errno)));
  }
  return std::make_unique<MainLoop>(Private{}, streams, sigfd, wakefd);
}

MainLoop::MainLoop(Private, Streams& streams, int sigfd, int wakefd)
    : streams_(streams), sigfd_(sigfd), wakefd_(wakefd) {}

MainLoop::~MainLoop() {
  ::close(sigfd_);
  ::close(wakefd_);
}

void MainLoop::PostToUi(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  // The function is queued before the wake-up is written, so the loop finds it when it wakes.
  std::uint64_t one = 1;
  while (::write(wakefd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

orv::Error MainLoop::OpenURL(const std::string& url) {
  streams_.Err("Open in a browser: " + terminalSafe(url));
  return {};
}

// The descriptor does not block: 0 means that no signal is waiting, which ends the loop in Run.
int MainLoop::TakeSignal() {
  signalfd_siginfo info{};
  for (;;) {
    ssize_t n = ::read(sigfd_, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

void MainLoop::Run() {
  while (!quit_) {
    pollfd fds[2] = {{sigfd_, POLLIN, 0}, {wakefd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) {
      while (int signo = TakeSignal()) {
        if (onSignal_) onSignal_(signo);
        if (quit_) return;
      }
    }
    if (fds[1].revents & POLLIN) {
      // The read resets the counter, so one wake-up may stand for several posts and the whole
      // queue is taken. A post after the swap raises the counter again.
      std::uint64_t count = 0;
      (void)!::read(wakefd_, &count, sizeof count);
      std::deque<std::function<void()>> batch;
      {
        std::lock_guard lock(mu_);
        // Swapping lets the functions run without the lock, so they may call PostToUi themselves.
        batch.swap(queue_);
      }
      for (auto& fn : batch) {
        fn();
        if (quit_) return;
      }
    }
  }
}

void wipe(std::string& secret) {
  // Unlike a plain memset, explicit_bzero is not optimised away when the string is not read again.
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

secretRead readPassword(int fd, bool fromStdin, MainLoop& loop) {
  secretRead r;
  const bool tty = ::isatty(fd) == 1;
  termios saved{};
  bool restore = false;
  if (!fromStdin) {
    if (!tty) {
      r.error = "standard input is not a terminal: pass the password with --password-stdin";
      return r;
    }
    if (::tcgetattr(fd, &saved) == 0) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // Echo is restored later only if it was really switched off here. TCSAFLUSH also drops
      // anything typed before the prompt.
      restore = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    }
    writeAll(2, "Password: ");
  }

  std::string got;
  char buf[512];
  bool done = false, eof = false;
  while (!done) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {loop.SignalFd(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = fmt::format("read password: {}", strerror(errno));
      break;
    }
    if (fds[1].revents & POLLIN) {
      r.signo = loop.TakeSignal();
      if (r.signo != 0) {
        r.outcome = readOutcome::interrupted;
        break;
      }
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    // One byte at a time past what a line needs is never taken from the input.
    ssize_t k = ::read(fd, buf, 1);
    if (k < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      r.error = fmt::format("read password: {}", strerror(errno));
      break;
    }
    if (k == 0) {
      eof = true;
      done = true;
      break;
    }
    if (buf[0] == '\n') {
      done = true;
    } else {
      got.push_back(buf[0]);
      // Tested after the byte is added: 65536 bytes pass and the next one fails.
      if (got.size() > kMaxPassword) {
        r.error = "the password is too long";
        break;
      }
    }
  }
  explicit_bzero(buf, sizeof buf);
  if (restore) ::tcsetattr(fd, TCSAFLUSH, &saved);
  if (!fromStdin) writeAll(2, "\n");

  if (done && r.error.empty()) {
    // A line ending in "\r\n" leaves the "\r" behind. Input that ends without a newline is
    // accepted unless it is empty.
    if (!got.empty() && got.back() == '\r') got.pop_back();
    if (eof && got.empty()) {
      r.error = fromStdin ? "no password on standard input" : "no password given";
    } else {
      r.outcome = readOutcome::ok;
      r.value = std::move(got);
      return r;
    }
  }
  // Interrupted and failed reads come here, so a partly typed password is wiped too.
  wipe(got);
  return r;
}

}  // namespace zl::cli
