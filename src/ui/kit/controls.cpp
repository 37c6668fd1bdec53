/*
 * Builds the window's buttons, tap targets and the small composites around them from painted
 * objects, boxes and callbacks. A left click released inside the control, Space or Enter and a
 * screen reader's press action end in the control's Activate, which checks its disabled flag
 * before running the caller's callback. The focus ring depends on how focus arrived: an
 * application-wide filter sees focus events first and leaves its verdict in a static flag that the
 * focus-in handler reads. Buttons and segmented choices push state changes through one restyling
 * step. Composites keep plain pointers to their parts so they can be recoloured later.
 */
#include "ui/kit/controls.h"

#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <cmath>
#include <mutex>

#include "ui/kit/accessible.h"
#include "ui/kit/pure/palette.h"
#include "ui/kit/theme.h"

namespace zl::kit {
namespace {

using namespace palette;

// Answers each query from the control's current state and keeps no copy, so a changed label, role
// or checked state needs no update here.
class KitAccessible : public QAccessibleWidget {
 public:
  explicit KitAccessible(Activatable* w) : QAccessibleWidget(w, w->AccessibleRole()) {}

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) {
      // A name set by the caller (for example on an icon-only button) wins over the label.
      const QString set = control()->accessibleName();
      return set.isEmpty() ? control()->AccessibleText() : set;
    }
    return QAccessibleWidget::text(t);
  }
  // Read afresh instead of taken from the base class, which holds the role given at construction.
  // The role of a tap target is a plain field that may be set later, as segmented does with
  // RadioButton.
  QAccessible::Role role() const override { return control()->AccessibleRole(); }
  // A control's disabled flag is its own and separate from Qt's enabled state, so both bits are
  // overwritten here. A control whose AccessibleChecked is nullopt stays uncheckable; one that
  // answers false is still checkable, just not checked.
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.disabled = control()->IsDisabled();
    s.focusable = !control()->IsDisabled();
    if (auto checked = control()->AccessibleChecked()) {
      s.checkable = true;
      s.checked = *checked;
    }
    return s;
  }
  // A control reads as its name alone: the texts inside it are that name already.
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QStringList actionNames() const override { return {pressAction()}; }
  // Other action names are ignored. The press runs Activate directly and does not move the
  // keyboard focus.
  void doAction(const QString& name) override {
    if (name == pressAction() && !control()->IsDisabled()) control()->Activate();
  }

 private:
  // The cast holds because the constructor accepts nothing but an Activatable.
  Activatable* control() const { return static_cast<Activatable*>(widget()); }
};

// Tests the object itself and not the class name Qt passes in, so classes derived from Activatable
// are covered without being listed.
QAccessibleInterface* kitAccessibleFactory(const QString&, QObject* object) {
  if (auto* a = dynamic_cast<Activatable*>(object)) return new KitAccessible(a);
  return kitObjectAccessible(object);
}

// A 2-unit line along the inside of `r`, and the optional inner line just inside it.
void paintRing(QPainter& p, const QRect& r, float radius, ::zl::kit::Color line,
               std::optional<::zl::kit::Color> inner) {
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(toQColor(line), 2));
  // A pen is centred on its path, so a 2-unit line needs an inset of 1 to stay within `r`: it
  // covers 0 to 2 units from the edge.
  p.drawRoundedRect(QRectF(r).adjusted(1, 1, -1, -1), radius, radius);
  if (inner) {
    p.setPen(QPen(toQColor(*inner), 2));
    // The inner line at inset 3 covers 2 to 4 units and so touches the outer one. Its radius
    // shrinks to match, 8 becoming 6, and stops at 0 for corners tighter than 2.
    const float ri = std::max(0.f, radius - 2);
    p.drawRoundedRect(QRectF(r).adjusted(3, 3, -3, -3), ri, ri);
  }
}

