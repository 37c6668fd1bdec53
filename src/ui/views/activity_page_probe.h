// Read access to the Activity page's widgets, for tests.
#pragma once

#include <QWidget>

#include "ui/kit/controls.h"
#include "ui/views/activity_page.h"

namespace zl::views {

class ActivityPageProbe {
 public:
  explicit ActivityPageProbe(const ActivityPage& page) : p_(page) {}

  kit::Box* logBox() const { return p_.logBox_; }
  QWidget* logEmpty() const { return p_.logEmpty_; }
  kit::uiButton* copyLogsBtn() const { return p_.copyLogsBtn_; }

 private:
  const ActivityPage& p_;
};

}  // namespace zl::views
