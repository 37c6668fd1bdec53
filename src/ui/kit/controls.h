// Buttons, badges, banners and the other controls of the window.
#pragma once

#include <QAccessible>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/kit/canvas.h"
#include "ui/kit/object.h"
#include "ui/kit/pure/control_styles.h"
#include "ui/kit/text_widgets.h"

namespace zl::kit {

// Keyboard and accessibility behaviour shared by the activatable controls: Tab focus, Space or
// Enter to activate, a 2-unit ring (`brand-blue` by default) only while focused from the keyboard.
class Activatable : public Object {
  Q_OBJECT

 public:
  explicit Activatable(QWidget* parent = nullptr);
  virtual void Activate() = 0;
  virtual bool IsDisabled() const = 0;
  virtual QString AccessibleText() const = 0;
  virtual QAccessible::Role AccessibleRole() const { return QAccessible::Button; }
  virtual std::optional<bool> AccessibleChecked() const { return std::nullopt; }
  bool FocusRingShown() const;
  // The ring's line, and the line drawn just inside it on a control filled with the ring's own
  // colour (so the ring stands out from the fill as well as from the surface around it).
  ::zl::kit::Color ringColor;
  std::optional<::zl::kit::Color> ringInner;

 protected:
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  // Keeps the widget in the Tab order only while enabled.
  void updateFocusPolicy();
  void paintFocusRing(QPainter& p, float radius) const;

 private:
  bool keyboardFocus_ = false;
  bool pressed_ = false;
};

class uiButton : public Activatable {
  Q_OBJECT

 public:
  uiButton(std::string_view text, std::string_view iconName, btnVariant variant, std::function<void()> onTapped);

  std::function<void()> OnTapped;
  // 36 after construction; set before the first layout.
  float height = 36;

  void SetText(std::string_view text);
  void SetIcon(std::string_view name);
  void Enable();
  void Disable();
  bool Disabled() const { return disabled_; }
  void Tapped();
  void MouseIn();
  void MouseMoved() {}
  void MouseOut();
  Qt::CursorShape Cursor() const;

  const std::string& text() const { return text_; }
  const std::string& iconName() const { return iconName_; }
  btnVariant variant() const { return variant_; }
  bool Hovered() const { return hovered_; }
  const ButtonLook& Look() const { return look_; }
  // The icon resource drawn, null without an icon.
  const std::shared_ptr<const Resource>& IconResource() const { return iconRes_; }

  ::zl::kit::Size MinSize() const override;
  void Activate() override { Tapped(); }
  bool IsDisabled() const override { return disabled_; }
  QString AccessibleText() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  void applyStyle();
  float textWidth() const;
  std::string text_;
  std::string iconName_;
  btnVariant variant_;
  bool disabled_ = false;
  bool hovered_ = false;
  ButtonLook look_;
  std::shared_ptr<const Resource> iconRes_;
};

uiButton* newButton(std::string_view text, std::string_view iconName, btnVariant variant,
                    std::function<void()> onTapped);

// Makes any content clickable; the content fills it.
class tapTarget : public Activatable {
  Q_OBJECT

 public:
  tapTarget(QWidget* content, std::function<void()> onTap, std::function<void(bool)> onHover = {});

  QWidget* content;
  std::function<void()> onTap;
  std::function<void(bool)> onHover;
  bool disabled = false;
  // Accessibility: the role, the name (by default the texts inside the content) and a checked state.
  QAccessible::Role role = QAccessible::Button;
  QString accessibleText;
  std::function<bool()> checked;
  // Corner radius of the focus ring.
  float ringRadius = 8;
  // Room between the edge (where the ring is drawn) and the content; set before the first layout.
  float padX = 0;
  float padY = 0;

  void Tapped();
  void MouseIn();
  void MouseMoved() {}
  void MouseOut();
  Qt::CursorShape Cursor() const;
  void SetDisabled(bool d);

