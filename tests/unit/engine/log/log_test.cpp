/*
 * Checks how a Logger lays out its lines and how they reach standard output. The fixture tests
 * catch finished lines through the test sink of the shared EngineLogger and compare the bytes
 * after the 20-character time header, since the time differs on each run. FormatLine is also
 * called directly, with no sink. The last test sets no sink, points descriptor 1 at a pipe and
 * parses what several threads wrote.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "engine/log/log.h"

namespace orv::log {
namespace {

// Collects lines through the test sink.
class EngineLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineLogger::Get().SetSinkForTest([this](std::string_view line) { lines.emplace_back(line); });
  }
  // The sink's lambda holds a pointer to this fixture, so it must be gone before `lines` is
  // destroyed.
  void TearDown() override { EngineLogger::Get().SetSinkForTest(nullptr); }
  std::vector<std::string> lines;
};

// "2024/05/01 09:05:03 ": 19 characters and a blank.
bool IsTimeHeader(std::string_view s) {
  // A 'd' accepts a digit and any other character must match itself. The size check comes first,
  // which keeps s[i] in range.
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (s.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return false;
  }
  return true;
}

TEST_F(EngineLogTest, LineLayout) {
  Logger xl;
  xl.AppendPrefix("run1");
  Logger proxy = xl.Spawn();
  proxy.AppendPrefix("web");
  // clang-format off
  proxy.Infof("start proxy %s on %d", "web", 8080); const unsigned line = __LINE__;
  // clang-format on
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  // On a shorter line the substr(20) below would throw, so the test stops here instead.
  ASSERT_GE(l.size(), 20u);
  EXPECT_TRUE(IsTimeHeader(l.substr(0, 20))) << l;
  EXPECT_EQ(l.substr(20),
            "\x1b[1;34m[I] [log_test.cpp:" + std::to_string(line) + "] [run1] [web] start proxy web on 8080\x1b[0m\n");
  // The parent keeps its own prefixes.
  EXPECT_EQ(xl.Prefixes(), std::vector<std::string>{"run1"});
  EXPECT_EQ(proxy.PrefixText(), "[run1] [web] ");
}

TEST_F(EngineLogTest, LevelsTagsAndColours) {
  struct Case {
    Level level;
    std::string tag;
    std::string color;
  };
  const Case cases[] = {
      {Level::kEmergency, "[M] ", "1;37"}, {Level::kAlert, "[A] ", "1;36"},   {Level::kCritical, "[C] ", "1;35"},
      {Level::kError, "[E] ", "1;31"},     {Level::kWarning, "[W] ", "1;33"}, {Level::kNotice, "[N] ", "1;32"},
      {Level::kInfo, "[I] ", "1;34"},      {Level::kDebug, "[D] ", "1;34"},
  };
  Logger xl;
  for (const auto& c : cases) {
    lines.clear();
    xl.Log(c.level, "m");
    ASSERT_EQ(lines.size(), 1u);
    // Eleven characters are compared: 2 for the escape start, 4 for a colour such as "1;37", 1 for
    // 'm' and 4 for the tag. Info and debug share a colour, so only the tag tells them apart.
    EXPECT_EQ(lines[0].substr(20, 2 + c.color.size() + 1 + 4), "\x1b[" + c.color + "m" + c.tag);
  }
  lines.clear();
  xl.Tracef("dropped %d", 1);
  xl.Log(Level::kTrace, "dropped");
  EXPECT_TRUE(lines.empty());
  xl.Debugf("kept");
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(EngineLogTest, FormattingRules) {
  Logger xl;
  xl.Warnf("100% done, %d left");  // no arguments: as it is
  xl.Warnf("reconnect to server error: %v, wait %v for another retry", Error::New("dial tcp: refused"),
           std::chrono::seconds(20));
  xl.Infof("proxy added: %s", std::vector<std::string>{"web", "api"});
  Logger odd;
  odd.AppendPrefix("50%s off");  // a prefix never takes part in formatting
  // The percent sign comes from an argument, and text that was put in is not formatted again.
  odd.Errorf("[%s] start error: %v", "p", Error::New("rate 100%"));
  ASSERT_EQ(lines.size(), 4u);
  // Looks for the end of the location tag and returns what follows, prefixes included. The 5
  // characters cut off are the four of the colour reset and the newline.
  auto msg = [&](std::size_t i) {
    std::string s = lines[i];
    auto start = s.find("] ", s.find("[log_test.cpp:")) + 2;
    return s.substr(start, s.size() - start - 5);  // without "\x1b[0m\n"
  };
  EXPECT_EQ(msg(0), "100% done, %d left");
  EXPECT_EQ(msg(1), "reconnect to server error: dial tcp: refused, wait 20s for another retry");
  EXPECT_EQ(msg(2), "proxy added: [web api]");
  EXPECT_EQ(msg(3), "[50%s off] [p] start error: rate 100%");
}

TEST(EngineLogLine, UnknownLocation) {
  std::string l = EngineLogger::FormatLine(Level::kError, "x", "", 7);
  EXPECT_EQ(l.substr(20), "\x1b[1;31m[E] [???:0] x\x1b[0m\n");
  // The 19 characters are 7 of colour, 4 of tag and the 8 of "[c.cpp:7"; the directories are
  // dropped.
  EXPECT_EQ(EngineLogger::FormatLine(Level::kError, "x", "/a/b/c.cpp", 7).substr(20, 19), "\x1b[1;31m[E] [c.cpp:7");
}

// Lines go to descriptor 1 as it is at the time of writing, whole, even with
// several threads logging at once.
TEST(EngineLogFd, WritesWholeLinesToCurrentStdout) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string got;
  // The reader must run alongside the writers: 800 lines of over 3000 bytes are far more than a
  // pipe holds, so without it the writers would block and never be joined.
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(p[0], buf, sizeof(buf));
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  // Text still buffered by stdio would otherwise be flushed into the pipe and break the parsing
  // below.
  fflush(stdout);
  int saved = ::dup(1);
  ASSERT_GE(saved, 0);
  // Descriptor 1 is now a second write end. The first is closed next, or the reader would see no
  // end of file when descriptor 1 is restored.
  ASSERT_EQ(::dup2(p[1], 1), 1);
  ::close(p[1]);
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      Logger xl;
      std::string name = "t";
      name.push_back(static_cast<char>('0' + t));
      xl.AppendPrefix(name);
      std::string pad(3000, static_cast<char>('a' + t));  // larger than an atomic pipe write
      for (int i = 0; i < kLines; ++i) xl.Infof("%d %s", i, pad);
    });
  }
  // Joined before descriptor 1 is restored, so that no line goes to the real output and is missing
  // from the count.
  for (auto& w : writers) w.join();
  ::dup2(saved, 1);  // closes the pipe's last write end
  ::close(saved);
  reader.join();
  ::close(p[0]);

  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < got.size()) {
    auto nl = got.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = got.substr(pos, nl - pos);
    ASSERT_TRUE(IsTimeHeader(line.substr(0, 20))) << line.substr(0, 120);
    const std::string head = "\x1b[1;34m[I] [log_test.cpp:";
    ASSERT_EQ(line.substr(20, head.size()), head);
    // The search starts behind the location's opening, so it finds the thread's prefix; four
    // characters on is the digit, as in "] [t2".
    auto tpos = line.find("] [t", 20 + head.size());
    ASSERT_NE(tpos, std::string::npos);
    int t = line[tpos + 4] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // Thread 2 pads with 'c', so a line mixed with another thread's bytes or cut short does not
    // end in 3000 of its own letter.
    std::string tail = std::string(3000, static_cast<char>('a' + t)) + "\x1b[0m";
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << "line of thread " << t << " was cut";
    ++count;
    pos = nl + 1;
  }
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace orv::log
