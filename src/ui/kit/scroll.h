// A vertical scroll container for kit content.
#pragma once

#include <QScrollArea>

namespace zl::kit {

// Scrolls vertically only; the content always gets the full width. Its minimum width is the
// content's minimum width plus the scroll bar, its minimum height small, so that it takes
// whatever height its container gives it.
class VScroll : public QScrollArea {
  Q_OBJECT

 public:
  explicit VScroll(QWidget* content);
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  bool viewportEvent(QEvent* e) override;
};

VScroll* newVScroll(QWidget* content);

}  // namespace zl::kit
