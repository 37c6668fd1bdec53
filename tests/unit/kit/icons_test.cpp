/*
 * Covers the path from a glyph name and colour to a cached SVG resource. The colour is
 * premultiplied by its alpha, then written both into the cache key and into the stroke of the
 * document, and iconRes builds the resource name from that same key. Tests compare resource
 * addresses to show that entries are shared.
 */
#include "ui/kit/pure/icons.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ui/kit/pure/palette.h"

namespace zl::kit {
namespace {

TEST(IconCacheKey, Cases) {
  struct Case {
    const char* name;
    Color color;
    const char* want;
  };
  // Premultiplying scales each channel by alpha / 255, so an alpha of 0 turns any colour into
  // 000000, as in the third row.
  const Case cases[] = {
      {"copy", palette::ink, "copy-0f172a-ff"},
      {"copy", palette::onAccentDisabled, "copy-e6e6e6-e6"},  // premultiplied channels
      {"plus", Color{0x12, 0x34, 0x56, 0}, "plus-000000-00"},
      {"x", palette::skyWash, "x-0e1825-26"},
  };
  for (const Case& c : cases) EXPECT_EQ(iconCacheKey(c.name, c.color), c.want) << c.want;
}

TEST(IconSvg, DocumentIsExact) {
  EXPECT_EQ(iconSvg("plus", palette::ink),
            R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">)"
            R"(<g fill="none" stroke="#0f172a" stroke-opacity="1.000" stroke-width="2" stroke-linecap="round" )"
            R"(stroke-linejoin="round"><path d="M12 5v14"/><path d="M5 12h14"/></g></svg>)");
  const std::string clear = iconSvg("plus", Color{0xff, 0xff, 0xff, 0});
  EXPECT_NE(clear.find(R"(stroke="#000000" stroke-opacity="0.000")"), std::string::npos);
  const std::string translucent = iconSvg("plus", palette::onAccentDisabled);
  // Alpha e6 is 230, and 230 / 255 gives the opacity 0.902.
  EXPECT_NE(translucent.find(R"(stroke="#e6e6e6" stroke-opacity="0.902")"), std::string::npos);
}

TEST(IconRes, UnknownNameDrawsInfoButKeepsItsName) {
  auto res = iconRes("no-such-glyph", palette::ink);
  EXPECT_EQ(res->name, "icon-no-such-glyph-0f172a-ff.svg");
  EXPECT_EQ(res->content, iconSvg("info", palette::ink));
  EXPECT_NE(res->content, iconSvg("x", palette::ink));
}

TEST(IconRes, CachedPerNameAndColour) {
  auto a = iconRes("copy", palette::ink);
  auto b = iconRes("copy", palette::ink);
  auto c = iconRes("copy", palette::muted);
  // The key is built from the colour's value, so two palette names with equal values share one
  // entry.
  auto d = iconRes("copy", palette::logBg);  // same value as ink
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());
  EXPECT_EQ(a.get(), d.get());
  EXPECT_EQ(a->name, "icon-copy-0f172a-ff.svg");
  EXPECT_EQ(c->name, "icon-copy-64748b-ff.svg");
}

TEST(IconRes, ConcurrentCallersShareOneEntry) {
  // The vector has its full size before any thread starts, so each thread writes its own slot
  // without a lock. The slots are read only after the joins.
  std::vector<const Resource*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&seen, i] { seen[static_cast<size_t>(i)] = iconRes("zap", Color{1, 2, 3, 200}).get(); });
  }
  for (auto& t : threads) t.join();
  for (const Resource* r : seen) EXPECT_EQ(r, seen[0]);
}

TEST(IconNames, AllGlyphsAreStrokedOutlines) {
  // Adding or removing a glyph means changing this count.
  EXPECT_EQ(iconNames().size(), 24u);
  for (std::string_view name : iconNames()) {
    const std::string svg = iconSvg(name, palette::ink);
    // Only a hex fill is rejected; the fill="none" on the enclosing group passes.
    EXPECT_EQ(svg.find("fill=\"#"), std::string::npos) << name;
    EXPECT_NE(svg.find("<path"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace zl::kit
