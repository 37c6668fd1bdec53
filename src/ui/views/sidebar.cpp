/*
 * Draws the navy column beside the pages and reports clicks through the callbacks it is given. A
 * click changes nothing here by itself: the owner answers by calling showSelected, applyStatus,
 * applyPlan or showUnreadErrors, which update the widgets. The menu entries paint themselves from
 * their selected and hovered flags. Up and Down move the focus through an event filter on the
 * controls that tabStops lists.
 */
#include "ui/views/sidebar.h"

#include <QKeyEvent>
#include <QString>
#include <algorithm>
#include <memory>

#include "ui/kit/accessible.h"
#include "ui/kit/brand.h"
#include "ui/kit/object.h"
#include "ui/kit/pure/icons.h"
#include "ui/kit/pure/layouts.h"
#include "ui/kit/pure/palette.h"

namespace zl::views {

using namespace kit::palette;
using kit::newHBox;
using kit::newPadded;
using kit::newText;
using kit::newVBox;

navItem::navItem(page p, std::string icon_, const std::string& labelText, std::function<void(page)> onSelect)
    : pg(p), iconName(std::move(icon_)) {
  bg = new kit::Rect(transparent, transparent, 0, 8);
  bar = new kit::Rect(sky, transparent, 0, 2);
  bar->SetMinSize({3, 18});
  icon = kit::newIcon(iconName, onDarkSoft, 18);
  label = newText(labelText, onDarkSoft, false, 14);
  badge = kit::newPill("", onAccent, danger, std::nullopt, false, 10);
  badge->hide();
  content = newHBox(12, {icon, label, kit::newSpacer(), badge});
  // The bar sits on the left edge, centred vertically.
  QWidget* barRow = kit::newBox(std::make_unique<kit::borderLayout>(-1, -1, 0, -1), {kit::newCenter({bar})});
  QWidget* stack = kit::newStack({bg, barRow, newPadded(0, 0, 14, 12, content)});
  QWidget* sized = kit::newMin({0, 40}, {stack});
  // The item does not select itself on a tap; its highlight moves when showSelected is called.
  obj = kit::newTapTarget(
      sized, [this, onSelect] { onSelect(pg); }, [this](bool in) { setHovered(in); });
  obj->accessibleText = QString::fromStdString(labelText);
  obj->ringColor = sky;  // on the navy sidebar
  // Makes the tap target own the item, so the two go together and the captured this stays valid
  // while the target exists.
  setParent(obj);
  apply();
}

// Selection wins over hover: a selected entry under the mouse keeps its bold label, bar and sky
// icon. Each branch sets the fill, label and bar again, so nothing is left from the previous look.
// The icon takes its colour from a new resource, made after the branches have settled on one.
void navItem::apply() {
  kit::Color text = onDarkSoft;
  if (selected) {
    bg->fill = onDarkSelected;
    label->SetColor(onAccent);
    label->SetStyle(kit::styleBold);
    text = sky;
    bar->show();
  } else if (hovered) {
    bg->fill = onDarkHover;
    label->SetColor(onDark);
    label->SetStyle(kit::styleRegular);
    text = onDark;
    bar->hide();
  } else {
    bg->fill = transparent;
    label->SetColor(onDarkSoft);
    label->SetStyle(kit::styleRegular);
    bar->hide();
  }
  icon->SetResource(kit::iconRes(iconName, text));
  bg->Refresh();
  bar->Refresh();
  icon->Refresh();
  label->Refresh();
}

void navItem::setSelected(bool s) {
  selected = s;
  apply();
}

void navItem::setHovered(bool h) {
  hovered = h;
  apply();
}

void navItem::setBadge(const std::string& text) {
  if (text.empty()) {
    badge->hide();
  } else {
    badge->Set(text, onAccent, danger, std::nullopt);
    badge->show();
  }
  // The whole row is refreshed because the pill appears, disappears or changes its text inside it.
  content->Refresh();
}

// The tone arrives as a plain int, so a value that matches no case is possible and gets the
// neutral colours. The order in each result is text, fill, outline.
darkPillColors sidebarPlanColors(int toneValue) {
  switch (toneValue) {
    case toneInfo:
      return {darkInfoText, darkInfoFill, darkInfoLine};
    case toneWarning:
      return {darkWarningText, darkWarningFill, darkWarningLine};
    case toneDanger:
      return {darkDangerText, darkDangerFill, darkDangerLine};
    case toneSuccess:
      return {darkSuccessText, darkSuccessFill, darkSuccessLine};
    default:
      return {onDarkSoft, onDarkFill, onDarkLine};
  }
}

// Leading and trailing spaces are dropped first, so "  mia@host" gives "M", and an empty or blank
// address gives "?". Cutting a surrogate pair in half would leave a unit that has no valid UTF-8
// form, hence the length of 2 for such characters.
std::string avatarInitial(std::string_view email) {
  const QString text = QString::fromUtf8(email.data(), static_cast<qsizetype>(email.size())).trimmed();
  if (text.isEmpty()) return "?";
  // One character, even when it takes two UTF-16 units.
  const qsizetype n = text.at(0).isHighSurrogate() && text.size() > 1 ? 2 : 1;
  return text.left(n).toUpper().toStdString();
}

Sidebar::Sidebar(const std::string& userEmail, std::function<void(page)> onSelect, std::function<void()> onSignOut) {
  // Top block: brand row and menu.
  QWidget* brand = newPadded(
      4, 0, 6, 0, newHBox(10, {kit::newZephlaneLogo(30), newText("Zephlane", onAccent, true, 18), kit::newSpacer()}));
  // nav is indexed by page value, and showSelected visits each slot, so no slot may stay null. A
  // new page also needs a place in the menu below and in tabStops.
  nav[pageTunnels] = new navItem(pageTunnels, "globe", "Tunnels", onSelect);
  nav[pageActivity] = new navItem(pageActivity, "activity", "Activity", onSelect);
  nav[pageTraffic] = new navItem(pageTraffic, "traffic", "Traffic", onSelect);
  nav[pageAccount] = new navItem(pageAccount, "user", "Account", onSelect);
  QWidget* menu = newVBox(4, {newPadded(0, 6, 14, 0, newText("MENU", onDarkMuted, true, 10)), nav[pageTunnels]->obj,
                              nav[pageActivity]->obj, nav[pageTraffic]->obj, nav[pageAccount]->obj});
  QWidget* top = newVBox(26, {brand, menu});

  // Connection card.
  connDot = new kit::Circle(faint);
  // Same dot and texts as the default case of applyStatus, so the card is right before a state has
  // been applied.
  connLabel = newText("Offline", onDark, true, 13);
  connDetail = newText("Not connected", onDarkMuted, false, 11);
  auto* cardBg = new kit::Rect(onDarkFill, onDarkLine, 1, 10);
  QWidget* dotBox = kit::newCenter({kit::newFixed({8, 8}, {connDot})});
  QWidget* card =
      kit::newStack({cardBg, newPadded(10, 10, 12, 12,
                                       newHBox(10, {dotBox, newVBox(1, {connLabel, connDetail}), kit::newSpacer()}))});

  auto* divider = new kit::Rect(onDarkLine);
  divider->SetMinSize({1, 1});

  // User block.
  avatar = new kit::Text(avatarInitial(userEmail), onAccent, 13, kit::styleBold, kit::TextAlign::center);
  QWidget* avatarBox =
      kit::newCenter({kit::newFixed({32, 32}, {new kit::Circle(brandBlue), kit::newCenter({avatar})})});
  email = kit::newTruncText(userEmail, onDark, 12, 40, kit::styleBold);
  // Starts in the neutral colours that sidebarPlanColors gives for an unknown tone, until
  // applyPlan replaces text and colours together.
  plan = kit::newPill("Checking plan…", onDarkSoft, onDarkFill, onDarkLine, false, 10);
  QWidget* planRow = newHBox(0, {plan, kit::newSpacer()});
  QWidget* user =
      kit::newBorder(nullptr, nullptr, avatarBox, nullptr, {newPadded(0, 0, 10, 0, newVBox(4, {email, planRow}))});

  signOutBtn = kit::newButton("Sign out", "logout", kit::btnOnDark, std::move(onSignOut));
  QWidget* bottom = newVBox(14, {card, divider, user, signOutBtn});

  QWidget* content = newPadded(22, 18, 14, 14, kit::newBorder(top, bottom, nullptr, nullptr, {}));
  obj = kit::newMin({224, 0}, {kit::navyBackground(false), content});
  auto* shade = new kit::Rect(edgeShade);
  shade->SetMinSize({1, 1});
  root = kit::newBox(std::make_unique<kit::rowFillLayout>(), {obj, shade});
  // The sidebar becomes a child of its own root widget and is deleted with the widget tree.
  setParent(root);
  // Must come after the entries and the button exist, since tabStops reads them all.
  for (QWidget* w : tabStops()) w->installEventFilter(this);
}

// Serves both the Tab chain and the arrow keys, so the two move in the same order.
std::vector<QWidget*> Sidebar::tabStops() const {
  return {nav[pageTunnels]->obj, nav[pageActivity]->obj, nav[pageTraffic]->obj, nav[pageAccount]->obj, signOutBtn};
}

QWidget* Sidebar::navEntry(page p) const { return nav[static_cast<size_t>(p)]->obj; }

// Returning false lets the control handle the event; returning true swallows it. A plain Up or
// Down on a listed control is swallowed even when there is nowhere to go: Up on Tunnels, index 0,
// starts the loop at -1 and moves nothing.
bool Sidebar::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() != QEvent::KeyPress) return false;
  const auto* k = static_cast<QKeyEvent*>(e);
  const int step = k->key() == Qt::Key_Down ? 1 : k->key() == Qt::Key_Up ? -1 : 0;
  if (step == 0 || k->modifiers() != Qt::NoModifier) return false;
  const std::vector<QWidget*> stops = tabStops();
  const auto at = std::find(stops.begin(), stops.end(), watched);
  if (at == stops.end()) return false;
  // To the next entry that can take the focus that way; nothing at either end.
  for (auto i = at - stops.begin() + step; i >= 0 && i < static_cast<std::ptrdiff_t>(stops.size()); i += step) {
    QWidget* next = stops[static_cast<size_t>(i)];
    // Entries that cannot take the focus are stepped over: with index 1 disabled, Down from 0
    // lands on 2. The mask also accepts policies that contain the Tab bit, such as
    // Qt::StrongFocus.
    if (next->isVisible() && next->isEnabled() && (next->focusPolicy() & Qt::TabFocus)) {
      next->setFocus(step > 0 ? Qt::TabFocusReason : Qt::BacktabFocusReason);
      break;
    }
  }
  return true;
}

