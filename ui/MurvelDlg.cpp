// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/MurvelDlg.h"

#include "ui/AboutDlg.h"
#include "ui/DialogUnits.h"
#include "ui/Resources.h"

#include <QAction>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QThread>

#include <algorithm>
#include <utility>

namespace {
QPushButton* PushButton(QWidget* parent, const QString& text) {
  auto* button = new QPushButton(text, parent);
  // No default button: Enter presses the focused button, elsewhere it is the OK command.
  button->setAutoDefault(false);
  return button;
}

QProgressBar* ProgressBar(QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  bar->setTextVisible(false);
  bar->setValue(0);  // a new bar stands at its start, not in Qt's reset state
  return bar;
}

// A bar ignores a value outside its range; the nearer end of the bar shows it instead.
void SetPosition(QProgressBar* bar, int value) {
  bar->setValue(std::clamp(value, bar->minimum(), bar->maximum()));
}
}  // namespace

CMurvelDlg::CMurvelDlg() : m_hIcon(MainFrameIcon()) {
  setObjectName(QStringLiteral("IDD_MAIN"));
  setWindowTitle(QStringLiteral("RK410 / RK520 MP3 Checker Tool"));
  // A top-level window of its own, with a taskbar entry and minimise and maximise boxes.
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                 Qt::WindowCloseButtonHint);
  setFont(TemplateFont());
  const DialogUnits du(font());
  resize(du.X(TemplateWidth), du.Y(TemplateHeight));
  setMinimumSize(size());
  setAcceptDrops(true);

  // The template's controls, in its order, which is also the order of the Tab key. At the
  // template's size they stand where it puts them; a larger window gives the room to the log.
  auto* exit = Anchor(PushButton(this, QStringLiteral("E&xit")), "IDCANCEL", {269, 354, 84, 18}, Bottom | Right);
  m_progressTotal = Anchor(ProgressBar(this), "IDC_PROGRESS_TOTAL", {7, 290, 347, 17}, Bottom | Wider);
  m_selectDrive =
      Anchor(PushButton(this, QStringLiteral("&Select Drive")), "IDC_SELECT_DRIVE", {8, 354, 84, 18}, Bottom);
  m_startCheck =
      Anchor(PushButton(this, QStringLiteral("Start &Check")), "IDC_START_CHECK", {138, 354, 84, 18}, Bottom | Centred);
  m_logTabs = Anchor(new QTabWidget(this), "IDC_LOG_TABS", {7, 64, 347, 211}, Wider | Taller);
  m_log = new QListWidget(m_logTabs);
  m_log->setObjectName(QStringLiteral("IDC_LOG"));
  m_logTabs->addTab(m_log, QStringLiteral("&Log"));
  m_logTabs->addTab(SetupResults(), QStringLiteral("&Results"));
  m_log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  m_log->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_log->setUniformItemSizes(true);
  SetupLog();
  m_progressFile = Anchor(ProgressBar(this), "IDC_PROGRESS_FILE", {7, 326, 347, 17}, Bottom | Wider);
  m_fileStatusText = Anchor(StaticText(this, QString()), "IDC_FILE_STATUS", {10, 313, 340, 8}, Bottom | Wider);
  SetupStatusLine(m_fileStatusText);
  // Centred over the window at the logo's own size, as sharp as the screen can show it.
  m_logo = new QLabel(this);
  m_logo->setObjectName(QStringLiteral("IDB_LOGO"));
  ShowLogo();
  m_keepOriginals = Anchor(new QCheckBox(QStringLiteral("&Keep original files as \".mp3.old\""), this),
                           "IDC_KEEP_ORIGINALS", {10, 378, 174, 10}, Bottom | Shares);
  // Beside the box above, in the template's free room: a run that only reports.
  m_dryRun = Anchor(new QCheckBox(QStringLiteral("Check &only, change nothing"), this), "IDC_DRY_RUN",
                    {190, 378, 163, 10}, Bottom | Shares | SharesLeft);
  // Below the box above: a run that reads every frame of every song.
  m_thorough = Anchor(new QCheckBox(QStringLiteral("Check every &frame"), this), "IDC_THOROUGH", {10, 390, 174, 10},
                      Bottom | Shares);
  // Beside the box above: every folder of the CD folders put into play order.
  m_sortPlayOrder = Anchor(new QCheckBox(QStringLiteral("Sort into &play order"), this), "IDC_SORT",
                           {190, 390, 163, 10}, Bottom | Shares | SharesLeft);
  RememberBox(m_thorough, "thorough");
  RememberBox(m_sortPlayOrder, "sortPlayOrder");
  m_statusText = Anchor(StaticText(this, QStringLiteral("Ready. Please select SD Card Drive or Root Directory with MP3 "
                                                        "folders (1CD, 2Pop, 3Rock etc.)")),
                        "IDC_STATUS", {10, 280, 340, 8}, Bottom | Wider);
  SetupStatusLine(m_statusText);
  m_inputs = {exit, m_selectDrive, m_startCheck, m_keepOriginals, m_dryRun, m_thorough, m_sortPlayOrder};
  Arrange();
  SetupAccessibility();

  connect(exit, &QPushButton::clicked, this, &CMurvelDlg::reject);
  connect(m_selectDrive, &QPushButton::clicked, this, &CMurvelDlg::OnBnClickedSelectDrive);
  // The box counts for every song set aside after it changes, also during a run.
  connect(m_keepOriginals, &QCheckBox::toggled, this, [this](bool keep) { m_job.keepOriginals = keep; });
  m_pace.setSingleShot(true);
  m_pace.setInterval(100);
  connect(&m_pace, &QTimer::timeout, this, &CMurvelDlg::ShowPending);
  connect(m_startCheck, &QPushButton::clicked, this, &CMurvelDlg::OnBnClickedStartCheck);
  m_pickFolder = [this] { return PickFolder(); };
  m_pickLogFile = [this] {
    return QFileDialog::getSaveFileName(this, QStringLiteral("Save log"),
                                        QDir::home().filePath(QStringLiteral("murvel-log.txt")),
                                        QStringLiteral("Text files (*.txt);;All files (*)"));
  };
  // The first step has the focus, and it shows from the start.
  m_selectDrive->setFocus();

  OnInitDialog();
}

