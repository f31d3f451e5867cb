// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's log as a record to keep: lines to select, copy and save, and the full text
// of a line too long for the list.

#include "ui/MurvelDlg.h"

#include "platform/File.h"

#include "MurvelVersion.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QFile>
#include <QHeaderView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QListWidget>
#include <QSaveFile>
#include <QStyle>
#include <QTableView>
#include <QToolTip>
#include <QUrl>
#include <QVBoxLayout>

void CMurvelDlg::SetupLog() {
  // Ranges of lines, and all of them with Ctrl+A, can be selected and copied.
  m_log->setSelectionMode(QAbstractItemView::ExtendedSelection);
  m_log->installEventFilter(this);
  m_log->viewport()->installEventFilter(this);
}

QString CMurvelDlg::LogText(bool selectedOnly) const {
  QString text;
  for (int row = 0; row < m_log->count(); ++row) {
    const QListWidgetItem* item = m_log->item(row);
    if (!selectedOnly || item->isSelected()) text += item->text() + QLatin1Char('\n');
  }
  return text;
}

void CMurvelDlg::OnCopyLog() {
  QApplication::clipboard()->setText(LogText());
}

// The log as a record of the run: what was run on which card and when, the log's lines as they
// stand, and what the last run did once it has ended.
QString CMurvelDlg::SavedLog() const {
  const QString card = m_job.rootPath.isEmpty() ? QStringLiteral("none chosen") : DisplayPath(m_job.rootPath);
  // The mode of the run the log holds, which the question off a card may have made a check
  // only; before any run, the mode the boxes set. Keeping originals is read live by the run.
  const bool ran = m_runTime.isValid();
  QString mode = QStringLiteral("check only, change nothing");
  if (!(ran ? m_job.dryRun : m_dryRun->isChecked()))
    mode = m_keepOriginals->isChecked() ? QStringLiteral("repair, keep original files as \".mp3.old\"")
                                        : QStringLiteral("repair, remove original files");
  if (ran ? m_job.thorough : m_thorough->isChecked()) mode += QStringLiteral(", every frame checked");
  if (ran ? m_job.sortPlayOrder : m_sortPlayOrder->isChecked()) mode += QStringLiteral(", play order put right");
  if (ran ? m_job.removeMacosFiles : m_removeMacos->isChecked())
    mode += QStringLiteral(", macOS metadata files removed");
  QString text = QStringLiteral("Murvel %1 log, saved %2\nCard: %3\nMode: %4\n\n")
                     .arg(QLatin1String(MURVEL_VERSION),
                          QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), card, mode);
  text += LogText();
  if (m_runEnded && !m_job.IsBusy()) text += QLatin1Char('\n') + m_job.Summary().Text() + QLatin1Char('\n');
  if (m_results.rowCount() > 0) text += QStringLiteral("\nSong\tFound\tDone\n") + m_results.Text();
  return text;
}

QWidget* CMurvelDlg::SetupResults() {
  auto* page = new QWidget(m_logTabs);
  page->setObjectName(QStringLiteral("IDC_RESULTS"));
  m_problemsOnly = new QCheckBox(QStringLiteral("Show pro&blems only"), page);
  m_problemsOnly->setObjectName(QStringLiteral("IDC_PROBLEMS_ONLY"));
  m_resultsView = new QTableView(page);
  m_resultsView->setObjectName(QStringLiteral("IDC_RESULTS_LIST"));
  m_resultsShown.setSourceModel(&m_results);
  m_resultsShown.setSortCaseSensitivity(Qt::CaseInsensitive);
  m_resultsView->setModel(&m_resultsShown);
  m_resultsView->setSortingEnabled(true);
  m_resultsView->sortByColumn(-1, Qt::AscendingOrder);  // the run's order until a column is chosen
  m_resultsView->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_resultsView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_resultsView->verticalHeader()->hide();
  // Rows as close as the log's lines; the song's path takes the room left by what was found
  // and done, whose texts are short.
  m_resultsView->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
  QHeaderView* columns = m_resultsView->horizontalHeader();
  columns->setSectionResizeMode(QHeaderView::Interactive);
  columns->setSectionResizeMode(0, QHeaderView::Stretch);
  columns->setDefaultSectionSize(fontMetrics().averageCharWidth() * 22);
  m_resultsView->setWordWrap(false);
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(2, 2, 2, 2);
  layout->addWidget(m_problemsOnly);
  layout->addWidget(m_resultsView);
  connect(m_problemsOnly, &QCheckBox::toggled, this, [this](bool only) { m_resultsShown.SetProblemsOnly(only); });
  connect(m_resultsView, &QAbstractItemView::activated, this, &CMurvelDlg::OpenFolderOf);
  m_openFolder = [](const QUrl& folder) { QDesktopServices::openUrl(folder); };
  return page;
}

void CMurvelDlg::OpenFolderOf(const QModelIndex& shown) {
  const QModelIndex row = m_resultsShown.mapToSource(shown);
  if (row.isValid()) m_openFolder(QUrl::fromLocalFile(QFile::decodeName(m_results.FolderOf(row.row()))));
}

void CMurvelDlg::OnSaveLog() {
  const QString path = m_pickLogFile();
  if (path.isEmpty()) return;
  // Written whole or not at all: an earlier file of that name stays until the new one is complete.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(SavedLog().toUtf8()) < 0 || !file.commit())
    ShowMessage(QStringLiteral("Could not save the log! %1 (%2)").arg(DisplayText(path), file.errorString()));
}

bool CMurvelDlg::LogEvent(QObject* watched, QEvent* event) {
  if (watched == m_log && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
    // The selected lines, in the log's order; the list itself would copy only the current one.
    QApplication::clipboard()->setText(LogText(true));
    return true;
  }
  if (watched == m_log->viewport() && event->type() == QEvent::ToolTip) {
    // A line cut short with "…" shows in full; a line that fits needs no tooltip.
    const auto* help = static_cast<QHelpEvent*>(event);
    const QListWidgetItem* item = m_log->itemAt(help->pos());
    const int margin = 2 * (m_log->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, m_log) + 1);
    if (item && m_log->fontMetrics().horizontalAdvance(item->text()) > m_log->visualItemRect(item).width() - margin)
      QToolTip::showText(help->globalPos(), item->text(), m_log->viewport());
    else QToolTip::hideText();
    return true;
  }
  return false;
}
