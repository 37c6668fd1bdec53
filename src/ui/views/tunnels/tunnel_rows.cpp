/*
 * Turns the page's tunnels into list rows and keeps each row's look in step with its tick.
 * renderTunnelList drops the old rows, then for each tunnel has newTunnelRow create the controls
 * and renderTunnelRow lay them out, so the controls must exist before the layout step. The ticks
 * live only in the rows, so a caller that wants to keep them passes the selected IDs in. Once the
 * rows are stored, applyControlState decides what is enabled, and the keyboard focus goes back to
 * the matching control.
 */
#include "ui/views/tunnels/tunnel_rows.h"

#include <QApplication>
#include <QCheckBox>
#include <QShortcut>
#include <algorithm>
#include <array>
#include <memory>

#include "ui/kit/accessible.h"
#include "ui/kit/object.h"
#include "ui/kit/pure/layouts.h"
#include "ui/kit/pure/palette.h"
#include "ui/kit/pure/theme_tables.h"
#include "ui/views/tunnels/tunnels_page.h"

namespace zl::views {
namespace tunnel_list {
namespace {

const std::vector<kit::columnSpec>& columns() {
  // Five entries for the five cells that columnsRow gets, in the same order. The non-zero shares
  // add up to 1 (0.34 + 0.4 + 0.26).
  static const std::vector<kit::columnSpec> cols = {
      {28, 0, 0}, {0, 0.34f, 130}, {0, 0.4f, 150}, {0, 0.26f, 130}, {32, 0, 0},
  };
  return cols;
}

}  // namespace

// The header passes a padY of 10 and the rows 14; all else is the same for both, which keeps their
// columns in line.
kit::Box* columnsRow(float padY, const std::vector<QWidget*>& cells) {
  return kit::newBox(std::make_unique<kit::columnsLayout>(columns(), 16, 16, padY), cells);
}

void setShown(QWidget* w, bool shown) {
  // A new widget already counts as hidden, yet Qt shows it along with its parent unless it was
  // hidden explicitly. So the early return also needs the explicit flag, or setShown(w, false) on
  // a new widget would have no effect.
  if (w->isVisibleTo(w->parentWidget()) == shown && w->testAttribute(Qt::WA_WState_ExplicitShowHide)) return;
  w->setVisible(shown);
  kit::dropAncestorMinSizes(w);
  if (QWidget* p = w->parentWidget()) p->updateGeometry();
}

std::string rowSpokenText(const Tunnel& t, const std::string& url, const std::string& status,
                          const std::string& expiry) {
  std::string out = t.Name + ", " + kit::protocolLabel(t.Type) + " tunnel from " + t.LocalAddr + ", public URL " + url +
                    ", " + status;
  // An empty expiry is left out together with its comma.
  if (!expiry.empty()) out += ", " + expiry;
  return out;
}

}  // namespace tunnel_list

namespace {

using namespace kit::palette;
using tunnel_list::columnsRow;
using tunnel_list::rowSpokenText;
using tunnel_list::setShown;

// A row's controls in Tab order; hidden ones included.
std::array<QWidget*, 4> rowControls(const tunnelRow& r) { return {r.check, r.copyBtn, r.openBtn, r.deleteBtn}; }

// The bit test also accepts Qt::StrongFocus and Qt::WheelFocus, which contain TabFocus; click-only
// controls fail it.
bool canFocus(const QWidget* w) { return kit::isShown(w) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus); }

kit::Color leaseColor(int t) {
  if (t == toneWarning) return warningText;
  if (t == toneDanger) return dangerText;
  return muted;
}

}  // namespace

