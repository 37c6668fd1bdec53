/*
 * Builds the accessibility interfaces of the kit's painted widgets that are not controls, and
 * raises their change events. Role overrides and the decorative mark are dynamic properties on the
 * widgets themselves. The interface reads these, the shown text and the children afresh on each
 * query, so it holds no copy that could fall out of step. Children that isDecorative() accepts are
 * left out of the tree. Events pass through send(), which prefers Qt and falls back to the
 * listener.
 */
#include "ui/kit/accessible.h"

#include <QAccessibleWidget>
#include <QVariant>
#include <utility>

#include "ui/kit/canvas.h"
#include "ui/kit/controls.h"
#include "ui/kit/object.h"
#include "ui/kit/text_widgets.h"

namespace zl::kit {
namespace {

constexpr const char* kRoleProperty = "zlAccessibleRole";
constexpr const char* kDecorativeProperty = "zlDecorative";

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The text a kit text widget shows, in full.
std::optional<QString> shownText(const QWidget* w) {
  if (auto* t = qobject_cast<const Text*>(w)) return qs(t->text());
  if (auto* t = qobject_cast<const truncText*>(w)) return qs(t->full());
  if (auto* p = qobject_cast<const paragraph*>(w)) return qs(p->text);
  if (auto* p = qobject_cast<const pill*>(w)) return qs(p->text->text());
  return std::nullopt;
}

// childCount(), child() and indexOfChild() all go through this list, so their indices agree. Child
// windows are left out, as they are top-level in their own right.
QList<QWidget*> readableChildren(const QWidget* w) {
  QList<QWidget*> out;
  for (QObject* o : w->children()) {
    auto* c = qobject_cast<QWidget*>(o);
    if (c && !c->isWindow() && !isDecorative(c)) out.append(c);
  }
  return out;
}

class KitObjectAccessible : public QAccessibleWidget {
 public:
  explicit KitObjectAccessible(QWidget* w) : QAccessibleWidget(w) {}

  QAccessible::Role role() const override {
    const QVariant set = widget()->property(kRoleProperty);
    // A role set by hand wins over the one derived from the widget, which is how a text becomes a
    // heading.
    if (set.isValid()) return static_cast<QAccessible::Role>(set.toInt());
    if (shownText(widget())) return QAccessible::StaticText;
    if (qobject_cast<const callout*>(widget())) return QAccessible::AlertMessage;
    return QAccessible::Client;
  }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) {
      if (!widget()->accessibleName().isEmpty()) return widget()->accessibleName();
      if (auto shown = shownText(widget())) return *shown;
      if (auto* c = qobject_cast<const callout*>(widget())) return qs(c->title->text());
      return {};
    }
    if (t == QAccessible::Description) {
      if (!widget()->accessibleDescription().isEmpty()) return widget()->accessibleDescription();
      if (auto* c = qobject_cast<const callout*>(widget())) return qs(c->message->text);
      return {};
    }
    return QAccessibleWidget::text(t);
  }

  // A pill reads as its text alone; its dot and background are looks.
  int childCount() const override { return leaf() ? 0 : static_cast<int>(readableChildren(widget()).size()); }
  QAccessibleInterface* child(int index) const override {
    if (leaf()) return nullptr;
    const QList<QWidget*> kids = readableChildren(widget());
    if (index < 0 || index >= kids.size()) return nullptr;
    return QAccessible::queryAccessibleInterface(kids.at(index));
  }
  int indexOfChild(const QAccessibleInterface* c) const override {
    if (leaf() || !c) return -1;
    // Gives -1 for a decorative child, a grandchild or an interface without a widget, since none
    // of these is in the list.
    return static_cast<int>(readableChildren(widget()).indexOf(qobject_cast<QWidget*>(c->object())));
  }

 private:
  bool leaf() const { return qobject_cast<const pill*>(widget()) != nullptr; }
};

AccessibleEventListener listener = nullptr;

bool listening() { return listener || QAccessible::isActive(); }

void send(QAccessibleEvent& ev) {
  // An object Qt can make no interface for has nothing to announce.
  if (!ev.accessibleInterface()) return;
  if (QAccessible::isActive()) {
    QAccessible::updateAccessibility(&ev);
  } else if (listener) {
    listener(&ev);
  }
}

}  // namespace

void setAccessibleRole(QWidget* w, QAccessible::Role role) { w->setProperty(kRoleProperty, static_cast<int>(role)); }

void markHeading(QWidget* w) { setAccessibleRole(w, QAccessible::Heading); }

void markDecorative(QWidget* w) { w->setProperty(kDecorativeProperty, true); }

bool isDecorative(const QWidget* w) {
  // The order matters: the decorative mark beats even an accessible name, and a name or a role set
  // by hand keeps a shape readable that would be skipped otherwise.
  if (w->property(kDecorativeProperty).toBool()) return true;
  if (!w->accessibleName().isEmpty() || w->property(kRoleProperty).isValid()) return false;
  if (qobject_cast<const Rect*>(w) || qobject_cast<const Circle*>(w) || qobject_cast<const Raster*>(w) ||
      qobject_cast<const Image*>(w) || qobject_cast<const Spacer*>(w) || qobject_cast<const haloDot*>(w)) {
    return true;
  }
  // A plain box of the kit is decorative when everything in it is.
  if (qobject_cast<const Box*>(w) && !shownText(w) && !qobject_cast<const callout*>(w)) {
    // Recurses, so a box holding a Rect and a Spacer is decorative, and adding one Text makes it
    // readable. A box without children counts as decorative too.
    for (QObject* o : w->children()) {
      auto* c = qobject_cast<QWidget*>(o);
      if (c && !c->isWindow() && !isDecorative(c)) return false;
    }
    return true;
  }
  return false;
}

AccessibleEventListener setAccessibleEventListener(AccessibleEventListener l) { return std::exchange(listener, l); }

void notifyNameChanged(QObject* o) {
  if (!listening()) return;
  QAccessibleEvent ev(o, QAccessible::NameChanged);
  send(ev);
}

void notifyAlert(QObject* o) {
  if (!listening()) return;
  QAccessibleEvent ev(o, QAccessible::Alert);
  send(ev);
}

void notifyDisabledChanged(QObject* o) {
  if (!listening()) return;
  // The state names the flags that changed, not their new values, so the same event serves
  // enabling and disabling.
  QAccessible::State changed;
  changed.disabled = true;
  changed.focusable = true;
  QAccessibleStateChangeEvent ev(o, changed);
  send(ev);
}

// Each call creates a new interface for the caller to take over. child() asks
// queryAccessibleInterface() instead, which reuses an interface Qt already holds.
QAccessibleInterface* kitObjectAccessible(QObject* object) {
  auto* w = qobject_cast<Object*>(object);
  if (!w || qobject_cast<Activatable*>(object)) return nullptr;
  return new KitObjectAccessible(w);
}

}  // namespace zl::kit
