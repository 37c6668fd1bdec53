/*
 * Shows the exchanges an inspector captures, with traffic counters, a filterable list and a detail
 * pane, and offers replay, curl copy and HAR export. A timer reads the store from a cursor onwards
 * and passes new exchanges to the model; the filter stands between model and table, so rows are
 * mapped whenever they cross it. A change of the current row leads to showDetail, which masks a
 * copy unless credentials are shown. Replays run in the background and put their result into the
 * same store, so they reach the list like other exchanges. Store, cursor and model are emptied
 * together in clearCapture.
 */
#include "ui/views/traffic/traffic_page.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <algorithm>
#include <map>

#include "base/text.h"
#include "core/traffic/body_view.h"
#include "core/traffic/curl.h"
#include "core/traffic/har.h"
#include "core/traffic/lines.h"
#include "core/traffic/redact.h"
#include "core/traffic/replay.h"
#include "ui/kit/accessible.h"
#include "ui/kit/pure/palette.h"
#include "ui/kit/theme.h"
#include "ui/views/traffic/traffic_dialogs.h"

namespace zl::views {

using namespace kit::palette;

namespace {

// What a masked credential reads as in the detail pane.
constexpr std::string_view kMask = "••••••••";

QString fromStd(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// The constructor stores the page under this key on its root widget, and of() reads it back.
const char* kPageProperty = "zl-traffic-page";

// The headers as "Name: value" lines.
void appendHeaders(std::string& out, const std::vector<traffic::Header>& headers) {
  for (const traffic::Header& h : headers) out += h.name + ": " + h.value + "\n";
}

void appendBody(std::string& out, const traffic::HttpMessage& m) {
  // The parts follow in the order body, trailers, note, each after a blank line. The note is
  // written even when there is no body.
  const traffic::BodyView body = traffic::bodyView(m);
  if (body.kind != traffic::BodyKind::kEmpty) {
    out += "\n" + body.text;
    // Closes the last body line, so that what follows starts on its own line.
    if (!body.text.empty() && body.text.back() != '\n') out += "\n";
  }
  if (!m.trailers.empty()) {
    out += "\nTrailers:\n";
    appendHeaders(out, m.trailers);
  }
  if (!body.note.empty()) out += "\n" + body.note + "\n";
}

// Looks at the request only, in its headers and its target. onReplay uses the answer to decide
// whether to ask, onCopyCurl to word its message.
bool hasCredentials(const traffic::Exchange& e) {
  for (const traffic::Header& h : e.request.headers) {
    if (traffic::isCredentialHeader(h.name)) return true;
  }
  // Redaction serves as the test: if it changes the target, the target held a credential.
  return traffic::redactTarget(e.target) != e.target;
}

// Only the header's own name is lowered, so the name asked for must be in lower case. The first
// match wins, and a missing header reads like an empty one.
std::string headerValue(const std::vector<traffic::Header>& headers, std::string_view name) {
  for (const traffic::Header& h : headers) {
    if (orv::ToLower(h.name) == name) return h.value;
  }
  return {};
}

// The brand blue at a fifth over white, opaque so that the alternating rows do not show through.
constexpr kit::Color kSelectedRow = kit::rgb(0xD1DFED);

// A colour as style sheets write it.
QString css(kit::Color c) { return kit::toQColor(c).name(QColor::HexArgb); }

// The list in the kit's card look: white, a light border, a quiet header row, the brand's wash
// for the selected row. The border keeps its width when focused (only its colour changes), or
// the rows would be drawn over the ring.
QString tableStyle() {
  // The seven colours fill %1 to %7 in this order; %2 and %3 appear twice.
  return QStringLiteral(
             "QTableView { background: %1; alternate-background-color: %2; border: 2px solid %3;"
             " selection-background-color: %4; selection-color: %5; outline: 0; }\n"
             "QTableView:focus { border: 2px solid %6; }\n"
             "QTableView::item:focus { border: none; outline: 0; }\n"
             "QHeaderView::section { background: %2; color: %7; border: none; border-bottom: 1px solid %3;"
             " padding: 6px 8px; font-weight: bold; font-size: 11px; }\n")
      .arg(css(surface), css(surfaceSunken), css(border), css(kSelectedRow), css(ink), css(brandBlue), css(muted));
}

// Request and Response as underlined tabs; the tab with the keyboard focus gets the ring.
QString tabStyle() {
  // Unselected tabs have transparent borders of the same width, so the text does not shift when
  // the underline or the focus ring appears.
  return QStringLiteral(
             "QTabWidget::pane { border: none; }\n"
             "QTabBar::tab { background: transparent; color: %1; padding: 6px 14px; margin-right: 4px;"
             " border: 2px solid transparent; border-bottom: 2px solid transparent; font-weight: bold; }\n"
             "QTabBar::tab:selected { color: %2; border-bottom: 2px solid %3; }\n"
             "QTabBar::tab:focus { border: 2px solid %3; border-radius: 6px; }\n")
      .arg(css(muted), css(ink), css(brandBlue));
}

QPlainTextEdit* detailText(const char* name) {
  auto* t = new QPlainTextEdit;
  t->setReadOnly(true);
  // Read-only, but the keyboard can still move through it and select.
  t->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
  t->setTabChangesFocus(true);
  t->setLineWrapMode(QPlainTextEdit::NoWrap);
  t->setFont(kit::kitFont(12, kit::styleMono));
  t->setAccessibleName(QString::fromUtf8(name));
  t->setMinimumHeight(120);
  return t;
}

}  // namespace

std::string requestDetailText(const traffic::Exchange& original, bool showCredentials) {
  // Masking is done on a copy before text is built, so the request line, headers and body come
  // from the same version and the shared exchange stays as captured.
  const traffic::Exchange e = showCredentials ? original : traffic::redactExchange(original, kMask);
  std::string out = e.method + " " + e.target + " " + e.version + "\n";
  appendHeaders(out, e.request.headers);
  appendBody(out, e.request);
  if (!e.request.complete) out += "\nThe request was not seen whole: the connection ended before it did.\n";
  return out;
}

std::string responseDetailText(const traffic::Exchange& original, bool showCredentials) {
  const traffic::Exchange e = showCredentials ? original : traffic::redactExchange(original, kMask);
  // A status of 0 stands for no response. Only an exchange that is not complete gets the sentence;
  // a complete one gives an empty text.
  if (e.status == 0) {
    return e.complete ? std::string() : "No response came: the connection ended before it.\n";
  }
  std::string out;
  // Interim responses come before the final one, for example "HTTP/1.1 100" above "HTTP/1.1 200
  // OK".
  for (int interim : e.interimStatuses) out += e.responseVersion + " " + std::to_string(interim) + "\n";
  out += e.responseVersion + " " + std::to_string(e.status) + (e.reason.empty() ? "" : " " + e.reason) + "\n";
  appendHeaders(out, e.response.headers);
  appendBody(out, e.response);
  if (e.upgraded) out += "\nThe connection switched protocols here; what followed was not captured.\n";
  // Left out after a protocol switch, which the sentence above already explains.
  if (!e.response.complete && !e.upgraded)
    out += "\nThe response was not seen whole: the connection ended before it did.\n";
  return out;
}

TrafficPage::TrafficPage(MainView& view, PageHooks& hooks, std::shared_ptr<traffic::Inspector> inspector)
    : view_(view), st_(view.state()), inspector_(std::move(inspector)) {
  // One context is shared by the page's replays; sign-out and the destructor cancel it.
  std::tie(replayCtx_, cancelReplays_) = orv::Context::WithCancel(orv::Context::Background());
  // The name is looked up when a cell is asked for, so it follows the tunnel list as it stands
  // then.
  model_ = new ExchangeModel([this](const traffic::Exchange& e) { return tunnelName(e); }, this);
  filter_ = new ExchangeFilter(this);
  filter_->setSourceModel(model_);

  exportBtn_ = kit::newButton("Export HAR…", "download", kit::btnSecondary, [this] { onExportHar(); });
  clearBtn_ = kit::newButton("Clear", "trash", kit::btnGhost, [this] { clearCapture(); });
  QWidget* header = kit::newPadded(
      0, 16, 0, 0,
      kit::pageHeader(
          "Traffic",
          kit::newText("Requests through your HTTP tunnels in this session. Kept in memory only.", muted, false, 13),
          {exportBtn_, clearBtn_}));

  // buildList has to run before the splitter is filled, because it creates emptyList_ and table_.
  QWidget* top = kit::newVBox(12, {header, buildCounters(), buildList()});
  auto* split = new QSplitter(Qt::Vertical);
  split->setChildrenCollapsible(false);
  split->addWidget(kit::newStack({emptyList_, table_}));
  split->addWidget(buildDetail());
  // Further height is shared 2 to 3 between the list and the detail pane; the sizes below are the
  // starting heights.
  split->setStretchFactor(0, 2);
  split->setStretchFactor(1, 3);
  split->setSizes({250, 390});
  root_ = kit::newBorder(top, nullptr, nullptr, nullptr, {kit::newPadded(10, 0, 0, 0, split)});
  root_->setProperty(kPageProperty, QVariant::fromValue(static_cast<QObject*>(this)));
  // Makes the page a child of its own root widget, so deleting the root deletes the page too.
  setParent(root_);

  // The handlers below reach their dialogs through these four members and do not open one
  // themselves.
  chooseSaveFile = [](QWidget* parent, const QString& suggested) {
    return QFileDialog::getSaveFileName(parent, QStringLiteral("Export HAR"), suggested,
                                        QStringLiteral("HAR files (*.har);;All files (*)"));
  };
  // Cancel is the default button, so pressing Enter straight away does not agree.
  confirm = [](QWidget* parent, const QString& title, const QString& text) {
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel) ==
           QMessageBox::Yes;
  };
  askExportOptions = [](QWidget* parent, int selected, int all, bool& onlySelected, bool& withCredentials) {
    return runHarExportDialog(parent, selected, all, onlySelected, withCredentials);
  };
  editReplay = [](QWidget* parent, const traffic::Exchange& shown, traffic::ReplayChanges& changes) {
    return runReplayEditor(parent, shown, changes);
  };

