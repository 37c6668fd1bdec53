// The real sign-in window under the offscreen platform while the service
// misbehaves: the reply drips, never ends, or is a huge error page. The
// window keeps handling events the whole time (a timer keeps firing, the
// busy state shows), and the failure ends up in the error callout as a short,
// clear text.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThreadPool>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "app/qt_platform.h"
#include "core/controller/controller.h"
#include "support/hostile_service.h"
#include "support/qt/qt_env.h"
#include "ui/views/login_view.h"
#include "ui/views/login_view_probe.h"

namespace {

using namespace std::chrono_literals;
using hostiletest::HostileService;
using Behaviour = HostileService::Behaviour;

using zl::test::waitUntil;

TEST(HostileSignIn, TheWindowStaysResponsiveAndShowsTheError) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    int status;
    std::string error;  // start of the callout text
    int minTicks;       // timer ticks expected while signing in
  };
  const Case cases[] = {
      {"reply dripping one byte a second", Behaviour::kDrip, 200, "POST /api/auth/login: Timeout was reached", 10},
      {"reply that never ends", Behaviour::kEndless, 200, "POST /api/auth/login: response body larger than 16 MiB", 0},
      {"huge error page", Behaviour::kBody, 500, "500 <html>xxxx", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HostileService svc;
    if (tc.behaviour == Behaviour::kBody) {
      svc.ServeBody("/api/auth/login", "<html>" + std::string(4u << 20, 'x') + "</html>", tc.status);
    } else {
      svc.Serve("/api/auth/login", tc.behaviour, tc.status);
    }

    zl::app::QtPlatform platform;
    zl::ControllerOptions o;
    o.apiURL = svc.Origin();
    o.caFile = svc.CaFile();
    o.platform = &platform;
    o.requestTimeout = 3s;
    o.runEngine = [](const orv::Context&, const zl::HandshakeResponse&) { return orv::Error::New("no engine"); };
    zl::Controller c(std::move(o));
    int loggedIn = 0;
    zl::views::LoginView view(c, platform, [&] { ++loggedIn; }, {.appVersion = "1.5.1", .serviceOrigin = svc.Origin()});
    view.resize(1080, 720);
    view.show();
    zl::views::LoginViewProbe(view).emailEntry()->setText("someone@example.test");
    zl::views::LoginViewProbe(view).passwordEntry()->setText("pw-secret-123");

    // A timer on the window's thread: its ticks show the event loop running.
    QTimer ticker;
    QElapsedTimer since;
    qint64 longestGap = 0;
    int ticksWhileBusy = 0;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
      longestGap = std::max(longestGap, since.restart());
      if (view.busy()) ++ticksWhileBusy;
    });
    since.start();
    ticker.start(50);

    zl::views::LoginViewProbe(view).signInButton()->Tapped();
    ASSERT_TRUE(view.busy());
    EXPECT_TRUE(zl::views::LoginViewProbe(view).signInButton()->Disabled());
    EXPECT_EQ(zl::views::LoginViewProbe(view).signInButton()->text(), "Signing in…");
    ASSERT_TRUE(waitUntil([&] { return !view.busy(); }, 60s));
    ticker.stop();

    EXPECT_GE(ticksWhileBusy, tc.minTicks);
    // A blocked window would have missed the timer for the whole exchange.
    EXPECT_LT(longestGap, 2000);
    EXPECT_TRUE(zl::views::LoginViewProbe(view).errorCallout()->isVisibleTo(&view));
    EXPECT_EQ(zl::views::LoginViewProbe(view).errorCallout()->title->text(), "Couldn't sign in");
    const std::string shown = zl::views::LoginViewProbe(view).errorCallout()->message->text;
    EXPECT_EQ(shown.rfind(tc.error, 0), 0u) << shown.substr(0, 200);
    EXPECT_LT(shown.size(), 600u);
    EXPECT_EQ(shown.find("pw-secret"), std::string::npos);
    EXPECT_FALSE(zl::views::LoginViewProbe(view).signInButton()->Disabled());
    EXPECT_EQ(zl::views::LoginViewProbe(view).signInButton()->text(), "Sign in");
    EXPECT_EQ(loggedIn, 0);
    EXPECT_FALSE(c.IsLoggedIn());
    QThreadPool::globalInstance()->waitForDone();
  }
}

}  // namespace
