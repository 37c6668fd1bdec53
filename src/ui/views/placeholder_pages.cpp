/*
 * Builds two simple pages from kit widgets: a tunnel list that is refilled from view.state() when
 * onTunnelsReloaded runs, and an account header whose text is fixed when it is built.
 */
#include "ui/views/placeholder_pages.h"

#include "ui/kit/controls.h"
#include "ui/kit/object.h"
#include "ui/kit/pure/palette.h"
#include "ui/kit/text_widgets.h"

namespace zl::views {

using namespace kit::palette;

QWidget* placeholderTunnelsPage(MainView& view, PageHooks& hooks) {
  kit::Text* summary = kit::newText("Loading tunnels…", muted, false, 13);
  kit::Box* list = kit::newVBox(6, {});
  QWidget* page = kit::newBorder(kit::newPadded(0, 20, 0, 0, kit::pageHeader("Tunnels", summary)), nullptr, nullptr,
                                 nullptr, {kit::newVBox(0, {list, kit::newSpacer()})});
  // Until the first successful reload the summary keeps its loading text.
  hooks.onTunnelsReloaded = [&view, summary, list] {
    const auto& tunnels = view.state().tunnels;
    summary->SetText(pluralize(static_cast<std::int64_t>(tunnels.size()), "tunnel", "tunnels"));
    // Rows are rebuilt from nothing: a reload that goes from three tunnels to two leaves two rows
    // and "2 tunnels".
    list->RemoveAll();
    for (const Tunnel& t : tunnels) list->Add(kit::newText(t.Name, ink, false, 14));
    list->Refresh();
  };
  return page;
}

QWidget* placeholderAccountPage(MainView& view, PageHooks&) {
  return kit::newBorder(kit::pageHeader("Account", kit::newText(view.c().UserEmail(), muted, false, 13)), nullptr,
                        nullptr, nullptr, {kit::newSpacer()});
}

}  // namespace zl::views
