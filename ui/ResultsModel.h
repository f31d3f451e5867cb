// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The results list beside the log: every song of the last run with its path below the card's
// root, what the check found and what was done, fed by the run's events.

#include "check/CheckListener.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QSortFilterProxyModel>
#include <QVector>

class ResultsModel : public QAbstractTableModel {
public:
  enum Column { Song, Found, Done, Columns };

  using QAbstractTableModel::QAbstractTableModel;

  // A new run over the card at `root`: the rows of the last one go.
  void Clear(const QByteArray& root);
  // One event of the run; only songs, their verdicts and outcomes count.
  void Take(const RunEvent& event);

  // The song's folder on the card, as the file system names it.
  QByteArray FolderOf(int row) const;
  // Whether something was found in the song of `row`.
  bool IsProblem(int row) const;
  // The songs found to need repair, by their paths as the walk names them.
  QSet<QByteArray> SongsNeedingRepair() const;
  // The list as text, a row a line and the columns split by tabs, for the saved log.
  QString Text() const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
  struct Row {
    QByteArray song;  // below the root
    QString found, done;
    SongOutcome outcome = SongOutcome::Fine;
    bool ended = false;
  };
  // The row of `song`, made where there is none.
  int RowOf(const QByteArray& song);
  void Changed(int row);

  QByteArray m_root;
  QVector<Row> m_rows;
  QHash<QByteArray, int> m_index;
};

// The results list as shown: sorted by any column, and with only the problems where asked.
class ResultsFilter : public QSortFilterProxyModel {
public:
  using QSortFilterProxyModel::QSortFilterProxyModel;
  void SetProblemsOnly(bool only);

protected:
  bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
  bool m_problemsOnly = false;
};