  // The hooks capture this page, so they must not be called once it is gone.
  hooks.onConnection = [this](const ConnectionState& s, bool) { onConnection(s); };
  hooks.onTunnelsReloaded = [this] {
    refillTunnelFilter();
    refreshCounters();
  };
  // Takes at once what the next poll would bring, and brings the counters up to date, which their
  // timer skips while the page is hidden.
  hooks.onShown = [this] {
    takeNewExchanges();
    refreshCounters();
  };
  hooks.onSignOut = [this] {
    cancelReplays_();
    clearCapture();
  };
  hooks.tabStops = [this] { return tabStops(); };

  // What arrives within a quarter of a second enters the list as one batch. This poll also runs
  // while the page is hidden, unlike the counter timer below.
  pollTimer_.setInterval(std::chrono::milliseconds(250));
  connect(&pollTimer_, &QTimer::timeout, this, [this] { takeNewExchanges(); });
  pollTimer_.start();
  counterTimer_.setInterval(std::chrono::seconds(1));
  connect(&counterTimer_, &QTimer::timeout, this, [this] {
    if (kit::isShown(root_)) refreshCounters();
  });
  counterTimer_.start();
  // onCopyCurl starts this timer; another copy within the 1.5 seconds starts the wait again, so
  // "Copied" stays up longer.
  copiedTimer_.setSingleShot(true);
  copiedTimer_.setInterval(std::chrono::milliseconds(1500));
  connect(&copiedTimer_, &QTimer::timeout, this, [this] { curlBtn_->SetText("Copy as curl"); });