// Drawn over a tap target's content while it has keyboard focus.
class FocusRing : public QWidget {
 public:
  // A child widget because children are painted over their parent: a ring drawn in the target's
  // own paint event would end up beneath the content. It ignores the mouse so that clicks still
  // reach what lies below, and stays hidden until the target shows it.
  explicit FocusRing(tapTarget* owner) : QWidget(owner), owner_(owner) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paintRing(p, rect(), owner_->ringRadius, owner_->ringColor, owner_->ringInner);
  }

 private:
  tapTarget* owner_;
};

// A string_view need not end in a null character, so the length is passed along.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Qt gives focus moved by the Tab key and focus it moves on its own, because the focused widget
// was just disabled or hidden, the same reason. The focus-out event tells them apart: the widget
// losing the focus is no longer enabled or visible. Seen before every focus-in event is delivered.
class ForcedFocusWatch : public QObject {
 public:
  using QObject::QObject;
  // For the focus-in event being delivered: the focus was taken from a widget that went away.
  static bool forced;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    // Focus events are passed on to other objects too (the style sheet's); only widgets count.
    const auto* w = qobject_cast<QWidget*>(o);
    if (!w) return false;
    if (e->type() == QEvent::FocusOut) {
      const Qt::FocusReason r = static_cast<QFocusEvent*>(e)->reason();
      // When the focused button is hidden, Qt moves the focus with a Tab reason while that button
      // is already invisible, so this becomes true and the next focus-in counts as forced. After a
      // real Tab press the old widget is still visible and enabled, and the result is false.
      pending_ = (r == Qt::TabFocusReason || r == Qt::BacktabFocusReason) && (!w->isVisible() || !w->isEnabled());
    } else if (e->type() == QEvent::FocusIn) {
      forced = pending_;
      // Cleared once used, so that one forced move affects a single focus-in.
      pending_ = false;
    }
    // The filter only watches; returning true would keep the event from its receiver.
    return false;
  }

 private:
  bool pending_ = false;
};

bool ForcedFocusWatch::forced = false;

// One watch per application object (tests make more than one in a process).
void watchForcedFocus() {
  // The application owns the watch and deletes it; the QPointer then turns null, which lets the
  // next application object get its own.
  static QPointer<ForcedFocusWatch> watch;
  if (watch || !QCoreApplication::instance()) return;
  watch = new ForcedFocusWatch(QCoreApplication::instance());
  QCoreApplication::instance()->installEventFilter(watch);
}

}  // namespace

// Runs from every control's constructor; the once flag turns all calls after the first into
// no-ops.
void installKitAccessibility() {
  static std::once_flag once;
  std::call_once(once, [] { QAccessible::installFactory(kitAccessibleFactory); });
}

// Activatable

Activatable::Activatable(QWidget* parent) : Object(parent), ringColor(brandBlue) {
  installKitAccessibility();
  watchForcedFocus();
  // Tab can reach the control, but a click does not take the focus.
  setFocusPolicy(Qt::TabFocus);
}

// Both conditions are needed: keyboardFocus_ is not reset when focus leaves, so alone it would
// keep the ring on an unfocused control.
bool Activatable::FocusRingShown() const { return hasFocus() && keyboardFocus_; }

void Activatable::focusInEvent(QFocusEvent* e) {
  switch (e->reason()) {
    case Qt::TabFocusReason:
    case Qt::BacktabFocusReason:
      // A Tab reason counts as the keyboard only if the previous widget did not lose focus by
      // being disabled or hidden.
      keyboardFocus_ = !ForcedFocusWatch::forced;
      break;
    case Qt::ShortcutFocusReason:
      keyboardFocus_ = true;
      break;
    case Qt::ActiveWindowFocusReason:
      // keyboardFocus_ still holds the value from before the window was left, so a ring that was
      // showing comes back and one that was not stays off.
      break;  // focus comes back to where it was, by whatever means
    // Covers a mouse click and a plain setFocus() from code, for example: neither shows a ring.
    default:
      keyboardFocus_ = false;
      break;
  }
  Object::focusInEvent(e);
  // Needed by controls that paint the ring in their own paint event, such as uiButton.
  update();
}

