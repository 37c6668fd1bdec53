// The sign-in screen against the real dev service (and, for a token-minting failure, a loopback
// HTTPS fixture that accepts the sign-in but refuses the token).
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <algorithm>
#include <string>
#include <vector>

#include "support/gui/window.h"
#include "support/https_fixture.h"
#include "support/qt/accessibility.h"
#include "ui/kit/canvas.h"
#include "ui/kit/pure/theme_tables.h"
#include "ui/views/login_view.h"
#include "ui/views/login_view_probe.h"

namespace zl::views {
namespace {

using guitest::waitUntil;
using namespace std::chrono_literals;

// gtest makes a new fixture for each test, so the service, the controller and the loggedIn count
// start afresh. Members are destroyed in reverse order: the view goes before the controller it
// refers to, and the service goes last. Keep that order when adding fields.
class LoginViewTest : public ::testing::Test {
 protected:
  void build(const std::string& origin, const std::string& ca) {
    c = guitest::makeController(platform, origin, ca);
    // The view takes the controller by reference, so the controller must outlive it. The callback
    // does nothing but count, which lets a test tell no sign-in, one sign-in and a doubled one
    // apart.
    view = std::make_unique<LoginView>(
        *c, platform, [this] { ++loggedIn; }, LoginViewOptions{.appVersion = "1.5.1", .serviceOrigin = origin});
    view->resize(1080, 720);
    view->show();
    view->activateWindow();
    // Qt gives keyboard focus only to widgets of the active window, and the Enter tests below
    // check hasFocus(), so the window is made active here.
    QApplication::setActiveWindow(view.get());
    guitest::settle();
  }
  void SetUp() override {
    // A failed assertion here returns before build(), leaving c and view null. gtest still runs
    // TearDown() afterwards, which is why that method checks both pointers.
    ASSERT_TRUE(svc.ready()) << svc.proc.failure();
    build(svc.origin(), svc.caFile());
  }
  void TearDown() override {
    // A sign-in that is still running is left to finish before the view is deleted. The logout
    // comes last, while the service is still up to answer it, because svc is destroyed only after
    // this method returns.
    waitUntil([&] { return !view || !view->busy(); });
    view.reset();
    if (c && c->IsLoggedIn()) c->Logout();
  }
  void type(const std::string& email, const std::string& password) {
    ui().emailEntry()->setText(QString::fromStdString(email));
    ui().passwordEntry()->setText(QString::fromStdString(password));
  }
  LoginViewProbe ui() const { return LoginViewProbe(*view); }
  // isVisibleTo() asks whether the callout would show if the view did, so the answer does not
  // depend on the state of the window itself.
  bool calloutShown() const { return ui().errorCallout()->isVisibleTo(view.get()); }
  std::string calloutText() const { return ui().errorCallout()->message->text; }

