// Layout algorithms on float sizes. Each places the children of one container; they keep no state
// between calls. The container adapter (KitLayout, ui/kit/object.h) rounds only when it finally sets
// widget geometry.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "ui/kit/pure/geom.h"

namespace zl::kit {

// What a layout needs from a child.
class LayoutObject {
 public:
  virtual ~LayoutObject() = default;
  virtual Size MinSize() const = 0;
  virtual void Move(Position p) = 0;
  virtual void Resize(Size s) = 0;
  virtual bool Visible() const = 0;
  virtual void Hide() = 0;
  // Spacers report the axes along which they expand.
  virtual bool ExpandsHorizontally() const { return false; }
  virtual bool ExpandsVertically() const { return false; }
  // A shortening text reports the width of its full text; everything else nothing.
  virtual std::optional<float> FullTextWidth() const { return std::nullopt; }
};

using Objects = std::span<LayoutObject* const>;

bool isSpacer(const LayoutObject& o, bool horizontal);

class ObjectLayout {
 public:
  virtual ~ObjectLayout() = default;
  virtual Size MinSize(Objects objects) const = 0;
  virtual void Layout(Objects objects, Size size) const = 0;
};

// Rows and columns with a gap; only spacers absorb free space along the main axis.
class stackLayout : public ObjectLayout {
 public:
  stackLayout(float gap, bool horizontal) : gap(gap), horizontal(horizontal) {}
  Size MinSize(Objects objects) const override;
  void Layout(Objects objects, Size size) const override;
  float gap;
  bool horizontal;
};

// A box of a fixed minimum size; every child fills it.
class fixedLayout : public ObjectLayout {
 public:
  explicit fixedLayout(Size size) : size(size) {}
  Size MinSize(Objects objects) const override;
  void Layout(Objects objects, Size size) const override;
  Size size;
};

// At least `min`, otherwise as large as the largest visible child; every child fills it.
class minLayout : public ObjectLayout {
 public:
  explicit minLayout(Size min) : min(min) {}
  Size MinSize(Objects objects) const override;
  void Layout(Objects objects, Size size) const override;
  Size min;
};

// Centres a block of at most `max` width both ways.
class maxWidthLayout : public ObjectLayout {
 public:
  explicit maxWidthLayout(float max) : max(max) {}
  Size MinSize(Objects objects) const override;
  void Layout(Objects objects, Size size) const override;
  float max;
};

// Limits the width to `max`, keeping the block at the top left.
class leftMaxWidthLayout : public ObjectLayout {
 public:
  explicit leftMaxWidthLayout(float max) : max(max) {}
  Size MinSize(Objects objects) const override;
  void Layout(Objects objects, Size size) const override;
  float max;
};

// Centres vertically at the natural height, fills horizontally.
class vCenterLayout : public ObjectLayout {
 public:
  Size MinSize(Objects objects) const override;
  void Layout(Objects objects, Size size) const override;
};

// A row whose last child takes the rest of the width.
class rowFillLayout : public ObjectLayout {
 public:
  Size MinSize(Objects objects) const override;
  void Layout(Objects objects, Size size) const override;
};

// Two panes side by side; the first takes `ratio` of the width but at least `minFirst`.
class splitLayout : public ObjectLayout {
 public:
  splitLayout(float ratio, float minFirst) : ratio(ratio), minFirst(minFirst) {}
  Size MinSize(Objects objects) const override;
  void Layout(Objects objects, Size size) const override;
  float ratio;
  float minFirst;
};

// A box whose height follows `want()`, limited by the container.
class capHeightLayout : public ObjectLayout {
 public:
  explicit capHeightLayout(std::function<float()> want) : want(std::move(want)) {}
  Size MinSize(Objects objects) const override;
  void Layout(Objects objects, Size size) const override;
  std::function<float()> want;
};

// One shortening text followed by items at their natural sizes.
class truncRowLayout : public ObjectLayout {
 public:
  explicit truncRowLayout(float gap) : gap(gap) {}
  Size MinSize(Objects objects) const override;
  void Layout(Objects objects, Size size) const override;
  float gap;

 private:
  float restWidth(Objects objects) const;
};

struct columnSpec {
  float fixed = 0;  // width of a fixed column
  float flex = 0;   // share of the remaining width; 0 for a fixed column
  float min = 0;    // smallest width of a flexible column
};

// Table rows with aligned columns.
class columnsLayout : public ObjectLayout {
 public:
  columnsLayout(std::vector<columnSpec> cols, float gap, float padX, float padY)
      : cols(std::move(cols)), gap(gap), padX(padX), padY(padY) {}
  Size MinSize(Objects objects) const override;
  void Layout(Objects objects, Size size) const override;
  std::vector<float> widths(float total) const;
  std::vector<columnSpec> cols;
  float gap;
  float padX;
  float padY;
};

// Stock arrangements.

// Every visible child fills the container; the first is at the back.
class stackedLayout : public ObjectLayout {
 public:
  Size MinSize(Objects objects) const override;
  void Layout(Objects objects, Size size) const override;
};

// Every visible child at its minimum size, centred.
class centerLayout : public ObjectLayout {
 public:
  Size MinSize(Objects objects) const override;
  void Layout(Objects objects, Size size) const override;
};

// Children fill the container minus the padding.
class paddedLayout : public ObjectLayout {
 public:
  paddedLayout(float top, float bottom, float left, float right) : top(top), bottom(bottom), left(left), right(right) {}
  Size MinSize(Objects objects) const override;
  void Layout(Objects objects, Size size) const override;
  float top, bottom, left, right;
};

// Edge children at their minimum sizes, the remaining ones filling the middle. The edges are
// given as indexes into the child list (-1 for none).
class borderLayout : public ObjectLayout {
 public:
  borderLayout(int top, int bottom, int left, int right) : top(top), bottom(bottom), left(left), right(right) {}
  Size MinSize(Objects objects) const override;
  void Layout(Objects objects, Size size) const override;
  int top, bottom, left, right;

 private:
  LayoutObject* edge(Objects objects, int index) const;
  bool isEdge(int index) const;
};

// Equal cells, `cols` per row, separated by `pad`.
class gridLayout : public ObjectLayout {
 public:
  gridLayout(int cols, float pad) : cols(cols < 1 ? 1 : cols), pad(pad) {}
  Size MinSize(Objects objects) const override;
  void Layout(Objects objects, Size size) const override;
  int cols;
  float pad;
};

}  // namespace zl::kit