void Activatable::focusOutEvent(QFocusEvent* e) {
  Object::focusOutEvent(e);
  update();
}

void Activatable::keyPressEvent(QKeyEvent* e) {
  const int k = e->key();
  if ((k == Qt::Key_Space || k == Qt::Key_Return || k == Qt::Key_Enter) && e->modifiers() == Qt::NoModifier) {
    // A held key activates once, because repeats are swallowed. The event is accepted even for a
    // repeat or a disabled control, so it does not travel on to the parent widget.
    if (!e->isAutoRepeat() && !IsDisabled()) Activate();
    e->accept();
    return;
  }
  Object::keyPressEvent(e);
}

void Activatable::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    // Only arms the control. There is no disabled check here; the Activate of each control makes
    // it.
    pressed_ = true;
    e->accept();
    return;
  }
  Object::mousePressEvent(e);
}

void Activatable::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && pressed_) {
    // State and event are settled before Activate, since that runs the caller's callback, and
    // nothing of the control is touched afterwards.
    pressed_ = false;
    e->accept();
    // Qt delivers the release to the pressed widget even when the pointer has moved away, so
    // dragging off the control before letting go cancels the click.
    if (rect().contains(e->position().toPoint())) Activate();
    return;
  }
  Object::mouseReleaseEvent(e);
}

void Activatable::updateFocusPolicy() {
  setFocusPolicy(IsDisabled() ? Qt::NoFocus : Qt::TabFocus);
  // A changed policy does not take away focus the widget already has, so it is dropped explicitly.
  if (IsDisabled() && hasFocus()) clearFocus();
}

// For controls that draw themselves entirely. A tap target has content on top and uses the
// FocusRing child instead.
void Activatable::paintFocusRing(QPainter& p, float radius) const {
  if (!FocusRingShown()) return;
  paintRing(p, rect(), radius, ringColor, ringInner);
}

// uiButton

uiButton::uiButton(std::string_view text, std::string_view iconName, btnVariant variant, std::function<void()> onTapped)
    : OnTapped(std::move(onTapped)), text_(text), iconName_(iconName), variant_(variant) {
  // On the navy surfaces the ring is light; on a control filled with the ring's blue a white line
  // parts the two.
  if (variant_ == btnOnDark) ringColor = sky;
  if (variant_ == btnPrimary) ringInner = onAccent;
  applyStyle();
}

// Derives everything visible from variant, hover and disabled state, so each change of these must
// be followed by a call. The icon is fetched again because it is tinted in the look's text colour,
// which can differ between states; it is null without an icon name.
void uiButton::applyStyle() {
  look_ = buttonLook(variant_, hovered_, disabled_);
  iconRes_ = iconName_.empty() ? nullptr : iconRes(iconName_, look_.text);
  setCursor(Cursor());
  updateFocusPolicy();
  update();
}

// Uses the same size and style as paintEvent; if the two drifted apart, the minimum size would no
// longer fit the label drawn.
float uiButton::textWidth() const { return text_.empty() ? 0 : qtMeasurer().Measure(text_, 13, styleBold).width; }

void uiButton::SetText(std::string_view text) {
  text_ = text;
  Refresh();
}

// A new icon needs applyStyle to load its resource, whereas the look does not depend on the text,
// so SetText can do without.
void uiButton::SetIcon(std::string_view name) {
  iconName_ = name;
  applyStyle();
  Refresh();
}

void uiButton::Enable() {
  const bool changed = disabled_;
  disabled_ = false;
  applyStyle();
  // Sent only on a real change: enabling an enabled button restyles it but notifies nobody.
  if (changed) notifyDisabledChanged(this);
}

void uiButton::Disable() {
  const bool changed = !disabled_;
  disabled_ = true;
  // Together with the early return in MouseIn this keeps a disabled button from ever being
  // hovered. After Enable the highlight returns only when the pointer enters again.
  hovered_ = false;
  applyStyle();
  if (changed) notifyDisabledChanged(this);
}

