// The keyboard focus ring of the kit's controls follows focus moved by the keyboard (Tab,
// Shift+Tab, a shortcut, or the program with one of those reasons) and not focus that Qt moves on
// its own because the focused widget was disabled or hidden, nor focus set by the mouse.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>
#include <functional>
#include <memory>
#include <vector>

#include "app/pages.h"
#include "app/shell.h"
#include "support/gui/window.h"
#include "ui/kit/controls.h"
#include "ui/kit/pure/palette.h"
#include "ui/kit/text_widgets.h"
#include "ui/views/login_view_probe.h"
#include "ui/views/tunnels/tunnels_page.h"
#include "ui/views/tunnels/tunnels_page_probe.h"

namespace zl::kit {
namespace {

using guitest::settle;
using guitest::waitUntil;
using namespace std::chrono_literals;

// A window with a check box in a group of its own, then a kit button and a tap target.
struct Window {
  Window() {
    root = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(root.get());
    group = new QWidget;
    auto* gl = new QVBoxLayout(group);
    tick = new QCheckBox("tick");
    gl->addWidget(tick);
    layout->addWidget(group);
    button = newButton("Connect", "power", btnPrimary, [] {});
    target = newTapTarget(newText("Tunnels", palette::ink, false, 14), [] {});
    layout->addWidget(button);
    layout->addWidget(target);
    root->resize(300, 200);
    root->show();
    root->activateWindow();
    QApplication::setActiveWindow(root.get());
    settle();
  }
  // The kit control that has the focus, or null.
  Activatable* focused() const { return qobject_cast<Activatable*>(QApplication::focusWidget()); }

  std::unique_ptr<QWidget> root;
  QWidget* group;
  QCheckBox* tick;
  uiButton* button;
  tapTarget* target;
};

TEST(FocusRing, ShownOnlyForFocusMovedByTheKeyboard) {
  struct Case {
    const char* name;
    std::function<void(Window&)> move;
    bool ring;
  };
  const std::vector<Case> cases = {
      {"Tab key", [](Window& w) { QTest::keyClick(w.tick, Qt::Key_Tab); }, true},
      {"Shift+Tab key from the tap target",
       [](Window& w) {
         w.target->setFocus(Qt::MouseFocusReason);
         QTest::keyClick(w.target, Qt::Key_Backtab, Qt::ShiftModifier);
       },
       true},
      {"shortcut", [](Window& w) { w.button->setFocus(Qt::ShortcutFocusReason); }, true},
      {"focused widget disabled", [](Window& w) { w.tick->setEnabled(false); }, false},
      {"focused widget hidden", [](Window& w) { w.tick->hide(); }, false},
      {"focused widget's parent hidden", [](Window& w) { w.group->hide(); }, false},
      {"program moves focus as if by Tab", [](Window& w) { w.button->setFocus(Qt::TabFocusReason); }, true},
      {"Tab key after a forced move",
       [](Window& w) {
         w.tick->setEnabled(false);
         QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
       },
       true},
      {"mouse", [](Window& w) { w.button->setFocus(Qt::MouseFocusReason); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    w.tick->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(w.tick->hasFocus());
    c.move(w);
    settle();
    Activatable* f = w.focused();
    ASSERT_NE(f, nullptr) << "focus went to " << (QApplication::focusWidget() ? "another widget" : "nothing");
    EXPECT_EQ(f->FocusRingShown(), c.ring);
    // The ring drawn over a tap target is a child widget: it is visible exactly when shown.
    if (f == w.target) {
      int visibleChildren = 0;
      for (QWidget* child : w.target->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        visibleChildren += child->isVisible() ? 1 : 0;
      EXPECT_EQ(visibleChildren, c.ring ? 2 : 1);  // the content, and the ring when shown
    }
  }
}

TEST(FocusRing, AKeyboardRingStaysAcrossWindowSwitchesAndGoesWithTheMouse) {
  Window w;
  w.tick->setFocus(Qt::MouseFocusReason);
  QTest::keyClick(w.tick, Qt::Key_Tab);
  ASSERT_EQ(w.focused(), w.button);
  EXPECT_TRUE(w.button->FocusRingShown());
  // Focus coming back with the window keeps what it was.
  w.button->setFocus(Qt::ActiveWindowFocusReason);
  EXPECT_TRUE(w.button->FocusRingShown());
  w.target->setFocus(Qt::MouseFocusReason);
  EXPECT_FALSE(w.target->FocusRingShown());
  EXPECT_FALSE(w.button->FocusRingShown());
}

// The case seen in the app: a row's check box clicked, then Connect; the list locks and Qt moves
// the focus on to the next control, which must not light up.
TEST(FocusRing, ConnectInTheMainViewLeavesNoRingBehind) {
  guitest::DevService svc;
  ASSERT_TRUE(svc.ready()) << svc.proc.failure();
  app::ShellOptions o;
  o.build = {.serviceOrigin = svc.origin(), .appVersion = "1.5.1", .tunnelDomain = "localhost", .supportEmail = "s@x"};
  o.caFile = svc.caFile();
  o.plugPages = app::plugPages;
  o.runEngine = [](const orv::Context& ctx, const HandshakeResponse&) {
    ctx.Wait();
    return orv::Error();
  };
  o.autoRefreshInterval = 1h;
  app::Shell shell(std::move(o));
  shell.start();
  shell.window().activateWindow();
  QApplication::setActiveWindow(&shell.window());
  const std::string email = svc.createAccount("focusring", "pw-123456");
  views::LoginViewProbe(*shell.loginView()).emailEntry()->setText(QString::fromStdString(email));
  views::LoginViewProbe(*shell.loginView()).passwordEntry()->setText("pw-123456");
  views::LoginViewProbe(*shell.loginView()).signInButton()->Tapped();
  ASSERT_TRUE(waitUntil([&] { return shell.mainView() != nullptr; }));
  ASSERT_TRUE(shell.controller().CreateTunnel("http", "web", "focusring", "127.0.0.1:3000").ok());
  auto* page = views::TunnelsPage::of(shell.mainView()->pageWidget(pageTunnels));
  page->onRefresh();
  ASSERT_TRUE(waitUntil(
      [&] { return views::TunnelsPageProbe(*page).rows().size() == 1 && shell.mainView()->state().permissionLoaded; }));
  settle();

  QPointer<QCheckBox> check = views::TunnelsPageProbe(*page).rows()[0]->check;
  QTest::mouseClick(check, Qt::LeftButton);
  ASSERT_TRUE(check->isChecked());
  ASSERT_TRUE(check->hasFocus());
  QTest::mouseClick(views::TunnelsPageProbe(*page).connectBtn(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return shell.mainView()->state().connected; }));
  settle();
  // The rows are built anew once connected; the clicked check box may be gone.
  EXPECT_TRUE(check.isNull() || !check->hasFocus());
  int rings = 0;
  for (Activatable* a : shell.window().findChildren<Activatable*>()) {
    EXPECT_FALSE(a->FocusRingShown()) << a->AccessibleText().toStdString();
    rings += a->FocusRingShown() ? 1 : 0;
  }
  // A real Tab afterwards still lights the control it reaches.
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &shell.window(), Qt::Key_Tab);
  auto* next = qobject_cast<Activatable*>(QApplication::focusWidget());
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(next->FocusRingShown()) << next->AccessibleText().toStdString();
  EXPECT_EQ(rings, 0);
  shell.disconnect();
  ASSERT_TRUE(waitUntil([&] { return !shell.controller().IsConnected(); }));
}

}  // namespace
}  // namespace zl::kit
