// The Traffic page's two dialogs: the replay editor ("Replay with changes") and the options of a
// HAR export.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/traffic/replay.h"
#include "ui/kit/controls.h"

namespace zl::views {

// "Name: value" lines as header fields, in order; blank lines are skipped. Errors name the line:
// "line 2 of the headers has no colon: write each header as Name: value".
orv::Result<std::vector<traffic::Header>> parseHeaderLines(const std::string& text);

// The captured request in editable fields: method, target, header lines and body. A body that is
// not UTF-8 text, or was cut at capture, cannot be edited as text: it is sent as captured unless
// the user types a new one after ticking "Replace the body".
class ReplayEditor : public QDialog {
  Q_OBJECT

 public:
  ReplayEditor(QWidget* parent, const traffic::Exchange& shown);

  // What differs from the captured request (valid after accept()).
  const traffic::ReplayChanges& changes() const { return changes_; }

  QLineEdit* methodEntry;
  QLineEdit* targetEntry;
  QPlainTextEdit* headersEntry;
  QPlainTextEdit* bodyEntry;
  QCheckBox* replaceBody;  // only for a body that cannot be edited as text
  kit::callout* errorCallout;
  kit::uiButton* cancelBtn;
  kit::uiButton* sendBtn;

  void onSend();

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  const traffic::Exchange& shown_;
  std::string headersText_;
  std::string bodyText_;
  traffic::ReplayChanges changes_;
};

class HarExportDialog : public QDialog {
  Q_OBJECT

 public:
  HarExportDialog(QWidget* parent, int selectedCount, int allCount);

  QRadioButton* selectedOnly;
  QRadioButton* everything;
  QCheckBox* withCredentials;
  kit::uiButton* cancelBtn;
  kit::uiButton* exportBtn;
};

// Modal runs of the dialogs; false when cancelled.
bool runReplayEditor(QWidget* parent, const traffic::Exchange& shown, traffic::ReplayChanges& changes);
bool runHarExportDialog(QWidget* parent, int selectedCount, int allCount, bool& onlySelected, bool& withCredentials);

}  // namespace zl::views
