// The whole window by keyboard: Tab and Shift+Tab visit every screen's and dialog's controls in
// reading order (also after the list reloads under the focus), every stop shows a ring that stands
// out from the control and from the surface under it, and the keys act as the buttons do.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "app/pages.h"
#include "app/shell.h"
#include "support/gui/window.h"
#include "ui/kit/controls.h"
#include "ui/views/login_view_probe.h"
#include "ui/views/sidebar.h"
#include "ui/views/sidebar_probe.h"
#include "ui/views/tunnels/new_tunnel_dialog.h"
#include "ui/views/tunnels/tunnels_page.h"
#include "ui/views/tunnels/tunnels_page_probe.h"
#include "ui/views/update/dialogs.h"

namespace zl::views {
namespace {

using guitest::settle;
using guitest::waitUntil;
using namespace std::chrono_literals;

const std::string kPassword = "kbd-Passw0rd";

// What a user hears or reads at a stop: its accessible name, else its text.
std::string nameOf(QWidget* w) {
  if (!w) return "(nothing)";
  if (QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w)) {
    const QString n = a->text(QAccessible::Name);
    if (!n.isEmpty()) return n.toStdString();
  }
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text().toStdString();
  return w->metaObject()->className();
}

std::string names(const std::vector<QWidget*>& ws) {
  std::string out;
  for (QWidget* w : ws) out += (out.empty() ? "" : " → ") + nameOf(w);
  return out;
}

// Presses Tab (or Shift+Tab) `n` times on whatever has the focus; the stops reached.
std::vector<QWidget*> walk(size_t n, bool back = false) {
  std::vector<QWidget*> stops;
  for (size_t i = 0; i < n; ++i) {
    QWidget* f = QApplication::focusWidget();
    if (!f) break;
    if (back) {
      QTest::keyClick(f, Qt::Key_Backtab, Qt::ShiftModifier);
    } else {
      QTest::keyClick(f, Qt::Key_Tab);
    }
    stops.push_back(QApplication::focusWidget());
  }
  return stops;
}

// Starting on `expected[0]`, Tab goes round the table and Shift+Tab back round it.
void expectCycle(const std::vector<QWidget*>& expected) {
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(QApplication::focusWidget(), expected[0]) << nameOf(QApplication::focusWidget());
  std::vector<QWidget*> forward(expected.begin() + 1, expected.end());
  forward.push_back(expected[0]);
  const std::vector<QWidget*> got = walk(forward.size());
  EXPECT_EQ(got, forward) << "want: " << names(forward) << "\ngot:  " << names(got);
  std::vector<QWidget*> backward(expected.rbegin(), expected.rend());
  const std::vector<QWidget*> back = walk(backward.size(), true);
  EXPECT_EQ(back, backward) << "want: " << names(backward) << "\ngot:  " << names(back);
}

// WCAG relative luminance and contrast ratio.
double luminance(QColor c) {
  auto lin = [](int v) {
    const double s = v / 255.0;
    return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(c.red()) + 0.7152 * lin(c.green()) + 0.0722 * lin(c.blue());
}
double contrast(QColor a, QColor b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}
int distance(QColor a, QColor b) {
  return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// The window around a control, with a margin so the surface under it is in the picture.
constexpr int kMargin = 4;
QImage around(QWidget* w) {
  QWidget* win = w->window();
  const QRect r(w->mapTo(win, QPoint(-kMargin, -kMargin)), w->size() + QSize(2 * kMargin, 2 * kMargin));
  return win->grab(r).toImage().convertToFormat(QImage::Format_RGB32);
}

// The focus ring in a picture with the focus against one without: something changed, and down
// the middle of what changed, from the top, the ring's colour stands 3:1 against the pixel just
// above it (the surface) and the first pixel inside it (the control).
void expectVisibleRing(QWidget* w, const QImage& focused, const QImage& unfocused) {
  SCOPED_TRACE(nameOf(w));
  ASSERT_EQ(focused.size(), unfocused.size());
  int changed = 0, left = focused.width(), right = -1, top = focused.height();
  for (int y = 0; y < focused.height(); ++y) {
    for (int x = 0; x < focused.width(); ++x) {
      if (distance(focused.pixelColor(x, y), unfocused.pixelColor(x, y)) <= 8) continue;
      ++changed;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
    }
  }
  ASSERT_GE(changed, std::min(w->width(), w->height())) << "no ring to be seen";
  const int x = (left + right) / 2;
  int y = 0;
  while (y < focused.height() && distance(focused.pixelColor(x, y), unfocused.pixelColor(x, y)) <= 8) ++y;
  ASSERT_GT(y, 0);
  ASSERT_LT(y, focused.height());
  const QColor ring = focused.pixelColor(x, y);
  const QColor outside = focused.pixelColor(x, y - 1);
  int in = y;
  while (in < focused.height() && distance(focused.pixelColor(x, in), ring) <= 40) ++in;
  ASSERT_LT(in, focused.height());
  const QColor inside = focused.pixelColor(x, in);
  EXPECT_GE(contrast(ring, outside), 3.0)
      << "ring " << ring.name().toStdString() << " on " << outside.name().toStdString();
  EXPECT_GE(contrast(ring, inside), 3.0) << "ring " << ring.name().toStdString() << " around "
                                         << inside.name().toStdString();
}

// Walks Tab from the focused control round `stops`, taking each control's picture with the focus
// and again once the focus has moved on.
void expectRingsAlong(const std::vector<QWidget*>& stops) {
  ASSERT_EQ(QApplication::focusWidget(), stops[0]);
  for (size_t i = 0; i < stops.size(); ++i) {
    QWidget* w = stops[i];
    ASSERT_EQ(QApplication::focusWidget(), w) << nameOf(w);
    settle();
    const QImage on = around(w);
    QTest::keyClick(w, Qt::Key_Tab);
    settle();
    expectVisibleRing(w, on, around(w));
  }
}

class Keyboard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.ready()) << svc.proc.failure();
    app::ShellOptions o = guitest::shellOptionsFor(svc);
    o.plugPages = app::plugPages;
    o.runEngine = [](const orv::Context& ctx, const HandshakeResponse&) {
      ctx.Wait();
      return orv::Error();
    };
    o.autoRefreshInterval = 1h;
    shell = std::make_unique<app::Shell>(std::move(o));
    shell->start();
    shell->window().activateWindow();
    QApplication::setActiveWindow(&shell->window());
    settle();
  }
  void TearDown() override {
    closeDialogs();
    if (shell) {
      shell->disconnect();
      waitUntil([&] { return !shell->controller().IsConnected(); });
    }
    shell.reset();
  }
  static void closeDialogs() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) d->reject();
    }
    settle();
  }

  LoginViewProbe login() const { return LoginViewProbe(*shell->loginView()); }
  TunnelsPage* page() const { return TunnelsPage::of(shell->mainView()->pageWidget(pageTunnels)); }
  TunnelsPageProbe ui() const { return TunnelsPageProbe(*page()); }
  SidebarProbe side() const { return SidebarProbe(shell->mainView()->sidebar()); }
  std::vector<QWidget*> rowStops(size_t i) const {
    const tunnelRow& r = *ui().rows()[i];
    std::vector<QWidget*> out{r.check, r.copyBtn};
    if (r.tunnel.Type == "http") out.push_back(r.openBtn);
    out.push_back(r.deleteBtn);
    return out;
  }

  // Signed in (by the form) with an HTTP and a TCP tunnel listed and the plan known.
  void signInWithTwoRows() {
    const std::string email = svc.createAccount("kbd", kPassword);
    login().emailEntry()->setText(QString::fromStdString(email));
    login().passwordEntry()->setText(QString::fromStdString(kPassword));
    login().signInButton()->Tapped();
    ASSERT_TRUE(waitUntil([&] { return shell->mainView() != nullptr; }));
    ASSERT_TRUE(shell->controller().CreateTunnel("tcp", "db", "", "127.0.0.1:5432").ok());
    ASSERT_TRUE(shell->controller().CreateTunnel("http", "web", "", "127.0.0.1:3000").ok());
    page()->onRefresh();
    ASSERT_TRUE(waitUntil([&] {
      return ui().rows().size() == 2 && shell->mainView()->state().permissionLoaded && !ui().newBtn()->Disabled();
    }));
    for (const auto& r : ui().rows()) ASSERT_FALSE(r->tunnel.PublicURL.empty()) << r->tunnel.Name;
    settle();
  }
  // Tab from wherever the focus is until it reaches `w`; false if a whole round goes by.
  static bool tabTo(QWidget* w) {
    for (int i = 0; i < 40 && QApplication::focusWidget() != w; ++i) {
      if (!QApplication::focusWidget()) return false;
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    return QApplication::focusWidget() == w;
  }
  // The page's visible stops in reading order, from the sidebar down.
  std::vector<QWidget*> mainStops() const {
    std::vector<QWidget*> want{side().nav(pageTunnels).obj(),
                               side().nav(pageActivity).obj(),
                               side().nav(pageTraffic).obj(),
                               side().nav(pageAccount).obj(),
                               side().signOutBtn(),
                               ui().refreshBtn(),
                               ui().newBtn()};
    if (!ui().connectBtn()->Disabled()) want.push_back(ui().connectBtn());
    for (size_t i = 0; i < ui().rows().size(); ++i) {
      const std::vector<QWidget*> r = rowStops(i);
      want.insert(want.end(), r.begin(), r.end());
    }
    return want;
  }

  guitest::DevService svc;
  std::unique_ptr<app::Shell> shell;
};

