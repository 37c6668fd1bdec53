// The Activity page on its own: line cap, colours, copy, clear, failure text.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <string>
#include <vector>

#include "support/gui/window.h"
#include "ui/kit/pure/palette.h"
#include "ui/views/activity_page.h"
#include "ui/views/activity_page_probe.h"

namespace zl::views {
namespace {

using namespace kit::palette;
using namespace std::chrono_literals;

struct ColorCase {
  std::string line;
  kit::Color want;
};

// The table fixes both the order of the rules and where they look: "failed" counts anywhere in the
// line and wins over "success", while "[hint]" counts only at the start.
TEST(ActivityColors, FirstMatchingRuleWins) {
  const std::vector<ColorCase> cases = {
      {"[handshake error] 401 unauthorized", logError},
      {"login to server failed: EOF", logError},
      {"[handshake ok] server=1.2.3.4:7000 proxies=2", logSuccess},
      {"tunnel success but then failed", logError},  // error rules come first
      {"2026/01/01 [W] [control.go:12] warn: slow", logWarning},
      {"[abc] handshaking t1,t2", logWarning},
      {"status: connecting…", logWarning},
      {"[access] Your account is active. You can create a tunnel.", logSuccess},
      {"[copy] copied URL", logMuted},
      {"[HINT] Select an active tunnel first.", logMuted},  // compared in lower case
      {"x [hint] not at the start", logText},
      {"[shutdown] orv client exited cleanly", logText},
      {"", logText},
  };
  for (const ColorCase& c : cases) EXPECT_EQ(logColorFor(c.line), c.want) << c.line;
}

// Drops the leading bracketed tag and trims the spaces around the rest. A line without a bracket
// comes back unchanged.
TEST(ActivityColors, ConnectionErrorText) {
  EXPECT_EQ(connectionErrorText("[handshake error] handshake request: 500 boom"), "handshake request: 500 boom");
  EXPECT_EQ(connectionErrorText("[run error]   dial tcp: refused  "), "dial tcp: refused");
  EXPECT_EQ(connectionErrorText("no bracket here"), "no bracket here");
  // The cut is made at the first closing bracket, so a later one stays in the text.
  EXPECT_EQ(connectionErrorText("[a] b ] c"), "b ] c");
}

// Shows one page in a plain widget and records its callbacks: lastErrors collects the failure
// texts in order, errors counts the other callback. The 200 ms sets how long the copy button shows
// its confirmation.
class ActivityPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page = std::make_unique<ActivityPage>(
        ActivityPage::Callbacks{.setLastError = [this](const std::string& t) { lastErrors.push_back(t); },
                                .errorWhileAway = [this] { ++errors; }},
        200ms);
    // From here two unique_ptrs lead to the same page, because deleting the root deletes the page
    // too. TearDown must therefore release one before it resets the other, or the page would be
    // deleted twice.
    root.reset(page->widget());
    root->resize(800, 600);
    // isVisible() is true only when all parents are shown, so the checks on the empty state need a
    // visible root.
    root->show();
    guitest::settle();
  }
  void TearDown() override {
    page.release();  // owned by its root widget
    root.reset();
  }

  std::unique_ptr<ActivityPage> page;
  std::unique_ptr<QWidget> root;
  std::vector<std::string> lastErrors;
  int errors = 0;
};

TEST_F(ActivityPageTest, KeepsTheLast500LinesAndCopiesExactlyThem) {
  EXPECT_TRUE(ActivityPageProbe(*page).logEmpty()->isVisible());
  for (int i = 1; i <= 501; ++i) page->appendLogOnMain("line " + std::to_string(i));
  EXPECT_FALSE(ActivityPageProbe(*page).logEmpty()->isVisible());
  ASSERT_EQ(page->logLines().size(), 500u);
  EXPECT_EQ(page->logLines().front(), "line 2");
  EXPECT_EQ(page->logLines().back(), "line 501");
  // The text widgets are dropped together with the stored lines, so the box does not grow without
  // end.
  EXPECT_EQ(ActivityPageProbe(*page).logBox()->Objects().size(), 500u);

  page->onCopyLogs();
  std::string want;
  // Lines are joined by a newline with none after the last, which the exact comparison would
  // notice.
  for (int i = 2; i <= 501; ++i) want += (i > 2 ? "\n" : "") + ("line " + std::to_string(i));
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), want);
  EXPECT_EQ(ActivityPageProbe(*page).copyLogsBtn()->text(), "Copied");
  EXPECT_EQ(ActivityPageProbe(*page).copyLogsBtn()->iconName(), "check");
  // The confirmation goes away by a timer, which needs events to run; the long limit is only for
  // slow machines.
  ASSERT_TRUE(guitest::waitUntil([&] { return ActivityPageProbe(*page).copyLogsBtn()->text() == "Copy logs"; }, 10s));
  EXPECT_EQ(ActivityPageProbe(*page).copyLogsBtn()->iconName(), "copy");
}

TEST_F(ActivityPageTest, LinesAreColouredMonoTextsInOrder) {
  page->appendLogOnMain("[handshake ok] server=x proxies=1");
  page->appendLogOnMain("plain");
  const auto objs = ActivityPageProbe(*page).logBox()->Objects();
  ASSERT_EQ(objs.size(), 2u);
  auto* first = qobject_cast<kit::Text*>(objs[0]);
  auto* second = qobject_cast<kit::Text*>(objs[1]);
  // qobject_cast gives null for an object of another type, so this has to hold before the texts
  // are read.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->text(), "[handshake ok] server=x proxies=1");
  EXPECT_EQ(first->color(), logSuccess);
  EXPECT_TRUE(first->style().monospace);
  EXPECT_EQ(second->color(), logText);
}

TEST_F(ActivityPageTest, CopyOfAnEmptyLogPutsAnEmptyText) {
  // Without a known old text, a copy that left the clipboard alone could not be told from one that
  // put an empty text there.
  QApplication::clipboard()->setText("stale");
  page->onCopyLogs();
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "");
  EXPECT_EQ(ActivityPageProbe(*page).copyLogsBtn()->text(), "Copied");
}

TEST_F(ActivityPageTest, ClearShowsTheEmptyStateAndKeepsTheFailureText) {
  page->appendLogOnMain("[run error] engine: dial failed");
  ASSERT_EQ(lastErrors, std::vector<std::string>{"engine: dial failed"});
  EXPECT_EQ(errors, 1);
  page->onClearLogs();
  EXPECT_TRUE(page->logLines().empty());
  EXPECT_TRUE(ActivityPageProbe(*page).logBox()->Objects().empty());
  EXPECT_TRUE(ActivityPageProbe(*page).logEmpty()->isVisible());
  page->appendLogOnMain("next");
  EXPECT_FALSE(ActivityPageProbe(*page).logEmpty()->isVisible());
  // Clearing does not report an empty failure text, and neither does a harmless line after it, so
  // the last failure stays known.
  EXPECT_EQ(lastErrors.size(), 1u);
}

TEST_F(ActivityPageTest, OnlyConnectionFailureLinesSetTheFailureText) {
  page->appendLogOnMain("[handshake error] handshake request: 403 tunnel t1 is not runnable");
  page->appendLogOnMain("[list error] 500 boom");  // an error line, but not a connection failure
  page->appendLogOnMain("x [run error] not at the start");
  EXPECT_EQ(lastErrors, std::vector<std::string>{"handshake request: 403 tunnel t1 is not runnable"});
  // All three lines count as errors, but only the one with a connection failure tag at its start
  // gives a failure text.
  EXPECT_EQ(errors, 3);
}

}  // namespace
}  // namespace zl::views
