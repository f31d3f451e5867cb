// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/ResultsModel.h"

#include "platform/File.h"

namespace {
// The meaning of `detail` depends on the outcome: for a repair it names the kept original, for a
// failure it is the reason, as in "could not be read (disk error)", and for the others it is
// ignored.
QString DoneText(SongOutcome outcome, const QString& detail) {
  const auto because = [&detail](const char* what) {
    return detail.isEmpty() ? QLatin1String(what) : QStringLiteral("%1 (%2)").arg(QLatin1String(what), detail);
  };
  switch (outcome) {
    case SongOutcome::Fine:
    case SongOutcome::NeedsRepair:
    case SongOutcome::MacosFile: return QStringLiteral("left as it is");
    case SongOutcome::Repaired:
      return detail.isEmpty() ? QStringLiteral("repaired")
                              : QStringLiteral("repaired, original kept as %1").arg(DisplayText(detail));
    case SongOutcome::Unreadable: return because("could not be read");
    case SongOutcome::Unrepaired: return because("could not be repaired");
    case SongOutcome::MacosFileRemoved: return QStringLiteral("removed");
    case SongOutcome::CutOff: return QStringLiteral("not checked");
  }
  return {};
}
}  // namespace

void ResultsModel::Clear(const QByteArray& root) {
  beginResetModel();
  // Paths are later joined as root, '/' and song, so trailing slashes go: "/media/card//" becomes
  // "/media/card", while a lone "/" stays.
  m_root = root;
  while (m_root.size() > 1 && m_root.endsWith('/')) m_root.chop(1);
  m_rows.clear();
  m_index.clear();
  endResetModel();
}

// New rows go at the end and none is removed singly, so the row numbers held in m_index stay valid
// until Clear.
int ResultsModel::RowOf(const QByteArray& song) {
  if (const auto found = m_index.constFind(song); found != m_index.cend()) return *found;
  const int row = int(m_rows.size());
  beginInsertRows({}, row, row);
  m_rows.push_back({song, {}, {}, SongOutcome::Fine, false});
  m_index.insert(song, row);
  endInsertRows();
  return row;
}

void ResultsModel::Changed(int row) {
  emit dataChanged(index(row, 0), index(row, Columns - 1));
}

// A song line opens or restarts a row, a verdict fills in what was found, and the outcome ends it.
// A verdict for a song without a row is dropped, but an outcome makes the row if needed.
void ResultsModel::Take(const RunEvent& event) {
  if (event.subject.isEmpty()) return;
  if (event.message == WM_CHECK_LOG && event.kind == LINE_SONG) {
    // A song met again (put back by an interrupted repair's recovery) starts its row afresh.
    const int row = RowOf(event.subject);
    m_rows[row] = {event.subject, {}, {}, SongOutcome::Fine, false};
    Changed(row);
  } else if (event.message == WM_CHECK_LOG && event.kind == LINE_VERDICT && m_index.contains(event.subject)) {
    const int row = m_index.value(event.subject);
    m_rows[row].found = event.text;
    Changed(row);
  } else if (event.message == WM_SONG_DONE) {
    const int row = RowOf(event.subject);
    // Taken only after RowOf, which may append to m_rows and move its storage.
    Row& song = m_rows[row];
    song.outcome = SongOutcome(event.kind);
    song.ended = true;
    song.done = DoneText(song.outcome, event.text);
    // A verdict already received is kept; outcomes not named here leave the column empty.
    if (song.found.isEmpty())
      song.found = song.outcome == SongOutcome::Fine         ? QStringLiteral("conforms")
                   : song.outcome == SongOutcome::Unreadable ? QStringLiteral("unreadable")
                   : song.outcome == SongOutcome::CutOff     ? QString()
                                                             : song.found;
    Changed(row);
  }
}

// With root "/card", the song "a/b/x" gives "/card/a/b" and "x" gives "/card".
QByteArray ResultsModel::FolderOf(int row) const {
  const QByteArray path = m_root + '/' + m_rows.value(row).song;
  return path.left(path.lastIndexOf('/'));
}

// A row starts as Fine, so a song still being checked is no problem until its outcome arrives; one
// cut off then counts as one.
bool ResultsModel::IsProblem(int row) const {
  return m_rows.value(row).outcome != SongOutcome::Fine;
}

QSet<QByteArray> ResultsModel::SongsNeedingRepair() const {
  QSet<QByteArray> songs;
  for (const Row& row : m_rows)
    if (row.outcome == SongOutcome::NeedsRepair) songs.insert(m_root + '/' + row.song);
  return songs;
}

// Rows come in the order they were added, whatever sorting or filtering the view applies.
QString ResultsModel::Text() const {
  QString text;
  for (const Row& row : m_rows) text += QStringLiteral("%1\t%2\t%3\n").arg(DisplayPath(row.song), row.found, row.done);
  return text;
}

// The table is flat: a valid parent is a cell, and cells have no children.
int ResultsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(m_rows.size());
}

int ResultsModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : Columns;
}

QVariant ResultsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= m_rows.size()) return {};
  const Row& row = m_rows[index.row()];
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  switch (index.column()) {
    case Song: return DisplayPath(row.song);
    case Found: return row.found;
    case Done: return row.done;
    default: return {};
  }
}

QVariant ResultsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    case Song: return QStringLiteral("Song");
    case Found: return QStringLiteral("Found");
    case Done: return QStringLiteral("Done");
    default: return {};
  }
}

void ResultsFilter::SetProblemsOnly(bool only) {
  m_problemsOnly = only;
  // The flag is unknown to the base class, so the rows must be tested again explicitly.
  invalidateFilter();
}

// The cast requires the source model to be a ResultsModel.
bool ResultsFilter::filterAcceptsRow(int sourceRow, const QModelIndex&) const {
  return !m_problemsOnly || static_cast<const ResultsModel*>(sourceModel())->IsProblem(sourceRow);
}