void uiButton::Tapped() {
  if (!disabled_ && OnTapped) OnTapped();
}

void uiButton::MouseIn() {
  if (disabled_) return;
  hovered_ = true;
  applyStyle();
}

void uiButton::MouseOut() {
  hovered_ = false;
  applyStyle();
}

Qt::CursorShape uiButton::Cursor() const { return disabled_ ? Qt::ArrowCursor : Qt::PointingHandCursor; }

::zl::kit::Size uiButton::MinSize() const {
  return buttonMinSize(variant_, textWidth(), !text_.empty(), !iconName_.empty(), height);
}

// An icon-only button falls back to its icon's name; an accessible name set by the caller takes
// precedence in KitAccessible.
QString uiButton::AccessibleText() const { return text_.empty() ? qs(iconName_) : qs(text_); }

void uiButton::enterEvent(QEnterEvent*) { MouseIn(); }
void uiButton::leaveEvent(QEvent*) { MouseOut(); }

void uiButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF all(rect());
  // Half the border lies on each side of its path. With a width of 1 the path moves in by 0.5 and
  // its radius drops to 7.5, so the outer edge stays inside the widget with a radius of 8.
  const float inset = look_.borderWidth / 2;
  const QRectF bgRect = all.adjusted(inset, inset, -inset, -inset);
  p.setBrush(toQColor(look_.fill));
  p.setPen(look_.borderWidth > 0 ? QPen(toQColor(look_.border), look_.borderWidth) : QPen(Qt::NoPen));
  p.drawRoundedRect(bgRect, 8 - inset, 8 - inset);

  // The `height` field hides the widget's own height() here, hence the qualified call.
  const ::zl::kit::Size size{static_cast<float>(width()), static_cast<float>(QWidget::height())};
  const ::zl::kit::Size measured = text_.empty() ? ::zl::kit::Size{} : qtMeasurer().Measure(text_, 13, styleBold);
  const ButtonParts parts = buttonParts(size, measured.width, !text_.empty(), iconRes_ != nullptr, measured.height);
  if (iconRes_) paintResource(p, QRectF(parts.icon.x, parts.icon.y, 16, 16), *iconRes_);
  if (!text_.empty()) {
    paintTextLine(p, QRectF(parts.label.x, parts.label.y, measured.width + 1, measured.height), text_, look_.text, 13,
                  styleBold, TextAlign::leading);
  }
  paintFocusRing(p, 8);
}

uiButton* newButton(std::string_view text, std::string_view iconName, btnVariant variant,
                    std::function<void()> onTapped) {
  return new uiButton(text, iconName, variant, std::move(onTapped));
}

// tapTarget

tapTarget::tapTarget(QWidget* c, std::function<void()> tap, std::function<void(bool)> hover)
    : content(c), onTap(std::move(tap)), onHover(std::move(hover)), ring_(nullptr) {
  if (content) content->setParent(this);
  // Created after the content has become a child, so the ring lies above it.
  ring_ = new FocusRing(this);
  setCursor(Cursor());
}

void tapTarget::Tapped() {
  if (!disabled && onTap) onTap();
}

void tapTarget::MouseIn() {
  if (onHover) onHover(true);
}

void tapTarget::MouseOut() {
  if (onHover) onHover(false);
}

Qt::CursorShape tapTarget::Cursor() const { return disabled ? Qt::ArrowCursor : Qt::PointingHandCursor; }

// The flag is set first because the cursor, the focus policy and the ring are all worked out from
// it. Writing the public field directly skips these updates and the notification.
void tapTarget::SetDisabled(bool d) {
  const bool changed = disabled != d;
  disabled = d;
  if (changed) notifyDisabledChanged(this);
  setCursor(Cursor());
  updateFocusPolicy();
  // Checked after the policy update, which may just have taken the focus away.
  ring_->setVisible(FocusRingShown());
}

