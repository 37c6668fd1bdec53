/*
 * Collects accessibility events and flattens a widget's accessible objects into a list that the
 * query helpers filter. A recorder hooks both Qt's and the kit's callbacks into one static
 * handler, which reaches the live recorder through a file-level pointer. accessibleTree stores raw
 * interface pointers, and the helpers ask them for name, role and state at call time, so a list
 * describes the widgets as they are then and must not outlive them.
 */
#include "support/qt/accessibility.h"

#include <QMetaEnum>
#include <algorithm>
#include <functional>

#include "ui/kit/accessible.h"

namespace zl::test {
namespace {

// The callbacks are plain function pointers without a context argument, so the handler finds its
// recorder here.
AccessibleEventRecorder* current = nullptr;

}  // namespace

AccessibleEventRecorder::AccessibleEventRecorder() {
  // Set before either handler is installed, so that the first event already has a recorder.
  current = this;
  previous_ = QAccessible::installUpdateHandler(&AccessibleEventRecorder::handle);
  previousKit_ = kit::setAccessibleEventListener(&AccessibleEventRecorder::handle);
}

AccessibleEventRecorder::~AccessibleEventRecorder() {
  kit::setAccessibleEventListener(previousKit_);
  QAccessible::installUpdateHandler(previous_);
  current = nullptr;
}

void AccessibleEventRecorder::handle(QAccessibleEvent* e) {
  if (!current) return;
  QString name;
  // The name is read while the event is delivered, because a later change would hide what was
  // announced; an event without an interface keeps an empty name.
  if (QAccessibleInterface* iface = e->accessibleInterface()) name = iface->text(QAccessible::Name);
  current->events_.push_back({e->object(), e->type(), name});
}

std::vector<std::string> AccessibleEventRecorder::namesAt(const QObject* object, QAccessible::Event type) const {
  std::vector<std::string> out;
  for (const Event& e : events_) {
    if (e.object == object && e.type == type) out.push_back(e.name.toStdString());
  }
  return out;
}

int AccessibleEventRecorder::count(const QObject* object, QAccessible::Event type) const {
  return static_cast<int>(std::count_if(events_.begin(), events_.end(),
                                        [&](const Event& e) { return e.object == object && e.type == type; }));
}

std::vector<AccessibleNode> accessibleTree(QWidget* root, std::vector<std::string>* broken) {
  std::vector<AccessibleNode> out;
  std::function<void(QAccessibleInterface*, int)> walk = [&](QAccessibleInterface* iface, int depth) {
    // An invisible object ends the walk for its whole subtree, so visible children below it are
    // not listed either.
    if (!iface || !iface->isValid() || iface->state().invisible) return;
    out.push_back({iface, depth});
    for (int i = 0; i < iface->childCount(); ++i) {
      QAccessibleInterface* c = iface->child(i);
      if (!c) {
        if (broken) broken->push_back(describe(out.back()) + ": child " + std::to_string(i) + " is null");
        continue;
      }
      // Checks the link in both directions: if child(2) returns an object that indexOfChild places
      // at 1 or -1, it is reported, yet still walked. This comes before the visibility test, so
      // hidden children are checked too.
      if (broken && iface->indexOfChild(c) != i) {
        broken->push_back(describe({c, depth + 1}) + " is not child " + std::to_string(i) + " of " +
                          describe({iface, depth}));
      }
      walk(c, depth + 1);
    }
  };
  walk(QAccessible::queryAccessibleInterface(root), 0);
  return out;
}

std::vector<AccessibleNode> nodesNamed(const std::vector<AccessibleNode>& tree, const std::string& name) {
  std::vector<AccessibleNode> out;
  std::copy_if(tree.begin(), tree.end(), std::back_inserter(out),
               [&](const AccessibleNode& n) { return n.name() == name; });
  return out;
}

std::vector<std::string> unnamedControls(const std::vector<AccessibleNode>& tree) {
  std::vector<std::string> out;
  for (const AccessibleNode& n : tree) {
    // Objects that cannot take focus, such as plain labels, are left to namelessLeaves.
    if (!n.state().focusable) continue;
    if (n.role() == QAccessible::NoRole || n.name().empty()) {
      out.push_back(describe(n));
    }
  }
  return out;
}

std::vector<std::string> namelessLeaves(const std::vector<AccessibleNode>& tree) {
  std::vector<std::string> out;
  for (const AccessibleNode& n : tree) {
    if (n.iface->childCount() == 0 && n.name().empty()) out.push_back(describe(n));
  }
  return out;
}

bool hasNode(const std::vector<AccessibleNode>& tree, const std::string& name, QAccessible::Role role) {
  return std::any_of(tree.begin(), tree.end(),
                     [&](const AccessibleNode& n) { return n.name() == name && n.role() == role; });
}

std::string describe(const AccessibleNode& n) {
  const QMetaEnum roles = QMetaEnum::fromType<QAccessible::Role>();
  // valueToKey gives null for a value without an enumerator, and the number is printed instead. A
  // named role reads like: PushButton "Save" (QPushButton).
  const char* role = roles.valueToKey(n.role());
  std::string out = role ? role : std::to_string(static_cast<int>(n.role()));
  out += " \"" + n.name() + "\"";
  if (n.iface->object()) out += " (" + std::string(n.iface->object()->metaObject()->className()) + ")";
  return out;
}

}  // namespace zl::test