void TunnelsPage::renderTunnelList(const std::optional<std::set<std::string>>& selection) {
  // One moment for the whole render, so that the lease notice and the rows cannot disagree about
  // what has expired.
  const Time now = Time::Now();
  // A control of a row with the focus: the same control of the same tunnel gets it back below.
  struct Focused {
    // The ID finds the tunnel again after a reorder; the row index is the fallback when the tunnel
    // is gone.
    std::string id;
    size_t row = 0, control = 0;
    bool keyboard = false;
  };
  std::optional<Focused> focused;
  if (QWidget* f = QApplication::focusWidget()) {
    for (size_t i = 0; i < rows.size() && !focused; ++i) {
      const auto controls = rowControls(*rows[i]);
      const auto at = std::find(controls.begin(), controls.end(), f);
      if (at == controls.end()) continue;
      // A control that is not Activatable, such as the check box, cannot tell whether its ring
      // shows, so the window's keyboard focus flag stands in.
      const auto* ring = dynamic_cast<kit::Activatable*>(f);
      focused = Focused{rows[i]->tunnel.ID, i, static_cast<size_t>(at - controls.begin()),
                        ring ? ring->FocusRingShown() : f->window()->testAttribute(Qt::WA_KeyboardFocusChange)};
      // Cleared now, so that it does not wander down the old rows while they go.
      f->clearFocus();
    }
  }
  // From here until the loop below has run, selectedIDs() would miss ticks, which is why callers
  // read it before calling.
  rows.clear();
  listBox->RemoveAll();
  updateLeaseNotice(now);
  // Before the first load the list area shows even without rows; the empty state needs a finished
  // load that brought no tunnels.
  const bool showList = !st_.loaded || !st_.tunnels.empty();
  setShown(listArea, showList);
  setShown(hero, showList);
  setShown(emptyState, !showList);
  const std::optional<std::set<std::string>> active = view_.activeTunnelIDSet();
  for (const Tunnel& t : st_.tunnels) {
    // Without a selection no row starts ticked.
    const bool ticked = selection && selection->count(t.ID) > 0;
    auto row = newTunnelRow(ticked, t);
    // A separator goes before each row but the first: three rows get two.
    if (!rows.empty()) {
      auto* sep = new kit::Rect(border);
      sep->SetMinSize({1, 1});
      listBox->Add(sep);
    }
    listBox->Add(renderTunnelRow(*row, active, now));
    // Moving the pointer leaves the row at its address, which the check box handler relies on.
    rows.push_back(std::move(row));
  }
  listBox->Refresh();
  listArea->updateGeometry();
  if (auto* box = dynamic_cast<kit::Object*>(listArea)) box->Refresh();
  // Needs the stored rows, and must come before the focus search below, because canFocus looks at
  // the enabled state.
  applyControlState();
  view_.orderFocus();
  if (focused && !rows.empty()) {
    // The same tunnel's row, else the one now at its place; the same control, else the nearest
    // one after it, else before it.
    size_t r = std::min(focused->row, rows.size() - 1);
    // If the ID is gone, r keeps its clamped value: with the focus on index 2 of three rows and
    // that tunnel deleted, min(2, 1) picks the new last row.
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i]->tunnel.ID == focused->id) r = i;
    }
    const auto controls = rowControls(*rows[r]);
    QWidget* target = nullptr;
    for (size_t i = focused->control; i < controls.size() && !target; ++i) {
      if (canFocus(controls[i])) target = controls[i];
    }
    // The test runs before the decrement, so the unsigned index cannot wrap: from control 3 it
    // tries 2, 1 and 0, and from control 0 nothing.
    for (size_t i = focused->control; i-- > 0 && !target;) {
      if (canFocus(controls[i])) target = controls[i];
    }
    // The new rows are shown once the event loop runs; the focus can only go to them then.
    if (target) {
      const Qt::FocusReason reason = focused->keyboard ? Qt::TabFocusReason : Qt::OtherFocusReason;
      // With target as the context object, Qt drops the queued call if another render destroys the
      // control first.
      QMetaObject::invokeMethod(
          target, [target, reason] { target->setFocus(reason); }, Qt::QueuedConnection);
    }
  }
}

std::unique_ptr<tunnelRow> TunnelsPage::newTunnelRow(bool ticked, const Tunnel& t) {
  auto row = std::make_unique<tunnelRow>();
  // The handler below keeps this raw pointer, so the row must stay on the heap for as long as its
  // check box can be toggled.
  tunnelRow* r = row.get();
  r->tunnel = t;
  // A tick carried over from an earlier render is dropped when the tunnel can no longer run.
  r->selected = ticked && tunnelIsRunnable(t);
  r->check = new QCheckBox();
  // Set before the handler is connected, so building a row does not run it.
  r->check->setChecked(r->selected);
  r->check->setAccessibleName(QString::fromStdString("Select " + t.Name));
  connect(r->check, &QCheckBox::toggled, this, [this, r](bool on) {
    r->selected = on;
    applyRowSelection(*r);
    updateHero();
  });
  r->copyBtn = kit::newButton("", "copy", kit::btnGhost, {});
  // Assigned after creation because the handler needs the button itself. Like the other handlers
  // it holds a copy of the tunnel as it was at render time.
  r->copyBtn->OnTapped = [this, b = r->copyBtn, t] { onCopyURL(b, t); };
  r->copyBtn->height = 32;
  r->copyBtn->setAccessibleName(QString::fromStdString("Copy URL of " + t.Name));
  r->copyBtn->setToolTip(QStringLiteral("Copy public URL (Ctrl+C)"));
  r->openBtn = kit::newButton("", "external", kit::btnGhost, [this, t] { onOpenURL(t); });
  r->openBtn->height = 32;
  r->openBtn->setAccessibleName(QString::fromStdString("Open " + t.Name + " in browser"));
  r->deleteBtn = kit::newButton("", "trash", kit::btnDangerGhost, [this, t] { onDelete(t); });
  r->deleteBtn->height = 32;
  r->deleteBtn->setAccessibleName(QString::fromStdString("Delete " + t.Name));
  return row;
}

