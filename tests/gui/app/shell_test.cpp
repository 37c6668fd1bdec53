// The window shell against the real dev service: window size, icon, close intercept, and
// signing out and in again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QThreadPool>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "app/icon.h"
#include "app/shell.h"
#include "support/gui/window.h"
#include "ui/views/activity_page.h"
#include "ui/views/login_view_probe.h"
#include "ui/views/sidebar.h"
#include "ui/views/sidebar_probe.h"

namespace zl::app {
namespace {

using guitest::waitUntil;
using namespace std::chrono_literals;

// Every test runs against its own service and its own started shell, so request counts, tokens and
// log lines from one test cannot leak into another.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, but TearDown still runs; resetting an empty
    // pointer does nothing.
    ASSERT_TRUE(svc.ready()) << svc.proc.failure();
    ShellOptions o = guitest::shellOptionsFor(svc);
    // A short interval lets tests see several refreshes of the tunnel list within one wait.
    o.autoRefreshInterval = 200ms;
    shell = std::make_unique<Shell>(std::move(o));
    shell->start();
    guitest::settle();
  }
  void TearDown() override { shell.reset(); }

  // Signs in through the real form. The main view arrives later through the event loop, so callers
  // may use mainView() only after this has waited for it.
  void signIn(const std::string& email, const std::string& password) {
    views::LoginView* login = shell->loginView();
    ASSERT_NE(login, nullptr);
    views::LoginViewProbe(*login).emailEntry()->setText(QString::fromStdString(email));
    views::LoginViewProbe(*login).passwordEntry()->setText(QString::fromStdString(password));
    views::LoginViewProbe(*login).signInButton()->Tapped();
    ASSERT_TRUE(waitUntil([&] { return shell->mainView() != nullptr; }));
    guitest::settle();
  }
  // The revoked flags of the desktop tokens, as the service lists them.
  std::string tokens() const { return svc.proc.Admin({"list-tokens"}); }

  // Declared before the shell so that it is destroyed after it: signing out on close needs a
  // service that still answers.
  guitest::DevService svc;
  std::unique_ptr<Shell> shell;
};

TEST_F(ShellTest, WindowOpensAt1080x720AndKeeps900x600AsMinimum) {
  QWidget& w = shell->window();
  EXPECT_EQ(w.windowTitle(), "Zephlane");
  EXPECT_EQ(w.size(), QSize(1080, 720));
  // expandedTo takes the larger value per dimension, so the minimum may come from the layout's
  // hint or from an explicit minimum size.
  EXPECT_EQ(w.minimumSizeHint().expandedTo(w.minimumSize()), QSize(900, 600));
  w.resize(500, 400);
  guitest::settle();
  EXPECT_GE(w.width(), 900);
  EXPECT_GE(w.height(), 600);
  const QImage icon = appIconImage();
  EXPECT_EQ(icon.size(), QSize(320, 320));
  EXPECT_TRUE(icon.hasAlphaChannel());
  EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0);       // rounded corner
  EXPECT_EQ(qAlpha(icon.pixel(160, 20)), 255);  // inside the square
  EXPECT_FALSE(w.windowIcon().isNull());
}

TEST_F(ShellTest, ClosingOnTheSignInScreenSendsNothing) {
  const size_t before = svc.requests().size();
  EXPECT_TRUE(shell->window().close());
  // Gives a late request time to show up in the log; comparing at once could pass too early.
  guitest::pumpFor(200ms);
  EXPECT_EQ(svc.requests().size(), before);
}

TEST_F(ShellTest, ClosingWhileSignedInRevokesTheTokenAndEndsTheSession) {
  const std::string email = svc.createAccount("close", "pw-123456");
  signIn(email, "pw-123456");
  ASSERT_TRUE(shell->controller().IsLoggedIn());
  // Proves there is a live token first; otherwise its absence after closing would mean nothing.
  EXPECT_NE(tokens().find("revoked=false"), std::string::npos);

  EXPECT_TRUE(shell->window().close());
  // Close returns only after the sign-out: the token is revoked in the service's store already.
  EXPECT_FALSE(shell->controller().IsLoggedIn());
  EXPECT_EQ(tokens().find("revoked=false"), std::string::npos) << tokens();
  // Rules out an empty listing, which would also contain no "revoked=false".
  EXPECT_NE(tokens().find("revoked=true"), std::string::npos);
  // The service writes a request's log line after its answer, so the lines may trail a little.
  int del = -1, out = -1;
  const bool logged = waitUntil(
      [&] {
        const std::vector<std::string> log = svc.requests();
        for (size_t i = 0; i < log.size(); ++i) {
          // rfind with position 0 matches only at the start of the line, so it is a prefix test.
          if (log[i].rfind("DELETE /api/client-tokens/", 0) == 0) del = static_cast<int>(i);
          if (log[i].rfind("POST /api/auth/logout", 0) == 0) out = static_cast<int>(i);
        }
        return del >= 0 && out >= 0;
      },
      10s);
  // Both lines must be found before they are compared: with del still -1 and out at 5, the order
  // check would pass wrongly.
  ASSERT_TRUE(logged) << "revocation line " << del << ", logout line " << out;
  EXPECT_LT(del, out);
}

