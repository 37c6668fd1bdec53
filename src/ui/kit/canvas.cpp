/*
 * Paints the kit's texts, shapes, icons and computed images with QPainter. Setters that can change
 * a minimum size call Refresh(), while those that change only the look call update(). Costly
 * results are kept: a text holds its measured size, rendered icons go to Qt's application-wide
 * pixmap cache, and a raster holds its image until its pixel size or scale changes. The widgets
 * let mouse events through to what lies beneath them.
 */
#include "ui/kit/canvas.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QSvgRenderer>
#include <cmath>

#include "ui/kit/accessible.h"
#include "ui/kit/theme.h"

namespace zl::kit {

// Text

Text::Text(std::string_view text, ::zl::kit::Color color, float size, TextStyle style, TextAlign align)
    : text_(text), color_(color), size_(size), style_(style), align_(align) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

::zl::kit::Size Text::MinSize() const {
  // Measured on first demand. A setter that affects the metrics must reset measured_ before
  // Refresh(), or layout would go on using the old size.
  if (!measured_) measured_ = qtMeasurer().Measure(text_, size_, style_);
  return *measured_;
}

void Text::SetText(std::string_view text) {
  // Setting the same text again costs no layout and, above all, makes no screen reader repeat it.
  if (text_ == text) return;
  text_ = text;
  measured_.reset();
  Refresh();
  // Comes after the text is stored, because a listener may ask for the new name at once.
  notifyNameChanged(this);
}
void Text::SetColor(::zl::kit::Color c) {
  color_ = c;
  update();
}
void Text::SetTextSize(float size) {
  size_ = size;
  measured_.reset();
  Refresh();
}
void Text::SetStyle(TextStyle style) {
  style_ = style;
  measured_.reset();
  Refresh();
}
void Text::SetAlign(TextAlign align) {
  align_ = align;
  update();
}

void Text::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintTextLine(p, QRectF(rect()), text_, color_, size_, style_, align_);
}

void paintTextLine(QPainter& p, const QRectF& r, std::string_view text, ::zl::kit::Color color, float size,
                   TextStyle style, TextAlign align) {
  if (text.empty()) return;
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setFont(kitFont(size, style));
  p.setPen(toQColor(color));
  Qt::Alignment a = Qt::AlignTop;
  a |= align == TextAlign::center ? Qt::AlignHCenter : align == TextAlign::trailing ? Qt::AlignRight : Qt::AlignLeft;
  p.drawText(r, static_cast<int>(a | Qt::TextSingleLine),
             QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

// Rect

Rect::Rect(::zl::kit::Color fill, ::zl::kit::Color stroke, float strokeWidth, float radius)
    : fill(fill), stroke(stroke), strokeWidth(strokeWidth), radius(radius) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Rect::SetMinSize(::zl::kit::Size s) {
  min_ = s;
  Refresh();
}

void Rect::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // A stroke is centred on its path, so the path moves in by half the width to keep the outer half
  // inside the widget. With a stroke of 2 and a radius of 8, the path is inset by 1 and gets
  // radius 7, which puts the stroke's outer edge back at 8.
  const float inset = strokeWidth > 0 ? strokeWidth / 2 : 0;
  const QRectF r = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
  // The corners run clockwise from the top left: top left, top right, bottom right, bottom left.
  std::array<float, 4> radii = corners.value_or(std::array<float, 4>{radius, radius, radius, radius});
  const float limit = static_cast<float>(std::min(r.width(), r.height()) / 2);
  // Half the shorter side is the limit, so a radius of 50 on a 100 by 20 box without stroke
  // becomes 10 and gives round ends. The lower bound of zero also covers a box smaller than its
  // stroke, where the limit is negative.
  for (float& v : radii) v = std::max(0.0f, std::min(v - inset, limit));
  QPainterPath path;
  path.moveTo(r.left() + radii[0], r.top());
  path.lineTo(r.right() - radii[1], r.top());
  // Qt counts angles counter-clockwise from three o'clock, so a sweep of -90 starting at 90 turns
  // clockwise from the top edge to the right one.
  path.arcTo(r.right() - 2 * radii[1], r.top(), 2 * radii[1], 2 * radii[1], 90, -90);
  path.lineTo(r.right(), r.bottom() - radii[2]);
  path.arcTo(r.right() - 2 * radii[2], r.bottom() - 2 * radii[2], 2 * radii[2], 2 * radii[2], 0, -90);
  path.lineTo(r.left() + radii[3], r.bottom());
  path.arcTo(r.left(), r.bottom() - 2 * radii[3], 2 * radii[3], 2 * radii[3], 270, -90);
  path.lineTo(r.left(), r.top() + radii[0]);
  path.arcTo(r.left(), r.top(), 2 * radii[0], 2 * radii[0], 180, -90);
  path.closeSubpath();
  p.fillPath(path, toQColor(fill));
  if (strokeWidth > 0 && stroke.a > 0) {
    p.strokePath(path, QPen(toQColor(stroke), strokeWidth));
  }
}

// Circle

Circle::Circle(::zl::kit::Color fill, ::zl::kit::Color stroke, float strokeWidth)
    : fill(fill), stroke(stroke), strokeWidth(strokeWidth) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Circle::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const float inset = strokeWidth > 0 ? strokeWidth / 2 : 0;
  const QRectF r = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
  p.setBrush(toQColor(fill));
  // Without a visible stroke the pen must be switched off, as the painter's default pen would draw
  // a thin black outline.
  p.setPen(strokeWidth > 0 && stroke.a > 0 ? QPen(toQColor(stroke), strokeWidth) : QPen(Qt::NoPen));
  p.drawEllipse(r);
}

