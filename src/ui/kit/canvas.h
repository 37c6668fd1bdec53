// Canvas objects: text, rectangle, circle, SVG image and per-pixel raster, each a painted widget.
#pragma once

#include <QImage>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ui/kit/object.h"
#include "ui/kit/pure/icons.h"
#include "ui/kit/pure/text_layout.h"

namespace zl::kit {

// One line of text at its measured size.
class Text : public Object {
  Q_OBJECT

 public:
  Text(std::string_view text, ::zl::kit::Color color, float size, TextStyle style,
       TextAlign align = TextAlign::leading);
  ::zl::kit::Size MinSize() const override;

  const std::string& text() const { return text_; }
  void SetText(std::string_view text);
  ::zl::kit::Color color() const { return color_; }
  void SetColor(::zl::kit::Color c);
  float textSize() const { return size_; }
  void SetTextSize(float size);
  TextStyle style() const { return style_; }
  void SetStyle(TextStyle style);
  TextAlign align() const { return align_; }
  void SetAlign(TextAlign align);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::string text_;
  ::zl::kit::Color color_;
  float size_;
  TextStyle style_;
  TextAlign align_;
  mutable std::optional<::zl::kit::Size> measured_;
};

// Draws one line of text into a rectangle: left, centred or right, at the top.
void paintTextLine(QPainter& p, const QRectF& r, std::string_view text, ::zl::kit::Color color, float size,
                   TextStyle style, TextAlign align);

// A rectangle with fill, border (drawn inside the bounds) and corner radius.
class Rect : public Object {
  Q_OBJECT

 public:
  explicit Rect(::zl::kit::Color fill, ::zl::kit::Color stroke = {0, 0, 0, 0}, float strokeWidth = 0, float radius = 0);
  ::zl::kit::Size MinSize() const override { return min_; }
  void SetMinSize(::zl::kit::Size s);

  ::zl::kit::Color fill;
  ::zl::kit::Color stroke;
  float strokeWidth;
  float radius;
  // Per-corner radii (top-left, top-right, bottom-right, bottom-left) override `radius` when set.
  std::optional<std::array<float, 4>> corners;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  ::zl::kit::Size min_;
};

// A circle (an ellipse filling the bounds).
class Circle : public Object {
  Q_OBJECT

 public:
  explicit Circle(::zl::kit::Color fill, ::zl::kit::Color stroke = {0, 0, 0, 0}, float strokeWidth = 0);
  ::zl::kit::Size MinSize() const override { return {}; }
  ::zl::kit::Color fill;
  ::zl::kit::Color stroke;
  float strokeWidth;

 protected:
  void paintEvent(QPaintEvent*) override;
};

// An SVG resource drawn with its aspect kept inside the bounds, rasterised at the device pixel ratio.
class Image : public Object {
  Q_OBJECT

 public:
  Image(std::shared_ptr<const Resource> resource, ::zl::kit::Size min);
  ::zl::kit::Size MinSize() const override { return min_; }
  void SetMinSize(::zl::kit::Size s);
  const std::shared_ptr<const Resource>& resource() const { return resource_; }
  void SetResource(std::shared_ptr<const Resource> resource);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::shared_ptr<const Resource> resource_;
  ::zl::kit::Size min_;
};

// Draws an SVG resource contained in a rectangle.
void paintResource(QPainter& p, const QRectF& r, const Resource& res);

// A picture computed per device pixel by a function of (x, y, width, height), recomputed on resize.
class Raster : public Object {
  Q_OBJECT

 public:
  using PixelFunc = std::function<::zl::kit::Color(int x, int y, int w, int h)>;
  Raster(PixelFunc pixel, ::zl::kit::Size min);
  ::zl::kit::Size MinSize() const override { return min_; }
  // The current picture (device pixels), computed if the size or scale changed.
  const QImage& image();

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  PixelFunc pixel_;
  ::zl::kit::Size min_;
  QImage image_;
};

// An icon from the glyph table tinted in `color`, contained in size by size.
Image* newIcon(std::string_view name, ::zl::kit::Color color, float size);

}  // namespace zl::kit
