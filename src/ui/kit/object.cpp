/*
 * Connects layout algorithms that work in float units to Qt's integer geometry. KitLayout wraps
 * each child widget in a WidgetObject, lets the algorithm measure or place the wrappers, and only
 * then writes rounded geometry to the widgets. Each layout caches its minimum size, so a change
 * further down has to clear the caches of all kit containers above it; invalidate and
 * Object::Refresh both do this. Box is the widget around such a layout, and the free functions at
 * the end pick the algorithm.
 */
#include "ui/kit/object.h"

#include <QWidgetItem>
#include <cmath>

#include "ui/kit/controls.h"

namespace zl::kit {
namespace {

int ceilDim(float v) { return v <= 0 ? 0 : static_cast<int>(std::ceil(v - 1e-3f)); }

// One child as the layout algorithms see it; geometry is applied after the algorithm ran.
class WidgetObject : public LayoutObject {
 public:
  explicit WidgetObject(QWidget* w) : w_(w) {}
  ::zl::kit::Size MinSize() const override { return minSizeOf(w_); }
  // Move, Resize and Hide only record the wish. The widget is untouched until Apply, so the
  // algorithm never works against half-updated geometry.
  void Move(Position p) override { pos_ = p; }
  void Resize(::zl::kit::Size s) override { size_ = s; }
  bool Visible() const override { return isShown(w_); }
  void Hide() override { hide_ = true; }
  // Only a Spacer can expand; for any other widget the cast gives null and the answer is false.
  bool ExpandsHorizontally() const override {
    auto* s = dynamic_cast<const Spacer*>(w_);
    return s && s->expandsHorizontally;
  }
  bool ExpandsVertically() const override {
    auto* s = dynamic_cast<const Spacer*>(w_);
    return s && s->expandsVertically;
  }
  std::optional<float> FullTextWidth() const override {
    auto* o = dynamic_cast<const Object*>(w_);
    return o ? o->FullTextWidth() : std::nullopt;
  }

  // Positions are relative to the area, so its origin is added. A part the algorithm did not set
  // is taken from the widget's current geometry.
  void Apply(const QRect& area) {
    if (hide_) {
      w_->hide();
      return;
    }
    if (!pos_ && !size_) return;
    const QRect g = w_->geometry();
    const float x = pos_ ? pos_->x + static_cast<float>(area.x()) : static_cast<float>(g.x());
    const float y = pos_ ? pos_->y + static_cast<float>(area.y()) : static_cast<float>(g.y());
    const float w = size_ ? std::max(size_->width, 0.0f) : static_cast<float>(g.width());
    const float h = size_ ? std::max(size_->height, 0.0f) : static_cast<float>(g.height());
    const int left = static_cast<int>(std::lround(x));
    const int top = static_cast<int>(std::lround(y));
    // Rounds the far edge, not the width. With x 10.4 and width 20.3 the edge 30.7 becomes 31,
    // which is also where a neighbour starting at 30.7 begins. Rounding the width to 20 would end
    // at 30 and leave a gap.
    int right = static_cast<int>(std::lround(x + w));
    int bottom = static_cast<int>(std::lround(y + h));
    // The container's own size was rounded too: a child that fits it in float units must not
    // stick out by the rounding difference and lose its last column or row of pixels.
    const int areaRight = area.x() + area.width();
    const int areaBottom = area.y() + area.height();
    // In an area 100 wide, a child ending at 100.6 would round to 101 and is pulled back to 100.
    // One ending at 103 really overflows and is left alone. The max with left keeps the width from
    // going negative.
    if (right > areaRight && x + w <= static_cast<float>(areaRight) + 1.0f) right = std::max(areaRight, left);
    if (bottom > areaBottom && y + h <= static_cast<float>(areaBottom) + 1.0f) bottom = std::max(areaBottom, top);
    w_->setGeometry(left, top, right - left, bottom - top);
  }