TEST_F(Keyboard, SignInScreenGoesFromTheFormToTheLinks) {
  // Typing right away lands in the e-mail field.
  ASSERT_EQ(QApplication::focusWidget(), login().emailEntry()) << nameOf(QApplication::focusWidget());
  expectCycle({login().emailEntry(), login().passwordEntry(), login().signInButton(), login().forgotLink(),
               login().signupLink()});
}

TEST_F(Keyboard, MainViewGoesFromTheSidebarThroughTheHeaderHeroAndRows) {
  ASSERT_NO_FATAL_FAILURE(signInWithTwoRows());
  side().nav(pageTunnels).obj()->setFocus(Qt::TabFocusReason);
  expectCycle(mainStops());

  // Space on the first row's tick box ticks it and brings Connect into the order.
  ASSERT_TRUE(tabTo(ui().rows()[0]->check));
  QTest::keyClick(ui().rows()[0]->check, Qt::Key_Space);
  ASSERT_TRUE(ui().rows()[0]->check->isChecked());
  ASSERT_FALSE(ui().connectBtn()->Disabled());
  side().nav(pageTunnels).obj()->setFocus(Qt::TabFocusReason);
  expectCycle(mainStops());

  // A reload rebuilds the rows under the focus: the same control of the same tunnel keeps it,
  // with its ring, and the order is unchanged.
  QWidget* copy = ui().rows()[1]->copyBtn;
  ASSERT_TRUE(tabTo(copy));
  const std::string id = ui().rows()[1]->tunnel.ID;
  QPointer<QWidget> old = copy;
  shell->mainView()->reloadTunnels();
  ASSERT_TRUE(waitUntil([&] { return old.isNull() && ui().rows().size() == 2; }));
  settle();
  ASSERT_EQ(ui().rows()[1]->tunnel.ID, id);
  EXPECT_EQ(QApplication::focusWidget(), ui().rows()[1]->copyBtn) << nameOf(QApplication::focusWidget());
  EXPECT_TRUE(ui().rows()[1]->copyBtn->FocusRingShown());
  EXPECT_TRUE(ui().rows()[0]->check->isChecked());
  side().nav(pageTunnels).obj()->setFocus(Qt::TabFocusReason);
  expectCycle(mainStops());
}

