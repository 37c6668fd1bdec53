// What the session controller needs from the desktop around it. The app
// implements it with the GUI toolkit; tests implement it with a fake.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace zl {

class Platform {
 public:
  virtual ~Platform() = default;
  // Runs `fn` on the UI thread, later, in posting order.
  virtual void PostToUi(std::function<void()> fn) = 0;
  // Opens `url` in the system browser without waiting for it.
  virtual orv::Error OpenURL(const std::string& url) = 0;
};

}  // namespace zl