// Image

Image::Image(std::shared_ptr<const Resource> resource, ::zl::kit::Size min)
    : resource_(std::move(resource)), min_(min) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Image::SetMinSize(::zl::kit::Size s) {
  min_ = s;
  Refresh();
}

void Image::SetResource(std::shared_ptr<const Resource> resource) {
  resource_ = std::move(resource);
  update();
}

void Image::paintEvent(QPaintEvent*) {
  if (!resource_) return;
  QPainter p(this);
  paintResource(p, QRectF(rect()), *resource_);
}

void paintResource(QPainter& p, const QRectF& r, const Resource& res) {
  if (r.width() <= 0 || r.height() <= 0) return;
  const double side = std::min(r.width(), r.height());  // the glyphs are square: contain keeps them so
  const QRectF target(r.x() + (r.width() - side) / 2, r.y() + (r.height() - side) / 2, side, side);
  const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
  // Rendered in device pixels to stay sharp: 16 units at a scale of 1.5 give 24 pixels. At least
  // one pixel is kept, since an empty image could not be painted on.
  const int px = std::max(1, static_cast<int>(std::lround(side * dpr)));
  // The content is not part of the key, so two resources with the same name and pixel size share
  // one pixmap.
  const QString key = QStringLiteral("zlkit:%1@%2").arg(QString::fromStdString(res.name)).arg(px);
  QPixmap pm;
  if (!QPixmapCache::find(key, &pm)) {
    QImage img(px, px, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QSvgRenderer svg(QByteArray::fromStdString(res.content));
    svg.setAspectRatioMode(Qt::KeepAspectRatio);
    QPainter ip(&img);
    ip.setRenderHint(QPainter::Antialiasing);
    svg.render(&ip, QRectF(0, 0, px, px));
    // The painter has to let go of the image before it is converted.
    ip.end();
    pm = QPixmap::fromImage(img);
    QPixmapCache::insert(key, pm);
  }
  // Set on each draw and not stored in the cache, because one entry serves several scales: 24
  // pixels may be 16 units at 1.5 or 12 units at 2.
  pm.setDevicePixelRatio(dpr);
  p.drawPixmap(target, pm, QRectF(0, 0, pm.width(), pm.height()));
}

Image* newIcon(std::string_view name, ::zl::kit::Color color, float size) {
  return new Image(iconRes(name, color), {size, size});
}

// Raster

Raster::Raster(PixelFunc pixel, ::zl::kit::Size min) : pixel_(std::move(pixel)), min_(min) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

const QImage& Raster::image() {
  const qreal dpr = devicePixelRatioF();
  const int w = static_cast<int>(std::lround(width() * dpr));
  const int h = static_cast<int>(std::lround(height() * dpr));
  // Only size and scale trigger a new image, so a change in anything else the pixel function reads
  // would not show. A widget of 100 by 40 units at 1.25 takes 125 by 50 calls.
  if (image_.isNull() || image_.width() != w || image_.height() != h || image_.devicePixelRatio() != dpr) {
    if (w <= 0 || h <= 0) {
      image_ = QImage();
      return image_;
    }
    // This format holds straight alpha, which is what qRgba() packs; a premultiplied one would
    // need the colours scaled first.
    image_ = QImage(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y) {
      auto* line = reinterpret_cast<QRgb*>(image_.scanLine(y));
      for (int x = 0; x < w; ++x) {
        const ::zl::kit::Color c = pixel_(x, y, w, h);
        line[x] = qRgba(c.r, c.g, c.b, c.a);
      }
    }
    // Makes the image cover the widget's size in units when it is drawn at the origin.
    image_.setDevicePixelRatio(dpr);
  }
  return image_;
}

void Raster::paintEvent(QPaintEvent*) {
  const QImage& img = image();
  if (img.isNull()) return;
  QPainter p(this);
  p.drawImage(QPointF(0, 0), img);
}

}  // namespace zl::kit
