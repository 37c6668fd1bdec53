// Opening addresses in the system browser from the real window: every button that opens one goes
// through the app's platform adapter to the toolkit, and a desktop that does not take the address
// leaves the line the user can find in the Activity log.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QUrl>
#include <functional>
#include <string>
#include <vector>

#include "app/pages.h"
#include "app/shell.h"
#include "support/gui/window.h"
#include "ui/views/account/account_page.h"
#include "ui/views/account/account_page_probe.h"
#include "ui/views/activity_page.h"
#include "ui/views/login_view_probe.h"
#include "ui/views/tunnels/tunnels_page.h"
#include "ui/views/tunnels/tunnels_page_probe.h"

namespace zl::app {
namespace {

using guitest::waitUntil;
using namespace std::chrono_literals;

// Stands in for the desktop's browser: takes every web address and remembers it.
class Browser : public QObject {
  Q_OBJECT

 public:
  Browser() {
    QDesktopServices::setUrlHandler("http", this, "open");
    QDesktopServices::setUrlHandler("https", this, "open");
  }
  ~Browser() override {
    QDesktopServices::unsetUrlHandler("http");
    QDesktopServices::unsetUrlHandler("https");
  }
  std::vector<std::string> opened;

 public slots:
  void open(const QUrl& url) { opened.push_back(url.toString().toStdString()); }
};

QDialog* findDialog(const QString& title) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* d = qobject_cast<QDialog*>(w);
    if (d && d->isVisible() && d->windowTitle() == title) return d;
  }
  return nullptr;
}

void click(QWidget* dialog, const QString& text) {
  ASSERT_NE(dialog, nullptr);
  for (QAbstractButton* b : dialog->findChildren<QAbstractButton*>()) {
    if (b->text().remove('&') == text) {
      b->click();
      return;
    }
  }
  FAIL() << "no button " << text.toStdString();
}

kit::uiButton* buttonIn(QWidget* root, const std::string& text) {
  for (kit::uiButton* b : root->findChildren<kit::uiButton*>()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.ready()) << svc.proc.failure();
    ShellOptions o = guitest::shellOptionsFor(svc);
    o.plugPages = plugPages;
    o.autoRefreshInterval = 1h;
    o.systemTray = false;
    shell = std::make_unique<Shell>(std::move(o));
    shell->start();
    const std::string email = svc.createAccount("browser", "pw-123456");
    views::LoginViewProbe(*shell->loginView()).emailEntry()->setText(QString::fromStdString(email));
    views::LoginViewProbe(*shell->loginView()).passwordEntry()->setText("pw-123456");
    views::LoginViewProbe(*shell->loginView()).signInButton()->Tapped();
    ASSERT_TRUE(waitUntil([&] { return shell->mainView() != nullptr; }));
    view = shell->mainView();
    tunnels = views::TunnelsPage::of(view->pageWidget(pageTunnels));
    account = views::AccountPage::of(view->pageWidget(pageAccount));
    ASSERT_NE(tunnels, nullptr);
    ASSERT_NE(account, nullptr);
  }
  void TearDown() override {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) d->reject();
    }
    shell.reset();
  }
  // The Activity lines from `from` on.
  std::vector<std::string> linesSince(size_t from) const {
    const auto& all = view->activity().logLines();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }

  guitest::DevService svc;
  std::unique_ptr<Shell> shell;
  views::MainView* view = nullptr;
  views::TunnelsPage* tunnels = nullptr;
  views::AccountPage* account = nullptr;
};

TEST_F(BrowserTest, EachOpenerReportsADesktopThatDoesNotTakeTheAddress) {
  // A tunnel with a public web address for the row's open button.
  ASSERT_TRUE(shell->controller().CreateTunnel("http", "web", "browserweb", "127.0.0.1:3000").ok());
  tunnels->onRefresh();
  ASSERT_TRUE(waitUntil([&] { return views::TunnelsPageProbe(*tunnels).rows().size() == 1; }));
  const std::string publicURL = views::TunnelsPageProbe(*tunnels).rows()[0]->tunnel.PublicURL;
  ASSERT_EQ(publicURL.rfind("http", 0), 0u) << publicURL;

  auto promptAndOpen = [this](const std::string& packageURL) {
    ReleaseManifest m;
    m.Version = "1.5.2";
    m.Platforms["linux-amd64"] = ReleaseArtifact{packageURL, ""};
    views::AccountPageProbe(*account).updates().promptUpdate(m, m.Platforms["linux-amd64"], "linux-amd64");
    click(findDialog("Update available"), "Open downloads");
  };
  struct Case {
    const char* name;
    std::function<void()> press;
    std::string address;  // what the browser gets; empty: nothing is handed over
    std::string line;     // the Activity line when the desktop does not take it
    bool namesAddress;    // that line names the address
  };
  const std::vector<Case> cases = {
      {"Open dashboard", [&] { buttonIn(account->root(), "Open dashboard")->Tapped(); }, svc.origin() + "/dashboard",
       "[account] open browser: ", true},
      {"Manage plan", [&] { views::AccountPageProbe(*account).managePlanBtn()->Tapped(); },
       svc.origin() + "/dashboard/billing", "[account] open browser: ", true},
      {"Open downloads", [&] { promptAndOpen("/downloads/zephlane.deb"); }, svc.origin() + "/downloads/zephlane.deb",
       "[update] Could not open downloads", false},
      {"Open downloads with an address that is not one", [&] { promptAndOpen("http://[bad"); }, "",
       "[update] Could not open downloads", false},
      {"a row's open button", [&] { views::TunnelsPageProbe(*tunnels).rows()[0]->openBtn->Tapped(); }, publicURL,
       "[open] ", true},
  };

  // Under the offscreen platform the desktop takes no address at all.
  ASSERT_FALSE(QDesktopServices::openUrl(QUrl("https://example.test/")));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("refused: ") + c.name);
    const size_t before = view->activity().logLines().size();
    c.press();
    guitest::settle();
    std::vector<std::string> lines = linesSince(before);
    ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "no line" : lines.back());
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
    if (c.namesAddress) {
      EXPECT_NE(lines[0].find(c.address), std::string::npos) << lines[0];
    } else {
      EXPECT_EQ(lines[0], c.line);
    }
  }

  // With a browser that takes them, the same buttons hand over their addresses and log nothing.
  Browser browser;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("taken: ") + c.name);
    const size_t before = view->activity().logLines().size();
    const size_t opened = browser.opened.size();
    c.press();
    guitest::settle();
    if (c.address.empty()) {
      EXPECT_EQ(browser.opened.size(), opened) << "never handed to the browser";
      std::vector<std::string> lines = linesSince(before);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.line);
      continue;
    }
    ASSERT_EQ(browser.opened.size(), opened + 1);
    EXPECT_EQ(browser.opened.back(), c.address);
    for (const std::string& l : linesSince(before)) EXPECT_EQ(l.rfind(c.line, 0), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace zl::app

#include "browser_test.moc"
