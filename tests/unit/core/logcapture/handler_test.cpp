/*
 * Checks how log output becomes display lines: level names, the one-line text of a log record, the
 * handler that passes such lines to a callback, and the splitter that turns raw output chunks into
 * lines without colour codes. Expected strings are compared exactly, so spacing, zero padding and
 * attribute order are part of what is fixed here. Times are built in the local zone, which keeps
 * the results the same on machines in different zones.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "core/logcapture/log_handler.h"
#include "core/logcapture/slog.h"
#include "core/logcapture/stdout_hook.h"

namespace zl {
namespace {

using namespace std::chrono_literals;

// A level between two named ones is written as the named level below it plus the distance; one
// under debug gets a negative distance. The raw value -1 gives debug+3, which puts debug at -4.
TEST(SlogLevel, Names) {
  struct Case {
    slog::Level level;
    std::string want;
  };
  const Case cases[] = {
      {slog::kLevelDebug, "debug"},     {slog::kLevelInfo, "info"},         {slog::kLevelWarn, "warn"},
      {slog::kLevelError, "error"},     {slog::kLevelInfo + 2, "info+2"},   {slog::kLevelDebug - 2, "debug-2"},
      {slog::kLevelWarn + 3, "warn+3"}, {slog::kLevelError + 5, "error+5"}, {-1, "debug+3"}};
  for (const auto& c : cases) EXPECT_EQ(slog::LevelName(c.level), c.want) << c.level;
}

// mktime reads the fields as local time, so a formatter that prints local time gives back the same
// clock digits in whatever zone the test runs.
std::chrono::system_clock::time_point LocalTime(int h, int m, int s) {
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 4;
  tm.tm_mday = 1;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving applies; a fixed 0 would move
  // the hour in zones where it is in force on this day.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(GuiHandler, FormatsTimeLevelMessageAndAttributes) {
  slog::Record r{LocalTime(9, 5, 3), slog::kLevelWarn, "disk low", {{"free", 42}, {"path", "/tmp"}}};
  EXPECT_EQ(guiHandler::FormatRecord(r), "09:05:03 [warn] disk low free=42 path=/tmp");
  slog::Record info{LocalTime(21, 0, 9), slog::kLevelInfo + 2, "status: connected (2 active)", {}};
  EXPECT_EQ(guiHandler::FormatRecord(info), "21:00:09 [info+2] status: connected (2 active)");
  // One attribute per value type: 64 seconds must come out as 1m4s and the error as its bare
  // message.
  slog::Record values{LocalTime(0, 0, 0),
                      slog::kLevelError,
                      "m",
                      {{"ok", true},
                       {"ratio", 1.5},
                       {"wait", std::chrono::nanoseconds(64s)},
                       {"err", orv::Error::New("boom")},
                       {"n", -3}}};
  EXPECT_EQ(guiHandler::FormatRecord(values), "00:00:00 [error] m ok=true ratio=1.5 wait=1m4s err=boom n=-3");
}

TEST(GuiHandler, LevelsDerivedLoggersAndDefault) {
  std::vector<std::string> lines;
  auto handler = std::make_shared<guiHandler>([&](std::string l) { lines.push_back(std::move(l)); });
  EXPECT_FALSE(handler->Enabled(slog::kLevelDebug));
  EXPECT_FALSE(handler->Enabled(slog::kLevelInfo - 1));
  EXPECT_TRUE(handler->Enabled(slog::kLevelInfo));
  EXPECT_TRUE(handler->Enabled(slog::kLevelError));

  slog::Logger logger(handler);
  logger.Debug("hidden");
  logger.With({{"component", "x"}}).WithGroup("g").Warn("shown", {{"n", 1}});
  ASSERT_EQ(lines.size(), 1u);
  // The first eight characters are the current clock time, HH:MM:SS, which the test cannot
  // predict.
  EXPECT_EQ(lines[0].substr(8), " [warn] shown n=1");  // the derived logger's attribute is dropped
  EXPECT_EQ(logger.With({{"a", 1}}).handler(), handler);

  slog::SetDefault(logger);
  slog::Default().Info("via default");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].substr(8), " [info] via default");
}

TEST(StripColorEscapes, RemovesOnlyColourSequences) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"\x1b[1;34m[I] hello\x1b[0m", "[I] hello"},
      {"\x1b[m\x1b[0m", ""},
      {"a\x1b[2Kb", "a\x1b[2Kb"},  // not a colour sequence
      {"x\x1b[1;3", "x\x1b[1;3"},  // unfinished
      {"\x1b\x1b[31mred", "\x1bred"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripColorEscapes(c.in), c.want);
}

// Finish must follow the last Feed, because it hands over a final line that has no LF.
std::vector<std::string> Split(const std::vector<std::string>& chunks, std::size_t max_line) {
  std::vector<std::string> out;
  LineSplitter s([&](std::string l) { out.push_back(std::move(l)); }, max_line);
  for (const auto& c : chunks) s.Feed(c);
  s.Finish();
  return out;
}

TEST(LineSplitter, LinesCrAndEmptyOnes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split({"a\r\nb\n\n   \n\x1b[1;34m\x1b[0m\r\nx\ry\nlast"}, 100), (V{"a", "b", "   ", "x\ry", "last"}));
  // The CR ends one chunk and its LF starts the next, so the splitter has to carry state between
  // Feed calls to drop the pair.
  EXPECT_EQ(Split({"par", "tial\r", "\nnext", "\n"}, 100), (V{"partial", "next"}));
  EXPECT_EQ(Split({"\r\n", "end\r"}, 100), (V{"end"}));  // the last line, without LF, loses its CR too
}

// The limit counts bytes. With a limit of 7, the seventh byte of the last case is the first half
// of a two-byte character, so the cut moves back to six.
TEST(LineSplitter, LongLinesAreCutAndLaterLinesSurvive) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split({"0123456789abcdefghij\nok\n"}, 8), (V{"01234567", "89abcdef", "ghij", "ok"}));
  EXPECT_EQ(Split({"0123", "4567", "89\nok"}, 8), (V{"01234567", "89", "ok"}));
  // A line of exactly the limit must not leave an empty remainder behind.
  EXPECT_EQ(Split({"01234567\n"}, 8), (V{"01234567"}));
  // A cut does not split a UTF-8 character when a boundary is near.
  EXPECT_EQ(Split({"abcdef\xc3\xa9xyz\n"}, 7), (V{"abcdef", "\xc3\xa9xyz"}));
}

}  // namespace
}  // namespace zl
