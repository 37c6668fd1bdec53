// Read access to the sidebar's widgets (navigation entries, connection card, user block), for
// tests.
#pragma once

#include "ui/kit/canvas.h"
#include "ui/kit/controls.h"
#include "ui/kit/text_widgets.h"
#include "ui/views/sidebar.h"

namespace zl::views {

class SidebarProbe {
 public:
  // One navigation entry.
  class Nav {
   public:
    explicit Nav(navItem& item) : item_(item) {}

    // The entry itself, for its hover and selection calls.
    navItem& item() const { return item_; }
    bool selected() const { return item_.selected; }
    kit::Rect* bg() const { return item_.bg; }
    kit::Rect* bar() const { return item_.bar; }
    kit::Text* label() const { return item_.label; }
    kit::pill* badge() const { return item_.badge; }
    kit::tapTarget* obj() const { return item_.obj; }

   private:
    navItem& item_;
  };

  explicit SidebarProbe(const Sidebar& sidebar) : s_(sidebar) {}

  Nav nav(page p) const { return Nav(*s_.nav[static_cast<size_t>(p)]); }
  kit::Circle* connDot() const { return s_.connDot; }
  kit::Text* connLabel() const { return s_.connLabel; }
  kit::Text* connDetail() const { return s_.connDetail; }
  kit::Text* avatar() const { return s_.avatar; }
  kit::pill* plan() const { return s_.plan; }
  kit::uiButton* signOutBtn() const { return s_.signOutBtn; }

 private:
  const Sidebar& s_;
};

}  // namespace zl::views
