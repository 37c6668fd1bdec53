/*
 * Turns a glyph name and a colour into an SVG document and keeps each finished document in a
 * process-wide map. A request enters through iconRes, which builds the key, searches the map under
 * a mutex and on a miss has iconSvg wrap the glyph's path markup in a stroked group. The key and
 * the document take their colour from the same premultiplied channels, so colours that share a key
 * also share the same markup.
 */
#include "ui/kit/pure/icons.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

namespace zl::kit {
namespace {

// Glyphs on a 24-unit grid, stroked 2 wide with round ends; never filled.
const std::map<std::string_view, std::string_view>& glyphs() {
  // Built on the first call and constant afterwards. Keys and values view string literals, so they
  // stay valid for the whole run. The "info" entry must remain, because iconSvg falls back to it
  // and dereferences the result without another check.
  static const std::map<std::string_view, std::string_view> table = {
      {"globe", R"(<circle cx="12" cy="12" r="9"/><path d="M3 12h18"/>)"
                R"(<path d="M12 3c2.4 2.5 3.7 5.5 3.7 9s-1.3 6.5-3.7 9c-2.4-2.5-3.7-5.5-3.7-9s1.3-6.5 3.7-9z"/>)"},
      {"activity", R"(<path d="M2.5 12h3.8l2.9-7.5 5.6 15 2.9-7.5h3.8"/>)"},
      {"traffic", R"(<path d="M7.5 19.5v-15"/><path d="M3.5 8.5l4-4 4 4"/><path d="M16.5 4.5v15"/>)"
                  R"(<path d="M12.5 15.5l4 4 4-4"/>)"},
      {"user",
       R"(<circle cx="12" cy="8" r="4"/><path d="M4.5 20.5v-.8a5.7 5.7 0 0 1 5.7-5.7h3.6a5.7 5.7 0 0 1 5.7 5.7v.8"/>)"},
      {"logout", R"(<path d="M10 20.5H6a2.5 2.5 0 0 1-2.5-2.5V6A2.5 2.5 0 0 1 6 3.5h4"/>)"
                 R"(<path d="M15.5 7.5 20 12l-4.5 4.5"/><path d="M20 12H9.5"/>)"},
      {"copy",
       R"(<rect x="8.5" y="8.5" width="12" height="12" rx="2.2"/>)"
       R"(<path d="M5.5 15.5h-.3a1.7 1.7 0 0 1-1.7-1.7V5.2a1.7 1.7 0 0 1 1.7-1.7h8.6a1.7 1.7 0 0 1 1.7 1.7v.3"/>)"},
      {"external", R"(<path d="M13.5 3.5h7v7"/><path d="M20.5 3.5l-9 9"/>)"
                   R"(<path d="M18 14v4.5a2 2 0 0 1-2 2H5.5a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2H10"/>)"},
      {"trash", R"(<path d="M3.5 6.5h17"/><path d="M8.8 6.5V4.6a1.1 1.1 0 0 1 1.1-1.1h4.2a1.1 1.1 0 0 1 1.1 1.1v1.9"/>)"
                R"(<path d="M5.6 6.5l.9 12.6a1.6 1.6 0 0 0 1.6 1.4h7.8a1.6 1.6 0 0 0 1.6-1.4l.9-12.6"/>)"
                R"(<path d="M10 11v5.5"/><path d="M14 11v5.5"/>)"},
      {"refresh", R"(<path d="M20.5 12a8.5 8.5 0 1 1-2.5-6"/><path d="M20.5 3.5v5h-5"/>)"},
      {"plus", R"(<path d="M12 5v14"/><path d="M5 12h14"/>)"},
      {"check", R"(<path d="M4.5 12.5l5 5 10-10.5"/>)"},
      {"book", R"(<path d="M12 7.5C10.4 6 8.3 5 3 5v13.5c5.3 0 7.4 1 9 2.5"/>)"
               R"(<path d="M12 7.5C13.6 6 15.7 5 21 5v13.5c-5.3 0-7.4 1-9 2.5"/><path d="M12 7.5V21"/>)"},
      {"mail", R"(<rect x="2.5" y="5" width="19" height="14" rx="2.2"/><path d="M3 7.2l9 6.3 9-6.3"/>)"},
      {"download", R"(<path d="M12 3.5v11"/><path d="M7.5 10.5 12 15l4.5-4.5"/>)"
                   R"(<path d="M3.5 15.5v3a2 2 0 0 0 2 2h13a2 2 0 0 0 2-2v-3"/>)"},
      {"alert", R"(<path d="M10.3 4.3 2.8 17.5a2 2 0 0 0 1.7 3h15a2 2 0 0 0 1.7-3L13.7 4.3a2 2 0 0 0-3.4 0z"/>)"
                R"(<path d="M12 9.5v4"/><path d="M12 17h.01"/>)"},
      {"info", R"(<circle cx="12" cy="12" r="9"/><path d="M12 11.2v5.3"/><path d="M12 7.7h.01"/>)"},
      {"power", R"(<path d="M12 3v8.5"/><path d="M17.6 6.7a8 8 0 1 1-11.2 0"/>)"},
      {"zap", R"(<path d="M13.5 2.5 4.5 13.6h7l-1 7.9 9-11.1h-7z"/>)"},
      {"card", R"(<rect x="2.5" y="5" width="19" height="14" rx="2.2"/><path d="M2.5 10h19"/><path d="M6.5 15h3.5"/>)"},
      {"layout",
       R"(<rect x="3.5" y="3.5" width="17" height="17" rx="2.2"/><path d="M3.5 9h17"/><path d="M9.5 9v11.5"/>)"},
      {"shield", R"(<path d="M12 20.8s7.3-3.3 7.3-9.3V5.7L12 3.2 4.7 5.7v5.8c0 6 7.3 9.3 7.3 9.3z"/>)"},
      {"terminal", R"(<path d="M4.5 17.5l5.5-5.5-5.5-5.5"/><path d="M12.5 19h7"/>)"},
      {"x", R"(<path d="M6 6l12 12"/><path d="M18 6 6 18"/>)"},
      {"circleok", R"(<circle cx="12" cy="12" r="9"/><path d="M8.5 12.3l2.4 2.4 4.6-4.8"/>)"},
  };
  return table;
}

struct Premultiplied {
  unsigned r, g, b, a;  // 16-bit
};

// Multiplying by 0x101 repeats the byte, so 0xFF widens to 0xFFFF, and the result is then scaled
// by the widened alpha. For a channel and alpha of 0x80 each, 0x8080 * 0x8080 / 0xFFFF gives
// 0x4080. The largest product, 0xFFFF * 0xFFFF, still fits in 32 unsigned bits.
Premultiplied premultiply(Color c) {
  const unsigned a = c.a * 0x101u;
  auto ch = [a](std::uint8_t v) { return v * 0x101u * a / 0xFFFFu; };
  return {ch(c.r), ch(c.g), ch(c.b), a};
}

// Keeps the high byte of each 16-bit channel, so 0x4080 is written as "40".
std::string hex6(const Premultiplied& p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x", p.r >> 8, p.g >> 8, p.b >> 8);
  return buf;
}

// Guards the map returned by cache(). Entries are added but not removed, so the map grows with the
// number of distinct keys.
std::mutex cacheMu;
std::map<std::string, std::shared_ptr<const Resource>, std::less<>>& cache() {
  static std::map<std::string, std::shared_ptr<const Resource>, std::less<>> entries;
  return entries;
}

}  // namespace

// Names come out in the map's sorted order, starting with "activity", not in the order the table
// is written.
const std::vector<std::string_view>& iconNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& entry : glyphs()) out.push_back(entry.first);
    return out;
  }();
  return names;
}

