// The navy sidebar of the main view: brand, navigation, connection card, user block, Sign out.
#pragma once

#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rules/rules.h"
#include "ui/kit/canvas.h"
#include "ui/kit/controls.h"
#include "ui/kit/text_widgets.h"

namespace zl::views {

// One navigation entry: icon, label and an unread badge, with hover and selection looks.
class navItem : public QObject {
  Q_OBJECT

 public:
  navItem(page p, std::string iconName, const std::string& label, std::function<void(page)> onSelect);

  void apply();
  void setSelected(bool s);
  void setHovered(bool h);
  // A non-empty text shows the badge with it; the empty text hides it.
  void setBadge(const std::string& text);

 private:
  friend class Sidebar;
  friend class SidebarProbe;

  page pg;
  std::string iconName;
  kit::Rect* bg;
  kit::Rect* bar;
  kit::Image* icon;
  kit::Text* label;
  kit::pill* badge;
  kit::Box* content;
  bool selected = false;
  bool hovered = false;
  kit::tapTarget* obj;
};

// The pill colours of a plan badge on the navy background.
struct darkPillColors {
  kit::Color text, fill, stroke;
};
darkPillColors sidebarPlanColors(int toneValue);

// The avatar letter of the sidebar and the Account page: the first character of the trimmed
// address in upper case, "?" when empty.
std::string avatarInitial(std::string_view email);

class Sidebar : public QObject {
  Q_OBJECT

 public:
  // `onSelect` switches pages; `onSignOut` is the Sign out button's action.
  Sidebar(const std::string& email, std::function<void(page)> onSelect, std::function<void()> onSignOut);

  // What the frame places: the sidebar and its shade line.
  QWidget* widget() const { return root; }

  void applyStatus(statusVariant state, std::int64_t activeCount);
  void applyPlan(const std::string& text, int toneValue);
  // Marks the navigation entry of `p` as the selected one.
  void showSelected(page p);
  // The count of error lines the Activity entry shows; 0 hides its badge.
  void showUnreadErrors(int count);
  // The sidebar's controls in reading order: the navigation entries, then Sign out. The Up and
  // Down arrow keys move between them.
  std::vector<QWidget*> tabStops() const;
  // The navigation entry of a page.
  QWidget* navEntry(page p) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  friend class SidebarProbe;

  // The sidebar's widgets; tests read them through SidebarProbe.
  std::array<navItem*, kPageCount> nav{};
  kit::Circle* connDot;
  kit::Text* connLabel;
  kit::Text* connDetail;
  kit::truncText* email;
  kit::Text* avatar;
  kit::pill* plan;
  kit::uiButton* signOutBtn;
  QWidget* obj;   // the sidebar proper
  QWidget* root;  // the sidebar and its shade line; what the frame places
};

}  // namespace zl::views