  // Taken from the present state, so that a first report of idle on an already idle connection
  // does not count as its end.
  wasIdle_ = st_.status == statusIdle;
  // Puts the page into its empty state: action buttons disabled, hints in place of texts.
  showDetail();
  updateListStatus();
}

TrafficPage::~TrafficPage() {
  // Running replays hold copies of this context and a shared pointer to the inspector of their
  // own.
  cancelReplays_();
  // The capture belongs to the session this view was built for.
  inspector_->Store().Clear();
}

// Gives null for a null widget, and also for one that is not the root of a Traffic page, since the
// missing property reads as a null object.
TrafficPage* TrafficPage::of(QWidget* pageRoot) {
  if (!pageRoot) return nullptr;
  return qobject_cast<TrafficPage*>(pageRoot->property(kPageProperty).value<QObject*>());
}

QWidget* TrafficPage::buildCounters() {
  // Starts empty; refreshCounters adds the lines.
  counterBox_ = kit::newVBox(6, {});
  auto* bg = new kit::Rect(surface, border, 1, 12);
  return kit::newStack({bg, kit::newPadded(12, 12, 16, 16, counterBox_)});
}

QWidget* TrafficPage::buildList() {
  filterEdit_ = new QLineEdit;
  filterEdit_->setPlaceholderText(QStringLiteral("Filter by path, method or status"));
  filterEdit_->setAccessibleName(QStringLiteral("Filter requests"));
  filterEdit_->setClearButtonEnabled(true);
  // Covers typing, the clear button and setFilterText alike. The status line follows because the
  // number of shown rows may have changed.
  connect(filterEdit_, &QLineEdit::textChanged, this, [this](const QString& t) {
    filter_->setText(t.toStdString());
    updateListStatus();
  });
  tunnelCombo_ = new QComboBox;
  // A screen reader reads a combo box by its current entry; the description says what it picks.
  tunnelCombo_->setAccessibleName(QStringLiteral("Tunnel"));
  tunnelCombo_->setAccessibleDescription(QStringLiteral("Show the requests of one tunnel"));
  tunnelCombo_->setMinimumWidth(180);
  // The item data carries the tunnel ID; the null string becomes an empty ID, which the filter
  // takes as no restriction.
  tunnelCombo_->addItem(QStringLiteral("All tunnels"), QString());
  // Connected after the first entry is added: that entry changes the current index, and the
  // handler would reach updateListStatus before listStatus_ and table_ exist.
  connect(tunnelCombo_, &QComboBox::currentIndexChanged, this, [this](int i) {
    filter_->setTunnel(tunnelCombo_->itemData(i).toString().toStdString());
    updateListStatus();
  });
  listStatus_ = kit::newText("", muted, false, 12);

  table_ = new QTableView;
  table_->setModel(filter_);
  table_->setAccessibleName(QStringLiteral("Requests"));
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setShowGrid(false);
  table_->setWordWrap(false);
  table_->setAlternatingRowColors(true);
  // Tab goes on to the next control and does not walk through the cells; the arrow keys still move
  // in the table.
  table_->setTabKeyNavigation(false);
  table_->setFrameShape(QFrame::NoFrame);
  table_->setStyleSheet(tableStyle());
  table_->verticalHeader()->hide();
  table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table_->verticalHeader()->setDefaultSectionSize(28);
  QHeaderView* h = table_->horizontalHeader();
  h->setHighlightSections(false);
  h->setStretchLastSection(false);
  // Indexed by column. The 0 for the path is not used, since that column stretches over the space
  // the others leave.
  const int widths[ExchangeModel::colCount] = {76, 150, 76, 0, 110, 80, 80};
  for (int c = 0; c < ExchangeModel::colCount; ++c) {
    if (c == ExchangeModel::colPath) {
      h->setSectionResizeMode(c, QHeaderView::Stretch);
    } else {
      h->setSectionResizeMode(c, QHeaderView::Interactive);
      h->resizeSection(c, widths[c]);
    }
  }
  // Has to come after setModel, which gives the table a new selection model. The current row
  // decides the detail pane, replay and curl; the selected rows decide the count and the export.
  connect(table_->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this] { showDetail(); });
  connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { updateListStatus(); });

  emptyList_ = kit::newCenter({kit::newText(
      "No requests yet. Requests to your HTTP tunnels appear here while you are connected.", muted, false, 13)});

  QWidget* filters =
      kit::newBorder(nullptr, nullptr, nullptr, kit::newPadded(0, 0, 10, 0, tunnelCombo_), {filterEdit_});
  return kit::newVBox(8, {filters, listStatus_});
}

