// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The main window: picks the card's root, starts a check run and shows its log and progress.

#include "check/CheckJob.h"
#include "ui/ResultsModel.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <optional>
#include <vector>

class QCheckBox;
class QLabel;
class QListWidget;
class QMenu;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTableView;
class QUrl;

class CMurvelDlg : public QDialog, public CheckListener {
  Q_OBJECT

public:
  CMurvelDlg();
  ~CMurvelDlg() override;

  // Exit, Esc and the close box.
  void reject() override;
  // Every way of closing ends here: during a run the run stops, and the window closes once it
  // hears the run's end.
  void done(int result) override;

  void OnBnClickedSelectDrive();
  void OnBnClickedStartCheck();
  // Starts a run on the chosen card; one that changes nothing where `checkOnly`.
  void StartRun(bool checkOnly);
  // The same, asking first where songs off a card would be re-encoded.
  void StartChecked(bool checkOnly);
  // After a check that changed nothing: repairs the songs it found, and only those.
  void OnRepairFound();
  // Whether the songs of the chosen folder may be re-encoded in place without asking: it lies
  // on a memory card or other removable device, the user has said yes for it, or
  // MURVEL_REPAIR_OFF_CARD says so.
  bool InPlaceAllowed() const;
  // Asks whether to re-encode the songs of a folder that is not on a card in place, and starts
  // the run as answered: repairing, checking only, or not at all.
  void AskInPlace();
  void OnAboutBox();

  // A folder chosen with Select Drive, on the command line or by a drop: the card of the next run.
  void ChooseCard(const QString& path);
  // The chosen card in the caption, and the next step in the status line while no run is under way.
  void ShowCard(const QString& path);
  // What the run did, and what to do next.
  void ShowRunEnd(const CheckSummary& summary);
  // Shows `text` in the status line and has screen readers say it.
  void AnnounceStatus(const QString& text);
  // Every line of the log, or only the selected ones, in the log's order, each ended by a line break.
  QString LogText(bool selectedOnly = false) const;
  void OnCopyLog();
  void OnSaveLog();
  // Shrinks the window, and its minimum, to fit `available` (the screen's free area, frame
  // included) where the template is larger.
  void FitInto(const QSize& available);

  // What the run tells, on the dialog's thread: each event to its handler below.
  void OnRunEvent(const RunEvent& event) override;
  void OnCheckFinished(const CheckSummary& summary) override;
  // Lines and states are shown at the window's own pace (ShowPending); an alert at once.
  void OnCheckLog(const QString& text);
  void OnCheckAlert(const QString& text);
  void OnCheckStatus(const QString& text);
  void OnCheckProgress(int value);
  void OnFileStatus(const QString& text);
  void OnFileProgress(int value);
  void OnFileError(const QString& report);
  // Shows what the run told since the last time, at once.
  void ShowPending();

  // Where the folder picker starts: the card found at start, the card chosen last, where
  // removable media appear.
  QString PickerStart() const;
  // The folder picker: the chosen folder, or an empty text when it was cancelled.
  std::function<QString()> m_pickFolder;
  // A run longer than this, in milliseconds, ends with a desktop notification where the window
  // is not the active one.
  qint64 m_notifyAfter = 10000;
  // The desktop notification of a run's end, over D-Bus.
  void NotifyRunEnd(const QString& text);
  // Where the log is saved: the chosen file, or an empty text when it was cancelled.
  std::function<QString()> m_pickLogFile;
  // The mount points of the volumes that may be a card.
  std::function<QStringList()> m_mountedVolumes = &CMurvelDlg::MountedVolumes;
  static QStringList MountedVolumes();
  // Where exactly one of those holds CD folders, the status line proposes it and Select Drive
  // starts there; nothing is chosen without the user.
  void FindCard();
  QString m_foundCard;
  // Shows a song's folder in the file manager.
  std::function<void(const QUrl&)> m_openFolder;

