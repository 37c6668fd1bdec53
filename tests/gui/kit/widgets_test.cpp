/*
 * Runs real kit widgets through layout and painting, and compares their geometry, minimum sizes
 * and grabbed pixels with the theme, the palette and the text measurer. Most tests build a tree
 * and pass its root to showAt, which sizes and shows it and processes events, before they read
 * results. After a later change, settle has to run before geometry is read, while minimum sizes
 * and grabs are also checked without it. Pixels are addressed by logical coordinates, which fits
 * only a device pixel ratio of 1.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QVBoxLayout>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "support/qt/qt_env.h"
#include "ui/kit/brand.h"
#include "ui/kit/canvas.h"
#include "ui/kit/object.h"
#include "ui/kit/pure/brand_pixels.h"
#include "ui/kit/pure/palette.h"
#include "ui/kit/scroll.h"
#include "ui/kit/text_widgets.h"
#include "ui/kit/theme.h"

namespace zl::kit {
namespace {

using namespace palette;
using test::showAt;

// Queries a local theme object, so the result does not depend on what is installed in the
// application. Sizes and fonts are looked up by name, as colours are.
TEST(TunnelTheme, AnswersTheSameForLightAndDark) {
  const tunnelTheme theme;
  EXPECT_EQ(theme.Color("pl-muted", ThemeVariant::light), rgb(0x64748B));
  EXPECT_EQ(theme.Color("pl-muted", ThemeVariant::dark), rgb(0x64748B));
  EXPECT_EQ(theme.Color("background", ThemeVariant::dark), canvasBg);
  EXPECT_EQ(theme.Color("pl-body", ThemeVariant::dark), theme.Color("pl-body", ThemeVariant::light));
  EXPECT_EQ(theme.Size("pl-body"), 13);
  EXPECT_EQ(theme.Font(styleMono).family(), "DejaVu Sans Mono");
}

// Reads the state of the shared QApplication, so the test environment must have called
// installTunnelTheme before this runs.
TEST(TunnelTheme, InstalledAsFusionWithTheLightPalette) {
  EXPECT_EQ(fromQColor(QApplication::palette().color(QPalette::Window)), canvasBg);
  EXPECT_EQ(fromQColor(QApplication::palette().color(QPalette::Highlight)), brandBlue);
  EXPECT_TRUE(qApp->styleSheet().contains("QScrollBar"));
}

TEST(TunnelTheme, DialogsSitOnTheOverlayBackground) {
  const tunnelTheme theme;
  // If the two backgrounds were equal, the pixel checks below would also pass for a dialog painted
  // in the plain window colour.
  ASSERT_NE(theme.Color("overlayBackground"), theme.Color("background"));
  QMessageBox box(QMessageBox::Information, "Check for updates", "You are running the latest version, v1.5.1.",
                  QMessageBox::Ok);
  QDialog custom;
  auto* layout = new QVBoxLayout(&custom);
  layout->addWidget(new QLabel("Current version: 1.5.1"));
  layout->addWidget(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel));
  // The cast gives both entries the type QDialog*, which the braced list needs to deduce its
  // element type.
  for (QDialog* d : {static_cast<QDialog*>(&box), &custom}) {
    SCOPED_TRACE(d->metaObject()->className());
    // show() returns at once, where exec() would block the test in its own event loop. settle()
    // then lets the layout run before the grab.
    d->show();
    test::settle();
    const QImage img = d->grab().toImage();
    // The margins around the content, left and right, top and bottom.
    for (const QPoint& at : {QPoint(1, 1), QPoint(img.width() - 2, 1), QPoint(1, img.height() - 2),
                             QPoint(img.width() - 2, img.height() - 2)}) {
      EXPECT_EQ(test::kitPixel(img, at.x(), at.y()), theme.Color("overlayBackground")) << at.x() << "," << at.y();
    }
    d->hide();
  }
}

// Takes one check box through each state and samples its pixels: the outline at both sides, one
// point inside, then counts of fill and tick pixels.
TEST(TunnelTheme, CheckBoxesDrawBoxTickAndFocusInTheThemeColours) {
  const tunnelTheme theme;
  QWidget root;
  auto* layout = new QVBoxLayout(&root);
  // The line edit comes first, so Tab from it lands on the check box. It also holds the focus in
  // the cases without a ring.
  auto* before = new QLineEdit;
  auto* check = new QCheckBox;
  layout->addWidget(before);
  layout->addWidget(check);
  showAt(&root, 200, 120);

  // One state of the check box and the theme colour names expected for it. A null inner means that
  // the sampled inside point shows the fill itself.
  struct Case {
    const char* name;
    bool checked;
    bool enabled;
    bool keyboardFocus;
    const char* edge;  // theme colour name of the box's outline
    const char* fill;  // of its inside
    bool tick;
    const char* inner = nullptr;  // of a line just inside the outline, when there is one
  };
  const std::vector<Case> cases = {
      {"unticked", false, true, false, "inputBorder", "inputBackground", false},
      {"ticked", true, true, false, "primary", "primary", true},
      {"unticked, disabled", false, false, false, "inputBorder", "disabledButton", false},
      {"ticked, disabled", true, false, false, "disabled", "disabled", true},
      {"unticked, focused from the keyboard", false, true, true, "focus", "inputBackground", false},
      // The ring and the fill are both the brand colour here: a white line keeps them apart.
      {"ticked, focused from the keyboard", true, true, true, "focus", "primary", true, "foregroundOnPrimary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same check box serves all cases, so each one sets both flags. This happens before the
    // focus step because a disabled widget cannot take the focus by Tab.
    check->setChecked(c.checked);
    check->setEnabled(c.enabled);
    if (c.keyboardFocus) {
      before->setFocus(Qt::MouseFocusReason);
      // A real Tab press gives the check box the focus with Qt::TabFocusReason, which setFocus
      // with a mouse reason would not.
      QTest::keyClick(before, Qt::Key_Tab);
      ASSERT_TRUE(check->hasFocus());
    } else {
      // Keeps the focus off the check box whatever case ran before, so the order of the table does
      // not matter.
      before->setFocus(Qt::MouseFocusReason);
    }
    test::settle();
    QStyleOptionButton opt;
    opt.initFrom(check);
    // The style is asked where it draws the box, so the samples below follow its size and position
    // instead of fixed coordinates.
    const QRect box = check->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, check);
    ASSERT_GE(box.width(), 12);
    const QImage img = check->grab().toImage();
    // The middle row stays clear of the rounded corners. QRect::right() is the last column inside
    // the box: left 0 and width 16 give 15, so both samples hit the outline.
    const int midY = box.top() + box.height() / 2;
    EXPECT_EQ(test::kitPixel(img, box.left(), midY), theme.Color(c.edge));
    EXPECT_EQ(test::kitPixel(img, box.right(), midY), theme.Color(c.edge));
    // Below the tick's right arm, clear of the mark and of the rounded corner: the fill, or the line
    // inside the outline where there is one.
    EXPECT_EQ(test::kitPixel(img, box.left() + box.width() * 7 / 10, box.top() + box.height() * 3 / 4),
              theme.Color(c.inner ? c.inner : c.fill));
    int fillPixels = 0;
    // Leaves out two pixels on each side. With top 0 and height 16, bottom() is 15 and y runs from
    // 2 to 13.
    for (int y = box.top() + 2; y < box.bottom() - 1; ++y) {
      for (int x = box.left() + 2; x < box.right() - 1; ++x) {
        fillPixels += test::kitPixel(img, x, y) == theme.Color(c.fill) ? 1 : 0;
      }
    }
    EXPECT_GE(fillPixels, 8) << "the inside is not filled";
    if (!c.tick) continue;
    // The tick, in the colour for text on the primary colour.
    int tickPixels = 0;
    for (int y = box.top() + 2; y < box.bottom() - 1; ++y) {
      for (int x = box.left() + 2; x < box.right() - 1; ++x) {
        // Only exact matches count, so blended pixels at the edges of the tick are left out and
        // the limit below can be low.
        tickPixels += test::kitPixel(img, x, y) == theme.Color("foregroundOnPrimary") ? 1 : 0;
      }
    }
    EXPECT_GT(tickPixels, 4);
  }
}

TEST(BoxAdapter, PlacesByTheFloatLayoutAndRoundsOnlyAtTheEnd) {
  auto* a = new Rect(ink);
  a->SetMinSize({50, 20});
  auto* b = new Rect(ink);
  b->SetMinSize({30, 10});
  std::unique_ptr<Box> row(newHBox(8, {a, newSpacer(), b}));
  // The spacer has no minimum width but still has a gap on both sides: 50 + 8 + 0 + 8 + 30 = 96.
  // The height is that of the tallest child.
  EXPECT_EQ(row->MinSize(), (::zl::kit::Size{96, 20}));
  showAt(row.get(), 200, 40);
  EXPECT_EQ(a->geometry(), QRect(0, 10, 50, 20));
  // The spacer takes the spare 104 pixels, which pushes b to 200 - 30 = 170. Children are centred
  // vertically: (40 - 10) / 2 = 15.
  EXPECT_EQ(b->geometry(), QRect(170, 15, 30, 10));

  auto* left = new Rect(surface);
  auto* right = new Rect(navy);
  std::unique_ptr<Box> split(newBox(std::make_unique<splitLayout>(0.42f, 360), {left, right}));
  showAt(split.get(), 1080, 100);
  EXPECT_EQ(left->geometry(), QRect(0, 0, 454, 100));  // 453.6 rounded
  // The right part starts on the same rounded edge and ends at 1080, so its width is 1080 - 454 =
  // 626, with no gap or overlap.
  EXPECT_EQ(right->geometry(), QRect(454, 0, 626, 100));
}

TEST(BoxAdapter, RoundingNeverPushesAFittingChildPastItsContainer) {
  auto* r = new Rect(ink);
  r->SetMinSize({106.6f, 10.6f});
  auto* inner = newHBox(0, {r});
  QWidget host;  // sizes the container by hand, as a rounding parent layout would
  Box* outer = newBox(std::make_unique<leftMaxWidthLayout>(1000), {inner});
  // The host becomes the Qt parent and deletes outer with itself, which is why outer is a plain
  // pointer here.
  outer->setParent(&host);
  // The container gets 106 for a child that wants 106.6. Rounded by itself the child would be 107
  // wide and stick out by one pixel; its height of 10.6 rounds to 11 and fits.
  outer->setGeometry(0, 0, 106, 11);
  showAt(&host, 200, 50);
  EXPECT_EQ(inner->geometry(), QRect(0, 0, 106, 11));
  EXPECT_EQ(r->geometry(), QRect(0, 0, 106, 11));
  // A child that really overflows still does.
  r->SetMinSize({150, 10});
  test::settle();
  // The limit absorbs rounding only: 150 is far more than the 106 available, so the child keeps
  // its full minimum.
  EXPECT_EQ(r->geometry().width(), 150);
}

TEST(BoxAdapter, HiddenChildrenTakeNoSpaceAndSizeChangesPropagate) {
  auto* a = new Rect(ink);
  a->SetMinSize({50, 20});
  auto* hidden = new Rect(ink);
  hidden->SetMinSize({70, 70});
  auto* label = newText("x", ink, false, 13);
  std::unique_ptr<Box> outer(newVBox(0, {newHBox(8, {a, hidden, label})}));
  // A child hidden explicitly stays hidden when its parent is shown, so this can come before
  // showAt.
  hidden->hide();
  showAt(outer.get(), 400, 100);
  const float before = outer->MinSize().width;
  // The label follows a directly: 50 + 8 = 58. Were the hidden child counted with its gap, the
  // label would start at 136.
  EXPECT_EQ(label->geometry().x(), 58);
  label->SetText("a much longer label");
  test::settle();
  // The longer text has to reach outer through the row between them, so a minimum size kept from
  // before in either container would fail here.
  EXPECT_GT(outer->MinSize().width, before);
  EXPECT_EQ(label->geometry().width(), static_cast<int>(std::lround(label->MinSize().width)));
}

TEST(BoxAdapter, MinimumSizesAreFreshRightAfterAChangeDeepDown) {
  auto* label = newText("short", ink, false, 13);
  auto* other = newText("x", ink, false, 13);
  auto* deep = newHBox(0, {label});
  std::unique_ptr<Box> outer(newVBox(0, {newPaddedAll(2, newHBox(4, {deep, other}))}));
  showAt(outer.get(), 400, 100);
  const float before = outer->MinSize().width;
  label->SetText("a considerably longer text");  // no event processing in between
  // Asked before any posted layout request could run, so a width cached in one of the nested
  // containers would show up as the old value.
  const float grown = outer->MinSize().width;
  // Padding, gap and the other label are the same in both widths, so the difference is just the
  // growth of this label.
  EXPECT_FLOAT_EQ(grown - before, label->MinSize().width - qtMeasurer().Measure("short", 13, styleRegular).width);
  other->hide();
  // Hiding the other label removes its width and the gap too. The 4 that remains is the padding, 2
  // on each side.
  EXPECT_FLOAT_EQ(outer->MinSize().width, label->MinSize().width + 4);
}

TEST(Paragraph, EmptyIsOneLineAndWidthDrivesWrapping) {
  std::unique_ptr<paragraph> empty(newParagraph("", "pl-muted", "pl-body", TextAlign::leading));
  // An empty paragraph still reserves the height of one line of text, so it does not collapse to
  // nothing.
  EXPECT_EQ(empty->MinSize().height, qtMeasurer().Measure("Mg", 13, styleRegular).height);
  // The theme names passed in are resolved to a colour and a size that can be read from the
  // paragraph.
  EXPECT_EQ(empty->color, muted);
  EXPECT_EQ(empty->size, 13);

  std::string text;
  for (int i = 0; i < 30; ++i) text += "word ";
  auto* p = newParagraph(text, "pl-muted", "pl-body", TextAlign::leading);
  const size_t atHint = p->Lines().size();  // never laid out: wraps at 420
  EXPECT_GT(atHint, 1u);
  std::unique_ptr<Box> column(newVBox(0, {p}));
  showAt(column.get(), 200, 400);
  // Now it wraps at the 200 pixels it was given, which takes more lines than the 420 used before
  // layout.
  EXPECT_GT(p->Lines().size(), atHint);
  const float lineHeight = p->LineHeight();
  const auto n = static_cast<float>(p->Lines().size());
  // There are 4 pixels between lines but none after the last: 5 lines take 5 line heights plus 16.
  EXPECT_FLOAT_EQ(column->MinSize().height, n * lineHeight + (n - 1) * 4);
  // The minimum width is fixed and does not follow the text or the current width; only the height
  // depends on the wrapping.
  EXPECT_EQ(p->MinSize().width, 120);

  p->SetColor("pl-danger-text");
  EXPECT_EQ(p->color, dangerText);
}

TEST(TruncText, ShortensAndRestoresWithTheWidth) {
  auto* t = newTruncText("someone@example.com", ink, 13, 40, styleRegular);
  std::unique_ptr<Box> box(newBox(std::make_unique<leftMaxWidthLayout>(1000), {t}));
  // The minimum is the 40 passed in, not the width of the text, which is what lets a layout
  // squeeze the widget.
  EXPECT_EQ(t->MinSize().width, 40);
  showAt(box.get(), 300, 30);
  EXPECT_EQ(t->Shown(), "someone@example.com");
  box->resize(60, 30);
  test::settle();
  // full() keeps the whole text while Shown() is cut for the current width, so the text can come
  // back when the widget grows.
  EXPECT_NE(t->Shown(), t->full());
  // These bytes are the UTF-8 form of the ellipsis character.
  EXPECT_TRUE(t->Shown().ends_with("\xE2\x80\xA6"));
  box->resize(300, 30);
  test::settle();
  EXPECT_EQ(t->Shown(), "someone@example.com");
}

TEST(TruncText, TruncRowGivesItTheFullWidthWhenThereIsRoom) {
  auto* name = newTruncText("a-long-tunnel-name", ink, 14, 40, styleBold);
  auto* badge = new Rect(ink);
  badge->SetMinSize({40, 15});
  std::unique_ptr<Box> row(newBox(std::make_unique<truncRowLayout>(8), {name, badge}));
  showAt(row.get(), 500, 20);
  const float full = qtMeasurer().Measure("a-long-tunnel-name", 14, styleBold).width + 1;
  // With 500 pixels available the name gets its measured width plus one pixel, not all the space
  // that is left over.
  EXPECT_EQ(name->geometry().width(), static_cast<int>(std::lround(full)));
  EXPECT_EQ(name->Shown(), "a-long-tunnel-name");
  row->resize(120, 20);
  test::settle();
  // The badge keeps its 40 pixels and moves to the right end, 120 - 40 = 80. With the gap of 8 the
  // name is left with 72, too little for its text.
  EXPECT_EQ(badge->geometry().x(), 80);
  EXPECT_NE(name->Shown(), name->full());
}

TEST(Raster, LogoAndBackgroundArePaintedPerPixel) {
  std::unique_ptr<Raster> logo(newZephlaneLogo(56));
  EXPECT_EQ(logo->MinSize(), (::zl::kit::Size{56, 56}));
  showAt(logo.get(), 56, 56);
  const QImage img = logo->grab().toImage();
  EXPECT_EQ(test::kitPixel(img, 0, 0), canvasBg);  // transparent corner over the window background
  // The expected value comes from the pixel function with the same size of 56, so a logo computed
  // at another size and scaled would not be the same picture.
  const ::zl::kit::Color want = logoPixel(28, 40, 56, 56);
  EXPECT_EQ(test::kitPixel(img, 28, 40), want);

  std::unique_ptr<Raster> bg(navyBackground(false));
  showAt(bg.get(), 224, 300);
  EXPECT_EQ(test::kitPixel(bg->grab().toImage(), 100, 0), rgb(0x0F0F2D));
  bg->resize(224, 600);  // recomputed for the new size
  test::settle();
  EXPECT_EQ(bg->image().height(), 600);
  // Row 300 did not exist at the old height of 300, and the expected value is taken for the new
  // height of 600.
  EXPECT_EQ(test::kitPixel(bg->grab().toImage(), 10, 300), navyPixel(10, 300, 224, 600, false));
}

TEST(Image, IconDrawsInItsColourAndCanBeRetinted) {
  std::unique_ptr<Image> icon(newIcon("plus", danger, 24));
  EXPECT_EQ(icon->MinSize(), (::zl::kit::Size{24, 24}));
  // The resource name carries the tint as well as the icon, so differently coloured versions of
  // one icon have different names.
  EXPECT_EQ(icon->resource()->name, "icon-plus-dc2626-ff.svg");
  showAt(icon.get(), 24, 24);
  EXPECT_EQ(test::kitPixel(icon->grab().toImage(), 12, 12), danger);  // the centre of the plus
  icon->SetResource(iconRes("plus", success));
  // No settle() is needed after the change because grab() paints the widget anew.
  EXPECT_EQ(test::kitPixel(icon->grab().toImage(), 12, 12), success);
  EXPECT_EQ(test::kitPixel(icon->grab().toImage(), 2, 2), canvasBg);
}

}  // namespace
}  // namespace zl::kit

namespace zl::kit {
namespace {

TEST(VScroll, TakesTheContentWidthAndScrollsItsHeight) {
  std::vector<QWidget*> rows;
  for (int i = 0; i < 40; ++i) rows.push_back(newText("row " + std::to_string(i), palette::ink, false, 13));
  auto* content = newVBox(4, rows);
  auto* scroll = newVScroll(content);
  auto* header = new Rect(palette::ink);
  header->SetMinSize({300, 20});
  std::unique_ptr<Box> page(newBorder(header, nullptr, nullptr, nullptr, {scroll}));
  const int bar = scroll->verticalScrollBar()->sizeHint().width();
  // The width makes room for the content, rounded up, and the scroll bar beside it. The height is
  // a fixed 32, since the content can be scrolled.
  EXPECT_EQ(scroll->minimumSizeHint(), QSize(static_cast<int>(std::ceil(content->MinSize().width)) + bar, 32));
  // The header's 20 plus the 32 of the scroll area; the height of the 40 rows does not reach the
  // page.
  EXPECT_EQ(page->MinSize().height, 52);
  test::showAt(page.get(), 400, 200);
  EXPECT_EQ(scroll->geometry(), QRect(0, 20, 400, 180));
  // The 39 gaps of 4 take 156 of the 180 pixels by themselves, so 40 lines of text cannot fit and
  // there must be a range to scroll.
  EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
  // The content keeps its own full height, rounded up, instead of being squeezed into the visible
  // part.
  EXPECT_EQ(content->height(), static_cast<int>(std::ceil(content->MinSize().height)));
  EXPECT_LE(content->width(), 400);
}

}  // namespace
}  // namespace zl::kit