 private:
  QWidget* w_;
  std::optional<Position> pos_;
  std::optional<::zl::kit::Size> size_;
  bool hide_ = false;
};

}  // namespace

Object::Object(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  installKitAccessibility();
}

void Object::Refresh() {
  // Must come before updateGeometry, which makes Qt ask the containers for their sizes again; a
  // cache still filled would answer with the old one.
  dropAncestorMinSizes(this);
  updateGeometry();
  update();
}

QSize Object::sizeHint() const {
  const ::zl::kit::Size s = MinSize();
  return {ceilDim(s.width), ceilDim(s.height)};
}

QSize Object::minimumSizeHint() const { return sizeHint(); }

::zl::kit::Size minSizeOf(const QWidget* w) {
  if (auto* o = dynamic_cast<const Object*>(w)) return o->MinSize();
  // Qt reports -1 for a missing hint, and the last expandedTo turns that into 0. An explicit
  // minimum size counts where it is larger than the hint.
  const QSize s = w->minimumSizeHint().expandedTo(w->minimumSize()).expandedTo(QSize(0, 0));
  return {static_cast<float>(s.width()), static_cast<float>(s.height())};
}

// Starts at the parent, so the widget's own layout keeps its cache. Parents without a kit layout
// are passed over and the walk goes on to the top.
void dropAncestorMinSizes(const QWidget* w) {
  for (QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
    if (auto* kit = dynamic_cast<KitLayout*>(p->layout())) kit->dropCachedMinSize();
  }
}

// Qt also reports a child as hidden before its first show. The attribute is set only by an
// explicit show or hide, so a page measured before it is shown still counts its children.
bool isShown(const QWidget* w) { return !(w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide)); }

Spacer::Spacer(bool horizontal, bool vertical) : expandsHorizontally(horizontal), expandsVertically(vertical) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

Spacer* newSpacer() { return new Spacer(); }

// KitLayout

KitLayout::KitLayout(std::unique_ptr<ObjectLayout> algorithm) : algorithm_(std::move(algorithm)) {
  setContentsMargins(0, 0, 0, 0);
  setSpacing(0);
}

// Deletes the layout items only; the widgets belong to their parent widget.
KitLayout::~KitLayout() {
  while (!items_.isEmpty()) delete items_.takeFirst();
}

void KitLayout::addItem(QLayoutItem* item) {
  items_.append(item);
  invalidate();
}
int KitLayout::count() const { return static_cast<int>(items_.size()); }
// Gives null for an index out of range, which Qt relies on to end its loops over a layout.
QLayoutItem* KitLayout::itemAt(int index) const { return items_.value(index); }
QLayoutItem* KitLayout::takeAt(int index) {
  if (index < 0 || index >= items_.size()) return nullptr;
  QLayoutItem* item = items_.takeAt(index);
  invalidate();
  return item;
}

void KitLayout::invalidate() {
  cachedMin_.reset();
  // There is no owner until the layout is installed on a widget, and the constructor's margin call
  // can already lead here.
  if (QWidget* owner = parentWidget()) dropAncestorMinSizes(owner);
  QLayout::invalidate();
}

::zl::kit::Size KitLayout::MinSizeF() const {
  if (cachedMin_) return *cachedMin_;
  std::vector<WidgetObject> objs;
  objs.reserve(static_cast<size_t>(items_.size()));
  for (QLayoutItem* item : items_) {
    if (item->widget()) objs.emplace_back(item->widget());
  }
  std::vector<LayoutObject*> ptrs;
  // Pointers are taken only after objs is complete, since growing the vector could move its
  // elements.
  for (auto& o : objs) ptrs.push_back(&o);
  cachedMin_ = algorithm_->MinSize(ptrs);
  return *cachedMin_;
}

QSize KitLayout::sizeHint() const { return minimumSize(); }

QSize KitLayout::minimumSize() const {
  const ::zl::kit::Size s = MinSizeF();
  return {ceilDim(s.width), ceilDim(s.height)};
}

void KitLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  std::vector<WidgetObject> objs;
  objs.reserve(static_cast<size_t>(items_.size()));
  for (QLayoutItem* item : items_) {
    if (item->widget()) objs.emplace_back(item->widget());
  }
  std::vector<LayoutObject*> ptrs;
  for (auto& o : objs) ptrs.push_back(&o);
  // The algorithm sees an area starting at 0,0; Apply adds the offset of rect afterwards.
  algorithm_->Layout(ptrs, {static_cast<float>(rect.width()), static_cast<float>(rect.height())});
  for (auto& o : objs) o.Apply(rect);
}

Qt::Orientations KitLayout::expandingDirections() const { return Qt::Horizontal | Qt::Vertical; }

// Box

Box::Box(std::unique_ptr<ObjectLayout> layout, std::initializer_list<QWidget*> children)
    : Box(std::move(layout), std::vector<QWidget*>(children)) {}

Box::Box(std::unique_ptr<ObjectLayout> layout, const std::vector<QWidget*>& children)
    : adapter_(new KitLayout(std::move(layout))) {
  // Installed before the children are added, so that each addWidget can make this box the parent
  // at once.
  setLayout(adapter_);
  for (QWidget* c : children) Add(c);
}

void Box::Add(QWidget* child) {
  // Null children are skipped, so optional ones can be passed straight through.
  if (child) adapter_->addWidget(child);
}

void Box::Remove(QWidget* child) {
  adapter_->removeWidget(child);
  // The child may be the one whose event handler asked for this (a row's delete button):
  // delete it once control is back in the event loop. It stays our hidden child until then.
  child->hide();
  child->deleteLater();
}

void Box::RemoveAll() {
  // Objects returns a copy of the list, so removing items does not disturb this loop.
  for (QWidget* w : Objects()) Remove(w);
}

std::vector<QWidget*> Box::Objects() const {
  std::vector<QWidget*> out;
  for (int i = 0; i < adapter_->count(); ++i) {
    if (QWidget* w = adapter_->itemAt(i)->widget()) out.push_back(w);
  }
  return out;
}

Box* newBox(std::unique_ptr<ObjectLayout> layout, const std::vector<QWidget*>& children) {
  return new Box(std::move(layout), children);
}
Box* newStack(const std::vector<QWidget*>& children) { return newBox(std::make_unique<stackedLayout>(), children); }
Box* newVBox(float gap, const std::vector<QWidget*>& children) {
  return newBox(std::make_unique<stackLayout>(gap, false), children);
}
Box* newHBox(float gap, const std::vector<QWidget*>& children) {
  return newBox(std::make_unique<stackLayout>(gap, true), children);
}
Box* newCenter(const std::vector<QWidget*>& children) { return newBox(std::make_unique<centerLayout>(), children); }
Box* newPadded(float top, float bottom, float left, float right, QWidget* child) {
  return newBox(std::make_unique<paddedLayout>(top, bottom, left, right), {child});
}
Box* newPaddedAll(float pad, QWidget* child) { return newPadded(pad, pad, pad, pad, child); }
// The algorithm finds its edges by index, with -1 for a missing one. With only top, left and one
// middle child, the indexes are 0, -1, 1, -1 and the middle child is number 2. The middle goes in
// last, so nothing in it can shift an edge.
Box* newBorder(QWidget* top, QWidget* bottom, QWidget* left, QWidget* right, const std::vector<QWidget*>& middle) {
  std::vector<QWidget*> children;
  auto index = [&children](QWidget* w) {
    if (!w) return -1;
    children.push_back(w);
    return static_cast<int>(children.size()) - 1;
  };
  const int t = index(top);
  const int b = index(bottom);
  const int l = index(left);
  const int r = index(right);
  for (QWidget* w : middle) children.push_back(w);
  return newBox(std::make_unique<borderLayout>(t, b, l, r), children);
}
Box* newGrid(int cols, float pad, const std::vector<QWidget*>& children) {
  return newBox(std::make_unique<gridLayout>(cols, pad), children);
}
Box* newFixed(::zl::kit::Size size, const std::vector<QWidget*>& children) {
  return newBox(std::make_unique<fixedLayout>(size), children);
}
Box* newMin(::zl::kit::Size min, const std::vector<QWidget*>& children) {
  return newBox(std::make_unique<minLayout>(min), children);
}

}  // namespace zl::kit
