// One scrollable page showing every kit control in every variant, tone and state.
#pragma once

#include <QWidget>

namespace zl::kit {

// The page itself (without the scroll container).
QWidget* buildGalleryPage();

// The page inside a vertical scroll container, ready to be a window.
QWidget* buildGalleryWindow();

}  // namespace zl::kit