TEST_F(Keyboard, DialogsGoFromTheirFirstFieldToTheirButtonsAndCloseOnEscape) {
  ASSERT_NO_FATAL_FAILURE(signInWithTwoRows());
  // Buttons of a dialog in the order they are laid out, left to right.
  auto buttonsOf = [](QWidget* dialog) {
    std::vector<QWidget*> bs;
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
      if (b->isVisible()) bs.push_back(b);
    }
    std::sort(bs.begin(), bs.end(), [dialog](QWidget* a, QWidget* b) {
      return a->mapTo(dialog, QPoint()).x() < b->mapTo(dialog, QPoint()).x();
    });
    return bs;
  };

  {
    SCOPED_TRACE("New tunnel");
    QTest::keyClick(side().nav(pageTunnels).obj(), Qt::Key_N, Qt::ControlModifier);
    NewTunnelDialog* dlg = nullptr;
    ASSERT_TRUE(waitUntil([&] {
      dlg = shell->window().findChild<NewTunnelDialog*>();
      return dlg && dlg->isVisible() && QApplication::focusWidget() == dlg->nameEntry;
    }));
    expectCycle({dlg->nameEntry, dlg->protocol->segments[0], dlg->protocol->segments[1], dlg->subdomainEntry,
                 dlg->localEntry, dlg->cancelBtn, dlg->createBtn});
    QPointer<NewTunnelDialog> gone = dlg;
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return gone.isNull() || !gone->isVisible(); }));
  }
  {
    SCOPED_TRACE("Delete confirmation");
    QWidget* del = ui().rows()[0]->deleteBtn;
    del->setFocus(Qt::TabFocusReason);
    QTest::keyClick(del, Qt::Key_Return);
    QMessageBox* box = nullptr;
    ASSERT_TRUE(waitUntil([&] {
      box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      return box && box->isVisible();
    }));
    QApplication::setActiveWindow(box);
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() != nullptr; }));
    const std::vector<QWidget*> bs = buttonsOf(box);
    ASSERT_EQ(bs.size(), 2u);
    // The safe answer has the focus.
    ASSERT_EQ(nameOf(QApplication::focusWidget()), "Cancel");
    bs[0]->setFocus(Qt::TabFocusReason);
    expectCycle(bs);
    QPointer<QMessageBox> gone = box;
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return gone.isNull() || !gone->isVisible(); }));
    EXPECT_EQ(ui().rows().size(), 2u);
  }
  {
    SCOPED_TRACE("Update available");
    QDialog* dlg = showCustomConfirmDialog(&shell->window(), "Update available", new QLabel("Version 9.9.9 is out."),
                                           "Open downloads", "Later", [] {});
    QApplication::setActiveWindow(dlg);
    ASSERT_TRUE(waitUntil([&] { return dlg->isVisible() && QApplication::focusWidget(); }));
    const std::vector<QWidget*> bs = buttonsOf(dlg);
    ASSERT_EQ(bs.size(), 2u);
    bs[0]->setFocus(Qt::TabFocusReason);
    expectCycle(bs);
    QPointer<QDialog> gone = dlg;
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return gone.isNull() || !gone->isVisible(); }));
  }
  {
    SCOPED_TRACE("Update check outcome");
    QMessageBox* box = showInfoDialog(&shell->window(), "Updates", "You're up to date.");
    QApplication::setActiveWindow(box);
    ASSERT_TRUE(waitUntil([&] { return box->isVisible() && QApplication::focusWidget(); }));
    const std::vector<QWidget*> bs = buttonsOf(box);
    ASSERT_EQ(bs.size(), 1u);
    EXPECT_EQ(QApplication::focusWidget(), bs[0]);
    QPointer<QMessageBox> gone = box;
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return gone.isNull() || !gone->isVisible(); }));
  }
}

