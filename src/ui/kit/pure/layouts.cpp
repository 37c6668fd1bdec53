/*
 * Measures and places the children of one container. MinSize combines the children's minimum sizes
 * into the smallest size the arrangement asks for, and Layout takes the size actually given and
 * calls Move and Resize on the children. Both read the children afresh on each call and must agree
 * on which ones count: some layouts skip hidden children, others reserve room for them. A change
 * to gaps, padding or visibility in one of the two usually needs the same change in the other.
 */
#include "ui/kit/pure/layouts.h"

#include <algorithm>

namespace zl::kit {
namespace {

// Takes the largest width and the largest height separately, so they may come from different
// children. With no child to count the result is 0 by 0.
Size maxOfAll(Objects objects, bool visibleOnly) {
  Size out;
  for (LayoutObject* o : objects) {
    if (visibleOnly && !o->Visible()) continue;
    Size m = o->MinSize();
    out.width = std::max(out.width, m.width);
    out.height = std::max(out.height, m.height);
  }
  return out;
}

// Hidden children get the geometry too, so one that is shown later already has the size of the
// last layout.
void fillAll(Objects objects, Size size) {
  for (LayoutObject* o : objects) {
    o->Move({0, 0});
    o->Resize(size);
  }
}

}  // namespace

// The axis matters: an object that expands only vertically is an ordinary child in a row.
bool isSpacer(const LayoutObject& o, bool horizontal) {
  return horizontal ? o.ExpandsHorizontally() : o.ExpandsVertically();
}

// stackLayout

Size stackLayout::MinSize(Objects objects) const {
  // A visible spacer adds no length of its own but counts for the gaps. Children of 30 and 50 with
  // a spacer between them and a gap of 8 need 30 + 50 + 2 * 8 = 96.
  int count = 0;
  float sum = 0;
  float largest = 0;
  for (LayoutObject* o : objects) {
    if (!o->Visible()) continue;
    ++count;
    if (isSpacer(*o, horizontal)) continue;
    Size m = o->MinSize();
    sum += horizontal ? m.width : m.height;
    largest = std::max(largest, horizontal ? m.height : m.width);
  }
  if (count > 1) sum += static_cast<float>(count - 1) * gap;
  return horizontal ? Size{sum, largest} : Size{largest, sum};
}

// Works in two passes: the first sums the fixed lengths and gaps to find what is left for the
// spacers, the second places the children. With widths 30, spacer, 50, a gap of 8 and 196
// available, the spacer gets 196 - 96 = 100 and the children start at 0, 38 and 146.
void stackLayout::Layout(Objects objects, Size size) const {
  int count = 0;
  int spacers = 0;
  float sum = 0;
  for (LayoutObject* o : objects) {
    if (!o->Visible()) continue;
    ++count;
    if (isSpacer(*o, horizontal)) {
      ++spacers;
      continue;
    }
    Size m = o->MinSize();
    sum += horizontal ? m.width : m.height;
  }
  if (count > 1) sum += static_cast<float>(count - 1) * gap;

  const float available = horizontal ? size.width : size.height;
  float share = 0;
  // When space is short the share stays 0 and the other children keep their minimum lengths,
  // running past the end instead of shrinking.
  if (spacers > 0 && sum < available) share = (available - sum) / static_cast<float>(spacers);

  float p = 0;
  for (LayoutObject* o : objects) {
    if (!o->Visible()) continue;
    const bool spacer = isSpacer(*o, horizontal);
    Size m = o->MinSize();
    if (horizontal) {
      float w = spacer ? share : m.width;
      // Across a row a child keeps its minimum height, capped by the row and centred. In a column
      // it is stretched to the full width instead.
      float h = std::min(m.height, size.height);
      o->Move({p, (size.height - h) / 2});
      o->Resize({w, h});
      p += w + gap;
    } else {
      float h = spacer ? share : m.height;
      o->Move({0, p});
      o->Resize({size.width, h});
      p += h + gap;
    }
  }
}

// fixedLayout, minLayout

Size fixedLayout::MinSize(Objects) const { return size; }
void fixedLayout::Layout(Objects objects, Size s) const { fillAll(objects, s); }

Size minLayout::MinSize(Objects objects) const {
  Size m = maxOfAll(objects, true);
  return {std::max(min.width, m.width), std::max(min.height, m.height)};
}
void minLayout::Layout(Objects objects, Size size) const { fillAll(objects, size); }

// maxWidthLayout, leftMaxWidthLayout, vCenterLayout

Size maxWidthLayout::MinSize(Objects objects) const { return maxOfAll(objects, false); }
void maxWidthLayout::Layout(Objects objects, Size size) const {
  // In a container 900 wide with a max of 600, the block is 600 wide and starts at 150. In a
  // narrower container it takes the full width and starts at 0.
  const float w = std::min(size.width, max);
  for (LayoutObject* o : objects) {
    const float h = o->MinSize().height;
    o->Move({(size.width - w) / 2, (size.height - h) / 2});
    o->Resize({w, h});
  }
}

Size leftMaxWidthLayout::MinSize(Objects objects) const { return maxOfAll(objects, false); }
void leftMaxWidthLayout::Layout(Objects objects, Size size) const {
  for (LayoutObject* o : objects) {
    o->Move({0, 0});
    o->Resize({std::min(size.width, max), o->MinSize().height});
  }
}

Size vCenterLayout::MinSize(Objects objects) const { return maxOfAll(objects, false); }
void vCenterLayout::Layout(Objects objects, Size size) const {
  for (LayoutObject* o : objects) {
    const float h = o->MinSize().height;
    o->Move({0, (size.height - h) / 2});
    o->Resize({size.width, h});
  }
}

// rowFillLayout

Size rowFillLayout::MinSize(Objects objects) const {
  // Hidden children count here, matching Layout, which gives them their place in the row as well.
  Size out;
  for (LayoutObject* o : objects) {
    Size m = o->MinSize();
    out.width += m.width;
    out.height = std::max(out.height, m.height);
  }
  return out;
}

void rowFillLayout::Layout(Objects objects, Size size) const {
  float x = 0;
  for (size_t i = 0; i < objects.size(); ++i) {
    LayoutObject* o = objects[i];
    float w = o->MinSize().width;
    // The last child takes what the earlier ones left, or 0 if they already used the whole width.
    // With minimum widths of 40 and 60 in a row of 300, the last gets 260.
    if (i + 1 == objects.size()) w = std::max(size.width - x, 0.0f);
    o->Move({x, 0});
    o->Resize({w, size.height});
    x += w;
  }
}

// splitLayout

Size splitLayout::MinSize(Objects objects) const {
  // Without a second pane there is nothing to split: the minimum is that of the child present, if
  // any, and Layout leaves it where it is.
  if (objects.size() < 2) return maxOfAll(objects, false);
  Size a = objects[0]->MinSize();
  Size b = objects[1]->MinSize();
  return {std::max(a.width, minFirst) + b.width, std::max(a.height, b.height)};
}

void splitLayout::Layout(Objects objects, Size size) const {
  if (objects.size() < 2) return;
  // With a ratio of 0.4 and a minFirst of 300, a width of 1000 gives 400 and 600, while a width of
  // 500 gives 300 and 200 because the minimum wins.
  const float w1 = std::max(ratio * size.width, minFirst);
  objects[0]->Move({0, 0});
  objects[0]->Resize({w1, size.height});
  objects[1]->Move({w1, 0});
  objects[1]->Resize({size.width - w1, size.height});
}

// capHeightLayout

Size capHeightLayout::MinSize(Objects objects) const {
  // The minimum height is a constant and doesn't follow want(), so only Layout reacts to the
  // wanted height.
  return {objects.empty() ? 0.0f : objects[0]->MinSize().width, 120};
}

void capHeightLayout::Layout(Objects objects, Size size) const {
  // Calling an empty std::function would throw, so a missing callback counts as height 0. The
  // lower bound is applied last, which keeps the height from going negative.
  float h = want ? want() : 0.0f;
  h = std::max(std::min(h, size.height), 0.0f);
  for (LayoutObject* o : objects) {
    o->Move({0, 0});
    o->Resize({size.width, h});
  }
}

// truncRowLayout

float truncRowLayout::restWidth(Objects objects) const {
  // Starts after the first child. Each visible item brings the gap in front of it, so a hidden one
  // leaves no double gap.
  float rest = 0;
  for (size_t i = 1; i < objects.size(); ++i) {
    if (!objects[i]->Visible()) continue;
    rest += objects[i]->MinSize().width + gap;
  }
  return rest;
}

Size truncRowLayout::MinSize(Objects objects) const {
  if (objects.empty()) return {};
  float height = 0;
  for (LayoutObject* o : objects) {
    if (o->Visible()) height = std::max(height, o->MinSize().height);
  }
  return {objects[0]->MinSize().width + restWidth(objects), height};
}

void truncRowLayout::Layout(Objects objects, Size size) const {
  if (objects.empty()) return;
  LayoutObject* first = objects[0];
  const Size firstMin = first->MinSize();
  float a = firstMin.width;
  // The first child may grow beyond its minimum up to its full text plus one unit, but only into
  // what the items leave. With a width of 200, a full text of 180, a gap of 8 and one item of 40,
  // it gets min(181, 200 - 48) = 152, and the item runs from 160 to 200.
  if (auto full = first->FullTextWidth()) a = *full + 1;
  a = std::max(std::min(a, size.width - restWidth(objects)), 0.0f);
  first->Move({0, (size.height - firstMin.height) / 2});
  first->Resize({a, firstMin.height});
  float x = a;
  for (size_t i = 1; i < objects.size(); ++i) {
    LayoutObject* o = objects[i];
    if (!o->Visible()) continue;
    Size m = o->MinSize();
    o->Move({x + gap, (size.height - m.height) / 2});
    o->Resize(m);
    x = x + gap + m.width;
  }
}

// columnsLayout

std::vector<float> columnsLayout::widths(float total) const {
  // Takes padding, gaps and fixed columns off the total, then divides the rest by flex. With a
  // total of 460, padX 10, gap 20 and columns of fixed 100, flex 1 and flex 2, 300 remain and the
  // flexible columns get 100 and 200. Raising a column to its min doesn't reduce the others, so
  // the widths can add up to more than the total.
  std::vector<float> out(cols.size());
  const float n = static_cast<float>(cols.size());
  float available = total - 2 * padX - (n - 1) * gap;
  float flexSum = 0;
  for (const columnSpec& c : cols) {
    if (c.flex == 0) {
      available -= c.fixed;
    } else {
      flexSum += c.flex;
    }
  }
  for (size_t i = 0; i < cols.size(); ++i) {
    const columnSpec& c = cols[i];
    // The division is reached only for a column with a nonzero flex, so a table of fixed columns
    // never divides by the zero flexSum.
    out[i] = c.flex == 0 ? c.fixed : std::max(c.min, c.flex * available / flexSum);
  }
  return out;
}

Size columnsLayout::MinSize(Objects objects) const {
  float width = (static_cast<float>(cols.size()) - 1) * gap + 2 * padX;
  for (const columnSpec& c : cols) width += c.flex == 0 ? c.fixed : c.min;
  float height = 0;
  for (size_t i = 0; i < objects.size() && i < cols.size(); ++i) {
    height = std::max(height, objects[i]->MinSize().height);
  }
  return {width, 2 * padY + height};
}

void columnsLayout::Layout(Objects objects, Size size) const {
  const std::vector<float> w = widths(size.width);
  float x = padX;
  for (size_t i = 0; i < objects.size(); ++i) {
    LayoutObject* o = objects[i];
    // A child without a column has no width to take, so it is hidden. Hidden children before that
    // still use up their column, which keeps the later cells aligned.
    if (i >= w.size()) {
      o->Hide();
      continue;
    }
    const float h = std::min(o->MinSize().height, size.height);
    o->Move({x, (size.height - h) / 2});
    o->Resize({w[i], h});
    x += w[i] + gap;
  }
}

// Stock arrangements.

Size stackedLayout::MinSize(Objects objects) const { return maxOfAll(objects, true); }
void stackedLayout::Layout(Objects objects, Size size) const { fillAll(objects, size); }

Size centerLayout::MinSize(Objects objects) const { return maxOfAll(objects, true); }
void centerLayout::Layout(Objects objects, Size size) const {
  for (LayoutObject* o : objects) {
    Size m = o->MinSize();
    o->Move({(size.width - m.width) / 2, (size.height - m.height) / 2});
    o->Resize(m);
  }
}

// The padding is added even when no child is visible. Layout subtracts the same four values.
Size paddedLayout::MinSize(Objects objects) const {
  Size m = maxOfAll(objects, true);
  return {m.width + left + right, m.height + top + bottom};
}
void paddedLayout::Layout(Objects objects, Size size) const {
  for (LayoutObject* o : objects) {
    o->Move({left, top});
    o->Resize({size.width - left - right, size.height - top - bottom});
  }
}

// Returns null for -1, for an index past the end and for a hidden child, so a hidden edge reserves
// no space.
LayoutObject* borderLayout::edge(Objects objects, int index) const {
  if (index < 0 || static_cast<size_t>(index) >= objects.size()) return nullptr;
  LayoutObject* o = objects[static_cast<size_t>(index)];
  return o->Visible() ? o : nullptr;
}

// Goes by index alone: a hidden edge child is still an edge and must not be counted or placed as
// part of the middle.
bool borderLayout::isEdge(int index) const {
  return index == top || index == bottom || index == left || index == right;
}

// The order follows the geometry: the middle first, then the sides widen it, then top and bottom
// span the widened row. A middle of 100 by 50, a left edge of 30 by 20 and a top edge of 80 by 10
// give 130 by 60.
Size borderLayout::MinSize(Objects objects) const {
  Size out;
  for (size_t i = 0; i < objects.size(); ++i) {
    if (isEdge(static_cast<int>(i)) || !objects[i]->Visible()) continue;
    Size m = objects[i]->MinSize();
    out.width = std::max(out.width, m.width);
    out.height = std::max(out.height, m.height);
  }
  for (LayoutObject* side : {edge(objects, left), edge(objects, right)}) {
    if (!side) continue;
    Size m = side->MinSize();
    out.width += m.width;
    out.height = std::max(out.height, m.height);
  }
  for (LayoutObject* side : {edge(objects, top), edge(objects, bottom)}) {
    if (!side) continue;
    Size m = side->MinSize();
    out.width = std::max(out.width, m.width);
    out.height += m.height;
  }
  return out;
}

void borderLayout::Layout(Objects objects, Size size) const {
  LayoutObject* t = edge(objects, top);
  LayoutObject* b = edge(objects, bottom);
  LayoutObject* l = edge(objects, left);
  LayoutObject* r = edge(objects, right);
  const float topH = t ? t->MinSize().height : 0;
  const float bottomH = b ? b->MinSize().height : 0;
  const float leftW = l ? l->MinSize().width : 0;
  const float rightW = r ? r->MinSize().width : 0;
  // Top and bottom run the full width, so the sides and the middle share only the height between
  // them.
  const float middleH = size.height - topH - bottomH;
  if (t) {
    t->Move({0, 0});
    t->Resize({size.width, topH});
  }
  if (b) {
    b->Move({0, size.height - bottomH});
    b->Resize({size.width, bottomH});
  }
  if (l) {
    l->Move({0, topH});
    l->Resize({leftW, middleH});
  }
  if (r) {
    r->Move({size.width - rightW, topH});
    r->Resize({rightW, middleH});
  }
  for (size_t i = 0; i < objects.size(); ++i) {
    if (isEdge(static_cast<int>(i))) continue;
    objects[i]->Move({leftW, topH});
    objects[i]->Resize({size.width - leftW - rightW, middleH});
  }
}

Size gridLayout::MinSize(Objects objects) const {
  int count = 0;
  Size cell;
  for (LayoutObject* o : objects) {
    if (!o->Visible()) continue;
    ++count;
    Size m = o->MinSize();
    cell.width = std::max(cell.width, m.width);
    cell.height = std::max(cell.height, m.height);
  }
  if (count == 0) return {};
  // Rounds up, so 5 visible children with cols 3 need (5 + 2) / 3 = 2 rows. The constructor keeps
  // cols at 1 or more, which makes the division valid.
  const int rows = (count + cols - 1) / cols;
  const int columns = std::min(count, cols);
  return {cell.width * static_cast<float>(columns) + pad * static_cast<float>(columns - 1),
          cell.height * static_cast<float>(rows) + pad * static_cast<float>(rows - 1)};
}

void gridLayout::Layout(Objects objects, Size size) const {
  int count = 0;
  for (LayoutObject* o : objects) count += o->Visible() ? 1 : 0;
  if (count == 0) return;
  const int rows = (count + cols - 1) / cols;
  // Divides by cols even if fewer children are visible. A width of 320 with cols 3 and pad 10
  // gives cells of (320 - 20) / 3 = 100.
  const float cellW = (size.width - pad * static_cast<float>(cols - 1)) / static_cast<float>(cols);
  const float cellH = (size.height - pad * static_cast<float>(rows - 1)) / static_cast<float>(rows);
  // Counts visible children only, so a hidden one leaves no empty cell. Index 4 with cols 3 lands
  // in row 1, column 1.
  int i = 0;
  for (LayoutObject* o : objects) {
    if (!o->Visible()) continue;
    const int row = i / cols;
    const int col = i % cols;
    o->Move({static_cast<float>(col) * (cellW + pad), static_cast<float>(row) * (cellH + pad)});
    o->Resize({cellW, cellH});
    ++i;
  }
}

}  // namespace zl::kit
