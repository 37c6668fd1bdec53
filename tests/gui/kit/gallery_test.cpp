/*
 * Renders the whole gallery page once and samples it where named buttons lie, to check that the
 * palette colours reach the screen and that the button states are on display.
 */
#include <gtest/gtest.h>

#include <QScrollArea>
#include <memory>

#include "support/qt/qt_env.h"
#include "ui/kit/controls.h"
#include "ui/kit/gallery/gallery.h"
#include "ui/kit/pure/palette.h"
#include "ui/kit/theme.h"

namespace zl::kit {
namespace {

using namespace palette;

// The same label can appear in several states, so disabled and hovered copies are skipped. Returns
// null when nothing matches, which callers must check.
uiButton* findButton(QWidget* root, const std::string& text) {
  for (uiButton* b : root->findChildren<uiButton*>()) {
    if (b->text() == text && !b->Disabled() && !b->Hovered()) return b;
  }
  return nullptr;
}

TEST(Gallery, RendersInThePaletteColours) {
  std::unique_ptr<QWidget> window(buildGalleryWindow());
  test::showAt(window.get(), 1200, 900);
  QWidget* page = static_cast<QScrollArea*>(window.get())->widget();
  ASSERT_NE(page, nullptr);
  EXPECT_GT(page->height(), 900);  // the page scrolls
  // Grabs the inner page, not the window, so parts below the visible area can be sampled too.
  const QImage img = page->grab().toImage();
  EXPECT_EQ(test::kitPixel(img, 4, 4), canvasBg);

  uiButton* primary = findButton(page, "New tunnel");
  ASSERT_NE(primary, nullptr);
  // Button positions are mapped to page coordinates because the image covers the page.
  QPoint at = primary->mapTo(page, QPoint(4, primary->rect().height() / 2));
  EXPECT_EQ(test::kitPixel(img, at.x(), at.y()), brandBlue);

  uiButton* secondary = findButton(page, "Refresh");
  ASSERT_NE(secondary, nullptr);
  at = secondary->mapTo(page, QPoint(secondary->width() / 2, 0));
  EXPECT_EQ(test::kitPixel(img, at.x(), at.y()), borderStrong);

  // Every variant appears in its three states.
  int disabled = 0, hovered = 0;
  for (uiButton* b : page->findChildren<uiButton*>()) {
    disabled += b->Disabled() ? 1 : 0;
    hovered += b->Hovered() ? 1 : 0;
  }
  EXPECT_GE(disabled, 7);
  EXPECT_GE(hovered, 7);
}

}  // namespace
}  // namespace zl::kit