TEST_F(Keyboard, ArrowsMoveWithinTheSidebarAndEnterSelects) {
  ASSERT_NO_FATAL_FAILURE(signInWithTwoRows());
  QWidget* tunnels = side().nav(pageTunnels).obj();
  QWidget* activity = side().nav(pageActivity).obj();
  QWidget* traffic = side().nav(pageTraffic).obj();
  QWidget* account = side().nav(pageAccount).obj();
  QWidget* signOut = side().signOutBtn();
  activity->setFocus(Qt::TabFocusReason);
  struct Step {
    Qt::Key key;
    QWidget* lands;
  };
  const std::vector<Step> steps = {{Qt::Key_Up, tunnels},   {Qt::Key_Up, tunnels},   {Qt::Key_Down, activity},
                                   {Qt::Key_Down, traffic}, {Qt::Key_Down, account}, {Qt::Key_Down, signOut},
                                   {Qt::Key_Down, signOut}, {Qt::Key_Up, account},   {Qt::Key_Up, traffic},
                                   {Qt::Key_Up, activity}};
  for (const Step& s : steps) {
    QTest::keyClick(QApplication::focusWidget(), s.key);
    EXPECT_EQ(QApplication::focusWidget(), s.lands) << nameOf(QApplication::focusWidget());
    EXPECT_TRUE(qobject_cast<kit::Activatable*>(QApplication::focusWidget())->FocusRingShown());
  }
  EXPECT_EQ(shell->mainView()->currentPage(), pageTunnels);
  QTest::keyClick(activity, Qt::Key_Return);
  EXPECT_EQ(shell->mainView()->currentPage(), pageActivity);
}

