// The Traffic page: what came through the connected tunnels in this session.
//
//   - one line per connected tunnel with its counters (open and total connections, bytes in and
//     out with their rates), refreshed once a second while the page is shown;
//   - the captured HTTP exchanges, newest first, filtered by text and by tunnel; the list takes
//     what the capture store holds in batches, a few times a second;
//   - the selected exchange in detail: request and response with their headers and bodies
//     (credentials masked until the user shows them), Replay, Replay with changes, Copy as curl;
//   - Export HAR (selected or all, to a file the user picks) and Clear.
//
// The capture lives in memory only: it is cleared when the connection ends, on sign-out and when
// the app quits. Credentials never go to the Activity log: the page logs no traffic at all.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "core/traffic/follow.h"
#include "core/traffic/replay.h"
#include "ui/kit/controls.h"
#include "ui/kit/text_widgets.h"
#include "ui/views/main_view.h"
#include "ui/views/traffic/exchange_model.h"

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QTableView;
class QTabWidget;

namespace zl::views {

class TrafficPage : public QObject {
  Q_OBJECT

 public:
  TrafficPage(MainView& view, PageHooks& hooks, std::shared_ptr<traffic::Inspector> inspector);
  ~TrafficPage() override;

  // The page object behind a page widget built by buildTrafficPage, or null.
  static TrafficPage* of(QWidget* pageRoot);

  QWidget* root() const { return root_; }
  traffic::Inspector& inspector() const { return *inspector_; }

  // Takes what the store got since the last call into the list (the poll timer calls it).
  void takeNewExchanges();
  // Re-reads every proxy's counters into the lines at the top.
  void refreshCounters();
  // Forgets everything captured: the store, the list and the detail pane.
  void clearCapture();

  // The exchange the detail pane shows, or null.
  ExchangePtr current() const;
  // Selects the row of an exchange (and shows it); false when it is not listed (or filtered out).
  bool select(std::uint64_t id);
  // The exchanges whose rows are selected, oldest first.
  std::vector<ExchangePtr> selectedExchanges() const;
  void setFilterText(const std::string& text);
  void setTunnelFilter(const std::string& tunnelId);

  void setCredentialsShown(bool shown);
  bool credentialsShown() const { return credentialsShown_; }

  // Replays the current exchange as captured, or after the editor (`withChanges`).
  void onReplay(bool withChanges);
  // Sends the current exchange again with these changes (what the editor's Send does).
  void replayWith(const traffic::ReplayChanges& changes);
  void onCopyCurl();
  void onExportHar();
  // Writes the HAR of `exchanges` to `path`; false (with the reason in the status line) on failure.
  bool exportHar(const std::vector<ExchangePtr>& exchanges, bool includeCredentials, const QString& path);

  // The tunnel's public address an exchange's URL starts with ("https://name.domain", or
  // "http://" and the request's Host).
  std::string publicBaseUrl(const traffic::Exchange& e) const;
  // The name shown for an exchange's tunnel.
  std::string tunnelName(const traffic::Exchange& e) const;

  // The page's controls in reading order.
  std::vector<QWidget*> tabStops() const;

  // Seams for tests: where an export goes (empty: cancelled), and the question asked before a
  // replay sends captured credentials again. Defaults: a save dialog and a message box.
  std::function<QString(QWidget* parent, const QString& suggestedName)> chooseSaveFile;
  std::function<bool(QWidget* parent, const QString& title, const QString& text)> confirm;
  // The export options dialog; returns false when cancelled. Default: the dialog.
  std::function<bool(QWidget* parent, int selectedCount, int allCount, bool& onlySelected, bool& withCredentials)>
      askExportOptions;
  // The replay editor; returns false when cancelled. Default: the dialog.
  std::function<bool(QWidget* parent, const traffic::Exchange& shown, traffic::ReplayChanges& changes)> editReplay;

 private:
  friend class TrafficPageProbe;

  QWidget* buildCounters();
  QWidget* buildList();
  QWidget* buildDetail();
  void showDetail();
  void updateListStatus();
  void refillTunnelFilter();
  void setStatus(const std::string& text, bool failure);
  void onConnection(const ConnectionState& s);

  MainView& view_;
  SharedState& st_;
  std::shared_ptr<traffic::Inspector> inspector_;
  std::uint64_t cursor_ = 0;
  std::uint64_t pendingSelect_ = 0;  // a replay's id, selected once it is listed
  // The replay button that had the focus when a replay started, and where the focus went when
  // it was disabled (GUI thread).
  QPointer<QWidget> replayFocus_;
  QPointer<QWidget> replayFocusMovedTo_;
  bool credentialsShown_ = false;
  bool wasIdle_ = true;
  orv::Context replayCtx_;
  orv::CancelFunc cancelReplays_;

  QWidget* root_ = nullptr;
  ExchangeModel* model_ = nullptr;
  ExchangeFilter* filter_ = nullptr;
  // The page's widgets; tests read them through TrafficPageProbe.
  kit::uiButton* exportBtn_ = nullptr;
  kit::uiButton* clearBtn_ = nullptr;
  kit::Box* counterBox_ = nullptr;
  std::vector<kit::Text*> counterLines_;
  QLineEdit* filterEdit_ = nullptr;
  QComboBox* tunnelCombo_ = nullptr;
  kit::Text* listStatus_ = nullptr;
  QTableView* table_ = nullptr;
  QWidget* emptyList_ = nullptr;
  kit::Text* detailTitle_ = nullptr;
  kit::Text* detailMeta_ = nullptr;
  kit::uiButton* replayBtn_ = nullptr;
  kit::uiButton* replayEditBtn_ = nullptr;
  kit::uiButton* curlBtn_ = nullptr;
  kit::uiButton* revealBtn_ = nullptr;
  kit::Text* status_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  QPlainTextEdit* requestText_ = nullptr;
  QPlainTextEdit* responseText_ = nullptr;
  QTimer pollTimer_;
  QTimer counterTimer_;
  QTimer copiedTimer_;
};

// The page factory for MainViewOptions::trafficPage: the page over the view's inspector.
QWidget* buildTrafficPage(MainView& view, PageHooks& hooks);

// The text the detail pane shows for one side of an exchange: the start line, the header fields
// (credentials masked unless `showCredentials`), a blank line, the body as bodyView shows it, and
// the trailers and the body's note after it.
std::string requestDetailText(const traffic::Exchange& e, bool showCredentials);
std::string responseDetailText(const traffic::Exchange& e, bool showCredentials);

}  // namespace zl::views
