// The capture replaces descriptor 1, so each case runs in a child process
// that reports the delivered lines back over a pipe.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/logcapture/stdout_hook.h"
#include "engine/log/log.h"

namespace zl {
namespace {

// write() may take just part of the data, so this loops until all of it is out. A failure other
// than EINTR ends the process with status 3, which the parent sees as an unclean exit.
void WriteAll(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) _exit(3);
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

struct ChildResult {
  std::vector<std::string> lines;
  // The raw value from waitpid, to be read with ExitedCleanly; the initial -1 does not count as a
  // clean exit.
  int status = -1;
};

// Runs `scenario` in a child with the capture installed; returns the lines.
ChildResult RunCaptured(const std::function<void()>& scenario) {
  int res[2];
  EXPECT_EQ(::pipe(res), 0);
  // Text still buffered at the fork would exist in both processes, and the child's copy could end
  // up in the capture.
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(res[0]);
    ::alarm(90);  // a blocked writer or a stalled reader ends the child
    int out = res[1];
    // Each line travels as an 8-byte length and then its bytes, so its content needs no escaping.
    // The callback writes to the result pipe, not to descriptor 1, which would feed the lines back
    // into the capture.
    auto cap = StdoutCapture::Install([out](std::string line) {
      std::uint64_t n = line.size();
      WriteAll(out, &n, sizeof(n));
      WriteAll(out, line.data(), line.size());
    });
    if (!cap) _exit(2);
    scenario();
    // Stop() comes before the result pipe is closed, as the callback may still have lines to
    // write, such as a last one without a newline.
    cap->Stop();
    ::close(out);
    _exit(0);
  }
  ::close(res[1]);
  std::string all;
  char buf[1 << 16];
  // Reads to the end of the pipe before waiting for the child: the other way round, a child with
  // more output than the pipe holds would block forever. The end comes once the child's copy of
  // the write end is closed too.
  for (;;) {
    ssize_t n = ::read(res[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(res[0]);
  ChildResult r;
  ::waitpid(pid, &r.status, 0);
  std::size_t pos = 0;
  // A line of 5 bytes takes 8 + 5 = 13, so the next length is read at offset 13.
  while (pos + 8 <= all.size()) {
    std::uint64_t n = 0;
    std::memcpy(&n, all.data() + pos, 8);
    pos += 8;
    r.lines.push_back(all.substr(pos, n));
    pos += n;
  }
  return r;
}

bool ExitedCleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

TEST(StdoutCapture, EngineLinesArriveWithoutColour) {
  // The log text contains the line number of the call, and Infof stands four lines below this one.
  // Adding or removing lines between them means changing the 4.
  constexpr unsigned kLine = __LINE__ + 4;
  auto r = RunCaptured([] {
    orv::log::Logger xl;
    xl.AppendPrefix("run7");
    xl.Infof("login to server success, get run id [%s]", "run7");
    // Without arguments the percent sign has to come through unchanged.
    xl.Warnf("100% sure");
  });
  ASSERT_TRUE(ExitedCleanly(r.status)) << r.status;
  ASSERT_EQ(r.lines.size(), 2u);
  for (const auto& l : r.lines) EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
  ASSERT_GE(r.lines[0].size(), 20u);
  EXPECT_EQ(r.lines[0].substr(20),
            "[I] [capture_test.cpp:" + std::to_string(kLine) + "] [run7] login to server success, get run id [run7]");
  EXPECT_EQ(r.lines[1].substr(r.lines[1].find("] [run7] ")), "] [run7] 100% sure");
}

TEST(StdoutCapture, LineRules) {
  auto r = RunCaptured([] {
    // The \r before a newline goes, one inside a line stays. An empty line and one with nothing
    // but colour codes are dropped, while three spaces are kept. The last piece arrives although
    // no newline ends it.
    const char raw[] = "crlf\r\n\x1b[1;34m\x1b[0m\n\n   \nin\rside\nno newline at end";
    WriteAll(1, raw, sizeof(raw) - 1);
  });
  ASSERT_TRUE(ExitedCleanly(r.status));
  EXPECT_EQ(r.lines, (std::vector<std::string>{"crlf", "   ", "in\rside", "no newline at end"}));
}

TEST(StdoutCapture, OverlongLineDoesNotStopTheReader) {
  auto r = RunCaptured([] {
    std::string big(3 * kCaptureMaxLine, 'z');
    big += "\nafter\n";
    WriteAll(1, big.data(), big.size());  // far more than the pipe holds
    WriteAll(1, "second\n", 7);
  });
  ASSERT_TRUE(ExitedCleanly(r.status)) << r.status;
  // The long line is cut at the limit into three full pieces, and the newline right behind them
  // adds no empty fourth; "after" and "second" make five.
  ASSERT_EQ(r.lines.size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.lines[i], std::string(kCaptureMaxLine, 'z'));
  EXPECT_EQ(r.lines[3], "after");
  EXPECT_EQ(r.lines[4], "second");
}

TEST(StdoutCapture, ManyWritersAreNeverBlocked) {
  // 4 x 2000 lines of 1003 bytes are about 8 MB, so the writers depend on the reader draining the
  // pipe. On Linux a pipe write of up to 4096 bytes is atomic, which keeps lines from different
  // threads apart.
  constexpr int kThreads = 4, kLines = 2000;
  auto r = RunCaptured([] {
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        std::string line = std::to_string(t) + ":" + std::string(1000, static_cast<char>('a' + t)) + "\n";
        for (int i = 0; i < kLines; ++i) WriteAll(1, line.data(), line.size());
      });
    }
    for (auto& w : writers) w.join();
  });
  ASSERT_TRUE(ExitedCleanly(r.status)) << r.status;
  ASSERT_EQ(r.lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& l : r.lines) {
    // A digit, a colon and 1000 letters, with the newline removed; mixed-up writes would show as a
    // wrong length or a foreign letter.
    ASSERT_EQ(l.size(), 1002u);
    int t = l[0] - '0';
    ASSERT_EQ(l.substr(2), std::string(1000, static_cast<char>('a' + t)));
  }
}

TEST(StdoutCapture, ProgramPrintsAndChildProcesses) {
  auto r = RunCaptured([] {
    std::printf("from printf %d\n", 5);
    // Output to a pipe is fully buffered: without the flush this text would miss its place before
    // the echo, and the final _exit would discard it.
    std::fflush(stdout);
    if (std::system("echo from-child") != 0) _exit(4);
  });
  ASSERT_TRUE(ExitedCleanly(r.status)) << r.status;
  EXPECT_EQ(r.lines, (std::vector<std::string>{"from printf 5", "from-child"}));
}

// Runs `child` in a child process whose standard output starts as a pipe to
// us; returns everything that reached that pipe.
std::string RunChildRaw(const std::function<void(int out)>& child, int* status) {
  int res[2];
  EXPECT_EQ(::pipe(res), 0);
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(res[0]);
    ::alarm(90);
    ::dup2(res[1], 1);
    // `out` still leads to the parent after a hook has replaced descriptor 1, so callbacks can
    // report through it.
    child(res[1]);
    _exit(5);  // child() ends the process itself
  }
  ::close(res[1]);
  std::string all;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(res[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(res[0]);
  ::waitpid(pid, status, 0);
  return all;
}

TEST(HookStdout, CapturesForTheRestOfTheProcess) {
  int status = -1;
  std::string got = RunChildRaw(
      [](int out) {
        hookStdout([out](std::string line) {
          std::string tagged = "captured:" + line;
          tagged.push_back('\n');
          WriteAll(out, tagged.data(), tagged.size());
          if (line == "END") _exit(0);  // the reader itself never stops
        });
        std::printf("\x1b[1;31mred\x1b[0m\n");
        std::fflush(stdout);
        WriteAll(1, "END\n", 4);
        ::pause();
      },
      &status);
  EXPECT_TRUE(ExitedCleanly(status)) << status;
  EXPECT_EQ(got, "captured:red\ncaptured:END\n");
}

TEST(HookStdout, PipeFailureLeavesStdoutAlone) {
  int status = -1;
  std::string got = RunChildRaw(
      [](int) {
        // No descriptor left for a pipe.
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        // The limit goes just above the highest open descriptor, and the gaps below it are filled.
        // With 0, 1, 2 and 5 open, the limit becomes 6 and 3 and 4 are taken, so no number is left
        // for a pipe.
        int highest = 0;
        for (int fd = 0; fd < 1024; ++fd)
          if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
        lim.rlim_cur = static_cast<rlim_t>(highest + 1);
        ::setrlimit(RLIMIT_NOFILE, &lim);
        for (int fd = 0; fd <= highest; ++fd)
          if (::fcntl(fd, F_GETFD) < 0) ::dup2(2, fd);  // fill the holes
        // No line may arrive here; if one did, status 6 would fail the test.
        hookStdout([](std::string) { _exit(6); });
        WriteAll(1, "plain\n", 6);
        _exit(0);
      },
      &status);
  EXPECT_TRUE(ExitedCleanly(status)) << status;
  EXPECT_EQ(got, "plain\n");
}

}  // namespace
}  // namespace zl
