// The Qt side of the tests: one QApplication under the offscreen platform with the kit theme for
// every test of an executable (registered by including this header), event pumping, and pixel
// reads for the kit's drawing checks.
#pragma once

#include <QColor>
#include <QImage>
#include <QWidget>
#include <chrono>
#include <functional>

#include "ui/kit/pure/geom.h"

namespace zl::test {

// Adds the test environment that owns the QApplication, once per executable.
bool registerQtEnvironment();
inline const bool kQtEnvironment = registerQtEnvironment();

// Runs posted events a few times.
void settle();
// Pumps events (deferred deletes included) until `cond` holds; false when it still does not
// after `timeout`.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace zl::test

namespace zl::kit::test {

using ::zl::test::settle;

// Shows the widget at the size and waits until its layouts ran.
void showAt(QWidget* w, int width, int height);
QColor pixel(QWidget* w, int x, int y);
::zl::kit::Color kitPixel(const QImage& img, int x, int y);

}  // namespace zl::kit::test
