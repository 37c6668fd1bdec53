// The application icon: the logo mark on its rounded blue square, drawn from the brand art.
#pragma once

#include <QIcon>
#include <QImage>

namespace zl::app {

inline constexpr int kIconSize = 320;

// 320 by 320 pixels with alpha.
QImage appIconImage();
QIcon appIcon();

}  // namespace zl::app