  ::zl::kit::Size MinSize() const override;
  void Activate() override { Tapped(); }
  bool IsDisabled() const override { return disabled; }
  QString AccessibleText() const override;
  QAccessible::Role AccessibleRole() const override { return role; }
  std::optional<bool> AccessibleChecked() const override;

 protected:
  void resizeEvent(QResizeEvent*) override;
  bool event(QEvent* e) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;

 private:
  QWidget* ring_;
};

tapTarget* newTapTarget(QWidget* content, std::function<void()> onTap, std::function<void(bool)> onHover = {});

// A rounded badge with an optional dot.
class pill : public Box {
  Q_OBJECT

 public:
  pill(std::string_view text, ::zl::kit::Color fg, ::zl::kit::Color bg, std::optional<::zl::kit::Color> border,
       bool withDot, float size);
  // Recolours and relabels; the border width stays as made.
  void Set(std::string_view text, ::zl::kit::Color fg, ::zl::kit::Color bg, std::optional<::zl::kit::Color> border);
  QWidget* obj() { return this; }

  Rect* bg;
  Circle* dot;  // null without a dot
  Text* text;
};

pill* newPill(std::string_view text, ::zl::kit::Color fg, ::zl::kit::Color bg, std::optional<::zl::kit::Color> border,
              bool withDot, float size);

// The protocol of a tunnel as a badge: violet for TCP, blue for anything else.
pill* protocolBadge(std::string_view protocol);

// A banner with an icon, a title, a wrapping message and actions at its right.
class callout : public Box {
  Q_OBJECT

 public:
  explicit callout(const std::vector<QWidget*>& actions);
  // Read out by a screen reader when it appears or, while shown, when its texts change.
  void Set(tone t, std::string_view title, std::string_view message);
  QWidget* obj() { return this; }

  Rect* bg;
  Image* icon;
  Text* title;
  paragraph* message;
  Box* actions;

 protected:
  void showEvent(QShowEvent* e) override;
};

callout* newCallout(const std::vector<QWidget*>& actions = {});

// A status dot inside a translucent ring of the same colour.
class haloDot : public Box {
  Q_OBJECT

 public:
  haloDot(::zl::kit::Color color, float size);
  void SetColor(::zl::kit::Color color);
  QWidget* obj() { return this; }

  Circle* ring;
  Circle* core;
};

haloDot* newHaloDot(::zl::kit::Color color, float size);

// A framed surface around content.
Box* card(QWidget* content, float pad);

// A choice of one option among a few, shown as segments on a track.
class segmented : public Box {
  Q_OBJECT

 public:
  segmented(std::vector<std::string> options, const std::vector<std::string>& labels, std::string selected,
            std::function<void(const std::string&)> onChange);
  void Select(const std::string& option);
  const std::string& Selected() const { return selected; }
  QWidget* obj() { return this; }

  std::vector<std::string> options;
  std::string selected;
  std::function<void(const std::string&)> onChange;
  std::vector<Rect*> bgs;
  std::vector<Text*> labels;
  std::vector<tapTarget*> segments;

 private:
  void apply();
};

segmented* newSegmented(std::vector<std::string> options, const std::vector<std::string>& labels, std::string selected,
                        std::function<void(const std::string&)> onChange = {});

// The title block of a page, with optional actions at its right; the title is a heading.
Box* pageHeader(std::string_view title, QWidget* subtitle, const std::vector<QWidget*>& actions = {});

// Makes Tab visit `widgets` one after the other, in this order (null entries are skipped); Shift+Tab
// walks them back. They must belong to one window.
void setFocusChain(const std::vector<QWidget*>& widgets);
// The widgets under `root` that Tab can stop at, in the order of the widget tree.
std::vector<QWidget*> tabStopsIn(QWidget* root);

// Registers the accessibility interface of the kit's controls (done by every control's constructor).
void installKitAccessibility();

}  // namespace zl::kit
