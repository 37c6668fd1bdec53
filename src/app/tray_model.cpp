/*
 * Works out the tray's text, menu flags, icon pixels and end-of-connection notices from plain
 * values, without touching a widget. trayIconPixel lays a ring and then a dot over the logo by way
 * of over(), with the dot colour handed in by the caller. ConnectionEndWatch keeps state between
 * calls, so it needs the connection states in order.
 */
#include "app/tray_model.h"

#include <algorithm>
#include <cmath>

#include "ui/kit/pure/brand_pixels.h"
#include "ui/kit/pure/palette.h"

namespace zl::app {
namespace {

struct RGBA {
  double r = 0, g = 0, b = 0, a = 0;
};

// `src` (opaque colour) over `dst` with coverage `cov`.
RGBA over(RGBA dst, kit::Color src, double cov) {
  if (cov <= 0) return dst;
  const double a = cov + dst.a * (1 - cov);
  if (a <= 0) return {};
  // Dividing by the new alpha keeps colours unpremultiplied: half coverage over half alpha gives
  // 0.75, with the new colour weighing 2/3 and the old one 1/3.
  const auto mix = [&](double s, double d) { return (s * cov + d * dst.a * (1 - cov)) / a; };
  return {mix(src.r, dst.r), mix(src.g, dst.g), mix(src.b, dst.b), a};
}

std::uint8_t byte(double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); }

}  // namespace

std::string trayToolTip(const TrayState& s) {
  std::string state;
  if (!s.signedIn) {
    state = "Signed out";
  } else {
    switch (s.status) {
      case statusConnecting:
        state = "Connecting…";
        break;
      case statusConnected:
        state = "Online — " + pluralize(s.activeCount, "tunnel", "tunnels") + " forwarding";
        break;
      default:
        state = "Offline";
        break;
    }
  }
  return "Zephlane: " + state;
}

TrayMenuModel trayMenuModel(const TrayState& s) {
  TrayMenuModel m;
  m.disconnectVisible = s.signedIn && s.status != statusIdle;
  m.disconnectEnabled = m.disconnectVisible && !s.disconnecting;
  return m;
}

kit::Color trayDotColor(statusVariant status) {
  switch (status) {
    case statusConnecting:
      return kit::palette::warning;
    case statusConnected:
      return kit::palette::success;
    default:
      return kit::palette::faint;
  }
}

kit::Color trayIconPixel(int x, int y, int size, kit::Color dot) {
  const kit::Color base = kit::logoPixel(x, y, size, size);
  const double radius = 0.2 * size;
  const double ring = std::max(1.0, 0.07 * size);
  // Dot and ring touch the right and bottom edges: at size 16 the radius is 3.2, the ring 1.12 and
  // the centre 11.68, which add up to 16.
  const double centre = size - radius - ring;
  const double d = std::hypot(x + 0.5 - centre, y + 0.5 - centre);
  // The half pixel softens the edge: coverage falls from 1 to 0 over one pixel of distance.
  const double ringCov = kit::clamp01(radius + ring - d + 0.5);
  if (ringCov <= 0) return base;
  const double dotCov = kit::clamp01(radius - d + 0.5);
  RGBA v{static_cast<double>(base.r), static_cast<double>(base.g), static_cast<double>(base.b), base.a / 255.0};
  v = over(v, kit::palette::surface, ringCov);
  v = over(v, dot, dotCov);
  return {byte(v.r), byte(v.g), byte(v.b), byte(v.a * 255)};
}

std::optional<TrayNotice> ConnectionEndWatch::onConnection(const ConnectionState& state) {
  switch (state.phase) {
    case ConnectionPhase::online:
      established_ = true;
      return std::nullopt;
    case ConnectionPhase::connecting:
      // Keeps established_, so going from online through connecting to failed still gives a
      // notice.
      return std::nullopt;
    case ConnectionPhase::offline:
    case ConnectionPhase::failed:
      break;
  }
  std::optional<TrayNotice> out;
  if (established_ && state.phase == ConnectionPhase::failed) {
    out = TrayNotice{"Zephlane is offline", state.lastError.empty()
                                                ? std::string("The connection ended with an error.")
                                                : "The connection ended with an error: " + state.lastError};
  }
  // Cleared after either ending, so a second failed state in a row gives no further notice.
  reset();
  return out;
}

void ConnectionEndWatch::reset() { established_ = false; }

}  // namespace zl::app
