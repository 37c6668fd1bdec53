#pragma once

#include <QColor>
#include <QImage>
#include <QWidget>

#include "ui/kit/pure/geom.h"

namespace zl::kit::test {

// Shows the widget at the size and waits until its layouts ran.
void showAt(QWidget* w, int width, int height);
// Lets posted layout requests run.
void settle();
QColor pixel(QWidget* w, int x, int y);
::zl::kit::Color kitPixel(const QImage& img, int x, int y);

}  // namespace zl::kit::test
