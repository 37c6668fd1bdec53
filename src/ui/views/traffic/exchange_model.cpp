/*
 * Turns captured exchanges into table rows and cell texts for a Qt view. Batches enter through
 * addBatch, which places the rows and brackets its changes to rows_ with Qt's begin and end calls.
 * The view then asks data() for a cell, which takes its words from exchangeCellText and the tunnel
 * name from the callback given at construction. The filter sits on top as a proxy and reads the
 * exchanges through at(), not through the cell texts. Row numbers shift when rows are inserted, so
 * a lasting handle is the exchange id, turned back into a row by rowOf.
 */
#include "ui/views/traffic/exchange_model.h"

#include <QColor>
#include <QDateTime>
#include <QFont>
#include <algorithm>
#include <chrono>

#include "core/traffic/body_view.h"
#include "core/traffic/lines.h"
#include "core/traffic/redact.h"
#include "ui/kit/pure/palette.h"
#include "ui/kit/theme.h"

namespace zl::views {

namespace {

constexpr std::string_view kListMask = "••••••••";

// The length is passed along, so a NUL byte inside the text does not end it.
QString fromStd(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// The path and query of a target; an absolute-form target ("http://host/p") shows its path.
std::string pathOf(const std::string& target) {
  const size_t scheme = target.find("://");
  if (scheme == std::string::npos || target.front() == '/') return target;
  const size_t slash = target.find('/', scheme + 3);
  return slash == std::string::npos ? "/" : target.substr(slash);
}

kit::Color statusColor(const traffic::Exchange& e) {
  using namespace kit::palette;
  switch (traffic::statusClass(e.status)) {
    case 2:
      return successStrong;
    case 3:
      return infoText;
    case 4:
      return warningStrong;
    case 5:
      return dangerText;
    // Takes what falls outside classes 2 to 5.
    default:
      return muted;
  }
}

}  // namespace

QString exchangeCellText(const traffic::Exchange& e, int column, const std::string& tunnelName) {
  switch (column) {
    case ExchangeModel::colTime: {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.started.time_since_epoch()).count();
      return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(QStringLiteral("HH:mm:ss"));
    }
    case ExchangeModel::colTunnel:
      return fromStd(e.replay ? tunnelName + " (replay)" : tunnelName);
    case ExchangeModel::colMethod:
      return fromStd(e.method);
    case ExchangeModel::colPath:
      // Credentials in the query stay masked in the list; the detail pane can show them.
      return fromStd(pathOf(traffic::redactTarget(e.target, kListMask)));
    case ExchangeModel::colStatus: {
      // A status of 0 shows as a dash. An exchange that ended early gets the extra word, as in
      // "200 incomplete"; an upgraded one does not.
      QString s = e.status > 0 ? QString::number(e.status) : QStringLiteral("—");
      if (!e.complete && !e.upgraded) s += QStringLiteral(" incomplete");
      return s;
    }
    case ExchangeModel::colDuration:
      return fromStd(traffic::formatDuration(e.duration));
    case ExchangeModel::colSize:
      // Counts the response body only; the request's size appears in the detail pane.
      return fromStd(traffic::formatSize(e.response.bodySize));
    default:
      return {};
  }
}

ExchangeModel::ExchangeModel(std::function<std::string(const traffic::Exchange&)> tunnelName, QObject* parent)
    : QAbstractTableModel(parent), tunnelName_(std::move(tunnelName)) {}

void ExchangeModel::addBatch(const std::vector<ExchangePtr>& batch, std::size_t maxRows) {
  if (batch.empty()) return;
  // Exchanges that are not replays of a listed one go on top as one insertion (newest first).
  std::vector<ExchangePtr> top;
  std::vector<ExchangePtr> placed;
  for (const ExchangePtr& e : batch) {
    // A replay whose original is not listed yet goes on top like a new exchange, even when that
    // original is in this same batch, because rows_ has not changed at this point.
    if (e->replay && rowOf(e->replayOf) >= 0)
      placed.push_back(e);
    else
      top.push_back(e);
  }
  if (!top.empty()) {
    // Qt wants the announcement before the vector changes, with the last row included: three new
    // rows are 0 to 2.
    beginInsertRows({}, 0, static_cast<int>(top.size()) - 1);
    // The batch is oldest first and the rows newest first, so it is copied in reverse: 5, 6, 7
    // become rows 7, 6, 5.
    rows_.insert(rows_.begin(), top.rbegin(), top.rend());
    endInsertRows();
  }
  for (const ExchangePtr& e : placed) {
    // Looked up again, since the insertion above and earlier turns of this loop may have moved the
    // original down. Of two replays of one original, the later one lands directly above it and
    // below the earlier one.
    const int at = rowOf(e->replayOf);
    if (at < 0) continue;
    beginInsertRows({}, at, at);
    rows_.insert(rows_.begin() + at, e);
    endInsertRows();
  }
  if (rows_.size() > maxRows) {
    // Cuts from the bottom in one removal: with a limit of 500 and 503 rows, rows 500 to 502 go.
    beginRemoveRows({}, static_cast<int>(maxRows), static_cast<int>(rows_.size()) - 1);
    rows_.resize(maxRows);
    endRemoveRows();
  }
}

void ExchangeModel::clear() {
  // A reset makes attached views drop their selection, so an empty list does without one.
  if (rows_.empty()) return;
  beginResetModel();
  rows_.clear();
  endResetModel();
}

ExchangePtr ExchangeModel::at(int row) const {
  // Also catches the -1 that an invalid index gives as its row; data() and the page rely on the
  // null.
  if (row < 0 || row >= static_cast<int>(rows_.size())) return nullptr;
  return rows_[static_cast<size_t>(row)];
}

int ExchangeModel::rowOf(std::uint64_t id) const {
  const auto it = std::find_if(rows_.begin(), rows_.end(), [id](const ExchangePtr& e) { return e->id == id; });
  return it == rows_.end() ? -1 : static_cast<int>(it - rows_.begin());
}

int ExchangeModel::rowCount(const QModelIndex& parent) const {
  // The table is flat: a valid parent is a cell, and cells have no children.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ExchangeModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : colCount; }

QVariant ExchangeModel::data(const QModelIndex& index, int role) const {
  const ExchangePtr e = at(index.row());
  if (!e) return {};
  switch (role) {
    case Qt::DisplayRole:
      // A replay carries a mark in the list; a screen reader hears the word.
      if (index.column() == colTunnel && e->replay) return QStringLiteral("↻ ") + fromStd(tunnelName_(*e));
      return exchangeCellText(*e, index.column(), tunnelName_(*e));
    case Qt::AccessibleTextRole:
      return exchangeCellText(*e, index.column(), tunnelName_(*e));
    case IdRole:
      return QVariant::fromValue<qulonglong>(e->id);
    case Qt::ForegroundRole:
      // Tested before completeness, so the status cell keeps its status colour in an incomplete
      // row while the other cells turn muted.
      if (index.column() == colStatus) return kit::toQColor(statusColor(*e));
      if (!e->complete && !e->upgraded) return kit::toQColor(kit::palette::muted);
      return {};
    case Qt::FontRole:
      if (index.column() == colPath || index.column() == colMethod) return kit::kitFont(12, kit::styleMono);
      if (index.column() == colStatus) return kit::kitFont(13, kit::styleBold);
      return {};
    case Qt::TextAlignmentRole:
      if (index.column() == colDuration || index.column() == colSize)
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
      return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
    default:
      return {};
  }
}

QVariant ExchangeModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal) return {};
  if (role == Qt::TextAlignmentRole) {
    return QVariant::fromValue((section == colDuration || section == colSize ? Qt::AlignRight : Qt::AlignLeft) |
                               Qt::AlignVCenter);
  }
  if (role != Qt::DisplayRole) return {};
  // The section number is the index here, so the order must follow the Column enum.
  static const char* const names[colCount] = {"Time", "Tunnel", "Method", "Path", "Status", "Duration", "Size"};
  return section >= 0 && section < colCount ? QString::fromUtf8(names[section]) : QVariant();
}

void ExchangeFilter::setText(const std::string& text) {
  // Invalidating tests the rows again, so an unchanged text stops here.
  if (text == text_) return;
  text_ = text;
  invalidateFilter();
}

void ExchangeFilter::setTunnel(const std::string& tunnelId) {
  if (tunnelId == tunnel_) return;
  tunnel_ = tunnelId;
  invalidateFilter();
}

bool ExchangeFilter::filterAcceptsRow(int sourceRow, const QModelIndex&) const {
  // The cast is unchecked: the source model must be an ExchangeModel, as the Traffic page sets it.
  const auto* model = static_cast<const ExchangeModel*>(sourceModel());
  const ExchangePtr e = model->at(sourceRow);
  if (!e) return false;
  if (!tunnel_.empty() && e->tunnelId != tunnel_) return false;
  return traffic::matchesFilter(*e, text_);
}

}  // namespace zl::views