QWidget* TunnelsPage::renderTunnelRow(tunnelRow& row, const std::optional<std::set<std::string>>& active,
                                      const Time& now) {
  const Tunnel& t = row.tunnel;
  QWidget* nameLine = kit::newBox(std::make_unique<kit::truncRowLayout>(8),
                                  {kit::newTruncText(t.Name, ink, 14, 40, kit::styleBold), kit::protocolBadge(t.Type)});
  QWidget* tunnelCol = kit::newVBox(5, {nameLine, kit::newTruncText(t.LocalAddr, muted, 12, 40, kit::styleMono)});

  // Without a URL both buttons stay out of the layout and are hidden; they are given an owner
  // further down.
  QWidget* urlCol = nullptr;
  if (t.PublicURL.empty()) {
    urlCol = kit::newText("Not assigned yet", faint, false, 13);
    row.copyBtn->hide();
    row.openBtn->hide();
  } else {
    auto* url = new kit::paragraph(t.PublicURL, link, kit::themeSize("pl-body"), kit::TextAlign::leading);
    url->style = kit::styleMono;
    url->charWrap = true;
    url->hintWidth = 150;
    std::vector<QWidget*> buttons{row.copyBtn};
    if (t.Type == "http") {
      buttons.push_back(row.openBtn);
    } else {
      row.openBtn->hide();
    }
    buttons.push_back(kit::newSpacer());
    urlCol = kit::newVBox(4, {url, kit::newHBox(4, buttons)});
  }

  statusVariant runState = tunnelStatusVariant(t.Status);
  // Our own connection outranks the service's status: a tunnel in the active set shows as
  // connected. Without a set, or while offline, the service's status stands.
  if (st_.connected && active && active->count(t.ID) > 0) runState = statusConnected;
  toned pillLook = tunnelPill(runState, now, t);
  const kit::ToneColors& tc = kit::toneColors(pillLook.kind);
  row.statePill = kit::newPill(pillLook.text, tc.pillText, tc.bg, tc.border, true, 11);
  toned lease = leaseSummary(now, t);
  row.leaseLine = kit::newTruncText(lease.text, leaseColor(lease.kind), 12, 40, kit::styleRegular);
  QWidget* statusCol = kit::newVBox(6, {kit::newHBox(0, {row.statePill, kit::newSpacer()}), row.leaseLine});

  row.bg = new kit::Rect(transparent);
  row.accent = new kit::Rect(brandBlue);
  row.accent->SetMinSize({3, 0});
  // The cell order must match columns().
  QWidget* cols = columnsRow(14, {row.check, tunnelCol, urlCol, statusCol, row.deleteBtn});
  row.obj = kit::newStack({row.bg, kit::newBorder(nullptr, nullptr, row.accent, nullptr, {}), cols});
  kit::setAccessibleRole(row.obj, QAccessible::ListItem);
  row.obj->setAccessibleName(QString::fromStdString(
      rowSpokenText(t, t.PublicURL.empty() ? "not assigned yet" : t.PublicURL, pillLook.text, lease.text)));
  if (!t.PublicURL.empty()) {
    // Ctrl+C with the focus on one of the row's controls copies its public URL.
    auto* copyKey = new QShortcut(QKeySequence::Copy, row.obj, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
    connect(copyKey, &QShortcut::activated, this, [this, b = row.copyBtn, t] { onCopyURL(b, t); });
  }
  // Hidden buttons that were not placed in the row still need an owner.
  if (!row.copyBtn->parent()) row.copyBtn->setParent(row.obj);
  if (!row.openBtn->parent()) row.openBtn->setParent(row.obj);
  // Needs bg and accent, so it comes after both are created; it gives a row that starts ticked its
  // wash and bar.
  applyRowSelection(row);
  return row.obj;
}

void TunnelsPage::applyRowSelection(tunnelRow& row) {
  // The background is null until renderTunnelRow has run, so there is nothing to paint yet.
  if (!row.bg) return;
  row.bg->fill = row.selected ? selectedWash : transparent;
  row.bg->update();
  setShown(row.accent, row.selected);
}
}  // namespace zl::views