CMurvelDlg::~CMurvelDlg() {
  // The job waits for its worker, which finishes the songs under way and starts no other.
  m_job.Stop();
}

void CMurvelDlg::OnInitDialog() {
  // The window manager's own menu takes no item of ours: the window's context menu stands in
  // for it, with the window commands and, after a separator, the About box (also on F1).
  m_sysMenu = new QMenu(this);
  QAction* restore = m_sysMenu->addAction(QStringLiteral("Restore"), this, &QWidget::showNormal);
  m_sysMenu->addAction(QStringLiteral("Minimize"), this, &QWidget::showMinimized);
  QAction* maximize = m_sysMenu->addAction(QStringLiteral("Maximize"), this, &QWidget::showMaximized);
  m_sysMenu->addAction(QStringLiteral("Close"), this, &QWidget::close);
  connect(m_sysMenu, &QMenu::aboutToShow, this, [this, restore, maximize] {
    restore->setEnabled(isMaximized() || isMinimized());
    maximize->setEnabled(!isMaximized());
  });
  m_sysMenu->addSeparator();
  // After a check that changed nothing: the repairs of what it found, and only those.
  m_repairFound = m_sysMenu->addAction(QString(), this, &CMurvelDlg::OnRepairFound);
  m_repairFound->setVisible(false);
  // What --remove-macos-files does; the window has no room left for another row of boxes.
  m_removeMacos = m_sysMenu->addAction(QStringLiteral("Remove &macOS metadata files"));
  m_removeMacos->setCheckable(true);
  m_sysMenu->addAction(QStringLiteral("&Copy log"), this, &CMurvelDlg::OnCopyLog);
  QAction* save = m_sysMenu->addAction(QStringLiteral("&Save log..."), this, &CMurvelDlg::OnSaveLog);
  save->setShortcut(QKeySequence::Save);
  addAction(save);
  const QString aboutText = LoadString("IDS_ABOUTBOX");
  if (!aboutText.isEmpty()) {
    m_sysMenu->addSeparator();
    QAction* about = m_sysMenu->addAction(aboutText, this, &CMurvelDlg::OnAboutBox);
    about->setShortcut(QKeySequence(Qt::Key_F1));
    addAction(about);
  }
  // The window manager draws the minimised window from this icon: there is nothing to paint.
  setWindowIcon(m_hIcon);

  m_job.SetListener(this, this);
  m_job.jobs = QThread::idealThreadCount();  // a song a core
  m_progressTotal->setRange(0, 1000);
  m_progressFile->setRange(0, 1000);
}

