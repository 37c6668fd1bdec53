/*
 * Runs each layout on fake children and checks two results: the minimum size it reports and the
 * positions and sizes it hands out. MinSize and Layout are tested apart because a container may be
 * smaller than the minimum; the tests then fix whether children overflow, shrink to zero or even
 * get a negative size. Many tests also hide a child to show whether it still counts. The expected
 * numbers follow from the child sizes, gaps and container sizes given in each test.
 */
#include "ui/kit/pure/layouts.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zl::kit {
namespace {

struct FakeObject : LayoutObject {
  explicit FakeObject(Size m, bool spacerH = false, bool spacerV = false)
      : min(m), spacerH(spacerH), spacerV(spacerV) {}
  Size MinSize() const override { return min; }
  void Move(Position p) override {
    pos = p;
    ++moves;
  }
  void Resize(Size s) override { size = s; }
  bool Visible() const override { return visible; }
  void Hide() override { visible = false; }
  bool ExpandsHorizontally() const override { return spacerH; }
  bool ExpandsVertically() const override { return spacerV; }
  std::optional<float> FullTextWidth() const override { return fullText; }

  Size min;
  bool spacerH;
  bool spacerV;
  bool visible = true;
  std::optional<float> fullText;
  Position pos{-1, -1};
  Size size{-1, -1};
  int moves = 0;
};

FakeObject spacer() { return FakeObject({0, 0}, true, true); }

// Collects bare pointers without taking ownership, so the fakes must outlive the returned vector.
std::vector<LayoutObject*> ptrs(std::initializer_list<FakeObject*> objs) { return {objs.begin(), objs.end()}; }

TEST(StackLayout, RowWithSpacerGivesFreeSpaceToSpacerAndCentresVertically) {
  FakeObject a({50, 20}), s = spacer(), b({30, 10});
  auto objs = ptrs({&a, &s, &b});
  stackLayout row(8, true);
  row.Layout(objs, {200, 40});
  EXPECT_EQ(a.pos, (Position{0, 10}));
  EXPECT_EQ(a.size, (Size{50, 20}));
  // Free space is 200 - 50 - 30 - 2 × 8 = 104. The spacer is a child like the others, so it has a
  // gap on both sides and b starts at 50 + 8 + 104 + 8 = 170.
  EXPECT_EQ(s.size.width, 104);
  EXPECT_EQ(b.pos, (Position{170, 15}));
  EXPECT_EQ(b.size, (Size{30, 10}));
  EXPECT_EQ(row.MinSize(objs), (Size{96, 20}));
}

TEST(StackLayout, NarrowRowGivesSpacerNothingAndOverflows) {
  FakeObject a({50, 20}), s = spacer(), b({30, 10});
  auto objs = ptrs({&a, &s, &b});
  stackLayout(8, true).Layout(objs, {60, 40});
  // The row needs 96 but has 60, and the shortfall of 36 is clamped to zero instead of giving the
  // spacer a negative width.
  EXPECT_EQ(s.size.width, 0);
  EXPECT_EQ(b.pos.x, 66);  // past the right edge
}

TEST(StackLayout, InvisibleChildTakesNoSpaceButVisibleSpacerCountsForGap) {
  FakeObject a({50, 20}), hidden({70, 70}), s = spacer(), b({30, 10});
  hidden.visible = false;
  auto objs = ptrs({&a, &hidden, &s, &b});
  stackLayout row(8, true);
  // The hidden child adds neither its 70 nor a gap, while the empty spacer still brings two gaps.
  EXPECT_EQ(row.MinSize(objs), (Size{50 + 8 + 8 + 30, 20}));
  row.Layout(objs, {96, 40});
  EXPECT_EQ(hidden.moves, 0);
  EXPECT_EQ(s.size.width, 0);
  EXPECT_EQ(b.pos.x, 66);
}

TEST(StackLayout, ColumnStretchesWidthAndClampsRowHeight) {
  FakeObject a({50, 20}), b({80, 60});
  auto objs = ptrs({&a, &b});
  stackLayout col(4, false);
  EXPECT_EQ(col.MinSize(objs), (Size{80, 84}));
  col.Layout(objs, {300, 500});
  EXPECT_EQ(a.pos, (Position{0, 0}));
  EXPECT_EQ(a.size, (Size{300, 20}));
  EXPECT_EQ(b.pos, (Position{0, 24}));
  EXPECT_EQ(b.size, (Size{300, 60}));
  // A row never makes a child taller than the container.
  stackLayout(0, true).Layout(objs, {300, 30});
  EXPECT_EQ(b.size, (Size{80, 30}));
  EXPECT_EQ(b.pos.y, 0);
}

TEST(SizedLayouts, FixedMinMaxWidthAndVCenter) {
  FakeObject a({50, 20}), b({10, 40});
  b.visible = false;
  auto objs = ptrs({&a, &b});
  EXPECT_EQ(fixedLayout({6, 6}).MinSize(objs), (Size{6, 6}));
  // The hidden child's height of 40 is ignored here, otherwise the result would be 40 and not 32.
  EXPECT_EQ(minLayout({0, 32}).MinSize(objs), (Size{50, 32}));
  EXPECT_EQ(minLayout({224, 0}).MinSize(objs), (Size{224, 20}));
  EXPECT_EQ(maxWidthLayout(380).MinSize(objs), (Size{50, 40}));  // all children count

  FakeObject c({100, 50});
  auto one = ptrs({&c});
  maxWidthLayout(380).Layout(one, {1000, 600});
  // Centred on both axes: (1000 - 380) / 2 = 310 and (600 - 50) / 2 = 275.
  EXPECT_EQ(c.pos, (Position{310, 275}));
  EXPECT_EQ(c.size, (Size{380, 50}));
  maxWidthLayout(380).Layout(one, {300, 600});
  EXPECT_EQ(c.pos.x, 0);
  EXPECT_EQ(c.size.width, 300);

  leftMaxWidthLayout(820).Layout(one, {1000, 600});
  EXPECT_EQ(c.pos, (Position{0, 0}));
  EXPECT_EQ(c.size, (Size{820, 50}));

  vCenterLayout().Layout(one, {400, 150});
  EXPECT_EQ(c.pos, (Position{0, 50}));
  EXPECT_EQ(c.size, (Size{400, 50}));
}

TEST(RowFillLayout, LastChildTakesTheRestButNeverBelowZero) {
  FakeObject a({224, 600}), b({1, 1}), c({300, 10});
  auto objs = ptrs({&a, &b, &c});
  rowFillLayout l;
  EXPECT_EQ(l.MinSize(objs), (Size{525, 600}));
  l.Layout(objs, {1080, 720});
  EXPECT_EQ(b.pos.x, 224);
  EXPECT_EQ(c.pos.x, 225);
  EXPECT_EQ(c.size, (Size{855, 720}));
  l.Layout(objs, {100, 720});
  // The first two children already use 225 of the 100 available, so the remainder is clamped to
  // zero.
  EXPECT_EQ(c.size.width, 0);
}

TEST(SplitLayout, FirstPaneTakesRatioButAtLeastMinFirst) {
  FakeObject a({100, 10}), b({200, 30});
  auto objs = ptrs({&a, &b});
  splitLayout l(0.42f, 360);
  // The first pane counts with its configured 360 because its own minimum of 100 is smaller; the
  // second adds 200.
  EXPECT_EQ(l.MinSize(objs), (Size{560, 30}));
  l.Layout(objs, {1080, 720});
  // 0.42 × 1080 in 32-bit arithmetic is the float next to 453.6.
  EXPECT_FLOAT_EQ(a.size.width, 453.6f);
  EXPECT_EQ(a.size, (Size{0.42f * 1080.0f, 720}));
  EXPECT_EQ(b.pos.x, a.size.width);
  EXPECT_EQ(b.size.width, 1080 - a.size.width);
  l.Layout(objs, {800, 600});
  // The ratio alone would give 0.42 × 800 = 336, so the minimum of 360 takes over.
  EXPECT_EQ(a.size.width, 360);
  EXPECT_EQ(b.size.width, 440);
  l.Layout(objs, {300, 600});
  EXPECT_EQ(b.size.width, -60);  // the second pane is not protected
}

TEST(CapHeightLayout, FollowsWantWithinContainer) {
  FakeObject a({150, 500});
  auto objs = ptrs({&a});
  float want = 300;
  // The callback captures want by reference, so the later assignments take effect at the next
  // Layout call without building a new layout.
  capHeightLayout l([&] { return want; });
  // The height of 120 comes from the layout and not from the child, which asks for 500.
  EXPECT_EQ(l.MinSize(objs), (Size{150, 120}));
  l.Layout(objs, {700, 400});
  EXPECT_EQ(a.size, (Size{700, 300}));
  want = 900;
  l.Layout(objs, {700, 400});
  EXPECT_EQ(a.size.height, 400);
  want = -5;
  l.Layout(objs, {700, 400});
  EXPECT_EQ(a.size.height, 0);
}

TEST(TruncRowLayout, TextShrinksBeforeFollowersMove) {
  FakeObject text({40, 17}), badge({40, 15});
  text.fullText = 300;
  auto objs = ptrs({&text, &badge});
  truncRowLayout l(8);
  EXPECT_EQ(l.MinSize(objs), (Size{88, 17}));
  l.Layout(objs, {200, 21});
  // The badge and gap are taken off first: 200 - 40 - 8 = 152. The text's own minimum of 40 is no
  // floor in Layout, as the last case shows by reaching zero.
  EXPECT_EQ(text.size, (Size{152, 17}));
  EXPECT_EQ(text.pos, (Position{0, 2}));
  EXPECT_EQ(badge.pos, (Position{160, 3}));
  EXPECT_EQ(badge.size, (Size{40, 15}));
  // With room the text gets its natural width + 1 and the badge follows it directly.
  l.Layout(objs, {600, 21});
  EXPECT_EQ(text.size.width, 301);
  EXPECT_EQ(badge.pos.x, 309);
  // Without room at all the text width stays at zero.
  l.Layout(objs, {20, 21});
  EXPECT_EQ(text.size.width, 0);
}

TEST(TruncRowLayout, PlainFirstChildUsesItsMinimumAndHiddenFollowersAreSkipped) {
  FakeObject first({70, 10}), hidden({40, 30}), tail({20, 10});
  hidden.visible = false;
  auto objs = ptrs({&first, &hidden, &tail});
  truncRowLayout l(8);
  EXPECT_EQ(l.MinSize(objs), (Size{98, 10}));
  l.Layout(objs, {500, 10});
  // With no full text width the first child keeps its minimum of 70, however much room is left.
  EXPECT_EQ(first.size.width, 70);
  EXPECT_EQ(tail.pos.x, 78);
  EXPECT_EQ(hidden.moves, 0);
}

TEST(ColumnsLayout, ExampleWidthsAndPlacement) {
  // Each column is a fixed width, a share of the free space and a minimum. After them come the
  // gap, the side padding and the vertical padding.
  columnsLayout l({{28, 0, 0}, {0, 0.34f, 130}, {0, 0.4f, 150}, {0, 0.26f, 130}, {32, 0, 0}}, 16, 16, 10);
  const std::vector<float> w = l.widths(1000);
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w[0], 28);
  // Free space is 1000 - 2 × 16 padding - 4 × 16 gaps - 28 - 32 = 844, and 0.34 × 844 = 286.96.
  EXPECT_FLOAT_EQ(w[1], 286.96f);
  EXPECT_FLOAT_EQ(w[2], 337.6f);
  EXPECT_FLOAT_EQ(w[3], 219.44f);
  EXPECT_EQ(w[4], 32);