// States other than connecting and connected share the offline look. activeCount matters only when
// connected, where 3 gives "3 tunnels forwarding".
void Sidebar::applyStatus(statusVariant state, std::int64_t activeCount) {
  switch (state) {
    case statusConnecting:
      connDot->fill = warning;
      connLabel->SetText("Connecting…");
      connDetail->SetText("Establishing connection");
      break;
    case statusConnected:
      connDot->fill = success;
      connLabel->SetText("Online");
      connDetail->SetText(pluralize(activeCount, "tunnel", "tunnels") + " forwarding");
      break;
    default:
      connDot->fill = faint;
      connLabel->SetText("Offline");
      connDetail->SetText("Not connected");
      break;
  }
  // fill is assigned directly, so the dot has to be told to repaint.
  connDot->Refresh();
}

void Sidebar::showSelected(page p) {
  // Setting each item clears the earlier selection without having to remember which one it was.
  for (navItem* item : nav) item->setSelected(item->pg == p);
}

void Sidebar::showUnreadErrors(int count) {
  navItem* item = nav[pageActivity];
  // Empty text hides the badge, so a count of 0 or less shows none.
  item->setBadge(count > 0 ? std::to_string(count) : "");
  // The badge is read as part of the item's name: "Activity, 2 unread errors".
  const QString name = QString::fromStdString(
      count > 0 ? "Activity, " + pluralize(count, "unread error", "unread errors") : std::string("Activity"));
  // Assistive tools are told only of a real change. showPage passes 0 on each visit to Activity,
  // which would otherwise repeat the same name.
  if (item->obj->accessibleText == name) return;
  item->obj->accessibleText = name;
  kit::notifyNameChanged(item->obj);
}

void Sidebar::applyPlan(const std::string& text, int toneValue) {
  const darkPillColors c = sidebarPlanColors(toneValue);
  plan->Set(text, c.text, c.fill, c.stroke);
}

}  // namespace zl::views