void CMurvelDlg::OnBnClickedSelectDrive() {
  const QString path = m_pickFolder();
  if (!path.isEmpty()) ChooseCard(path);
}

void CMurvelDlg::ChooseCard(const QString& path) {
  if (m_running) return;  // a run keeps the card it started with, in its log and its summary
  // Added without being selected; a log at its end stays there.
  const bool following = LogAtItsEnd();
  m_log->addItem(QStringLiteral("Using %1 as root path").arg(DisplayText(path)));
  m_job.rootPath = QFile::encodeName(path);
  m_log->addItem(QStringLiteral("Now press Start Check to start!"));
  if (following) m_log->scrollToBottom();
  RememberCard(path);
  ShowCard(path);
}

void CMurvelDlg::OnBnClickedStartCheck() {
  // During a run the button is Stop.
  if (m_running) {
    StopRun(false);
    return;
  }
  m_job.onlySongs.clear();  // the whole card
  if (m_job.rootPath.isEmpty()) {
    const QString text = QStringLiteral("Please select our Music Card or Source Folder!");
    AppendAndShow({text});
    ShowMessage(text);
    return;
  }
  StartChecked(m_dryRun->isChecked());
}

void CMurvelDlg::StartChecked(bool checkOnly) {
  // Songs are re-encoded in place off a card only once the user has said yes: the question
  // comes before the run, which never waits for the window.
  if (!checkOnly && !InPlaceAllowed()) {
    AskInPlace();
    return;
  }
  StartRun(checkOnly);
}

void CMurvelDlg::OnRepairFound() {
  if (m_running) return;
  // Each is judged again first: a song changed since is repaired only if it still needs it.
  m_job.onlySongs = m_results.SongsNeedingRepair();
  if (!m_job.onlySongs.isEmpty()) StartChecked(false);
}

void CMurvelDlg::StartRun(bool checkOnly) {
  m_job.dryRun = checkOnly;
  m_job.thorough = m_thorough->isChecked();
  m_job.sortPlayOrder = m_sortPlayOrder->isChecked();
  m_job.removeMacosFiles = m_removeMacos->isChecked();
  m_results.Clear(m_job.rootPath);
  m_runTime.start();
  if (m_job.StartWorker()) {
    ShowRunning(true);
    return;
  }
  const QString text = QStringLiteral("The check could not be started.");
  AppendAndShow({text});
  ShowMessage(text);
}

void CMurvelDlg::NotifyRunEnd(const QString& text) {
  QDBusMessage notify = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  // Application, no notification to replace, icon, summary, body, no actions, no hints, the
  // server's own timeout. Sent without waiting for an answer: a desktop without a notification
  // server loses nothing.
  notify << QStringLiteral("Murvel") << 0U << QStringLiteral("murvel") << QStringLiteral("Murvel: check finished")
         << text << QStringList() << QVariantMap() << -1;
  QDBusConnection::sessionBus().send(notify);
}

