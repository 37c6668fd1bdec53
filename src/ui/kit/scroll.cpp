/*
 * Puts a content widget in a scroll area that derives its own width from the content's minimum,
 * and has the surrounding layout measure it again when the content changes.
 */
#include "ui/kit/scroll.h"

#include <QEvent>
#include <QScrollBar>
#include <cmath>

#include "ui/kit/object.h"

namespace zl::kit {

VScroll::VScroll(QWidget* content) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setWidgetResizable(true);
  setWidget(content);
}

QSize VScroll::minimumSizeHint() const {
  // The bar's width is reserved even while it is hidden, so its appearance does not squeeze the
  // content below its minimum.
  const int bar = verticalScrollBar()->sizeHint().width();
  const float content = widget() ? minSizeOf(widget()).width : 0.0f;
  return {static_cast<int>(std::ceil(content)) + bar, 32};
}

QSize VScroll::sizeHint() const { return minimumSizeHint(); }

bool VScroll::viewportEvent(QEvent* e) {
  // The content asked for a new size: so may we.
  if (e->type() == QEvent::LayoutRequest) updateGeometry();
  return QScrollArea::viewportEvent(e);
}

VScroll* newVScroll(QWidget* content) { return new VScroll(content); }

}  // namespace zl::kit
