// The base of every kit widget and the container that places its children with a kit layout.
#pragma once

#include <QLayout>
#include <QWidget>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "ui/kit/pure/geom.h"
#include "ui/kit/pure/layouts.h"

namespace zl::kit {

// A kit widget: it knows its minimum size in float units. Qt size hints are that size rounded up.
class Object : public QWidget {
  Q_OBJECT

 public:
  explicit Object(QWidget* parent = nullptr);
  virtual ::zl::kit::Size MinSize() const = 0;
  // Only a shortening text answers this (see truncRowLayout).
  virtual std::optional<float> FullTextWidth() const { return std::nullopt; }
  // Asks the container to lay out again and repaints.
  void Refresh();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
};

// Forgets the cached minimum sizes of every kit container above the widget.
void dropAncestorMinSizes(const QWidget* w);

// The minimum size of any widget: a kit widget's own, else Qt's minimum size hint.
::zl::kit::Size minSizeOf(const QWidget* w);
// Shown unless hidden on purpose (a child not yet shown with its parent counts as visible).
bool isShown(const QWidget* w);

// A flexible space for stack layouts; a plain spacer expands both ways.
class Spacer : public Object {
  Q_OBJECT

 public:
  Spacer(bool horizontal = true, bool vertical = true);
  ::zl::kit::Size MinSize() const override { return {}; }
  bool expandsHorizontally;
  bool expandsVertically;
};
Spacer* newSpacer();

// Hands the children of a Box to its kit layout; rounds only when setting widget geometry.
class KitLayout : public QLayout {
  Q_OBJECT

 public:
  explicit KitLayout(std::unique_ptr<ObjectLayout> algorithm);
  ~KitLayout() override;

  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  void setGeometry(const QRect& rect) override;
  Qt::Orientations expandingDirections() const override;

  void invalidate() override;

  // The minimum size, kept until something below changes.
  ::zl::kit::Size MinSizeF() const;
  ObjectLayout& algorithm() const { return *algorithm_; }
  void dropCachedMinSize() { cachedMin_.reset(); }

 private:
  std::unique_ptr<ObjectLayout> algorithm_;
  QList<QLayoutItem*> items_;
  mutable std::optional<::zl::kit::Size> cachedMin_;
};

// A container whose children are placed by one kit layout. Adding a child takes ownership of it.
class Box : public Object {
  Q_OBJECT

 public:
  explicit Box(std::unique_ptr<ObjectLayout> layout, std::initializer_list<QWidget*> children = {});
  Box(std::unique_ptr<ObjectLayout> layout, const std::vector<QWidget*>& children);

  void Add(QWidget* child);
  // Takes a child out of the layout, hides it and deletes it when control returns to the event loop.
  void Remove(QWidget* child);
  void RemoveAll();
  std::vector<QWidget*> Objects() const;
  ObjectLayout& Layout() const { return adapter_->algorithm(); }
  ::zl::kit::Size MinSize() const override { return adapter_->MinSizeF(); }

 private:
  KitLayout* adapter_;
};

// Containers with the common arrangements.
Box* newBox(std::unique_ptr<ObjectLayout> layout, const std::vector<QWidget*>& children);
Box* newStack(const std::vector<QWidget*>& children);            // every child fills; first at the back
Box* newVBox(float gap, const std::vector<QWidget*>& children);  // stackLayout column
Box* newHBox(float gap, const std::vector<QWidget*>& children);  // stackLayout row
Box* newCenter(const std::vector<QWidget*>& children);           // centred at minimum size
Box* newPadded(float top, float bottom, float left, float right, QWidget* child);
Box* newPaddedAll(float pad, QWidget* child);
// Any of the edges may be null; the rest fill the middle.
Box* newBorder(QWidget* top, QWidget* bottom, QWidget* left, QWidget* right, const std::vector<QWidget*>& middle);
Box* newGrid(int cols, float pad, const std::vector<QWidget*>& children);
Box* newFixed(::zl::kit::Size size, const std::vector<QWidget*>& children);
Box* newMin(::zl::kit::Size min, const std::vector<QWidget*>& children);

}  // namespace zl::kit