  QIcon m_hIcon;
  QLabel* m_statusText;
  QLabel* m_fileStatusText;
  QListWidget* m_log;
  QTabWidget* m_logTabs;  // the log, and the results list beside it
  ResultsModel m_results;
  ResultsFilter m_resultsShown;
  QTableView* m_resultsView;
  QCheckBox* m_problemsOnly;
  CheckJob m_job;
  QProgressBar* m_progressTotal;
  QProgressBar* m_progressFile;
  QCheckBox* m_keepOriginals;
  QCheckBox* m_dryRun;         // check only: the run changes nothing on the card
  QCheckBox* m_thorough;       // every frame of every song judged; remembered from run to run
  QCheckBox* m_sortPlayOrder;  // the CD folders' folders put into play order; remembered
  // A box in the context menu: macOS metadata files met as songs are removed.
  QAction* m_removeMacos = nullptr;

  // The template's size in dialog units: the design's, one row taller for the boxes of the
  // whole-stream check and the play order.
  static constexpr int TemplateWidth = 361, TemplateHeight = 410;

protected:
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  // The log's tooltips and keys, the status lines' painting.
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void OnInitDialog();
  void OnCancel();
  void AppendAndShow(const QStringList& lines);
  // Scrolled to its last line: new lines are followed.
  bool LogAtItsEnd() const;
  // A message box that does not hold up the window: the run goes on while it is open.
  void ShowMessage(const QString& text, bool withCancel = true);
  // Stops the run after the songs under way; the window stays, or closes at the run's end.
  void StopRun(bool thenClose);
  void ShowStopping();
  // A run started or ended: what may be changed during a run is locked.
  void ShowRunning(bool running);
  // Shows what the run told now, or as soon as the window's pace allows.
  void Pace();
  QString PickFolder();
  void RememberCard(const QString& path);
  // A box as it was left, kept so under `key` in the settings when it changes.
  void RememberBox(QCheckBox* box, const char* key);
  bool LogEvent(QObject* watched, QEvent* event);
  bool StatusLineEvent(QLabel* line, QEvent* event);
  void SetupLog();
  // The results list's page: its box "Show problems only" over the list.
  QWidget* SetupResults();
  void OpenFolderOf(const QModelIndex& shown);
  void SetupStatusLine(QLabel* line);
  void ShowLogo();
  void Arrange();
  void SetupAccessibility();
  // The log as Save log writes it: a header, the lines, and the last run's summary.
  QString SavedLog() const;

  // A control and how it follows the window's edges when the window is not at its template size.
  struct Anchored {
    QWidget* control;
    QRect units;  // the template's geometry, in dialog units
    int follow;   // Follow flags
  };
  // Shares: in a window narrower than the template, the two check boxes of the last row each
  // give up half the width lost; the right one moves left by as much.
  enum Follow { Bottom = 1, Right = 2, Centred = 4, Wider = 8, Taller = 16, Shares = 32, SharesLeft = 64 };
  // A control of the template, named by its identifier; Arrange() places it.
  template <typename Control>
  Control* Anchor(Control* control, const char* identifier, const QRect& units, int follow) {
    control->setObjectName(QString::fromLatin1(identifier));
    m_anchored.push_back({control, units, follow});
    return control;
  }

  QMenu* m_sysMenu = nullptr;
  QAction* m_repairFound = nullptr;
  QLabel* m_logo = nullptr;
  QPushButton* m_startCheck = nullptr;
  QPushButton* m_selectDrive = nullptr;
  std::vector<Anchored> m_anchored;
  std::vector<QWidget*> m_inputs;  // what takes no input while the window waits for the run to end
  bool m_running = false;          // a run started and its end not yet heard
  bool m_finishing = false;        // closed during a run: the window closes at the run's end
  int m_closeResult = 0;
  bool m_fitted = false;     // fitted to its screen when first shown
  bool m_runEnded = false;   // a run has ended: the job holds its summary
  QByteArray m_inPlaceRoot;  // the folder off a card whose songs the user said may be re-encoded

  // What the run told and the window has yet to show; it shows at most ten times a second, so
  // that a run of many songs is not held up by painting.
  struct Pending {
    QStringList lines;
    std::optional<QString> status, fileStatus;
    std::optional<int> progress, fileProgress;
  };
  Pending m_pending;
  QTimer m_pace;
  QElapsedTimer m_runTime;  // since the run's start
};