QString tapTarget::AccessibleText() const {
  if (!accessibleText.isEmpty()) return accessibleText;
  QStringList parts;
  // findChildren looks only below the content, so content that is itself a Text is handled
  // separately. Texts "Home", "" and "3" inside a box give the name "Home 3".
  if (auto* t = dynamic_cast<Text*>(content)) parts << qs(t->text());
  if (content) {
    for (Text* t : content->findChildren<Text*>()) {
      if (!t->text().empty()) parts << qs(t->text());
    }
  }
  return parts.join(QLatin1Char(' '));
}

std::optional<bool> tapTarget::AccessibleChecked() const {
  // Without a function the control has no checked state at all, which differs from being
  // unchecked.
  if (checked) return checked();
  return std::nullopt;
}

::zl::kit::Size tapTarget::MinSize() const {
  const ::zl::kit::Size s = minSizeOf(content);
  // Padding counts on both sides: content 40 wide with padX 8 needs 56.
  return {s.width + 2 * padX, s.height + 2 * padY};
}

void tapTarget::resizeEvent(QResizeEvent*) {
  if (content) {
    // Widget geometry is in whole units, so fractional padding is rounded, 2.5 becoming 3.
    const int x = static_cast<int>(std::lround(padX));
    const int y = static_cast<int>(std::lround(padY));
    content->setGeometry(rect().adjusted(x, y, -x, -y));
  }
  // The ring spans the whole target, padding included, and is raised so that the content cannot
  // cover it.
  ring_->setGeometry(rect());
  ring_->raise();
}

void tapTarget::enterEvent(QEnterEvent*) { MouseIn(); }
void tapTarget::leaveEvent(QEvent*) { MouseOut(); }

void tapTarget::focusInEvent(QFocusEvent* e) {
  // The base class must run first: it decides whether this focus came from the keyboard, which
  // FocusRingShown then reports.
  Activatable::focusInEvent(e);
  ring_->setVisible(FocusRingShown());
  ring_->update();
}

void tapTarget::focusOutEvent(QFocusEvent* e) {
  Activatable::focusOutEvent(e);
  ring_->setVisible(false);
}

bool tapTarget::event(QEvent* e) {
  // A change in the content's size reaches us as a layout request: pass it on to our container.
  if (e->type() == QEvent::LayoutRequest) updateGeometry();
  return Activatable::event(e);
}

tapTarget* newTapTarget(QWidget* content, std::function<void()> onTap, std::function<void(bool)> onHover) {
  return new tapTarget(content, std::move(onTap), std::move(onHover));
}

// pill

pill::pill(std::string_view label, ::zl::kit::Color fg, ::zl::kit::Color bgColor,
           std::optional<::zl::kit::Color> border, bool withDot, float size)
    : Box(std::make_unique<stackedLayout>()), dot(nullptr) {
  bg = new Rect(bgColor, border.value_or(transparent), border ? 1.0f : 0.0f, 999);
  text = newText(label, fg, true, size);
  QWidget* content = text;
  if (withDot) {
    dot = new Circle(fg);
    // A Circle has an empty minimum size, so the fixed 6 by 6 box is what gives the dot its room.
    content = newHBox(6, {newFixed({6, 6}, {dot}), text});
  }
  const float side = withDot ? 10 : 8;
  // The background goes in first so that the label is stacked above it.
  Add(bg);
  Add(newPadded(3, 3, side, side, content));
}

void pill::Set(std::string_view label, ::zl::kit::Color fg, ::zl::kit::Color bgColor,
               std::optional<::zl::kit::Color> border) {
  text->SetText(label);
  text->SetColor(fg);
  bg->fill = bgColor;
  bg->stroke = border.value_or(transparent);
  // Fill and stroke are plain fields, so writing them does not repaint by itself.
  bg->update();
  if (dot) {
    dot->fill = fg;
    dot->update();
  }
}