  FakeObject c[6] = {FakeObject({18, 18}), FakeObject({40, 40}), FakeObject({10, 30}),
                     FakeObject({10, 20}), FakeObject({32, 32}), FakeObject({5, 5})};
  auto objs = ptrs({&c[0], &c[1], &c[2], &c[3], &c[4], &c[5]});
  EXPECT_EQ(l.MinSize(objs), (Size{4 * 16 + 32 + 28 + 130 + 150 + 130 + 32, 60}));
  l.Layout(objs, {1000, 50});
  EXPECT_EQ(c[0].pos, (Position{16, 16}));
  EXPECT_EQ(c[1].pos.x, 16 + 28 + 16);
  EXPECT_EQ(c[1].size.height, 40);
  EXPECT_EQ(c[1].pos.y, 5);  // padY enlarges only the minimum height
  // There are five columns and six children, and Layout hides the child that has no column.
  EXPECT_FALSE(c[5].visible);
  EXPECT_TRUE(c[4].visible);
}

TEST(ColumnsLayout, FlexibleColumnsKeepTheirMinimumAndOverflow) {
  columnsLayout l({{28, 0, 0}, {0, 0.34f, 130}, {0, 0.4f, 150}, {0, 0.26f, 130}, {32, 0, 0}}, 16, 16, 0);
  const std::vector<float> w = l.widths(300);
  // Only 300 - 156 = 144 is free, so all three shares fall below their minimums and the row grows
  // past its container.
  EXPECT_EQ(w[1], 130);
  EXPECT_EQ(w[2], 150);
  EXPECT_EQ(w[3], 130);
}