QWidget* TrafficPage::buildDetail() {
  detailTitle_ = kit::newText("", ink, true, 14);
  detailMeta_ = kit::newText("", muted, false, 12);
  replayBtn_ = kit::newButton("Replay", "refresh", kit::btnSecondary, [this] { onReplay(false); });
  replayEditBtn_ = kit::newButton("Replay with changes…", "", kit::btnSecondary, [this] { onReplay(true); });
  curlBtn_ = kit::newButton("Copy as curl", "copy", kit::btnSecondary, [this] { onCopyCurl(); });
  revealBtn_ =
      kit::newButton("Show credentials", "shield", kit::btnGhost, [this] { setCredentialsShown(!credentialsShown_); });
  status_ = kit::newText("", muted, false, 12);
  requestText_ = detailText("Request");
  responseText_ = detailText("Response");
  tabs_ = new QTabWidget;
  tabs_->setDocumentMode(true);
  tabs_->setStyleSheet(tabStyle());
  tabs_->addTab(requestText_, QStringLiteral("Request"));
  tabs_->addTab(responseText_, QStringLiteral("Response"));
  QWidget* actions = kit::newHBox(8, {replayBtn_, replayEditBtn_, curlBtn_, kit::newSpacer(), revealBtn_});
  QWidget* head = kit::newVBox(6, {detailTitle_, detailMeta_, actions, status_});
  return kit::newBorder(kit::newPadded(6, 8, 0, 0, head), nullptr, nullptr, nullptr, {tabs_});
}

// Falls back to the proxy name for an exchange without a tunnel ID and for one whose tunnel is no
// longer listed.
std::string TrafficPage::tunnelName(const traffic::Exchange& e) const {
  for (const Tunnel& t : st_.tunnels) {
    if (!e.tunnelId.empty() && t.ID == e.tunnelId) return t.Name;
  }
  return e.proxyName;
}

std::string TrafficPage::publicBaseUrl(const traffic::Exchange& e) const {
  for (const Tunnel& t : st_.tunnels) {
    if (!e.tunnelId.empty() && t.ID == e.tunnelId && !t.PublicURL.empty()) {
      // Trailing slashes are cut, so that a path starting with a slash can follow directly.
      std::string url = t.PublicURL;
      while (!url.empty() && url.back() == '/') url.pop_back();
      return url;
    }
  }
  // Without a listed public address, the Host header the client sent stands in, and "localhost"
  // when that is missing or empty.
  const std::string host = headerValue(e.request.headers, "host");
  return "http://" + (host.empty() ? std::string("localhost") : host);
}