pill* newPill(std::string_view text, ::zl::kit::Color fg, ::zl::kit::Color bg, std::optional<::zl::kit::Color> border,
              bool withDot, float size) {
  return new pill(text, fg, bg, border, withDot, size);
}

pill* protocolBadge(std::string_view protocol) {
  const std::string label = protocolLabel(protocol);
  // Compares the label that protocolLabel returns, not the raw argument.
  if (label == "TCP") return newPill(label, badgeVioletText, badgeVioletBg, badgeVioletBorder, false, 10);
  return newPill(label, badgeBlueText, badgeBlueBg, badgeBlueBorder, false, 10);
}

// callout

callout::callout(const std::vector<QWidget*>& actionObjects) : Box(std::make_unique<stackedLayout>()) {
  bg = new Rect(infoBg, infoBorder, 1, 10);
  icon = newIcon("info", brandBlue, 18);
  title = newText("", infoText, true, 13);
  message = newParagraph("", "pl-info-text", "pl-body", TextAlign::leading);
  // The caller's widgets go into one row box; title and message start empty and get their texts
  // from Set.
  actions = newHBox(8, actionObjects);
  Box* textColumn = newVBox(3, {title, message});
  Box* iconColumn = newVBox(0, {newPadded(1, 0, 0, 0, icon)});
  Box* row = newBorder(nullptr, nullptr, iconColumn, newCenter({actions}), {newPadded(0, 0, 10, 12, textColumn)});
  Add(bg);
  Add(newPadded(12, 12, 14, 14, row));
}

void callout::Set(tone t, std::string_view titleText, std::string_view messageText) {
  // Compared before the texts are overwritten below. A new tone with the same words changes the
  // colours but is not announced.
  const bool changed = title->text() != titleText || message->text != messageText;
  const CalloutLook look = calloutLook(t);
  bg->fill = look.fill;
  bg->stroke = look.border;
  bg->update();
  icon->SetResource(iconRes(look.icon, look.iconColor));
  title->SetText(titleText);
  title->SetColor(tunnelTheme().Color(look.textName));
  message->SetColor(look.textName);
  message->SetText(messageText);
  // A banner on screen that now says something else is read out again; a hidden one when it shows.
  if (changed && isVisible()) notifyAlert(this);
}

void callout::showEvent(QShowEvent* e) {
  Box::showEvent(e);
  notifyAlert(this);
}

callout* newCallout(const std::vector<QWidget*>& actions) { return new callout(actions); }

// haloDot

haloDot::haloDot(::zl::kit::Color color, float size) : Box(std::make_unique<fixedLayout>(::zl::kit::Size{size, size})) {
  // An alpha of 51 out of 255 makes the ring one fifth opaque.
  ring = new Circle({color.r, color.g, color.b, 51});
  core = new Circle(color);
  Add(ring);
  // A quarter of the size on each side leaves the core half as wide: size 16 gives padding 4 and a
  // core of 8.
  Add(newPaddedAll(size / 4, core));
}

void haloDot::SetColor(::zl::kit::Color color) {
  // The alpha passed in is replaced for the ring but kept for the core.
  ring->fill = {color.r, color.g, color.b, 51};
  core->fill = color;
  ring->update();
  core->update();
}

haloDot* newHaloDot(::zl::kit::Color color, float size) { return new haloDot(color, size); }

// card

Box* card(QWidget* content, float pad) {
  // The frame is first in the stack, so the padded content lies on top of it.
  return newStack({new Rect(surface, border, 1, 12), newPaddedAll(pad, content)});
}

// segmented

