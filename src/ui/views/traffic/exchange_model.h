// The Traffic page's list of captured exchanges as a Qt item model: newest first, a replay
// right above the exchange it repeats, at most a store's worth of rows. Rows come in batches
// (one insertion per batch, however many exchanges it holds), so a burst of requests costs one
// layout and one repaint, not one per request. The filter model on top keeps the rows whose
// method, target, status or reason hold the filter text and whose tunnel is the chosen one.
#pragma once

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/traffic/exchange.h"

namespace zl::views {

using ExchangePtr = std::shared_ptr<const traffic::Exchange>;

class ExchangeModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { colTime, colTunnel, colMethod, colPath, colStatus, colDuration, colSize, colCount };
  // The role that gives a row's exchange id (a qulonglong).
  static constexpr int IdRole = Qt::UserRole + 1;

  // `tunnelName` gives the name shown for an exchange (the tunnel's, or the engine's proxy name).
  explicit ExchangeModel(std::function<std::string(const traffic::Exchange&)> tunnelName, QObject* parent = nullptr);

  // Adds a batch (oldest first, as the store hands them over) and drops the oldest rows beyond
  // `maxRows`. A replay goes right above its original when that is still listed.
  void addBatch(const std::vector<ExchangePtr>& batch, std::size_t maxRows);
  void clear();

  // The exchange of a row, or null.
  ExchangePtr at(int row) const;
  // The row of an exchange id, or -1.
  int rowOf(std::uint64_t id) const;
  const std::vector<ExchangePtr>& rows() const { return rows_; }
  std::string tunnelName(const traffic::Exchange& e) const { return tunnelName_(e); }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  std::function<std::string(const traffic::Exchange&)> tunnelName_;
  std::vector<ExchangePtr> rows_;  // newest first
};

// The text shown in a row's cell (also what a screen reader reads for it).
QString exchangeCellText(const traffic::Exchange& e, int column, const std::string& tunnelName);

class ExchangeFilter : public QSortFilterProxyModel {
  Q_OBJECT

 public:
  using QSortFilterProxyModel::QSortFilterProxyModel;
  // Empty text matches everything; an empty tunnel ID means every tunnel.
  void setText(const std::string& text);
  void setTunnel(const std::string& tunnelId);
  const std::string& text() const { return text_; }
  const std::string& tunnel() const { return tunnel_; }

 protected:
  bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

 private:
  std::string text_;
  std::string tunnel_;
};

}  // namespace zl::views
