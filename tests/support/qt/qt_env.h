// The Qt side of the tests: one QApplication under the offscreen platform with the kit theme for
// every test of an executable (registered by including this header), event pumping for waitUntil,
// and pixel reads for the kit's drawing checks.
#pragma once

#include <QColor>
#include <QImage>
#include <QWidget>
#include <chrono>
#include <functional>

#include "support/wait.h"
#include "ui/kit/pure/geom.h"

namespace zl::test {

// Adds the test environment that owns the QApplication, once per executable.
bool registerQtEnvironment();
inline const bool kQtEnvironment = registerQtEnvironment();

// Runs posted events a few times.
void settle();
// waitUntil (support/wait.h) pumps events, deferred deletes included, between its polls in every
// program that includes this header.
void pumpEvents();

}  // namespace zl::test

namespace zl::kit::test {

using ::zl::test::settle;

// Shows the widget at the size and waits until its layouts ran.
void showAt(QWidget* w, int width, int height);
QColor pixel(QWidget* w, int x, int y);
::zl::kit::Color kitPixel(const QImage& img, int x, int y);

}  // namespace zl::kit::test