segmented::segmented(std::vector<std::string> opts, const std::vector<std::string>& texts, std::string sel,
                     std::function<void(const std::string&)> change)
    : Box(std::make_unique<stackedLayout>()),
      options(std::move(opts)),
      selected(std::move(sel)),
      onChange(std::move(change)) {
  std::vector<QWidget*> cells;
  for (size_t i = 0; i < options.size(); ++i) {
    auto* bg = new Rect(transparent, border, 0, 7);
    // With fewer labels than options, the remaining segments show the option value itself.
    auto* label = new Text(i < texts.size() ? texts[i] : options[i], inkSoft, 13, styleBold, TextAlign::center);
    Box* segment = newMin({0, 32}, {newStack({bg, newCenter({label})})});
    const std::string option = options[i];
    // Both functions hold their own copy of the option, because the loop's variables are gone by
    // the time they run.
    auto* target = newTapTarget(segment, [this, option] { Select(option); });
    target->role = QAccessible::RadioButton;
    // Evaluated on each query, so Select has no accessibility state to update.
    target->checked = [this, option] { return selected == option; };
    target->ringRadius = 7;
    bgs.push_back(bg);
    labels.push_back(label);
    segments.push_back(target);
    cells.push_back(target);
  }
  Add(new Rect(neutralBg, border, 1, 9));
  // Without options the grid is still given one column, not zero.
  Add(newPaddedAll(3, newGrid(static_cast<int>(std::max<size_t>(options.size(), 1)), themeSize("padding"), cells)));
  // The colours given above are provisional; this sets those of the initial selection.
  apply();
}

// Choosing the current option again does nothing, not even the callback. Otherwise `selected` and
// the colours are updated first, so onChange sees the new state. The value is not checked against
// `options`: an unknown one leaves no segment highlighted.
void segmented::Select(const std::string& option) {
  if (option == selected) return;
  selected = option;
  apply();
  if (onChange) onChange(option);
}

// `bgs` and `labels` are indexed in step with `options`, so the three must keep the same length
// and order.
void segmented::apply() {
  for (size_t i = 0; i < options.size(); ++i) {
    const bool on = options[i] == selected;
    bgs[i]->fill = on ? surface : transparent;
    bgs[i]->stroke = border;
    bgs[i]->strokeWidth = on ? 1 : 0;
    labels[i]->SetColor(on ? brandBlue : muted);
    bgs[i]->update();
  }
}

segmented* newSegmented(std::vector<std::string> options, const std::vector<std::string>& labels, std::string selected,
                        std::function<void(const std::string&)> onChange) {
  return new segmented(std::move(options), labels, std::move(selected), std::move(onChange));
}

// pageHeader

Box* pageHeader(std::string_view title, QWidget* subtitle, const std::vector<QWidget*>& actions) {
  Text* heading = newText(title, ink, true, 24);
  markHeading(heading);
  std::vector<QWidget*> left{heading};
  if (subtitle) left.push_back(subtitle);
  Box* block = newVBox(4, left);
  // Without actions the title block is returned as it is, with no surrounding row.
  if (actions.empty()) return block;
  return newBorder(nullptr, nullptr, nullptr, newCenter({newHBox(8, actions)}), {block});
}

void setFocusChain(const std::vector<QWidget*>& widgets) {
  QWidget* prev = nullptr;
  for (QWidget* w : widgets) {
    if (!w) continue;
    if (prev) QWidget::setTabOrder(prev, w);
    // Moves on only for a real widget, so a null entry leaves no gap: a, null, b links a directly
    // to b.
    prev = w;
  }
}

// Walks the tree depth first, listing a widget before the stops inside it. Child windows are
// skipped along with everything in them.
std::vector<QWidget*> tabStopsIn(QWidget* root) {
  std::vector<QWidget*> out;
  if (!root) return out;
  for (QObject* o : root->children()) {
    auto* w = qobject_cast<QWidget*>(o);
    if (!w || w->isWindow()) continue;
    // Tests the Tab bit, so policies that also accept clicks count too. A control disabled through
    // its own setter has no focus policy and is left out.
    if (w->focusPolicy() & Qt::TabFocus) out.push_back(w);
    // A control's own children (a tap target's content) are not stops of their own.
    if (!dynamic_cast<Activatable*>(w)) {
      const std::vector<QWidget*> inner = tabStopsIn(w);
      out.insert(out.end(), inner.begin(), inner.end());
    }
  }
  return out;
}

}  // namespace zl::kit
