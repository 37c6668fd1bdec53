// What a screen reader is told about the kit's painted widgets: texts are static text (or headings),
// banners are alerts, decorations stay out of the tree, and live texts report their changes.
#pragma once

#include <QAccessible>
#include <QAccessibleInterface>
#include <QObject>
#include <QWidget>

namespace zl::kit {

// Overrides the role a kit widget reports (a text as a heading, a box as a list or a list item).
void setAccessibleRole(QWidget* w, QAccessible::Role role);
// Marks a text as the title of its page or section.
void markHeading(QWidget* w);
// Keeps a widget and everything in it out of the accessibility tree (drawn for its looks only).
void markDecorative(QWidget* w);
// Shapes, icons, spacers and boxes holding only those: nothing a screen reader could read out.
bool isDecorative(const QWidget* w);

// Tells assistive technology that the object's name changed (a status line that was rewritten).
void notifyNameChanged(QObject* o);
// Tells assistive technology to read the object out now (a banner that appeared).
void notifyAlert(QObject* o);
// Tells assistive technology that a control was enabled or disabled.
void notifyDisabledChanged(QObject* o);

// Qt hands accessibility events on only while an assistive technology listens (never under the
// offscreen platform). A listener set here hears the events the kit raises while Qt would drop
// them; the tests record them with it. Null removes it; returns the one it replaces.
using AccessibleEventListener = void (*)(QAccessibleEvent*);
AccessibleEventListener setAccessibleEventListener(AccessibleEventListener listener);

// The interface of a kit widget that is not a control (texts, boxes, banners); null for others.
QAccessibleInterface* kitObjectAccessible(QObject* object);

}  // namespace zl::kit