void TrafficPage::takeNewExchanges() {
  // The cursor marks how far the store has been read. Keeping the returned one means the next call
  // asks only for what came later.
  traffic::CaptureStore::Batch batch = inspector_->Store().Since(cursor_);
  cursor_ = batch.cursor;
  // A quiet poll ends here and causes no repaint.
  if (batch.exchanges.empty()) return;
  // Using the store's own limit keeps the list from growing beyond what the store may hold.
  model_->addBatch(batch.exchanges, inspector_->Store().Limits().maxExchanges);
  // 0 means that nothing waits. An id that cannot be selected yet, for instance because the filter
  // hides it, is kept and tried again with the next batch.
  if (pendingSelect_ && select(pendingSelect_)) pendingSelect_ = 0;
  updateListStatus();
}

void TrafficPage::refreshCounters() {
  std::map<std::string, traffic::ProxyTraffic> byTunnel;
  for (traffic::ProxyTraffic& t : inspector_->Traffic()) byTunnel[t.tunnelId] = std::move(t);
  std::vector<std::string> lines;
  if (st_.connected) {
    // The lines follow the connection's tunnel order, not the order of the tunnel list.
    for (const std::string& id : st_.connection.tunnelIDs) {
      // The ID stands in for the name, without a type, when the tunnel is not in the list.
      std::string name = id;
      std::string type;
      for (const Tunnel& t : st_.tunnels) {
        if (t.ID == id) {
          name = t.Name;
          type = t.Type == "http" ? "HTTP" : t.Type == "tcp" ? "TCP" : t.Type;
        }
      }
      const auto it = byTunnel.find(id);
      // A tunnel with no traffic entry gets a line of zeros.
      const traffic::ProxyTraffic c = it == byTunnel.end() ? traffic::ProxyTraffic{} : it->second;
      const auto rate = [](double perSecond) {
        return traffic::formatSize(static_cast<std::int64_t>(perSecond)) + "/s";
      };
      lines.push_back(name + (type.empty() ? "" : " (" + type + ")") + " — " + std::to_string(c.openConnections) +
                      " open, " + std::to_string(c.totalConnections) + " total · ↓ in " +
                      traffic::formatSize(c.bytesIn) + " (" + rate(c.bytesInPerSecond) + ") · ↑ out " +
                      traffic::formatSize(c.bytesOut) + " (" + rate(c.bytesOutPerSecond) + ")");
    }
  }
  if (lines.empty()) lines.push_back("Not connected. Counters appear here for each tunnel while you are connected.");
  // Same number of lines: change the texts only (no layout pass, no flicker).
  if (lines.size() != counterLines_.size()) {
    counterBox_->RemoveAll();
    // RemoveAll takes the old texts out of the box, so the pointers to them are dropped with it.
    counterLines_.clear();
    for (size_t i = 0; i < lines.size(); ++i) {
      counterLines_.push_back(kit::newText("", inkSoft, false, 13));
      counterBox_->Add(counterLines_.back());
    }
  }
  // Both vectors have the same length here, whichever way the test above went.
  for (size_t i = 0; i < lines.size(); ++i) counterLines_[i]->SetText(lines[i]);
  counterBox_->Refresh();
}

void TrafficPage::clearCapture() {
  inspector_->Store().Clear();
  // Moves the cursor to the store's present position and drops the batch that comes with it, so
  // the next poll starts from the emptied state.
  cursor_ = inspector_->Store().Since(cursor_).cursor;
  // A replay still waiting to be selected belongs to the rows that go now.
  pendingSelect_ = 0;
  model_->clear();
  setStatus("", false);
  // A model reset clears the selection without the selection model's signals, so the detail pane
  // and the status line are refreshed by hand.
  showDetail();
  updateListStatus();
}

ExchangePtr TrafficPage::current() const {
  const QModelIndex at = table_->selectionModel()->currentIndex();
  if (!at.isValid()) return nullptr;
  // The table's index counts the filtered rows and must be mapped before the model can use it.
  return model_->at(filter_->mapToSource(at).row());
}

