// The release check of a main view against a service that takes the request and never answers:
// the view goes (as it does at sign-out) without waiting for the fetch.
#include <gtest/gtest.h>

#include <QThreadPool>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/gui/window.h"
#include "support/https_fixture.h"
#include "ui/views/main_view.h"
#include "ui/views/update/update_prompts.h"

namespace zl::views {
namespace {

using guitest::waitUntil;
using namespace std::chrono_literals;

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
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::atomic<bool> released{false};
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, 20s, [&] { return done; })) return;
    released = true;
    hang->Open();
  });

  view.reset();
  // The asked-for check ran on the pool; it has ended too.
  QThreadPool::globalInstance()->waitForDone();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  EXPECT_FALSE(released) << "the view's teardown waited for a fetch the service never answered";
}

}  // namespace
}  // namespace zl::views
