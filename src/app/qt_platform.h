// The desktop as the session controller sees it, on Qt: functions posted to the GUI thread and
// the system browser.
#pragma once

#include <QObject>
#include <functional>
#include <string>

#include "core/controller/platform.h"

namespace zl::app {

class QtPlatform : public Platform {
 public:
  // Create on the GUI thread; posted functions run on the thread it was created on.
  QtPlatform();
  void PostToUi(std::function<void()> fn) override;
  // GUI thread only: asks the desktop at once and reports whether it took the address.
  orv::Error OpenURL(const std::string& url) override;

 private:
  QObject receiver_;
};

}  // namespace zl::app