  guitest::DevService svc;
  app::QtPlatform platform;
  std::unique_ptr<Controller> c;
  std::unique_ptr<LoginView> view;
  int loggedIn = 0;
};

TEST_F(LoginViewTest, LinksAreAtTheThemesTextSize) {
  std::vector<std::string> seen;
  // findChildren() searches the whole widget tree, so a link is found however deeply it is nested.
  // Tap targets with another role are passed over.
  for (kit::tapTarget* t : view->findChildren<kit::tapTarget*>()) {
    if (t->role != QAccessible::Link) continue;
    auto* text = dynamic_cast<kit::Text*>(t->content);
    ASSERT_NE(text, nullptr);
    seen.push_back(text->text());
    EXPECT_EQ(text->textSize(), kit::themeSize("text")) << text->text();
    EXPECT_EQ(text->color(), kit::themeColor("hyperlink")) << text->text();
  }
  // Sorting makes the comparison independent of the tree order. Comparing the full list also fails
  // on a link that is missing or was added, which the checks inside the loop could not notice.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"Create an account", "Forgot password?"}));
}

TEST_F(LoginViewTest, WrongPasswordShowsTheDangerCallout) {
  const std::string email = svc.createAccount("wrongpw", "right-password");
  type(email, "wrong-password");
  ui().signInButton()->Tapped();
  // There is no wait between the tap and these three checks, so Tapped() itself has to make the
  // view busy, disable the button and change its label before it returns.
  EXPECT_TRUE(view->busy());
  EXPECT_TRUE(ui().signInButton()->Disabled());
  EXPECT_EQ(ui().signInButton()->text(), "Signing in…");
  ASSERT_TRUE(waitUntil([&] { return !view->busy(); }));
  EXPECT_TRUE(calloutShown());
  EXPECT_EQ(ui().errorCallout()->title->text(), "Couldn't sign in");
  EXPECT_EQ(calloutText(), "Incorrect email or password.");
  EXPECT_EQ(ui().errorCallout()->bg->fill, kit::toneColors(kit::toneDanger).bg);
  EXPECT_FALSE(ui().signInButton()->Disabled());
  EXPECT_EQ(ui().signInButton()->text(), "Sign in");
  EXPECT_EQ(loggedIn, 0);
  EXPECT_FALSE(c->IsLoggedIn());
  // The entries keep their text for a retry, and the next try hides the callout at once.
  EXPECT_EQ(ui().passwordEntry()->text().toStdString(), "wrong-password");
  // Only the password is replaced. The callout from the first failure is still up at this point,
  // and submit() has to hide it before returning, since the check follows without a wait.
  ui().passwordEntry()->setText("right-password");
  view->submit();
  EXPECT_FALSE(calloutShown());
  ASSERT_TRUE(waitUntil([&] { return loggedIn == 1; }));
}

TEST_F(LoginViewTest, UnverifiedAccountShowsTheVerificationText) {
  const std::string email = svc.createAccount("unverified", "pw-123456", /*verified=*/false);
  type(email, "pw-123456");
  QTest::keyClick(ui().passwordEntry(), Qt::Key_Return);  // Enter in the password entry submits
  // Waiting for !busy() alone would succeed at once if the Return key did nothing, because an idle
  // view is not busy. Asking for the callout as well makes that case time out.
  ASSERT_TRUE(waitUntil([&] { return !view->busy() && calloutShown(); }));
  EXPECT_EQ(calloutText(), "Verify your email first. Check your inbox for the verification link.");
  EXPECT_EQ(loggedIn, 0);
}

TEST_F(LoginViewTest, TwoQuickTapsStartOneSignIn) {
  const std::string email = svc.createAccount("twotaps", "pw-123456");
  type(email, "pw-123456");
  ui().signInButton()->Tapped();
  ui().signInButton()->Tapped();
  // The second tap and the direct submit() come with no wait after the first tap, so they meet a
  // view that is already busy and must be dropped.
  view->submit();
  ASSERT_TRUE(waitUntil([&] { return loggedIn == 1; }));
  // The service logs a request after answering it: wait for the lines, then give a second
  // sign-in time to show up.
  EXPECT_TRUE(waitUntil([&] { return svc.count("POST", "/api/client-tokens") >= 1; }, 10s));
  // The wait above ends at the first token request, so a second one could still be on its way. The
  // exact counts below mean something only after this extra time.
  guitest::pumpFor(300ms);
  EXPECT_EQ(loggedIn, 1);
  EXPECT_EQ(svc.count("POST", "/api/auth/login"), 1);
  EXPECT_EQ(svc.count("POST", "/api/client-tokens"), 1);
}

TEST_F(LoginViewTest, EnterInEmailWithEmptyPasswordMovesFocusAndSendsNothing) {
  svc.createAccount("enter", "pw-123456");
  ui().emailEntry()->setText("someone@example.test");
  ui().emailEntry()->setFocus();
  // The window system may hand over the focus a little later, so the test waits for it before
  // sending the key.
  ASSERT_TRUE(waitUntil([&] { return ui().emailEntry()->hasFocus(); }, 5s));
  QTest::keyClick(ui().emailEntry(), Qt::Key_Return);
  EXPECT_TRUE(ui().passwordEntry()->hasFocus());
  EXPECT_FALSE(view->busy());
  // A zero count read straight away would prove little, as a stray request might not have been
  // logged yet. The pause gives it time to appear.
  guitest::pumpFor(300ms);
  EXPECT_EQ(svc.count("POST", "/api/auth/login"), 0);
}

TEST_F(LoginViewTest, EnterInEmailWithAPasswordSubmitsTrimmedEmailAndPasswordAsTyped) {
  // The password's own blanks are part of it; the e-mail's surrounding blanks are not.
  const std::string email = svc.createAccount("trim", "  pass word  ");
  // The e-mail gets three blanks in front and a blank and a tab behind, and the password keeps two
  // blanks on both sides. The sign-in succeeds only if the first is trimmed and the second is sent
  // untouched.
  type("   " + email + " \t", "  pass word  ");
  ui().emailEntry()->setFocus();
  QTest::keyClick(ui().emailEntry(), Qt::Key_Return);
  EXPECT_TRUE(view->busy());
  ASSERT_TRUE(waitUntil([&] { return !view->busy(); }));
  EXPECT_FALSE(calloutShown()) << calloutText();
  EXPECT_EQ(loggedIn, 1);
  EXPECT_TRUE(c->IsLoggedIn());
  EXPECT_EQ(c->UserEmail(), email);
}

TEST_F(LoginViewTest, ATrimmedPasswordWouldNotDo) {
  const std::string email = svc.createAccount("notrim", "  pass word  ");
  // This is the counterpart of the test above: the account's password has the blanks and the typed
  // one lacks them. The refusal shows that the service compares exactly, so the test above would
  // fail if the view trimmed passwords.
  type(email, "pass word");
  view->submit();
  ASSERT_TRUE(waitUntil([&] { return !view->busy(); }));
  EXPECT_EQ(calloutText(), "Incorrect email or password.");
}

TEST_F(LoginViewTest, LinksPointAtTheServicePages) {
  EXPECT_EQ(ui().signupURL(), svc.origin() + "/signup");
  EXPECT_EQ(ui().forgotURL(), svc.origin() + "/forgot-password");
}

// The service accepts the password and the account but refuses to mint the token.
TEST(LoginViewMint, TokenFailureShowsTheWrappedText) {
  zltest::TestCA ca;
  zltest::HttpsServer server(ca);
  auto& r = server.Routes();
  r.Post("/api/auth/login", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "zl_session=abc; Path=/; HttpOnly; Secure");
    res.set_content(R"({"ok":true})", "application/json");
  });
  r.Get("/api/auth/me", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"id":"u1","email":"ann@example.com","plan":"pro","tunnel_limit":"3","tunnel_used":"0"})",
                    "application/json");
  });
  // The service's own error text has to survive into the callout, so the body carries a message
  // that can be recognised there.
  r.Post("/api/client-tokens", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(R"({"error":"token store offline"})", "application/json");
  });
  r.Post("/api/auth/logout", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.Start();

  app::QtPlatform platform;
  auto c = guitest::makeController(platform, server.Origin(), ca.CertFile());
  int loggedIn = 0;
  // The view is declared after the server, the platform and the controller, so it is destroyed
  // before them and its references stay valid to the end.
  LoginView view(*c, platform, [&] { ++loggedIn; }, {.appVersion = "", .serviceOrigin = server.Origin()});
  view.show();
  LoginViewProbe(view).emailEntry()->setText("ann@example.com");
  LoginViewProbe(view).passwordEntry()->setText("pw");
  view.submit();
  ASSERT_TRUE(waitUntil([&] { return !view.busy(); }));
  // The text is built in layers: the status and the service's message, "500 token store offline",
  // then the prefix "mint desktop token: ", then the sentence telling the user that the password
  // itself was accepted.
  EXPECT_EQ(LoginViewProbe(view).errorCallout()->message->text,
            "Signed in, but could not create desktop token: mint desktop token: 500 token store offline");
  EXPECT_EQ(loggedIn, 0);
  EXPECT_FALSE(c->IsLoggedIn());
  EXPECT_EQ(server.Count("POST", "/api/auth/logout"), 1);  // the half-made session was ended
}

