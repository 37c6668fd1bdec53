/*
 * Builds the small controls of the UI kit one at a time and checks them from outside: minimum
 * sizes, grabbed pixels, cursors, focus, accessibility data and callback counts. A unique_ptr
 * holds the root widget, showAt lays it out at a fixed size, events are sent to it, and the result
 * is read back. Children stay raw pointers because the box or callout they were handed to owns
 * them. Pixel coordinates belong to the size given to showAt, so changing a size means choosing
 * the points again.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QEnterEvent>
#include <QPointer>
#include <QTest>
#include <memory>

#include "support/qt/qt_env.h"
#include "ui/kit/controls.h"
#include "ui/kit/pure/palette.h"
#include "ui/kit/theme.h"

namespace zl::kit {
namespace {

using namespace palette;
using test::showAt;

// Sends the enter event straight to the widget, so the hover state does not depend on where the
// real pointer is. sendEvent returns after handling, so the event can live on the stack and the
// new look can be checked on the next line.
void hoverIn(QWidget* w) {
  QEnterEvent e(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
  QApplication::sendEvent(w, &e);
}

// A leave event carries no position, so a plain QEvent is enough here.
void hoverOut(QWidget* w) {
  QEvent e(QEvent::Leave);
  QApplication::sendEvent(w, &e);
}

TEST(UiButton, Sizes) {
  std::unique_ptr<uiButton> iconOnly(newButton("", "plus", btnGhost, {}));
  iconOnly->height = 32;
  EXPECT_EQ(iconOnly->MinSize(), (::zl::kit::Size{32, 32}));
  // release() hands the button to the row and leaves iconOnly null, which is why the button is
  // fetched back from Objects() below.
  std::unique_ptr<Box> row(newHBox(0, {iconOnly.release()}));
  showAt(row.get(), 32, 32);
  auto* placed = static_cast<uiButton*>(row->Objects()[0]);
  EXPECT_EQ(placed->geometry(), QRect(0, 0, 32, 32));
  // The icon is centred: the symmetric plus looks the same mirrored both ways, and it is drawn.
  const QImage img = placed->grab().toImage();
  EXPECT_EQ(img, img.mirrored(true, true));
  EXPECT_EQ(test::kitPixel(img, 2, 2), canvasBg);
  // (16, 10) lies in the middle column above the centre, on the upright stroke of the plus, while
  // (2, 2) is an empty corner.
  EXPECT_NE(test::kitPixel(img, 16, 10), canvasBg);

  std::unique_ptr<uiButton> connect(newButton("Connect", "power", btnPrimary, {}));
  const float textWidth = qtMeasurer().Measure("Connect", 13, styleBold).width;
  // The text width depends on the font in use, so it is measured and only the fixed remainder is
  // written out: a label 60 wide must give 111.
  EXPECT_FLOAT_EQ(connect->MinSize().width, textWidth + 51);
  EXPECT_EQ(connect->MinSize().height, 36);
  std::unique_ptr<uiButton> link(newButton("Support", "", btnLink, {}));
  EXPECT_FLOAT_EQ(link->MinSize().width, qtMeasurer().Measure("Support", 13, styleBold).width + 4);
}

TEST(UiButton, HoverLooksAndCursors) {
  std::unique_ptr<uiButton> b(newButton("Connect", "power", btnPrimary, {}));
  showAt(b.get(), 140, 36);
  EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor);
  // The point is near the left edge at half height, where the fill shows and not the icon or the
  // label.
  EXPECT_EQ(test::kitPixel(b->grab().toImage(), 4, 18), brandBlue);
  hoverIn(b.get());
  EXPECT_TRUE(b->Hovered());
  EXPECT_EQ(test::kitPixel(b->grab().toImage(), 4, 18), brandBlueDark);
  hoverOut(b.get());
  EXPECT_EQ(test::kitPixel(b->grab().toImage(), 4, 18), brandBlue);

  // Disabling a hovered button drops the hover look at once; hovering it changes nothing.
  hoverIn(b.get());
  b->Disable();
  EXPECT_FALSE(b->Hovered());
  EXPECT_EQ(test::kitPixel(b->grab().toImage(), 4, 18), brandBlueDisabled);
  EXPECT_EQ(b->Look().text, onAccentDisabled);
  // The resource name contains the tint, so this also shows that the icon was recoloured when the
  // button was disabled.
  EXPECT_EQ(b->IconResource()->name, "icon-power-e6e6e6-e6.svg");
  hoverIn(b.get());
  EXPECT_FALSE(b->Hovered());
  EXPECT_EQ(b->cursor().shape(), Qt::ArrowCursor);
  EXPECT_EQ(b->Cursor(), Qt::ArrowCursor);
  // Enabling must bring the hand cursor back by itself, without a new enter event.
  b->Enable();
  EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor);
}

TEST(UiButton, SecondaryHoverAndOnDarkDisabled) {
  std::unique_ptr<uiButton> s(newButton("Refresh", "refresh", btnSecondary, {}));
  showAt(s.get(), 120, 36);
  EXPECT_EQ(test::kitPixel(s->grab().toImage(), 60, 0), borderStrong);  // the 1-unit border
  hoverIn(s.get());
  EXPECT_EQ(test::kitPixel(s->grab().toImage(), 6, 18), disabledFill);
  EXPECT_EQ(s->Look().text, ink);

  std::unique_ptr<uiButton> dark(newButton("Sign out", "logout", btnOnDark, {}));
  // This button is never shown: its look and its icon can be read without a layout.
  dark->Disable();
  EXPECT_EQ(dark->Look().text, onDarkMuted);
  EXPECT_EQ(dark->IconResource()->name, "icon-logout-8b93b1-ff.svg");
}

TEST(UiButton, TapsByMouseAndKeyboardOnlyWhenEnabled) {
  int taps = 0;
  std::unique_ptr<uiButton> b(newButton("Connect", "power", btnPrimary, [&] { ++taps; }));
  showAt(b.get(), 140, 36);
  QTest::mouseClick(b.get(), Qt::LeftButton, {}, QPoint(70, 18));
  EXPECT_EQ(taps, 1);
  b->setFocus(Qt::TabFocusReason);
  QTest::keyClick(b.get(), Qt::Key_Space);
  QTest::keyClick(b.get(), Qt::Key_Return);
  QTest::keyClick(b.get(), Qt::Key_Enter);
  // One mouse click plus Space, Return and Enter make 4, so each key press with its release counts
  // as a single tap.
  EXPECT_EQ(taps, 4);
  QTest::keyClick(b.get(), Qt::Key_A);
  EXPECT_EQ(taps, 4);
  b->Disable();
  QTest::mouseClick(b.get(), Qt::LeftButton, {}, QPoint(70, 18));
  QTest::keyClick(b.get(), Qt::Key_Space);
  // Qt itself keeps mouse and key input from a disabled widget; the direct call goes past that and
  // needs the button's own check.
  b->Tapped();
  EXPECT_EQ(taps, 4);
  // Without a focus policy, Tab passes over the disabled button.
  EXPECT_EQ(b->focusPolicy(), Qt::NoFocus);
}

TEST(UiButton, AButtonMayRemoveItselfFromItsTap) {
  std::unique_ptr<Box> list(newVBox(0, {}));
  // QPointer becomes null when the button is destroyed, so it can still be asked after del may
  // dangle.
  QPointer<uiButton> gone;
  // The callback empties the list while the button's own mouse handler is still on the stack. The
  // button must therefore leave the list at once but be destroyed later; deleting it immediately
  // would let the handler return into freed memory.
  auto* del = newButton("", "trash", btnDangerGhost, [&] { list->RemoveAll(); });
  gone = del;
  list->Add(del);
  list->Add(newText("row", ink, false, 13));
  showAt(list.get(), 100, 60);
  QTest::mouseClick(del, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_TRUE(list->Objects().empty());
  EXPECT_EQ(list->MinSize(), (::zl::kit::Size{0, 0}));
  // No event loop runs here, so the pending deletion has to be delivered by hand before the
  // pointer can be seen to clear.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(gone.isNull());
}

TEST(UiButton, FocusRingOnlyFromTheKeyboard) {
  auto* first = newButton("One", "", btnSecondary, {});
  auto* second = newButton("Two", "", btnSecondary, {});
  std::unique_ptr<Box> row(newHBox(8, {first, second}));
  showAt(row.get(), 300, 36);

  second->setFocus(Qt::MouseFocusReason);
  EXPECT_TRUE(second->hasFocus());
  EXPECT_FALSE(second->FocusRingShown());
  EXPECT_EQ(test::kitPixel(second->grab().toImage(), 20, 1), surface);

  // Focus starts on the first button so that a real Tab key press moves it, which gives the second
  // one the focus reason that brings the ring.
  first->setFocus(Qt::OtherFocusReason);
  QTest::keyClick(first, Qt::Key_Tab);  // moves on to the second button
  EXPECT_TRUE(second->hasFocus());
  EXPECT_TRUE(second->FocusRingShown());
  EXPECT_EQ(test::kitPixel(second->grab().toImage(), 20, 1), brandBlue);
  second->clearFocus();
  EXPECT_FALSE(second->FocusRingShown());
}

TEST(UiButton, AccessibleNameRoleAndPress) {
  int taps = 0;
  std::unique_ptr<uiButton> b(newButton("Connect", "power", btnPrimary, [&] { ++taps; }));
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(b.get());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->role(), QAccessible::Button);
  EXPECT_EQ(a->text(QAccessible::Name), "Connect");
  ASSERT_NE(a->actionInterface(), nullptr);
  // Presses the button the way assistive technology does; it must end in the same callback as a
  // click.
  a->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(taps, 1);
  b->Disable();
  // The interface was fetched before the button was disabled, so the state has to be read live.
  EXPECT_TRUE(a->state().disabled);

  std::unique_ptr<uiButton> iconOnly(newButton("", "trash", btnDangerGhost, {}));
  // With no label the accessible name falls back to the icon name, and an explicitly set name
  // replaces it.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(iconOnly.get())->text(QAccessible::Name), "trash");
  iconOnly->setAccessibleName("Delete tunnel");
  EXPECT_EQ(QAccessible::queryAccessibleInterface(iconOnly.get())->text(QAccessible::Name), "Delete tunnel");
}

TEST(TapTarget, TapHoverCursorAndKeyboard) {
  int taps = 0;
  std::vector<bool> hovers;
  auto* t = newTapTarget(
      newText("Tunnels", ink, false, 14), [&] { ++taps; }, [&](bool in) { hovers.push_back(in); });
  std::unique_ptr<Box> box(newVBox(0, {t}));
  showAt(box.get(), 200, 40);
  EXPECT_EQ(t->cursor().shape(), Qt::PointingHandCursor);
  QTest::mouseClick(t, Qt::LeftButton, {}, QPoint(5, 5));
  // Activating the window focused the target without a ring; Tab brings the ring.
  EXPECT_FALSE(t->FocusRingShown());
  // The focus must be dropped first: setting it again on a widget that already has it would send
  // no new focus event, and the ring would stay hidden.
  t->clearFocus();
  t->setFocus(Qt::TabFocusReason);
  QTest::keyClick(t, Qt::Key_Space);
  EXPECT_EQ(taps, 2);
  EXPECT_TRUE(t->FocusRingShown());
  EXPECT_EQ(test::kitPixel(box->grab().toImage(), 100, 0), brandBlue);
  hoverIn(t);
  hoverOut(t);
  t->SetDisabled(true);
  hoverIn(t);  // hover callbacks run when disabled too
  QTest::mouseClick(t, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(taps, 2);
  // Enter, leave, then enter while disabled: the click was dropped but the hover was still
  // reported.
  EXPECT_EQ(hovers, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(t->cursor().shape(), Qt::ArrowCursor);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(t)->text(QAccessible::Name), "Tunnels");
}

TEST(Pill, MadeWithoutBorderNeverShowsOne) {
  std::unique_ptr<pill> p(newPill("Neutral", neutralText, neutralBg, std::nullopt, false, 11));
  EXPECT_EQ(p->bg->strokeWidth, 0);
  // A border colour passed later must not add a border to a pill created without one.
  p->Set("Danger", danger, dangerBg, dangerBorder);
  EXPECT_EQ(p->bg->strokeWidth, 0);
  // Minimum sizes can be fractional, so they are rounded up; cutting them off could make the pill
  // smaller than its content.
  showAt(p.get(), static_cast<int>(std::ceil(p->MinSize().width)), static_cast<int>(std::ceil(p->MinSize().height)));
  const QImage img = p->grab().toImage();
  const int mid = img.width() / 2;
  EXPECT_EQ(test::kitPixel(img, mid, 0), dangerBg);  // top edge is fill, not border
  EXPECT_EQ(p->text->text(), "Danger");
  EXPECT_EQ(p->text->color(), danger);

  std::unique_ptr<pill> bordered(newPill("Info", infoText, infoBg, infoBorder, true, 11));
  EXPECT_EQ(bordered->bg->strokeWidth, 1);
  bordered->Set("Ok", success, successBg, successBorder);
  EXPECT_EQ(bordered->bg->stroke, successBorder);
  // The dot takes the text colour given to Set.
  EXPECT_EQ(bordered->dot->fill, success);
}

TEST(ProtocolBadge, LabelsAndColours) {
  // The label is trimmed and put in upper case, so "  tcp " becomes "TCP"; an empty protocol shows
  // "?" instead of a blank badge.
  std::unique_ptr<pill> tcp(protocolBadge("  tcp "));
  EXPECT_EQ(tcp->text->text(), "TCP");
  EXPECT_EQ(tcp->text->color(), badgeVioletText);
  EXPECT_EQ(tcp->bg->fill, badgeVioletBg);
  std::unique_ptr<pill> none(protocolBadge(""));
  EXPECT_EQ(none->text->text(), "?");
  EXPECT_EQ(none->bg->stroke, badgeBlueBorder);
  EXPECT_EQ(none->text->textSize(), 10);
}

TEST(Callout, UnknownToneLooksLikeInfo) {
  std::unique_ptr<callout> info(newCallout());
  std::unique_ptr<callout> seven(newCallout());
  info->Set(toneInfo, "Title", "Message");
  // 7 stands for a tone the callout does not know.
  seven->Set(7, "Title", "Message");
  EXPECT_EQ(seven->bg->fill, infoBg);
  EXPECT_EQ(seven->bg->stroke, infoBorder);
  // Comparing the pointers shows that both callouts share one icon resource, not two equal copies.
  EXPECT_EQ(seven->icon->resource().get(), info->icon->resource().get());
  EXPECT_EQ(seven->icon->resource()->name, "icon-info-185fa5-ff.svg");
  EXPECT_EQ(seven->title->color(), infoText);
  EXPECT_EQ(seven->message->color, infoText);
  showAt(seven.get(), 500, static_cast<int>(std::ceil(seven->MinSize().height)));
  showAt(info.get(), 500, static_cast<int>(std::ceil(info->MinSize().height)));
  // Comparing the whole images catches any part that the field checks above miss.
  EXPECT_EQ(seven->grab().toImage(), info->grab().toImage());
}

TEST(Callout, TonesRestyleEveryPart) {
  std::unique_ptr<callout> c(newCallout({newButton("Retry", "refresh", btnSecondary, {})}));
  c->Set(toneDanger, "Couldn't sign in", "Incorrect email or password.");
  EXPECT_EQ(c->bg->fill, dangerBg);
  EXPECT_EQ(c->icon->resource()->name, "icon-alert-dc2626-ff.svg");
  EXPECT_EQ(c->title->color(), dangerText);
  EXPECT_EQ(c->message->text, "Incorrect email or password.");
  showAt(c.get(), 600, static_cast<int>(std::ceil(c->MinSize().height)));
  EXPECT_EQ(test::kitPixel(c->grab().toImage(), 300, 3), dangerBg);
  c->Set(toneSuccess, "Done", "");
  EXPECT_EQ(c->icon->resource()->name, "icon-circleok-10b981-ff.svg");
  c->Set(toneNeutral, "", "");
  // The message is recoloured even when its text is empty, so text set later does not keep the old
  // tone.
  EXPECT_EQ(c->message->color, inkSoft);
}

TEST(Segmented, SelectingTheSelectedOptionDoesNotNotify) {
  std::vector<std::string> changes;
  std::unique_ptr<segmented> s(
      newSegmented({"http", "tcp"}, {"HTTP", "TCP"}, "http", [&](const std::string& k) { changes.push_back(k); }));
  // "http" is already selected by the constructor, so this call must stay silent.
  s->Select("http");
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(s->bgs[0]->fill, surface);
  EXPECT_EQ(s->bgs[0]->strokeWidth, 1);
  EXPECT_EQ(s->labels[0]->color(), brandBlue);
  EXPECT_EQ(s->labels[1]->color(), muted);
  s->Select("tcp");
  EXPECT_EQ(changes, (std::vector<std::string>{"tcp"}));
  EXPECT_EQ(s->Selected(), "tcp");
  EXPECT_EQ(s->bgs[0]->strokeWidth, 0);
  EXPECT_EQ(s->labels[1]->color(), brandBlue);
}

TEST(Segmented, TapsKeysAndAccessibility) {
  std::vector<std::string> changes;
  auto* s = newSegmented({"http", "tcp"}, {"HTTP", "TCP"}, "http", [&](const std::string& k) { changes.push_back(k); });
  // The minimum height of 0 leaves the 38 checked below to the control itself.
  std::unique_ptr<Box> box(newMin({220, 0}, {s}));
  showAt(box.get(), 220, 38);
  EXPECT_EQ(box->MinSize().height, 38);
  tapTarget* tcp = s->segments[1];
  QTest::mouseClick(tcp, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(changes, (std::vector<std::string>{"tcp"}));
  // The click above moved the selection to "tcp", so Return on the first segment has something to
  // change.
  s->segments[0]->setFocus(Qt::TabFocusReason);
  QTest::keyClick(s->segments[0], Qt::Key_Return);
  EXPECT_EQ(s->Selected(), "http");
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(s->segments[0]);
  EXPECT_EQ(a->role(), QAccessible::RadioButton);
  EXPECT_EQ(a->text(QAccessible::Name), "HTTP");
  EXPECT_TRUE(a->state().checked);
  EXPECT_FALSE(QAccessible::queryAccessibleInterface(tcp)->state().checked);
  // The selected segment is drawn on white, the track on neutral-bg.
  const QImage img = box->grab().toImage();
  EXPECT_EQ(test::kitPixel(img, 40, 19), surface);
  // The image is 220 wide and x runs from 0 to 219, so this is x = 179, the mirror of x = 40 and
  // inside the unselected half.
  EXPECT_EQ(test::kitPixel(img, 219 - 40, 19), neutralBg);
}

TEST(HaloDotAndCard, Geometry) {
  std::unique_ptr<haloDot> d(newHaloDot(success, 30));
  EXPECT_EQ(d->MinSize(), (::zl::kit::Size{30, 30}));
  showAt(d.get(), 30, 30);
  EXPECT_EQ(d->core->geometry(), QRect(8, 8, 15, 15));  // 7.5 .. 22.5, rounded half away
  EXPECT_EQ(d->ring->fill, (::zl::kit::Color{success.r, success.g, success.b, 51}));
  d->SetColor(warning);
  EXPECT_EQ(d->core->fill, warning);
  // SetColor replaces the colour but keeps the ring's alpha at 51, a fifth of 255.
  EXPECT_EQ(d->ring->fill.a, 51);

  auto* content = new Rect(ink);
  content->SetMinSize({100, 50});
  std::unique_ptr<Box> c(card(content, 22));
  // The padding counts on both sides: 100 + 2 * 22 = 144 and 50 + 2 * 22 = 94.
  EXPECT_EQ(c->MinSize(), (::zl::kit::Size{144, 94}));
  showAt(c.get(), 144, 94);
  EXPECT_EQ(content->geometry(), QRect(22, 22, 100, 50));
  EXPECT_EQ(test::kitPixel(c->grab().toImage(), 72, 0), border);
  EXPECT_EQ(test::kitPixel(c->grab().toImage(), 72, 10), surface);
}

TEST(PageHeader, TitleSubtitleAndActions) {
  std::unique_ptr<Box> plain(pageHeader("Account", newText("Sub", muted, false, 13)));
  EXPECT_EQ(plain->Objects().size(), 2u);
  auto* refresh = newButton("Refresh", "refresh", btnSecondary, {});
  std::unique_ptr<Box> withActions(pageHeader("Tunnels", newText("Sub", muted, false, 13), {refresh}));
  showAt(withActions.get(), 800, 60);
  // Maps the button's right edge into the header; 800 means the actions end flush with the
  // header's full width.
  EXPECT_EQ(refresh->mapTo(withActions.get(), QPoint(refresh->width(), 0)).x(), 800);
}

}  // namespace
}  // namespace zl::kit