TEST(StockLayouts, StackCentrePaddedBorderGrid) {
  FakeObject a({40, 20}), b({60, 10});
  auto objs = ptrs({&a, &b});
  EXPECT_EQ(stackedLayout().MinSize(objs), (Size{60, 20}));
  centerLayout().Layout(objs, {100, 100});
  EXPECT_EQ(a.pos, (Position{30, 40}));
  EXPECT_EQ(a.size, (Size{40, 20}));
  paddedLayout pad(3, 3, 10, 8);
  // The arguments are top, bottom, left and right: 60 + 10 + 8 = 78 wide and 20 + 3 + 3 = 26 high.
  EXPECT_EQ(pad.MinSize(objs), (Size{78, 26}));
  pad.Layout(objs, {100, 50});
  EXPECT_EQ(b.pos, (Position{10, 3}));
  EXPECT_EQ(b.size, (Size{82, 44}));

  FakeObject top({100, 30}), left({20, 5}), right({50, 40}), mid({70, 60});
  auto border = ptrs({&top, &left, &right, &mid});
  // The arguments are child indexes for top, bottom, left and right, with -1 for an edge that has
  // no child. The child not named, mid, fills the centre.
  borderLayout bl(0, -1, 1, 2);
  // The middle row needs 20 + 70 + 50 = 140, more than the top's 100, and the height is 30 + 60.
  EXPECT_EQ(bl.MinSize(border), (Size{140, 90}));
  bl.Layout(border, {400, 300});
  EXPECT_EQ(top.size, (Size{400, 30}));
  EXPECT_EQ(left.pos, (Position{0, 30}));
  EXPECT_EQ(left.size, (Size{20, 270}));
  EXPECT_EQ(right.pos, (Position{350, 30}));
  EXPECT_EQ(mid.pos, (Position{20, 30}));
  EXPECT_EQ(mid.size, (Size{330, 270}));
  top.visible = false;  // a hidden edge takes no room
  bl.Layout(border, {400, 300});
  EXPECT_EQ(mid.pos, (Position{20, 0}));

  FakeObject g1({50, 20}), g2({80, 32});
  auto grid = ptrs({&g1, &g2});
  gridLayout gl(2, 6);
  // Cells share the largest child size, so two columns need 2 × 80 + 6 = 166.
  EXPECT_EQ(gl.MinSize(grid), (Size{166, 32}));
  gl.Layout(grid, {206, 32});
  EXPECT_EQ(g1.size, (Size{100, 32}));
  EXPECT_EQ(g2.pos, (Position{106, 0}));
}

}  // namespace
}  // namespace zl::kit