TEST_F(ShellTest, SignOutAndInAgainShowsAFreshViewAndStopsTheOldLoop) {
  const std::string email = svc.createAccount("again", "pw-123456");
  signIn(email, "pw-123456");
  // QPointer turns null when the view is deleted, which is how the test sees the old screen go.
  QPointer<views::MainView> first = shell->mainView();
  first->appendLogOnMain("from the first session");
  ASSERT_TRUE(waitUntil([&] { return svc.count("GET", "/api/tunnels") >= 2; }));

  views::SidebarProbe(first->sidebar()).signOutBtn()->Tapped();
  // No wait here: the sign-in screen must be in place by the time the tap returns.
  ASSERT_NE(shell->loginView(), nullptr);
  EXPECT_FALSE(shell->controller().IsLoggedIn());
  // The old screen goes once control is back in the event loop, and its timer with it.
  EXPECT_TRUE(waitUntil([&] {
    // Objects given to deleteLater are not freed by merely processing events at this level, so
    // their deletion is delivered explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return first.isNull();
  }));

  signIn(email, "pw-123456");
  views::MainView* second = shell->mainView();
  EXPECT_TRUE(second->activity().logLines().empty());
  EXPECT_EQ(second->currentPage(), pageTunnels);
  // The new view's own loop runs (the old one went with its view).
  const int start = svc.count("GET", "/api/tunnels");
  // Counted from start, because the first session's requests are in the total too: with 5 so far,
  // it takes 7.
  ASSERT_TRUE(waitUntil([&] { return svc.count("GET", "/api/tunnels") >= start + 2; }));
  // Lines reach the new view only.
  shell->controller().logf("second session line");
  ASSERT_TRUE(waitUntil([&] { return second->activity().logLines().size() == 1; }));
  EXPECT_EQ(second->activity().logLines()[0], "second session line");
}

// Captures what the process writes to standard error while alive.
class StderrCapture {
 public:
  // Redirects descriptor 2 itself, so output is caught whichever library writes it. The flush
  // first sends text already buffered to the old target.
  StderrCapture() : path_(dir_.path() + "/stderr.txt") {
    std::fflush(stderr);
    saved_ = dup(2);
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { restore(); }
  // Puts the old descriptor back and returns the captured text. It may be called again, as the
  // destructor does: saved_ is then -1 and the descriptors are left alone.
  std::string restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  // Must stay ahead of path_, which is built from this directory's path.
  dev::test::TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

int occurrences(const std::string& hay, const std::string& needle) {
  int n = 0;
  // Advancing by one also counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

TEST_F(ShellTest, LogLinesGoToStderrOnceUntilTheFirstMainViewThenToTheActivityLog) {
  shell->installLogging(/*withStdout=*/false);
  std::string early;
  {
    StderrCapture cap;
    shell->controller().logf("[hint] before any main view");
    shell->controller().setStatusSafe("disconnected");
    qWarning("toolkit warning early");
    early = cap.restore();
  }
  EXPECT_EQ(occurrences(early, "[hint] before any main view"), 1) << early;
  // Together with the count above, this shows that the single copy carries the level prefix; an
  // extra bare copy would make the first count 2.
  EXPECT_EQ(occurrences(early, "[info] [hint] before any main view"), 1) << early;
  EXPECT_EQ(occurrences(early, "[info] status: disconnected"), 1) << early;
  EXPECT_EQ(occurrences(early, "[warn] toolkit warning early"), 1) << early;

  const std::string email = svc.createAccount("route", "pw-123456");
  signIn(email, "pw-123456");
  views::MainView* view = shell->mainView();
  std::string late;
  {
    StderrCapture cap;
    qWarning("toolkit warning late");
    // If this fails and leaves the test, the capture's destructor still restores standard error.
    ASSERT_TRUE(waitUntil([&] {
      for (const auto& l : view->activity().logLines())
        if (l.find("[warn] toolkit warning late") != std::string::npos) return true;
      return false;
    }));
    late = cap.restore();
  }
  // Meaningful because the line has already reached the activity log, so it is not merely still on
  // its way.
  EXPECT_EQ(occurrences(late, "toolkit warning late"), 0) << late;
}

}  // namespace
}  // namespace zl::app
