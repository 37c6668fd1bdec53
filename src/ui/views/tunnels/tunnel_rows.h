// The rows of the Tunnels page's list: what one row holds, and the helpers the list's header and
// its rows share. The page builds, renders and marks its rows in tunnel_rows.cpp.
#pragma once

#include <QCheckBox>
#include <QWidget>
#include <string>
#include <vector>

#include "core/api/records.h"
#include "ui/kit/controls.h"

namespace zl::views {

// One row of the list. Rows are rebuilt on every render; only the selected IDs survive.
struct tunnelRow {
  Tunnel tunnel;
  QCheckBox* check = nullptr;
  kit::uiButton* copyBtn = nullptr;
  kit::uiButton* openBtn = nullptr;
  kit::uiButton* deleteBtn = nullptr;
  kit::Rect* bg = nullptr;
  kit::Rect* accent = nullptr;
  bool selected = false;
  QWidget* obj = nullptr;  // the row's widget in the list
  kit::pill* statePill = nullptr;
  kit::truncText* leaseLine = nullptr;
};

namespace tunnel_list {

// A line of the list's columns (tick, tunnel, public URL, status, delete): the header and every row.
kit::Box* columnsRow(float padY, const std::vector<QWidget*>& cells);
// Shows or hides `w` and lets the boxes around it give back the room it took.
void setShown(QWidget* w, bool shown);
// What a screen reader says for a row, one sentence of the texts the row shows:
// "storefront-api, HTTP tunnel from 127.0.0.1:3000, public URL https://…, Active, Renews on …".
std::string rowSpokenText(const Tunnel& t, const std::string& url, const std::string& status,
                          const std::string& expiry);

}  // namespace tunnel_list
}  // namespace zl::views
