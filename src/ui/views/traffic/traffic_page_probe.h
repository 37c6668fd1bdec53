// Read access to the Traffic page's widgets and models, for tests.
#pragma once

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTableView>
#include <vector>

#include "ui/kit/controls.h"
#include "ui/views/traffic/exchange_model.h"
#include "ui/views/traffic/traffic_page.h"

namespace zl::views {

class TrafficPageProbe {
 public:
  explicit TrafficPageProbe(const TrafficPage& page) : p_(page) {}

  ExchangeModel* model() const { return p_.model_; }
  ExchangeFilter* filter() const { return p_.filter_; }
  kit::uiButton* exportBtn() const { return p_.exportBtn_; }
  kit::uiButton* clearBtn() const { return p_.clearBtn_; }
  // The counter lines at the top, one per connected tunnel (or the one "Not connected" line).
  const std::vector<kit::Text*>& counterLines() const { return p_.counterLines_; }
  QLineEdit* filterEdit() const { return p_.filterEdit_; }
  QComboBox* tunnelCombo() const { return p_.tunnelCombo_; }
  kit::Text* listStatus() const { return p_.listStatus_; }
  QTableView* table() const { return p_.table_; }
  QWidget* emptyList() const { return p_.emptyList_; }
  kit::Text* detailTitle() const { return p_.detailTitle_; }
  kit::Text* detailMeta() const { return p_.detailMeta_; }
  kit::uiButton* replayBtn() const { return p_.replayBtn_; }
  kit::uiButton* replayEditBtn() const { return p_.replayEditBtn_; }
  kit::uiButton* curlBtn() const { return p_.curlBtn_; }
  kit::uiButton* revealBtn() const { return p_.revealBtn_; }
  // The line under the actions: replay results, export results and failures.
  kit::Text* status() const { return p_.status_; }
  QTabWidget* tabs() const { return p_.tabs_; }
  QPlainTextEdit* requestText() const { return p_.requestText_; }
  QPlainTextEdit* responseText() const { return p_.responseText_; }

 private:
  const TrafficPage& p_;
};

}  // namespace zl::views