// At alpha 0 each channel premultiplies to 0, so all such colours share the suffix "-000000-00".
// An unknown name keeps its own key, although its document shows the fallback glyph.
std::string iconCacheKey(std::string_view name, Color c) {
  const Premultiplied p = premultiply(c);
  char alpha[16];
  std::snprintf(alpha, sizeof alpha, "%02x", p.a >> 8);
  return std::string(name) + "-" + hex6(p) + "-" + alpha;
}

std::string iconSvg(std::string_view name, Color c) {
  const auto& table = glyphs();
  auto it = table.find(name);
  if (it == table.end()) it = table.find("info");
  const Premultiplied p = premultiply(c);
  char opacity[16];
  // Scales the 16-bit alpha to the range 0 to 1 with three decimals: alpha 128 widens to 32896 and
  // prints as "0.502".
  std::snprintf(opacity, sizeof opacity, "%.3f", static_cast<double>(p.a) / 65535.0);
  std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">)";
  svg += R"(<g fill="none" stroke="#)" + hex6(p) + R"(" stroke-opacity=")" + opacity +
         R"(" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">)";
  svg += it->second;
  svg += "</g></svg>";
  return svg;
}

std::shared_ptr<const Resource> iconRes(std::string_view name, Color c) {
  std::string key = iconCacheKey(name, c);
  // Held while the document is built, so two threads that miss on the same key can't create two
  // objects. Nothing called below takes this mutex again.
  std::lock_guard lock(cacheMu);
  auto& entries = cache();
  if (auto it = entries.find(key); it != entries.end()) return it->second;
  auto res = std::make_shared<const Resource>(Resource{"icon-" + key + ".svg", iconSvg(name, c)});
  // The key is moved only here, after the resource name has been made from it.
  entries.emplace(std::move(key), res);
  return res;
}

}  // namespace zl::kit
