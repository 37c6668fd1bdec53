// The release check of a main view against a service that takes the request and never answers:
// the check ends at its time limit with its failure shown only when it was asked for, and the
// view goes (at sign-out, or with the window) without waiting for the fetch.
#include <gtest/gtest.h>

#include <QPointer>
#include <QThreadPool>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "app/shell.h"
#include "support/gui/pages.h"
#include "support/gui/window.h"
#include "support/https_fixture.h"
#include "ui/kit/controls.h"
#include "ui/views/activity_page.h"
#include "ui/views/main_view.h"
#include "ui/views/update/update_prompts.h"

namespace zl::views {
namespace {

using guitest::waitUntil;
using namespace std::chrono_literals;

// Runs `open` after `limit` unless stopped first: it lets a service that was told never to
// answer answer after all, so that a teardown that waits for it ends the test with a failure
// instead of hanging it. Stop() says whether it had to.
class GateWatchdog {
 public:
  GateWatchdog(std::chrono::seconds limit, std::function<void()> open)
      : thread_([this, limit, open = std::move(open)] {
          std::unique_lock lock(mu_);
          if (cv_.wait_for(lock, limit, [&] { return done_; })) return;
          released_ = true;
          open();
        }) {}
  ~GateWatchdog() { Stop(); }
  GateWatchdog(const GateWatchdog&) = delete;
  GateWatchdog& operator=(const GateWatchdog&) = delete;

  bool Stop() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return released_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> released_{false};
  std::thread thread_;  // last: it uses the members above
};

TEST(UpdateTeardown, FetchesInFlightEndWithTheView) {
  zltest::TestCA ca;
  zltest::HttpsServer server(ca);
  std::shared_ptr<zltest::Gate> hang = server.NewGate();
  server.Routes().Get("/api/client/updates", [hang](const httplib::Request&, httplib::Response& res) {
    hang->Wait(1h);
    res.status = 503;
  });
  server.Routes().Get("/api/tunnels", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("[]", "application/json");
  });
  server.Start();

  app::QtPlatform platform;
  std::unique_ptr<Controller> c = guitest::makeController(platform, server.Origin(), ca.CertFile());
  auto view = std::make_unique<MainView>(
      *c, platform, [] {}, MainViewOptions{});
  UpdateCheckerOptions o;
  o.appVersion = "1.5.1";
  o.serviceOrigin = server.Origin();
  o.loop = {0ms, 1h};
  o.fetchTimeout = 1h;  // only the view's end may stop them
  // Owned by the view, as the Account page's checker is.
  auto* checker = new UpdateChecker(*view, o, view.get());
  checker->startLoop();      // the silent check
  checker->onCheckUpdate();  // and one asked for
  ASSERT_TRUE(waitUntil([&] { return server.Count("GET", "/api/client/updates") == 2; }));

  // Should the teardown wait for the fetches after all, this lets the service answer after 20
  // seconds so that the test ends with a failure instead of hanging. (It has to come before the
  // client's own 30-second limit on an exchange, which would end the fetches too.)
  GateWatchdog watchdog(20s, [hang] { hang->Open(); });

  view.reset();
  // The asked-for check ran on the pool; it has ended too.
  QThreadPool::globalInstance()->waitForDone();
  EXPECT_FALSE(watchdog.Stop()) << "the view's teardown waited for a fetch the service never answered";
}

// A service whose release manifest never comes: the request is taken and left unanswered until
// the gate opens (or the server stops). The tunnel list is empty.
struct HungReleaseService {
  HungReleaseService() : server(ca), hang(server.NewGate()) {
    server.Routes().Get("/api/client/updates", [gate = hang](const httplib::Request&, httplib::Response& res) {
      gate->Wait(1h);
      res.status = 503;
    });
    server.Routes().Get("/api/tunnels", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("[]", "application/json");
    });
    server.Start();
  }
  int fetches() const { return server.Count("GET", "/api/client/updates"); }

  zltest::TestCA ca;
  zltest::HttpsServer server;
  std::shared_ptr<zltest::Gate> hang;
};

// Runs its function when the test leaves its scope, however it leaves.
struct AtScopeEnd {
  std::function<void()> fn;
  ~AtScopeEnd() { fn(); }
};

UpdateCheckerOptions checkerOptions(const HungReleaseService& svc, std::chrono::milliseconds fetchTimeout) {
  UpdateCheckerOptions o;
  o.appVersion = "1.5.1";
  o.serviceOrigin = svc.server.Origin();
  o.loop = {0ms, 1h};
  o.fetchTimeout = fetchTimeout;
  return o;
}