TEST_F(Keyboard, ShortcutsDoWhatTheirButtonsSay) {
  ASSERT_NO_FATAL_FAILURE(signInWithTwoRows());
  EXPECT_EQ(ui().refreshBtn()->toolTip().toStdString(), "Refresh (Ctrl+R)");
  EXPECT_EQ(ui().newBtn()->toolTip().toStdString(), "New tunnel (Ctrl+N)");
  EXPECT_EQ(ui().rows()[0]->copyBtn->toolTip().toStdString(), "Copy public URL (Ctrl+C)");

  // Ctrl+R lists the tunnels again.
  const int lists = svc.count("GET", "/api/tunnels");
  QTest::keyClick(side().nav(pageTunnels).obj(), Qt::Key_R, Qt::ControlModifier);
  EXPECT_TRUE(waitUntil([&] { return svc.count("GET", "/api/tunnels") > lists; }));

  // Ctrl+C on a row's control copies that row's public URL.
  for (size_t i = 0; i < 2; ++i) {
    QApplication::clipboard()->clear();
    const std::string url = ui().rows()[i]->tunnel.PublicURL;
    ui().rows()[i]->check->setFocus(Qt::TabFocusReason);
    QTest::keyClick(ui().rows()[i]->check, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), url);
  }

  // Ctrl+N opens the New tunnel dialog (once the plan check the refresh started is back).
  ASSERT_TRUE(waitUntil([&] { return !ui().newBtn()->Disabled(); }));
  QTest::keyClick(side().nav(pageTunnels).obj(), Qt::Key_N, Qt::ControlModifier);
  EXPECT_TRUE(waitUntil([&] {
    auto* d = shell->window().findChild<NewTunnelDialog*>();
    return d && d->isVisible();
  }));
}

TEST_F(Keyboard, EveryStopShowsARingThatStandsOut) {
  {
    SCOPED_TRACE("sign-in screen");
    expectRingsAlong({login().emailEntry(), login().passwordEntry(), login().signInButton(), login().forgotLink(),
                      login().signupLink()});
  }
  ASSERT_NO_FATAL_FAILURE(signInWithTwoRows());
  // One row ticked and one not; the current sidebar entry and the others.
  ui().rows()[0]->check->setChecked(true);
  ASSERT_FALSE(ui().connectBtn()->Disabled());
  settle();
  SCOPED_TRACE("main view");
  const std::vector<QWidget*> stops = mainStops();
  // Reached by Tab, as a user would.
  ASSERT_TRUE(tabTo(stops.back()));
  QTest::keyClick(stops.back(), Qt::Key_Tab);
  expectRingsAlong(stops);
}

}  // namespace
}  // namespace zl::views