void CMurvelDlg::OnAboutBox() {
  auto* about = new CAboutDlg(this);
  about->setAttribute(Qt::WA_DeleteOnClose);
  about->open();
}

void CMurvelDlg::OnRunEvent(const RunEvent& event) {
  m_results.Take(event);
  switch (event.message) {
    case WM_CHECK_LOG: OnCheckLog(event.text); break;
    case WM_CHECK_ALERT: OnCheckAlert(event.text); break;
    case WM_CHECK_STATUS: OnCheckStatus(event.text); break;
    case WM_CHECK_PROGRESS: OnCheckProgress(event.value); break;
    case WM_FILE_STATUS: OnFileStatus(event.text); break;
    case WM_FILE_PROGRESS: OnFileProgress(event.value); break;
    case WM_FILE_ERROR: OnFileError(event.text); break;
  }
}

void CMurvelDlg::OnCheckLog(const QString& text) {
  m_pending.lines << text;
  Pace();
}

void CMurvelDlg::OnCheckAlert(const QString& text) {
  m_pending.lines << text;
  ShowPending();
  // While the window waits for the run to end it takes no input: the log keeps the alert.
  if (!m_finishing) ShowMessage(text);
}

void CMurvelDlg::OnCheckStatus(const QString& text) {
  m_pending.status = text;
  Pace();
}

void CMurvelDlg::OnCheckProgress(int value) {
  m_pending.progress = value;
  Pace();
}

void CMurvelDlg::OnFileStatus(const QString& text) {
  m_pending.fileStatus = text;
  Pace();
}

void CMurvelDlg::OnFileProgress(int value) {
  m_pending.fileProgress = value;
  Pace();
}

void CMurvelDlg::OnFileError(const QString& report) {
  if (m_finishing) {
    OnCheckLog(report);
    return;
  }
  ShowPending();
  ShowMessage(report, false);
}

void CMurvelDlg::Pace() {
  // The first news after a quiet spell shows at once; what follows it waits for the pace.
  if (m_pace.isActive()) return;
  ShowPending();
  m_pace.start();
}

void CMurvelDlg::ShowPending() {
  Pending pending = std::exchange(m_pending, {});
  if (!pending.lines.isEmpty()) AppendAndShow(pending.lines);
  // Once stopped, the status line says so until the run's end.
  if (pending.status && !(m_running && m_job.IsStopping())) m_statusText->setText(*pending.status);
  if (m_running && m_job.IsStopping()) ShowStopping();  // the count of songs still being finished
  if (pending.progress) SetPosition(m_progressTotal, *pending.progress);
  if (pending.fileStatus) m_fileStatusText->setText(*pending.fileStatus);
  if (pending.fileProgress) SetPosition(m_progressFile, *pending.fileProgress);
}

void CMurvelDlg::OnCheckFinished(const CheckSummary& summary) {
  ShowPending();
  m_pace.stop();
  ShowRunning(false);
  ShowRunEnd(summary);
  const int found = summary.lookOnly ? int(m_results.SongsNeedingRepair().size()) : 0;
  m_repairFound->setText(found == 1 ? QStringLiteral("&Repair the 1 song found")
                                    : QStringLiteral("&Repair the %1 songs found").arg(found));
  m_repairFound->setVisible(found > 0 && m_job.dryRun);
  // A user who went to another window during a long run hears of its end from the desktop.
  if (!m_finishing && m_runTime.elapsed() > m_notifyAfter && !isActiveWindow()) NotifyRunEnd(summary.Text());
  if (!m_finishing) return;
  m_finishing = false;
  // No box of the window may outlive it, nor hold its end.
  for (QDialog* child : findChildren<QDialog*>())
    if (child->isVisible()) child->reject();
  QDialog::done(m_closeResult);
}