// Returns false both when the exchange is not listed and when the filter hides it; in those cases
// the selection stays as it was.
bool TrafficPage::select(std::uint64_t id) {
  const int row = model_->rowOf(id);
  if (row < 0) return false;
  const QModelIndex at = filter_->mapFromSource(model_->index(row, 0));
  if (!at.isValid()) return false;
  // Replaces a selection of several rows by this one and makes it current, which in turn brings up
  // its details.
  table_->selectionModel()->setCurrentIndex(at, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  table_->scrollTo(at);
  return true;
}

std::vector<ExchangePtr> TrafficPage::selectedExchanges() const {
  std::vector<ExchangePtr> out;
  for (const QModelIndex& i : table_->selectionModel()->selectedRows()) {
    if (ExchangePtr e = model_->at(filter_->mapToSource(i).row())) out.push_back(std::move(e));
  }
  // selectedRows does not promise an order, so the exchanges are sorted by id, as onExportHar does
  // for the full list.
  std::sort(out.begin(), out.end(), [](const ExchangePtr& a, const ExchangePtr& b) { return a->id < b->id; });
  return out;
}

// Goes through the field, so the visible text and the filter agree; textChanged does the
// filtering.
void TrafficPage::setFilterText(const std::string& text) { filterEdit_->setText(fromStd(text)); }

void TrafficPage::setTunnelFilter(const std::string& tunnelId) {
  const int i = tunnelCombo_->findData(fromStd(tunnelId));
  // An ID that is not in the box, such as that of a tunnel that is not HTTP, leaves the choice as
  // it is.
  if (i >= 0) tunnelCombo_->setCurrentIndex(i);
}

// The flag reaches beyond the detail pane: while it is set, onReplay does not ask about
// credentials and the curl command includes them. The list stays masked either way.
void TrafficPage::setCredentialsShown(bool shown) {
  credentialsShown_ = shown;
  revealBtn_->SetText(shown ? "Hide credentials" : "Show credentials");
  showDetail();
}

void TrafficPage::showDetail() {
  const ExchangePtr e = current();
  for (kit::uiButton* b : {replayBtn_, replayEditBtn_, curlBtn_, revealBtn_}) {
    if (e)
      b->Enable();
    else
      b->Disable();
  }
  if (!e) {
    detailTitle_->SetText("No request selected");
    detailMeta_->SetText("Select a request in the list to see its headers and bodies.");
    requestText_->clear();
    responseText_->clear();
    return;
  }
  // The title contains the target, so it is built from the masked copy. The line under it reads
  // the original for times, sizes and the client's address.
  const traffic::Exchange shown = credentialsShown_ ? *e : traffic::redactExchange(*e, kMask);
  std::string title = shown.method + " " + shown.target;
  if (shown.status > 0)
    title += " → " + std::to_string(shown.status) + (shown.reason.empty() ? "" : " " + shown.reason);
  if (!shown.complete && !shown.upgraded) title += " (incomplete)";
  if (shown.replay) title += " (replay)";
  detailTitle_->SetText(title);
  std::string meta = tunnelName(*e);
  if (!e->clientAddr.empty()) meta += " · from " + e->clientAddr;
  meta += " · " + exchangeCellText(*e, ExchangeModel::colTime, "").toStdString();
  meta += " · " + traffic::formatDuration(e->duration);
  // The time to the first byte is optional and left out when there is none.
  if (e->timeToFirstByte) meta += " (first byte after " + traffic::formatDuration(*e->timeToFirstByte) + ")";
  meta += " · request " + traffic::formatSize(e->request.bodySize) + ", response " +
          traffic::formatSize(e->response.bodySize);
  detailMeta_->SetText(meta);
  // Both functions get the original and do their own masking from the flag.
  requestText_->setPlainText(fromStd(requestDetailText(*e, credentialsShown_)));
  responseText_->setPlainText(fromStd(responseDetailText(*e, credentialsShown_)));
}

void TrafficPage::updateListStatus() {
  const int all = model_->rowCount();
  // Counts what the filter lets through, while the figure above counts the whole list. With 12
  // requests and no match the text reads "Showing 0 of 12 requests".
  const int shown = filter_->rowCount();
  std::string text;
  if (all == 0) {
    text = "No requests captured";
  } else if (shown == all) {
    text = pluralize(all, "request", "requests");
  } else {
    text = "Showing " + std::to_string(shown) + " of " + pluralize(all, "request", "requests");
  }
  const std::uint64_t dropped = inspector_->Store().Dropped();
  if (dropped > 0) text += " · " + std::to_string(dropped) + " older dropped over the limit";
  // A single selected row is not mentioned; the count appears from two on.
  const qsizetype selected = table_->selectionModel()->selectedRows().size();
  if (selected > 1) text += " · " + std::to_string(selected) + " selected";
  listStatus_->SetText(text);
  // Depends on the whole list and not on the filtered rows, so a filter without matches leaves an
  // empty table and not the "No requests yet" hint.
  emptyList_->setVisible(all == 0);
  table_->setVisible(all != 0);
}

void TrafficPage::refillTunnelFilter() {
  const QString chosen = tunnelCombo_->currentData().toString();
  // Clearing and refilling would fire currentIndexChanged and switch the filter to another tunnel
  // on the way.
  QSignalBlocker quiet(tunnelCombo_);
  tunnelCombo_->clear();
  tunnelCombo_->addItem(QStringLiteral("All tunnels"), QString());
  for (const Tunnel& t : st_.tunnels) {
    if (t.Type == "http") tunnelCombo_->addItem(fromStd(t.Name), fromStd(t.ID));
  }
  const int keep = tunnelCombo_->findData(chosen);
  tunnelCombo_->setCurrentIndex(keep >= 0 ? keep : 0);
  // With the signals blocked the handler does not run, so the filter is opened by hand when the
  // chosen tunnel is gone. When it is still there, the filter already has the right ID.
  if (keep < 0) filter_->setTunnel("");
}

void TrafficPage::setStatus(const std::string& text, bool failure) {
  status_->SetColor(failure ? dangerText : muted);
  status_->SetText(text);
  // Comes after SetText, so the alert goes out with the new text in place. Ordinary messages raise
  // none.
  if (failure) kit::notifyAlert(status_);
}

void TrafficPage::onConnection(const ConnectionState& s) {
  // When the connection ends, what it carried goes with it.
  const bool idle = statusVariantOf(s) == statusIdle;
  // Only the step into idle clears. Through the states connected, idle, idle, the capture is
  // cleared once, at the first idle.
  if (idle && !wasIdle_) clearCapture();
  wasIdle_ = idle;
  refreshCounters();
}

void TrafficPage::onReplay(bool withChanges) {
  const ExchangePtr e = current();
  if (!e) return;
  // Captured credentials are sent again only when the user says so: either they are shown, or
  // the user agrees here (the editor then shows them as they will be sent).
  if (hasCredentials(*e) && !credentialsShown_) {
    const QString question = QStringLiteral(
        "This request carries credentials (an Authorization or Cookie header, or a token in its address). "
        "The replay sends them again, as captured, to the tunnel's local address.");
    if (!confirm(root_->window(), QStringLiteral("Replay with credentials?"), question)) return;
  }
  traffic::ReplayChanges changes;
  // Without the editor, changes stays empty and the request goes out as captured. The editor gets
  // the unmasked exchange, and e keeps it alive while the dialog is open even if its row is
  // dropped meanwhile.
  if (withChanges && !editReplay(root_->window(), *e, changes)) return;
  replayWith(changes);
}

void TrafficPage::replayWith(const traffic::ReplayChanges& changes) {
  const ExchangePtr e = current();
  if (!e) return;
  // Taken from the present tunnel list, so a replay goes to the address the tunnel has now, which
  // may differ from the one at capture.
  std::string localAddr;
  for (const Tunnel& t : st_.tunnels) {
    if (t.ID == e->tunnelId) localAddr = t.LocalAddr;
  }
  if (localAddr.empty()) {
    setStatus("Replay failed: the tunnel of this request is no longer listed, so its local address is unknown.", true);
    return;
  }
  setStatus("Replaying to " + localAddr + "…", false);
  // Disabling a button takes its focus away; it comes back once the replay has reported, unless
  // the user has moved on by then.
  replayFocus_ = replayBtn_->hasFocus() ? replayBtn_ : (replayEditBtn_->hasFocus() ? replayEditBtn_ : nullptr);
  replayBtn_->Disable();
  replayEditBtn_->Disable();
  // Read after the buttons were disabled: this is where the focus went without the user. If it is
  // still there when the replay reports, the user has not moved on.
  replayFocusMovedTo_ = replayFocus_ ? QApplication::focusWidget() : nullptr;
  // The work below uses this copy, which keeps the inspector alive until the replay has ended.
  std::shared_ptr<traffic::Inspector> inspector = inspector_;
  // The outer function does the replay and touches no widget; changes to the page are left to the
  // function it returns.
  view_.runInBackground(
      [this, inspector, original = e, localAddr, changes, ctx = replayCtx_]() -> std::function<void()> {
        traffic::ReplayOptions opts;
        opts.changes = changes;
        // The replay's body is captured up to the same limit as the bodies of live traffic.
        opts.maxBodyCapture = inspector->Options().parser.maxBodyCapture;
        orv::Result<traffic::Exchange> r = traffic::replay(ctx, *original, localAddr, opts);
        // Stays 0 when the replay fails; the returned function then stops before it would use the
        // id.
        std::uint64_t id = 0;
        std::string summary;
        if (r.ok()) {
          const traffic::Exchange& x = r.value();
          summary = "Replayed to " + localAddr + ": " +
                    (x.status > 0 ? std::to_string(x.status) + (x.reason.empty() ? "" : " " + x.reason) : "no status") +
                    " in " + traffic::formatDuration(x.duration) + ".";
          // Adding the result to the store is what brings it into the list, through the same poll
          // as live requests.
          id = inspector->Store().Add(r.value());
        }
        const bool ok = r.ok();
        std::string err = ok ? std::string() : r.error().Text();
        return [this, ok, err = std::move(err), id, summary] {
          replayBtn_->Enable();
          replayEditBtn_->Enable();
          if (replayFocus_ && QApplication::focusWidget() == replayFocusMovedTo_)
            replayFocus_->setFocus(Qt::TabFocusReason);
          if (!ok) {
            setStatus("Replay failed: " + err, true);
            return;
          }
          setStatus(summary, false);
          // The poll may have listed the replay already; otherwise it is selected once listed.
          takeNewExchanges();
          // Fails while the filter hides the row as well; takeNewExchanges then tries the id
          // again.
          if (!select(id)) pendingSelect_ = id;
        };
      });
}

void TrafficPage::onCopyCurl() {
  const ExchangePtr e = current();
  QClipboard* clip = QGuiApplication::clipboard();
  if (!e || !clip) return;
  // The command follows what is on screen: credentials are included only while they are shown.
  clip->setText(fromStd(traffic::curlCommand(*e, publicBaseUrl(*e), {.includeCredentials = credentialsShown_})));
  curlBtn_->SetText("Copied");
  copiedTimer_.start();
  // The longer message appears only when something was in fact masked.
  setStatus(credentialsShown_ || !hasCredentials(*e)
                ? "Copied the curl command."
                : "Copied the curl command with its credentials as \"<redacted>\" (show credentials to include them).",
            false);
}

void TrafficPage::onExportHar() {
  const std::vector<ExchangePtr> selected = selectedExchanges();
  // Takes the whole list, including rows the filter hides. Reversing alone does not give id order,
  // because a replay sits beside its original: replay 9 of request 3 stands directly above 3.
  std::vector<ExchangePtr> all(model_->rows().rbegin(), model_->rows().rend());
  std::sort(all.begin(), all.end(), [](const ExchangePtr& a, const ExchangePtr& b) { return a->id < b->id; });
  if (all.empty()) {
    setStatus("Nothing to export yet.", false);
    return;
  }
  // Starting values for askExportOptions, with credentials off.
  bool onlySelected = selected.size() > 1;
  bool withCredentials = false;
  if (!askExportOptions(root_->window(), static_cast<int>(selected.size()), static_cast<int>(all.size()), onlySelected,
                        withCredentials))
    return;
  const QString path = chooseSaveFile(root_->window(), QStringLiteral("zephlane-traffic.har"));
  if (path.isEmpty()) return;
  // With nothing selected the choice of selected requests falls back to the whole list.
  exportHar(onlySelected && !selected.empty() ? selected : all, withCredentials, path);
}

bool TrafficPage::exportHar(const std::vector<ExchangePtr>& exchanges, bool includeCredentials, const QString& path) {
  std::vector<traffic::Exchange> records;
  records.reserve(exchanges.size());
  for (const ExchangePtr& e : exchanges) records.push_back(*e);
  const std::string har =
      traffic::harJson(records, [this](const traffic::Exchange& e) { return publicBaseUrl(e); },
                       {.includeCredentials = includeCredentials, .creatorVersion = view_.options().build.appVersion});
  // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failed
  // export leaves an existing file as it was.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) ||
      file.write(har.data(), static_cast<qint64>(har.size())) != static_cast<qint64>(har.size()) || !file.commit()) {
    setStatus("Export failed: " + file.errorString().toStdString(), true);
    return false;
  }
  setStatus("Exported " + pluralize(static_cast<std::int64_t>(exchanges.size()), "request", "requests") + " to " +
                path.toStdString() + (includeCredentials ? " with credentials." : " with credentials masked."),
            false);
  return true;
}

std::vector<QWidget*> TrafficPage::tabStops() const {
  // The tab bar stands for the tab widget, since it is the part that takes the keyboard focus.
  return {exportBtn_,     clearBtn_, filterEdit_, tunnelCombo_,    table_,       replayBtn_,
          replayEditBtn_, curlBtn_,  revealBtn_,  tabs_->tabBar(), requestText_, responseText_};
}

QWidget* buildTrafficPage(MainView& view, PageHooks& hooks) {
  std::shared_ptr<traffic::Inspector> inspector = view.options().traffic;
  // Without an inspector in the options the page makes its own, so the constructor and the later
  // calls have one to work with.
  if (!inspector) inspector = traffic::makeCapturingInspector();
  // Not deleted here: the page has made itself a child of the root that is returned.
  // TrafficPage::of finds it again from that widget.
  auto* page = new TrafficPage(view, hooks, std::move(inspector));
  return page->root();
}

}  // namespace zl::views
