// What a screen reader gets from the window, read in-process through Qt's accessibility
// interfaces: the tree of visible objects and the events raised while a recorder listens.
#pragma once

#include <QAccessible>
#include <QAccessibleInterface>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <string>
#include <vector>

namespace zl::test {

// Records the accessibility events raised while it lives: the kit's own (through the kit's
// listener, since Qt drops events under the offscreen platform, where no assistive technology can
// listen) and, where Qt hands events on, Qt's. One recorder at a time.
class AccessibleEventRecorder {
 public:
  struct Event {
    QPointer<QObject> object;
    QAccessible::Event type;
    QString name;  // the object's name when the event was raised
  };

  AccessibleEventRecorder();
  ~AccessibleEventRecorder();
  AccessibleEventRecorder(const AccessibleEventRecorder&) = delete;
  AccessibleEventRecorder& operator=(const AccessibleEventRecorder&) = delete;

  const std::vector<Event>& events() const { return events_; }
  // The names `object` had at each event of `type`, oldest first.
  std::vector<std::string> namesAt(const QObject* object, QAccessible::Event type) const;
  int count(const QObject* object, QAccessible::Event type) const;
  void clear() { events_.clear(); }

 private:
  static void handle(QAccessibleEvent* e);
  std::vector<Event> events_;
  QAccessible::UpdateHandler previous_;
  void (*previousKit_)(QAccessibleEvent*);
};

// One object of the tree as a screen reader hears it.
struct AccessibleNode {
  QAccessibleInterface* iface;
  int depth;
  QAccessible::Role role() const { return iface->role(); }
  std::string name() const { return iface->text(QAccessible::Name).toStdString(); }
  std::string description() const { return iface->text(QAccessible::Description).toStdString(); }
  QAccessible::State state() const { return iface->state(); }
};

// The visible objects under `root` (itself first), depth first through child(); each node's
// parent must list it, or the walk records a broken link in `broken`.
std::vector<AccessibleNode> accessibleTree(QWidget* root, std::vector<std::string>* broken = nullptr);
// The nodes of the tree with exactly this name.
std::vector<AccessibleNode> nodesNamed(const std::vector<AccessibleNode>& tree, const std::string& name);
// The focusable objects of the tree without a role of their own or without a name.
std::vector<std::string> unnamedControls(const std::vector<AccessibleNode>& tree);
// The objects without children and without a name: fillers a screen reader would stop on for nothing.
std::vector<std::string> namelessLeaves(const std::vector<AccessibleNode>& tree);
// Whether an object with this name and role is in the tree.
bool hasNode(const std::vector<AccessibleNode>& tree, const std::string& name, QAccessible::Role role);
// "PushButton \"Sign in\"" and the like, for failure messages.
std::string describe(const AccessibleNode& n);

}  // namespace zl::test