bool CMurvelDlg::LogAtItsEnd() const {
  const QScrollBar* bar = m_log->verticalScrollBar();
  return bar->value() >= bar->maximum();
}

void CMurvelDlg::AppendAndShow(const QStringList& lines) {
  // The log follows its new lines only while it is at its end: a user reading further up keeps
  // the place, and the selection.
  const bool following = LogAtItsEnd();
  m_log->addItems(lines);
  if (!following) return;
  const int last = m_log->count() - 1;
  m_log->setCurrentRow(last, QItemSelectionModel::ClearAndSelect);
  // As far as the list scrolls: to its end, the new line highlighted.
  m_log->scrollToItem(m_log->item(last), QAbstractItemView::PositionAtTop);
}

// The program's message box: its caption is the program's name; the answer is not used. It
// holds up neither the window nor the run, and a further one opens on top of it.
void CMurvelDlg::ShowMessage(const QString& text, bool withCancel) {
  auto* box = new QMessageBox(QMessageBox::Warning, QCoreApplication::applicationName(), text,
                              withCancel ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok, this);
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

bool CMurvelDlg::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_log || watched == m_log->viewport()) return LogEvent(watched, event);
  if (watched == m_statusText || watched == m_fileStatusText)
    return StatusLineEvent(static_cast<QLabel*>(watched), event);
  return QDialog::eventFilter(watched, event);
}

void CMurvelDlg::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // Enter presses the focused button; elsewhere (the log, a check box) it does nothing, so
    // that it never closes the window and its log.
    if (auto* button = qobject_cast<QPushButton*>(focusWidget())) button->click();
    return;
  }
  QDialog::keyPressEvent(event);
}

void CMurvelDlg::contextMenuEvent(QContextMenuEvent* event) {
  if (!m_finishing) m_sysMenu->popup(event->globalPos());
}

void CMurvelDlg::reject() {
  OnCancel();
}

void CMurvelDlg::OnCancel() {
  m_job.Stop();
  done(QDialog::Rejected);
}

void CMurvelDlg::done(int result) {
  if (!m_running) {
    QDialog::done(result);
    return;
  }
  // The songs under way are finished first: the window closes when it hears the run's end.
  m_closeResult = result;
  StopRun(true);
}

void CMurvelDlg::StopRun(bool thenClose) {
  m_job.Stop();
  m_finishing = m_finishing || thenClose;
  ShowStopping();
}

// Said at once, in the status line's own colours: only the controls that take input are greyed.
void CMurvelDlg::ShowStopping() {
  m_startCheck->setEnabled(false);
  if (m_finishing) {
    for (QWidget* input : m_inputs) input->setEnabled(false);
    for (QAction* action : actions()) action->setEnabled(false);  // F1, Ctrl+S: no box opens now
  }
  // A repair whose new file is not complete is given up at once: what is left are the songs
  // being written over, which are finished.
  const int underWay = m_job.RepairsUnderWay();
  m_statusText->setText(underWay == 0 ? QStringLiteral("Stopping, please wait...")
                        : underWay == 1
                            ? QStringLiteral("Stopping, please wait: finishing 1 song under way...")
                            : QStringLiteral("Stopping, please wait: finishing %1 songs under way...").arg(underWay));
}

void CMurvelDlg::ShowRunning(bool running) {
  m_running = running;
  m_startCheck->setText(running ? QStringLiteral("&Stop") : QStringLiteral("Start &Check"));
  for (QWidget* input : m_inputs) input->setEnabled(true);
  for (QAction* action : actions()) action->setEnabled(true);
  // One run, one card, one mode: what the run started with stays until its end.
  m_selectDrive->setEnabled(!running);
  m_dryRun->setEnabled(!running);
  m_thorough->setEnabled(!running);
  m_sortPlayOrder->setEnabled(!running);
  m_removeMacos->setEnabled(!running);
}