TEST(UpdateTeardown, HungChecksEndAtTheirTimeLimitAndOnlyTheAskedForOneSaysSo) {
  HungReleaseService svc;
  app::QtPlatform platform;
  std::unique_ptr<Controller> c = guitest::makeController(platform, svc.server.Origin(), svc.ca.CertFile());
  auto view = std::make_unique<MainView>(
      *c, platform, [] {}, MainViewOptions{});
  // Also when an assertion ends the test early: the fetches end and the pool's work is done
  // before the controller and the platform they use go.
  AtScopeEnd drain{[&] {
    svc.hang->Open();
    view.reset();
    QThreadPool::globalInstance()->waitForDone();
  }};
  view->show();
  auto* checker = new UpdateChecker(*view, checkerOptions(svc, 300ms), view.get());
  auto* button = kit::newButton("Check for updates", "", kit::btnSecondary, {});
  button->setParent(view.get());
  checker->setButton(button);

  checker->startLoop();  // the silent check
  ASSERT_TRUE(waitUntil([&] { return svc.fetches() == 1; }));
  checker->onCheckUpdate();  // and one asked for
  EXPECT_TRUE(button->Disabled());
  EXPECT_EQ(button->text(), "Checking…");
  ASSERT_TRUE(waitUntil([&] { return svc.fetches() == 2; }));

  // Both end at their limit, well before the client's own limit on an exchange (30 s).
  ASSERT_TRUE(waitUntil([&] { return checker->checksEnded() == 2; }, 10s))
      << checker->checksEnded() << " of 2 checks ended; the service never answered";
  ASSERT_TRUE(waitUntil([&] { return test::findDialog("Check for updates") != nullptr; }, 10s));
  const std::string text = test::dialogText(test::findDialog("Check for updates"));
  EXPECT_EQ(text.rfind("Could not connect to the update service.\n\n", 0), 0u) << text;
  EXPECT_NE(text.find("context deadline exceeded"), std::string::npos) << text;
  EXPECT_EQ(button->text(), "Check for updates");
  EXPECT_FALSE(button->Disabled());
  EXPECT_FALSE(checker->busy());
  // The silent one ends without a word: no prompt, nothing in the Activity log.
  EXPECT_EQ(test::findDialog("Update available"), nullptr);
  for (const std::string& line : view->activity().logLines()) {
    EXPECT_EQ(line.find("update"), std::string::npos) << line;
  }
  test::closeDialogs();
}

// How the session ends in the app: Sign out (the window then shows the next screen and the view
// goes once control is back in the event loop), or closing the window, which ends the app.
struct SessionEndCase {
  const char* name;
  std::function<void(std::unique_ptr<app::ShellWindow>& window, MainView* view)> end;
};

TEST(UpdateTeardown, SignOutAndClosingTheWindowDoNotWaitForAHungCheck) {
  const std::vector<SessionEndCase> cases = {
      {"sign out",
       [](std::unique_ptr<app::ShellWindow>&, MainView* view) {
         QPointer<MainView> gone(view);
         view->onSignOut();
         ASSERT_TRUE(waitUntil([&] { return gone.isNull(); }, 5s)) << "the signed-out view stayed";
       }},
      {"close the window",
       [](std::unique_ptr<app::ShellWindow>& window, MainView*) {
         window->close();
         window.reset();
       }},
  };
  HungReleaseService svc;
  for (const SessionEndCase& ec : cases) {
    SCOPED_TRACE(ec.name);
    app::QtPlatform platform;
    std::unique_ptr<Controller> c = guitest::makeController(platform, svc.server.Origin(), svc.ca.CertFile());
    auto window = std::make_unique<app::ShellWindow>(*c);
    auto* view = new MainView(
        *c, platform, [&window] { window->setContent(new QWidget()); }, MainViewOptions{});
    window->setContent(view);
    window->show();
    // Also when an assertion ends the case early: work still under way ends before the
    // controller and the platform it uses go (the gate opens only when something still waits).
    AtScopeEnd drain{[&] {
      window.reset();
      if (!QThreadPool::globalInstance()->waitForDone(0)) svc.hang->Open();
      QThreadPool::globalInstance()->waitForDone();
    }};
    // Only the end of the session may stop these fetches.
    auto* checker = new UpdateChecker(*view, checkerOptions(svc, 1h), view);
    const int before = svc.fetches();
    checker->startLoop();
    checker->onCheckUpdate();
    ASSERT_TRUE(waitUntil([&] { return svc.fetches() == before + 2; }));

    // Should the end wait for the fetches after all, this lets the service answer after 10
    // seconds so that the test ends with a failure instead of hanging.
    GateWatchdog watchdog(10s, [&svc] { svc.hang->Open(); });
    ec.end(window, view);
    window.reset();
    QThreadPool::globalInstance()->waitForDone();
    const bool released = watchdog.Stop();
    EXPECT_FALSE(released) << "the session's end waited for a fetch the service never answered";
    if (released) return;  // the gate is open now: later cases would prove nothing
  }
}

}  // namespace
}  // namespace zl::views