TEST(LoginViewText, Footer) {
  EXPECT_EQ(brandFooterText("1.5.1", "https://app.zephlane.io"), "v1.5.1  \u00B7  app.zephlane.io");
  EXPECT_EQ(brandFooterText("", "https://127.0.0.1:8443"), "vdev  \u00B7  127.0.0.1");
}

// Every control that takes the focus has a role and a name, and every text on the screen reaches a
// screen reader with its role: headings as headings, the rest as static text.
TEST_F(LoginViewTest, AScreenReaderHearsEveryControlAndText) {
  std::vector<std::string> broken;
  const std::vector<test::AccessibleNode> tree = test::accessibleTree(view.get(), &broken);
  EXPECT_TRUE(broken.empty()) << ::testing::PrintToString(broken);
  EXPECT_TRUE(test::unnamedControls(tree).empty()) << ::testing::PrintToString(test::unnamedControls(tree));
  EXPECT_TRUE(test::namelessLeaves(tree).empty()) << ::testing::PrintToString(test::namelessLeaves(tree));
  const struct {
    std::string text;
    QAccessible::Role role;
  } texts[] = {
      {"Sign in", QAccessible::Heading},
      {"Welcome back. Sign in to manage your tunnels.", QAccessible::StaticText},
      {"Email", QAccessible::StaticText},
      {"Email", QAccessible::EditableText},
      {"Password", QAccessible::StaticText},
      {"Password", QAccessible::EditableText},
      {"Sign in", QAccessible::Button},
      {"Forgot password?", QAccessible::Link},
      {"New to Zephlane?", QAccessible::StaticText},
      {"Create an account", QAccessible::Link},
      {"LOCALHOST TUNNELS", QAccessible::StaticText},
      {"Bring localhost", QAccessible::StaticText},
      {"Share an app running on your computer with a secure public URL — no router setup, no deploys.",
       QAccessible::StaticText},
      {"Works with webhooks & demos", QAccessible::StaticText},
      {brandFooterText("1.5.1", svc.origin()), QAccessible::StaticText},
  };
  // "Email", "Password" and "Sign in" each occur twice with different roles, for example a static
  // label and its entry. A node therefore has to match in text and role together.
  for (const auto& t : texts) {
    EXPECT_TRUE(test::hasNode(tree, t.text, t.role)) << t.text << " as role " << t.role;
  }
}

