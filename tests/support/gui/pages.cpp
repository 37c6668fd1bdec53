/*
 * Runs page tests against a service child process that is started on first use and shared for the
 * rest of the test process. Accounts are made through its admin command with one fixed password,
 * which is how a Session can log its controller in from an e-mail alone. The session then builds a
 * main view over that controller. Work posted to the UI runs only while events are processed, so
 * the helpers pump the loop, and teardown alternates between waiting for pool threads and pumping.
 */
#include "support/gui/pages.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QThreadPool>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "ui/kit/theme.h"
#include "ui/views/account/account_page.h"
#include "ui/views/activity_page.h"
#include "ui/views/traffic/traffic_page.h"
#include "ui/views/tunnels/tunnels_page.h"

namespace zl::views::test {
namespace {

// The service is given this directory's path, so it is released before the directory.
std::unique_ptr<dev::test::TempDir> gDir;
std::unique_ptr<dev::test::ServiceProcess> gService;

}  // namespace

// Time is checked between rounds, so a call can overrun `ms` a little; with 0 no events are
// processed. The sleep prevents a busy loop when the queue is empty.
void settle(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Queued even when called on the UI thread, so `fn` never runs inside this call.
void QtPlatform::PostToUi(std::function<void()> fn) {
  QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
}

orv::Error QtPlatform::OpenURL(const std::string& url) {
  std::lock_guard lock(mu_);
  opened_.push_back(url);
  return {};
}

std::vector<std::string> QtPlatform::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

dev::test::ServiceProcess& service() {
  if (!gService) {
    gDir = std::make_unique<dev::test::TempDir>();
    gService = std::make_unique<dev::test::ServiceProcess>(gDir->path());
    // The static initializer runs once, so one exit handler is registered.
    static const bool registered = [] {
      std::atexit([] {
        gService.reset();
        gDir.reset();
      });
      return true;
    }();
    (void)registered;
  }
  return *gService;
}

std::string newAccount(const std::string& tag, const std::vector<std::string>& extra) {
  std::string email = dev::test::UniqueEmail(tag);
  std::vector<std::string> args{"create-account", "--email", email, "--password", kPassword};
  args.insert(args.end(), extra.begin(), extra.end());
  service().Admin(args);
  return email;
}

// Closed dialogs can linger as hidden top-level widgets, hence the visibility test.
QWidget* findDialog(const std::string& title) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* d = qobject_cast<QDialog*>(w);
    if (d && d->isVisible() && d->windowTitle().toStdString() == title) return d;
  }
  return nullptr;
}

std::string dialogText(QWidget* dialog) {
  auto* box = qobject_cast<QMessageBox*>(dialog);
  return box ? box->text().toStdString() : std::string();
}

bool clickDialogButton(QWidget* dialog, const std::string& text) {
  if (!dialog) return false;
  for (QAbstractButton* b : dialog->findChildren<QAbstractButton*>()) {
    // Drops mnemonic markers from a copy of the label: "&Delete" matches "Delete".
    if (b->text().remove('&').toStdString() == text) {
      // A click handler may destroy the dialog's buttons, so the loop must not continue after it.
      b->click();
      return true;
    }
  }
  return false;
}

void closeDialogs() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) d->reject();
  }
  settle(20);
}

// A failed login is recorded as a test failure but does not stop construction. Without
// `opts.build`, `view_` stays null until buildView() is called.
Session::Session(const std::string& email, SessionOptions opts) : opts_(std::move(opts)) {
  ControllerOptions o;
  o.apiURL = service().origin();
  o.caFile = service().ca_file();
  o.supportEmail = "support@zephlane.test";
  o.platform = &platform_;
  // The tunnel engine is built elsewhere; this stand-in serves the handshake's reply until the
  // connection is cancelled, which is all the pages can see of a running engine.
  o.runEngine = [](const orv::Context& ctx, const HandshakeResponse&) {
    ctx.Wait();
    return ctx.Err();
  };
  c_ = std::make_unique<Controller>(std::move(o));
  orv::Error err = c_->Login(email, kPassword);
  EXPECT_FALSE(err) << err.Text();
  if (opts_.build) buildView();
}

void Session::buildView() {
  MainViewOptions mo;
  mo.build = BuildInfo{service().origin(), opts_.appVersion, "tunnels.zephlane.test", "support@zephlane.test"};
  mo.tunnelsPage = buildTunnelsPage;
  mo.accountPage = buildAccountPage;
  mo.trafficPage = buildTrafficPage;
  // Rows are rebuilt by every reload; the tests reload when they mean to.
  mo.autoRefreshInterval = std::chrono::hours(1);
  view_ = std::make_unique<MainView>(
      *c_, platform_, [] {}, std::move(mo));
  view_->resize(1080, 720);
  view_->show();
}

Session::~Session() {
  closeDialogs();
  if (c_) c_->Disconnect();
  // Work still under way must finish before the controller it uses goes.
  QThreadPool::globalInstance()->waitForDone();
  // Finished workers may have posted callbacks; they run here while view and controller still
  // exist.
  settle(20);
  // Emptied before the view goes, so later output cannot reach a callback that uses it.
  c_->SetLogSink({});
  c_->SetStatusSink({});
  view_.reset();
  // Callbacks and view teardown may have started more work, so wait and pump again before
  // releasing the controller.
  QThreadPool::globalInstance()->waitForDone();
  settle(20);
  c_.reset();
}

const std::deque<std::string>& Session::logs() const { return view_->activity().logLines(); }

bool Session::hasLog(const std::string& prefix) const {
  for (const std::string& l : logs()) {
    // Matches at position 0 only; an empty prefix matches any line.
    if (l.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// On failure the test is marked failed and an empty Tunnel is returned, so the caller keeps
// running.
Tunnel Session::createTunnel(const std::string& type, const std::string& name, const std::string& subdomain,
                             const std::string& local) {
  auto r = c_->CreateTunnel(type, name, subdomain, local);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? r.value() : Tunnel{};
}

}  // namespace zl::views::test