// The error callout is an alert, read out each time a failed sign-in shows it; the button reports
// that it is disabled while the sign-in runs.
TEST_F(LoginViewTest, SignInErrorIsAnAlertReadOutWhenItAppears) {
  const std::string email = svc.createAccount("a11yerr", "right-password");
  // The recorder is created before the tap so that it sees the button being disabled. Its counts
  // run on through both failed sign-ins in this test.
  test::AccessibleEventRecorder events;
  type(email, "wrong-password");
  kit::uiButton* button = ui().signInButton();
  // One interface is fetched and then read before, during and after the sign-in, so its state and
  // name have to be worked out from the button at the time of the call.
  QAccessibleInterface* buttonIface = QAccessible::queryAccessibleInterface(button);
  ASSERT_NE(buttonIface, nullptr);
  button->Tapped();
  EXPECT_TRUE(buttonIface->state().disabled);
  EXPECT_EQ(buttonIface->text(QAccessible::Name).toStdString(), "Signing in…");
  ASSERT_TRUE(waitUntil([&] { return !view->busy() && calloutShown(); }));
  EXPECT_FALSE(buttonIface->state().disabled);
  EXPECT_EQ(events.count(button, QAccessible::StateChanged), 2) << "disabled, then enabled again";

  QAccessibleInterface* alert = QAccessible::queryAccessibleInterface(ui().errorCallout());
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->role(), QAccessible::AlertMessage);
  EXPECT_EQ(alert->text(QAccessible::Name).toStdString(), "Couldn't sign in");
  EXPECT_EQ(alert->text(QAccessible::Description).toStdString(), "Incorrect email or password.");
  EXPECT_EQ(events.namesAt(ui().errorCallout(), QAccessible::Alert), std::vector<std::string>{"Couldn't sign in"});

  // The same failure again: the callout went away while signing in and is read out again.
  button->Tapped();
  // The first failure left the view idle with its callout shown, so this condition already held
  // before the second tap. The wait is meaningful because Tapped() makes the view busy and hides
  // the callout before it returns.
  ASSERT_TRUE(waitUntil([&] { return !view->busy() && calloutShown(); }));
  // The recorder was not reset, so 2 means one alert for each of the two failures.
  EXPECT_EQ(events.count(ui().errorCallout(), QAccessible::Alert), 2);
}

}  // namespace
}  // namespace zl::views
