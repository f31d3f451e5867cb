// SPDX-License-Identifier: GPL-3.0-or-later
// The main window and the About box, on the real dialogs in a real (offscreen) window: the
// template, the keys, the message boxes, check runs on generated cards, and the program's end
// while a file is being re-encoded.

#include "fixtures/Access.h"
#include "fixtures/CardImage.h"
#include "fixtures/Cli.h"
#include "fixtures/Fixtures.h"
#include "platform/Device.h"
#include "platform/Faults.h"
#include "platform/Process.h"
#include "ui/AboutDlg.h"
#include "ui/MurvelDlg.h"
#include "ui/Resources.h"

#include "MurvelVersion.h"

#include <QAccessible>
#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolTip>
#include <QtTest>

#include <lame/lame.h>
#include <soxr.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <functional>

using namespace Fixtures;

namespace {

const QString ReadyText =
    QStringLiteral("Ready. Please select SD Card Drive or Root Directory with MP3 folders (1CD, 2Pop, 3Rock etc.)");
const QString AboutItem = QStringLiteral("&Info über Murvel...");

// Runs `step` every few milliseconds, also inside the modal loops that the window opens, until
// it returns true. A step never blocks: whatever opens a modal loop is queued with Later().
class Repeat {
public:
  explicit Repeat(std::function<bool()> step) {
    QObject::connect(&m_timer, &QTimer::timeout, [this, step = std::move(step)] {
      if (step()) m_timer.stop();
    });
    m_timer.start(5);
  }
  bool finished() const { return !m_timer.isActive(); }

private:
  QTimer m_timer;
};

void Later(std::function<void()> action) {
  QMetaObject::invokeMethod(qApp, std::move(action), Qt::QueuedConnection);
}

QMessageBox* ActiveBox() {
  return qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
}

QStringList LogLines(const CMurvelDlg& dlg) {
  QStringList lines;
  for (int i = 0; i < dlg.m_log->count(); ++i) lines << dlg.m_log->item(i)->text();
  return lines;
}

// Whether a saved log's first line names this build and a time from `before` until now.
bool SavedBetween(const QString& firstLine, const QDateTime& before) {
  static const QRegularExpression header(QStringLiteral("^Murvel (\\S+) log, saved (.+)$"));
  const QRegularExpressionMatch match = header.match(firstLine);
  const QDateTime saved = QDateTime::fromString(match.captured(2), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  return match.hasMatch() && match.captured(1) == QLatin1String(MURVEL_VERSION) && saved >= before.addSecs(-1) &&
         saved <= QDateTime::currentDateTime();
}

QString LastLine(const CMurvelDlg& dlg) {
  return dlg.m_log->count() ? dlg.m_log->item(dlg.m_log->count() - 1)->text() : QString();
}

QPushButton* Button(QWidget& dialog, const char* identifier) {
  return dialog.findChild<QPushButton*>(QLatin1String(identifier));
}

// Triggers the item of the window's context menu that has `text`.
bool TriggerMenuItem(CMurvelDlg& dlg, const QString& text) {
  for (QAction* action : dlg.findChild<QMenu*>()->actions()) {
    if (action->text() != text) continue;
    action->trigger();
    return true;
  }
  return false;
}

// Closes the next message box with OK and keeps its text.
class BoxCloser {
public:
  BoxCloser()
      : m_repeat([this] {
          QMessageBox* box = ActiveBox();
          if (!box) return false;
          text = box->text();
          box->button(QMessageBox::Ok)->click();
          return true;
        }) {}
  bool finished() const { return m_repeat.finished(); }
  QString text;

private:
  Repeat m_repeat;
};

// Hears every call of the run right after the window has handled it. Made before the window,
// so that it outlives every call the window's end may still bring.
class Spy : public CheckListener {
public:
  using Observe = std::function<void(int message, const QString& text)>;

  void Attach(CMurvelDlg& dlg, Observe observe) {
    m_dlg = &dlg;
    m_observe = std::move(observe);
    dlg.m_job.SetListener(&dlg, this);
  }

  void OnRunEvent(const RunEvent& event) override { m_dlg->OnRunEvent(event), See(event.message, event.text); }
  void OnCheckFinished(const CheckSummary& summary) override {
    m_dlg->OnCheckFinished(summary), See(WM_CHECK_FINISHED, {});
  }

private:
  void See(int message, const QString& text) {
    if (m_observe) m_observe(message, text);
  }
  CMurvelDlg* m_dlg = nullptr;
  Observe m_observe;
};

// Where the window's worker posts: a test posts there as the worker would.
MessageTarget& Worker(CMurvelDlg& dlg) {
  return JobAccess::Window(dlg.m_job);
}

}  // namespace

class TestDialog : public QObject {
  Q_OBJECT

  // Shows the window and waits until it has the focus, as the user meets it.
  // With one worker, as most tests follow one song's repair step by step.
  static bool Open(CMurvelDlg& dlg, int jobs = 1) {
    dlg.m_job.jobs = jobs;
    dlg.show();
    return QTest::qWaitForWindowActive(&dlg);
  }

  // Picks `root` with Select Drive and starts a check with Start Check.
  static void Start(CMurvelDlg& dlg, const QString& root) {
    dlg.m_pickFolder = [root] { return root; };
    QTest::mouseClick(Button(dlg, "IDC_SELECT_DRIVE"), Qt::LeftButton);
    QTest::mouseClick(Button(dlg, "IDC_START_CHECK"), Qt::LeftButton);
  }

  // Waits until the worker of the `runs`-th run has made its last act and the window has
  // handled all it posted.
  static bool WaitForRunEnd(CMurvelDlg& dlg, int runs = 1) {
    return QTest::qWaitFor(
        [&] { return !dlg.m_job.IsBusy() && LogLines(dlg).count(QStringLiteral("Check finished!")) == runs; }, 120000);
  }

  // Presses Exit from within the first "decoding file..." event: the worker has begun to
  // re-encode a file, and the rest of its events are still to come. `observe` sees every call
  // after the window.
  static void ExitWhenDecoding(Spy& spy, CMurvelDlg& dlg, bool& exitPressed, Spy::Observe observe = {}) {
    spy.Attach(dlg, [&dlg, &exitPressed, observe](int message, const QString& text) {
      if (observe) observe(message, text);
      if (message == WM_FILE_STATUS && !exitPressed && text == QStringLiteral("decoding file...")) {
        exitPressed = true;
        QTest::mouseClick(Button(dlg, "IDCANCEL"), Qt::LeftButton);
      }
    });
  }

  QTemporaryDir m_config;

private slots:
  void initTestCase() {
    // The card chosen last is remembered in a folder of the test's own, not in the user's settings.
    QVERIFY(m_config.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
    // The tests' cards are folders on the machine's own disk: the window repairs them without
    // asking, as MURVEL_REPAIR_OFF_CARD lets a user have it; askBeforeRepairOffCard asks.
    qputenv("MURVEL_REPAIR_OFF_CARD", "1");
  }

  void initialState() {
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    QCOMPARE(dlg.windowTitle(), QStringLiteral("RK410 / RK520 MP3 Checker Tool"));
    QCOMPARE(Button(dlg, "IDCANCEL")->text(), QStringLiteral("E&xit"));
    QCOMPARE(Button(dlg, "IDC_SELECT_DRIVE")->text(), QStringLiteral("&Select Drive"));
    QCOMPARE(Button(dlg, "IDC_START_CHECK")->text(), QStringLiteral("Start &Check"));
    QCOMPARE(dlg.m_statusText->text(), ReadyText);
    QCOMPARE(dlg.m_fileStatusText->text(), QString());
    QCOMPARE(dlg.m_log->count(), 0);
    QCOMPARE(dlg.m_keepOriginals->text(), QStringLiteral("&Keep original files as \".mp3.old\""));
    QVERIFY(!dlg.m_keepOriginals->isChecked());
    QCOMPARE(dlg.m_dryRun->text(), QStringLiteral("Check &only, change nothing"));
    QVERIFY(!dlg.m_dryRun->isChecked());
    for (QProgressBar* bar : {dlg.m_progressTotal, dlg.m_progressFile}) {
      QCOMPARE(bar->minimum(), 0);
      QCOMPARE(bar->maximum(), 1000);
      QCOMPARE(bar->value(), 0);
    }
    // The first step has the focus, and it shows before any key is pressed.
    QCOMPARE(QApplication::focusWidget(), Button(dlg, "IDC_SELECT_DRIVE"));
    QVERIFY(dlg.testAttribute(Qt::WA_KeyboardFocusChange));
    QVERIFY(dlg.m_job.rootPath.isEmpty());
    QVERIFY(!dlg.m_job.IsBusy());
    QVERIFY(dlg.m_job.IsStopping());
    // The job reports to this window.
    QVERIFY(JobAccess::HasListener(dlg.m_job));
    // A window of its own that can be resized, minimised and maximised.
    QVERIFY(dlg.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(dlg.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    QCOMPARE(dlg.minimumSize(), dlg.size());
    QVERIFY(dlg.minimumSize() != dlg.maximumSize());
    QVERIFY(!dlg.windowIcon().isNull());
    QCOMPARE(dlg.windowIcon().availableSizes().size(), 7);
  }

  // The templates in dialog units: a quarter of the average character width, an eighth of the
  // character height, the average taken over the 52 letters and rounded to whole pixels. Larger
  // than its template, the main window gives the room to the log; `follow` says how a control
  // moves: with the bottom edge (B), the right edge (R), the middle (C), or grows wider (W) or
  // taller (T).
  void geometry_data() {
    QTest::addColumn<bool>("about");
    QTest::addColumn<QString>("control");
    QTest::addColumn<QRect>("units");
    QTest::addColumn<QString>("follow");
    // The window itself is its client area.
    QTest::newRow("main window") << false << "IDD_MAIN" << QRect(0, 0, 361, 410) << "";
    QTest::newRow("Exit") << false << "IDCANCEL" << QRect(269, 354, 84, 18) << "BR";
    QTest::newRow("overall bar") << false << "IDC_PROGRESS_TOTAL" << QRect(7, 290, 347, 17) << "BW";
    QTest::newRow("Select Drive") << false << "IDC_SELECT_DRIVE" << QRect(8, 354, 84, 18) << "B";
    QTest::newRow("Start Check") << false << "IDC_START_CHECK" << QRect(138, 354, 84, 18) << "BC";
    QTest::newRow("log and results") << false << "IDC_LOG_TABS" << QRect(7, 64, 347, 211) << "WT";
    QTest::newRow("file bar") << false << "IDC_PROGRESS_FILE" << QRect(7, 326, 347, 17) << "BW";
    QTest::newRow("file status") << false << "IDC_FILE_STATUS" << QRect(10, 313, 340, 8) << "BW";
    QTest::newRow("check box") << false << "IDC_KEEP_ORIGINALS" << QRect(10, 378, 174, 10) << "B";
    QTest::newRow("check-only box") << false << "IDC_DRY_RUN" << QRect(190, 378, 163, 10) << "B";
    QTest::newRow("every-frame box") << false << "IDC_THOROUGH" << QRect(10, 390, 174, 10) << "B";
    QTest::newRow("play-order box") << false << "IDC_SORT" << QRect(190, 390, 163, 10) << "B";
    QTest::newRow("status") << false << "IDC_STATUS" << QRect(10, 280, 340, 8) << "BW";
    // The logo's top edge is the template's; it is centred over the window.
    QTest::newRow("main logo") << false << "IDB_LOGO" << QRect(0, 3, 0, 0) << "C";
    QTest::newRow("About box") << true << "IDD_ABOUTBOX" << QRect(0, 0, 283, 223) << "";
    // The version line is centred where the template's shorter one stood; the credits name every
    // library, the warning and OK below them.
    QTest::newRow("version") << true << "IDC_VERSION" << QRect(15, 74, 250, 8) << "";
    QTest::newRow("credits") << true << "IDC_CREDITS" << QRect(15, 88, 243, 72) << "";
    QTest::newRow("OK") << true << "IDOK" << QRect(117, 202, 50, 14) << "";
    QTest::newRow("warning") << true << "IDC_WARNING" << QRect(15, 163, 252, 36) << "";
    QTest::newRow("About logo at") << true << "IDB_LOGO" << QRect(7, 7, 0, 0) << "";
  }

  void geometry() {
    QFETCH(bool, about);
    QFETCH(QString, control);
    QFETCH(QRect, units);
    QFETCH(QString, follow);
    CMurvelDlg main;
    CAboutDlg box(&main);
    QWidget& dialog = about ? static_cast<QWidget&>(box) : main;
    QWidget* widget = control == dialog.objectName() ? &dialog : dialog.findChild<QWidget*>(control);
    QVERIFY(widget);

    QCOMPARE(dialog.font().pointSize(), 8);
    const QFontMetrics metrics(dialog.font());
    const int baseX = qRound(
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 52.0);
    const int baseY = metrics.height();
    const auto px = [](int dialogUnits, int base, int per) { return qRound(dialogUnits * base / double(per)); };
    QRect expected(px(units.x(), baseX, 4), px(units.y(), baseY, 8), px(units.width(), baseX, 4),
                   px(units.height(), baseY, 8));
    const auto geometryOf = [&] { return widget == &dialog ? QRect(QPoint(0, 0), dialog.size()) : widget->geometry(); };
    if (control == QLatin1String("IDB_LOGO")) {
      // The picture shows the logo at its own pixel size.
      if (!about) expected.moveLeft((dialog.width() - 400) / 2);
      expected.setSize(QSize(400, 92));
      QCOMPARE(static_cast<QLabel*>(widget)->pixmap().size(), QSize(400, 92));
    }
    QCOMPARE(geometryOf(), expected);
    if (about) return;

    // Shown, the window keeps its template size on a screen with room for it.
    QVERIFY(Open(main));
    QCOMPARE(geometryOf(), expected);
    if (widget == &dialog) return;
    const QSize grow(150, 90);
    const QSize larger = main.size() + grow;
    main.resize(larger);
    QTRY_COMPARE(main.size(), larger);
    QRect grown = expected;
    if (follow.contains('B')) grown.translate(0, grow.height());
    if (follow.contains('R')) grown.translate(grow.width(), 0);
    if (follow.contains('C')) grown.translate(grow.width() / 2, 0);
    if (follow.contains('W')) grown.setWidth(grown.width() + grow.width());
    if (follow.contains('T')) grown.setHeight(grown.height() + grow.height());
    QCOMPARE(geometryOf(), grown);
    // The template's size is the smallest the window takes.
    main.resize(main.minimumSize() - grow);
    QTRY_COMPARE(geometryOf(), expected);
  }

  void tabOrder() {
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    QStringList order;
    for (int i = 0; i < 9; ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      order << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(order, (QStringList{"IDC_START_CHECK", "qt_tabwidget_tabbar", "IDC_LOG", "IDC_KEEP_ORIGINALS",
                                 "IDC_DRY_RUN", "IDC_THOROUGH", "IDC_SORT", "IDCANCEL", "IDC_SELECT_DRIVE"}));
  }

  void selectDrive_data() {
    QTest::addColumn<QString>("picked");
    QTest::newRow("folder") << "/media/card";
    QTest::newRow("drive root") << "/";
    // Printed as it stands, stored as the file system's bytes.
    QTest::newRow("name with %1 and umlaut") << "/media/Müsik %1 %s";
    QTest::newRow("cancelled") << QString();
  }

  void selectDrive() {
    QFETCH(QString, picked);
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    dlg.m_pickFolder = [] { return QStringLiteral("/earlier"); };
    QTest::mouseClick(Button(dlg, "IDC_SELECT_DRIVE"), Qt::LeftButton);
    int asked = 0;
    dlg.m_pickFolder = [&] {
      ++asked;
      return picked;
    };
    QTest::mouseClick(Button(dlg, "IDC_SELECT_DRIVE"), Qt::LeftButton);
    QCOMPARE(asked, 1);

    QStringList expected{"Using /earlier as root path", "Now press Start Check to start!"};
    if (picked.isEmpty()) {
      QCOMPARE(dlg.m_job.rootPath, QByteArray("/earlier"));
    } else {
      expected << QStringLiteral("Using %1 as root path").arg(picked) << "Now press Start Check to start!";
      QCOMPARE(dlg.m_job.rootPath, picked.toUtf8());
    }
    QCOMPARE(LogLines(dlg), expected);
    // Added without selecting.
    QVERIFY(dlg.m_log->selectedItems().isEmpty());
    QVERIFY(!dlg.m_job.IsBusy());
  }

  void startCheckWithoutRoot_data() {
    QTest::addColumn<QMessageBox::StandardButton>("answer");
    QTest::newRow("OK") << QMessageBox::Ok;
    QTest::newRow("Cancel") << QMessageBox::Cancel;
  }

  void startCheckWithoutRoot() {
    QFETCH(QMessageBox::StandardButton, answer);
    const QString text = QStringLiteral("Please select our Music Card or Source Folder!");
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    QString shown, caption;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QWidget* owner = nullptr;
    QStringList logWhileOpen;
    Repeat closer([&] {
      QMessageBox* box = ActiveBox();
      if (!box) return false;
      shown = box->text();
      caption = box->windowTitle();
      icon = box->icon();
      buttons = box->standardButtons();
      owner = box->parentWidget();
      logWhileOpen = LogLines(dlg);
      box->button(answer)->click();
      return true;
    });
    QTest::mouseClick(Button(dlg, "IDC_START_CHECK"), Qt::LeftButton);
    QTRY_VERIFY(closer.finished());

    QCOMPARE(shown, text);
    QCOMPARE(caption, QCoreApplication::applicationName());
    QCOMPARE(icon, QMessageBox::Warning);
    QCOMPARE(buttons, QMessageBox::Ok | QMessageBox::Cancel);
    QCOMPARE(owner, &dlg);
    // The line is in the log, selected, before the box opens; no run starts.
    QCOMPARE(logWhileOpen, QStringList{text});
    QCOMPARE(LogLines(dlg), QStringList{text});
    QCOMPARE(dlg.m_log->currentRow(), 0);
    QVERIFY(dlg.m_log->item(0)->isSelected());
    QVERIFY(!dlg.m_job.IsBusy());
    QVERIFY(dlg.isVisible());
  }

  // During a run Start Check is Stop, and what the run started with is locked: Select Drive, a
  // drop and the check-only box. Stop finishes the song under way; the window and its log stay,
  // and the button is Start Check again.
  void stopButton() {
    QTemporaryDir card;
    const QByteArray faulty = MakeMp3(Format(22050, JOINT_STEREO, 64, 2.0));
    QVERIFY(WriteFile(card.filePath("1CD/first.mp3"), faulty));
    QVERIFY(WriteFile(card.filePath("2Pop/second.mp3"), faulty));
    Spy spy;
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    QPushButton* start = Button(dlg, "IDC_START_CHECK");
    bool stopped = false, lockedDuringRun = false;
    QString otherCard;
    spy.Attach(dlg, [&](int message, const QString& text) {
      if (message != WM_FILE_STATUS || text != QStringLiteral("decoding file...") || stopped) return;
      lockedDuringRun = start->text() == QStringLiteral("&Stop") && !Button(dlg, "IDC_SELECT_DRIVE")->isEnabled() &&
                        !dlg.m_dryRun->isEnabled() && !dlg.m_sortPlayOrder->isEnabled() &&
                        dlg.m_keepOriginals->isEnabled();
      dlg.ChooseCard(QDir::tempPath());  // as a drop would: refused during the run
      stopped = true;
      QTest::mouseClick(start, Qt::LeftButton);
    });
    Start(dlg, card.path());
    QVERIFY(WaitForRunEnd(dlg));
    QVERIFY(lockedDuringRun);
    QVERIFY(dlg.isVisible());
    QCOMPARE(dlg.m_job.rootPath, QFile::encodeName(card.path()));
    QCOMPARE(LogLines(dlg).count(QStringLiteral("Using %1 as root path").arg(QDir::tempPath())), 0);
    QCOMPARE(LastLine(dlg), QStringLiteral("Check finished!"));
    // The song under way given up, or finished where its new file was complete.
    QTRY_VERIFY(dlg.m_statusText->text().startsWith(QStringLiteral("Stopped: ")));
    if (ReadFile(card.filePath("1CD/first.mp3")) == faulty)
      QCOMPARE(dlg.m_statusText->text(), QStringLiteral("Stopped: 0 of 2 songs: 0 repaired, 1 not checked"));
    else QCOMPARE(dlg.m_statusText->text(), QStringLiteral("Stopped: 1 of 2 songs: 1 repaired"));
    QCOMPARE(ReadFile(card.filePath("2Pop/second.mp3")), faulty);
    QCOMPARE(start->text(), QStringLiteral("Start &Check"));
    QVERIFY(start->isEnabled() && Button(dlg, "IDC_SELECT_DRIVE")->isEnabled() && dlg.m_dryRun->isEnabled() &&
            dlg.m_sortPlayOrder->isEnabled());
  }

  // After a run, a card chosen by any route replaces the last card's next step in both status
  // lines, and the log, at its end, goes on following new lines.
  void cardChosenAfterARun() {
    QTemporaryDir first, second;
    QVERIFY(WriteFile(first.filePath("1CD/song.mp3"), MakeMp3(Format(44100, JOINT_STEREO, 128))));
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    for (int i = 0; i < 60; ++i) QVERIFY(Worker(dlg).Post(WM_CHECK_LOG, QStringLiteral("line %1").arg(i)));
    Start(dlg, first.path());
    QVERIFY(WaitForRunEnd(dlg));
    QVERIFY(dlg.m_fileStatusText->text().startsWith(QStringLiteral("Press Start Check to check")));
    dlg.ChooseCard(second.path());
    QCOMPARE(dlg.m_statusText->text(),
             QStringLiteral("Press Start Check to check \"%1\".").arg(QDir(second.path()).dirName()));
    QCOMPARE(dlg.m_fileStatusText->text(), QString());
    QScrollBar* bar = dlg.m_log->verticalScrollBar();
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(Worker(dlg).Post(WM_CHECK_LOG, QStringLiteral("next line")));
    QTRY_COMPARE(LastLine(dlg), QStringLiteral("next line"));
    QCOMPARE(dlg.m_log->currentRow(), dlg.m_log->count() - 1);
    QCOMPARE(bar->value(), bar->maximum());
  }

  // "Check every frame" is kept from one window to the next, and a check with it reads every
  // frame: a song that changes its sample rate after two seconds is named, with the moment.
  void everyFrameBox() {
    QTemporaryDir card;
    QVERIFY(WriteFile(card.filePath("1CD/song.mp3"),
                      MakeMp3(Format(44100, JOINT_STEREO, 128, 2.0)) + MakeMp3(Format(48000, JOINT_STEREO, 128, 1.0))));
    {
      CMurvelDlg first;
      QVERIFY(!first.m_thorough->isChecked());
      first.m_thorough->setChecked(true);
    }
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    QVERIFY(dlg.m_thorough->isChecked());
    dlg.m_dryRun->setChecked(true);
    Start(dlg, card.path());
    QVERIFY(WaitForRunEnd(dlg));
    QVERIFY(LogLines(dlg).contains(QStringLiteral("samplerate TOO HIGH! (from 0:02)")));
    dlg.m_thorough->setChecked(false);  // as the other tests expect the window
  }

  // "Sort into play order" is kept from one window to the next, and a check with it looks at
  // the play order: checking only, a folder whose entries are listed out of name order is named.
  void playOrderBox() {
    QTemporaryDir card;
    const QByteArray good = MakeMp3(Format(44100, JOINT_STEREO, 128, 0.2));
    for (const char* name : {"3.mp3", "1.mp3", "2.mp3", "5.mp3", "4.mp3", "6.mp3"})
      QVERIFY(WriteFile(card.filePath(QStringLiteral("1CD/") + name), good));
    QStringList listed = QDir(card.filePath("1CD")).entryList(QDir::Files, QDir::Unsorted);
    const bool outOfOrder = listed != QStringList{"1.mp3", "2.mp3", "3.mp3", "4.mp3", "5.mp3", "6.mp3"};
    {
      CMurvelDlg first;
      QVERIFY(!first.m_sortPlayOrder->isChecked());
      first.m_sortPlayOrder->setChecked(true);
    }
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    QVERIFY(dlg.m_sortPlayOrder->isChecked());
    dlg.m_dryRun->setChecked(true);
    Start(dlg, card.path());
    QVERIFY(WaitForRunEnd(dlg));
    const QString line = QStringLiteral("play order differs from the names! %1/1CD").arg(card.path());
    QCOMPARE(LogLines(dlg).contains(line), outOfOrder);
    dlg.m_sortPlayOrder->setChecked(false);  // as the other tests expect the window
  }

  // A check whose thread the system cannot start says so, in the log and a box; the window stays
  // ready for the next try.
  void checkThatCannotStart() {
    QTemporaryDir card;
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    dlg.ChooseCard(card.path());
    BoxCloser closer;
    Faults::Arm(FaultPoint::ThreadStart);
    QTest::mouseClick(Button(dlg, "IDC_START_CHECK"), Qt::LeftButton);
    Faults::Disarm();
    QTRY_VERIFY(closer.finished());
    QCOMPARE(closer.text, QStringLiteral("The check could not be started."));
    QCOMPARE(LastLine(dlg), closer.text);
    QVERIFY(!dlg.m_job.IsBusy());
    QCOMPARE(Button(dlg, "IDC_START_CHECK")->text(), QStringLiteral("Start &Check"));
  }

  // One run per card: the window's run refuses while murvel-cli repairs the card, with its line
  // and box as alerts have, and touches nothing; murvel-cli refuses while the window's run
  // repairs it.
  void oneRunPerCard() {
    QTemporaryDir card;
    const QByteArray high = MakeMp3(Format(48000, STEREO, 192, 30.0));
    QVERIFY(WriteFile(card.filePath("1CD/high.mp3"), high));
    // Held still in the middle of its repair, so that the window's run meets it there.
    HeldCli cli({"--jobs", "1", card.path()},
                [&] { return QFileInfo::exists(card.filePath("1CD/high.mp3.murvel-new")); });
    QVERIFY2(cli.Held(), "the repair was over before the window's run");
    const auto before = Snapshot(card.path());

    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    Start(dlg, card.path());
    const QString alert = QStringLiteral("Another check is running on this card!");
    QTRY_VERIFY(!dlg.m_job.IsBusy() && LastLine(dlg) == alert);
    QCOMPARE(LogLines(dlg).mid(2), QStringList{alert});
    QTRY_VERIFY(ActiveBox());
    QCOMPARE(ActiveBox()->text(), alert);
    ActiveBox()->button(QMessageBox::Ok)->click();
    // The run's end is heard after the job has gone idle.
    QTRY_COMPARE(dlg.m_statusText->text(), QStringLiteral("Not checked: another check is running on this card"));
    QCOMPARE(Snapshot(card.path()), before);
    QCOMPARE(cli.Resume().exitCode, 0);
    QVERIFY(ConformsWhole(card.filePath("1CD/high.mp3"), high));

    // The window's run, held where its repair sets the original aside, and murvel-cli meanwhile.
    QVERIFY(WriteFile(card.filePath("2Pop/high.mp3"), high));
    CliRun second;
    QMap<QString, QByteArray> meanwhile, after;
    Faults::Call(FaultPoint::SetAside, [&] {
      meanwhile = Snapshot(card.path());
      second = RunCli({card.path()});
      after = Snapshot(card.path());
    });
    const auto disarm = qScopeGuard([] { Faults::Disarm(); });
    QTest::mouseClick(Button(dlg, "IDC_START_CHECK"), Qt::LeftButton);
    QVERIFY(WaitForRunEnd(dlg));
    QVERIFY(second.normalExit);
    QCOMPARE(second.exitCode, 1);
    QCOMPARE(second.out, QStringList{alert});
    QVERIFY(meanwhile.contains("2Pop/high.mp3.murvel-new"));
    QCOMPARE(after, meanwhile);
    QCOMPARE(dlg.m_statusText->text(), QStringLiteral("2 songs checked: 1 repaired"));
    QVERIFY(ConformsWhole(card.filePath("2Pop/high.mp3"), high));
  }

  // At the end the status line says what the run did: a song repaired, one that could not be
  // read, one that could not be repaired and macOS's metadata beside a song, which the window
  // names and leaves where it is; with two workers as the window runs them.
  void summaryAtTheEnd() {
    QTemporaryDir card;
    const QByteArray low = MakeMp3(Format(22050, JOINT_STEREO, 64));
    QVERIFY(WriteFile(card.filePath("1CD/low.mp3"), low));
    QVERIFY(WriteFile(card.filePath("1CD/text.mp3"), QByteArray(4000, 't')));
    QVERIFY(WriteFile(card.filePath("1CD/._low.mp3"), AppleDouble()));
    QVERIFY(WriteFile(card.filePath("2Pop/fails.mp3"), low));
    QVERIFY(WriteFile(card.filePath("3Rock/good.mp3"), MakeMp3(Format(44100, JOINT_STEREO, 128))));
    Faults::Arm(FaultPoint::Write, "/2Pop/fails.mp3.murvel-new");
    const auto disarm = qScopeGuard([] { Faults::Disarm(); });

    CMurvelDlg dlg;
    QVERIFY(Open(dlg, 2));
    Start(dlg, card.path());
    QVERIFY(WaitForRunEnd(dlg));
    QTRY_COMPARE(dlg.m_statusText->text(), QStringLiteral("5 songs checked: 1 repaired, 1 could not be read, 1 could "
                                                          "not be repaired, 1 macOS metadata file"));
    QVERIFY(LogLines(dlg).contains("not a song: macOS metadata file ._low.mp3"));
    QCOMPARE(ReadFile(card.filePath("1CD/._low.mp3")), AppleDouble());
    QVERIFY(Conforms(card.filePath("1CD/low.mp3")));
    QCOMPARE(ReadFile(card.filePath("2Pop/fails.mp3")), low);
  }

  void fullRun() {
    QTemporaryDir card;
    QVERIFY(WriteFile(card.filePath("1CD/a.mp3"), MakeMp3(Format(44100, JOINT_STEREO, 128))));
    QVERIFY(WriteFile(card.filePath("2Pop/deep/b.mp3"), MakeMp3(Format(44100, STEREO, 320))));
    QVERIFY(WriteFile(card.filePath("3Rock/c.mp3"), MakeMp3(Format(22050, JOINT_STEREO, 64))));
    QVERIFY(WriteFile(card.filePath("4Misc/notes.txt"), "not music"));

    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    Start(dlg, card.path());
    QVERIFY(WaitForRunEnd(dlg));

    const QStringList firstRun{QStringLiteral("Using %1 as root path").arg(card.path()),
                               "Now press Start Check to start!",
                               "Checking CD Folder Nr. 1",
                               "checking a.mp3",
                               "Checking CD Folder Nr. 2",
                               "checking b.mp3",
                               "Checking CD Folder Nr. 3",
                               "checking c.mp3",
                               "samplerate TOO LOW!",
                               "Checking CD Folder Nr. 4",
                               "Checking CD Folder Nr. 5",
                               "Checking CD Folder Nr. 6",
                               "Check finished!"};
    QCOMPARE(LogLines(dlg), firstRun);
    // The status line says what the run did, the per-file line what comes next.
    QCOMPARE(dlg.m_statusText->text(), QStringLiteral("3 songs checked: 1 repaired"));
    QCOMPARE(dlg.m_progressTotal->value(), 1000);
    QCOMPARE(dlg.m_fileStatusText->text(),
             QStringLiteral("Press Start Check to check \"%1\", or Select Drive for another card.")
                 .arg(QDir(card.path()).dirName()));
    QCOMPARE(dlg.m_progressFile->value(), 1000);
    // The last line is selected and the list scrolled to its end.
    QCOMPARE(dlg.m_log->currentRow(), dlg.m_log->count() - 1);
    QCOMPARE(dlg.m_log->verticalScrollBar()->value(), dlg.m_log->verticalScrollBar()->maximum());
    QVERIFY(dlg.m_log->viewport()->rect().contains(dlg.m_log->visualItemRect(dlg.m_log->currentItem())));
    // The faulty file was repaired in place, the box unchecked: no copy kept.
    QVERIFY(Conforms(card.filePath("3Rock/c.mp3")));
    QVERIFY(!QFile::exists(card.filePath("3Rock/c.mp3.old")));

    // A second run's lines follow the first's; the repaired file now passes.
    QTest::mouseClick(Button(dlg, "IDC_START_CHECK"), Qt::LeftButton);
    QVERIFY(WaitForRunEnd(dlg, 2));
    QCOMPARE(LogLines(dlg).mid(0, firstRun.size()), firstRun);
    QCOMPARE(LogLines(dlg).mid(firstRun.size()),
             (QStringList{"Checking CD Folder Nr. 1", "checking a.mp3", "Checking CD Folder Nr. 2", "checking b.mp3",
                          "Checking CD Folder Nr. 3", "checking c.mp3", "Checking CD Folder Nr. 4",
                          "Checking CD Folder Nr. 5", "Checking CD Folder Nr. 6", "Check finished!"}));
  }

  // The file-error box holds up neither the window nor the run: the run ends behind it. The
  // keep box, ticked between two songs, counts for the songs set aside after it.
  void keepOriginalsChangedDuringRun() {
    QTemporaryDir card;
    const QByteArray second = MakeMp3(Format(44100, MONO, 128, 3.0));
    QVERIFY(WriteFile(card.filePath("1CD/first.mp3"), MakeMp3(Format(48000, JOINT_STEREO, 128))));
    QVERIFY(QDir().mkpath(card.filePath("2Pop")));
    QVERIFY(QFile::link(card.filePath("gone.mp3"), card.filePath("2Pop/broken.mp3")));
    QVERIFY(WriteFile(card.filePath("3Rock/second.mp3"), second));

    Spy spy;
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    // The walk meets the broken song once the first one is repaired, the second song after it.
    spy.Attach(dlg, [&](int message, const QString& text) {
      if (message == WM_CHECK_LOG && text == QStringLiteral("Could not read file! broken.mp3"))
        dlg.m_keepOriginals->setChecked(true);
    });
    Start(dlg, card.path());
    QVERIFY(WaitForRunEnd(dlg));
    QMessageBox* box = ActiveBox();
    QVERIFY(box);  // still open: the run ended behind it
    const QString report = box->text();
    QCOMPARE(box->windowTitle(), QCoreApplication::applicationName());
    QCOMPARE(box->standardButtons(), QMessageBox::Ok);
    box->button(QMessageBox::Ok)->click();
    QTRY_VERIFY(dlg.findChildren<QMessageBox*>().isEmpty());

    QVERIFY2(report.contains(card.filePath("2Pop/broken.mp3")), qPrintable(report));
    QVERIFY2(report.contains(QString::fromLocal8Bit(std::strerror(ENOENT))), qPrintable(report));
    const QStringList log = LogLines(dlg);
    QVERIFY(log.contains(QStringLiteral("samplerate TOO HIGH!")));
    QVERIFY(log.contains(QStringLiteral("Could not read file! broken.mp3")));
    QVERIFY(log.contains(QStringLiteral("invalid channel mode!")));
    QVERIFY(Conforms(card.filePath("1CD/first.mp3")));
    QVERIFY(Conforms(card.filePath("3Rock/second.mp3")));
    QVERIFY(!QFile::exists(card.filePath("1CD/first.mp3.old")));
    QCOMPARE(ReadFile(card.filePath("3Rock/second.mp3.old")), second);
  }

  // An alert's box, left open while the run goes on, changes nothing of the log's order: it is
  // the order murvel-cli prints, "Check finished!" last, and the summary is the status line's
  // last word. With two workers, the alert comes while a song's repair is held back.
  void alertOpenWhileRunGoesOn() {
    QTemporaryDir card;
    const QByteArray good = MakeMp3(Format(44100, JOINT_STEREO, 128));
    QVERIFY(WriteFile(card.filePath("1CD/high.mp3"), MakeMp3(Format(48000, JOINT_STEREO, 128, 2.0))));
    QVERIFY(WriteFile(card.filePath("1CE/other.mp3"), good));
    QVERIFY(WriteFile(card.filePath("2Pop/a.mp3"), good));
    QVERIFY(WriteFile(card.filePath("3Rock/b.mp3"), good));
    const QList<QByteArray> ones = Yielded(QFile::encodeName(card.path()) + "/1*.*");
    QCOMPARE(ones.size(), 2);

    CMurvelDlg dlg;
    QVERIFY(Open(dlg, 2));
    Start(dlg, card.path());
    QVERIFY(WaitForRunEnd(dlg));
    QCOMPARE(dlg.findChildren<QMessageBox*>().size(), 1);  // the alert's, still open
    const QString first = card.filePath(DisplayPath(ones[0])), second = card.filePath(DisplayPath(ones[1]));
    QStringList expected{QStringLiteral("Using %1 as root path").arg(card.path()), "Now press Start Check to start!",
                         "Checking CD Folder Nr. 1"};
    if (first.endsWith("1CD"))
      expected << "checking high.mp3"
               << "samplerate TOO HIGH!";
    else expected << "checking other.mp3";
    expected << "WARNING! Two folders start with the same number! " + first + " and " + second
             << "Checking CD Folder Nr. 2"
             << "checking a.mp3"
             << "Checking CD Folder Nr. 3"
             << "checking b.mp3"
             << "Checking CD Folder Nr. 4"
             << "Checking CD Folder Nr. 5"
             << "Checking CD Folder Nr. 6"
             << "Check finished!";
    QCOMPARE(LogLines(dlg), expected);
    QTest::qWait(300);  // nothing of the run comes after its end
    QCOMPARE(dlg.m_statusText->text(), dlg.m_job.Summary().Text());
    QCOMPARE(LastLine(dlg), QStringLiteral("Check finished!"));
    ActiveBox()->button(QMessageBox::Ok)->click();
  }

  // A folder that is not on a memory card (an exFAT image on a loop device): before a song is
  // re-encoded the window asks, naming the folder and what becomes of the originals, and no run
  // starts while it asks. "Check only" changes nothing and asks again next time; "Repair"
  // repairs, and the folder is not asked about again.
  void askBeforeRepairOffCard() {
    MURVEL_NEED_CARD_IMAGE(CardImage::ExFat);
    CardImage card(CardImage::ExFat, 8);
    QVERIFY2(card.Mount(), qPrintable(card.Error()));
    QVERIFY(!IsOnRemovableDevice(QFile::encodeName(card.Path())));
    const QByteArray low = MakeMp3(Format(22050, MONO, 32));
    QVERIFY(WriteFile(card.Path() + "/1CD/low.mp3", low));
    qunsetenv("MURVEL_REPAIR_OFF_CARD");
    const auto restore = qScopeGuard([] { qputenv("MURVEL_REPAIR_OFF_CARD", "1"); });
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    dlg.m_keepOriginals->setChecked(true);
    const auto answer = [&](const QString& button) {
      QMessageBox* box = nullptr;
      if (!QTest::qWaitFor([&] { return (box = dlg.findChild<QMessageBox*>("IDD_IN_PLACE")) && box->isVisible(); }))
        return QStringLiteral("no question");
      if (dlg.m_job.IsBusy()) return QStringLiteral("a run started before the answer");
      const QString text = box->text();
      for (QAbstractButton* b : box->buttons())
        if (b->text() == button) b->click();
      return text;
    };

    Start(dlg, card.Path());
    const QString question = answer(QStringLiteral("Check &only"));
    QVERIFY2(question.startsWith('"' + card.Path() + "\" is not on a memory card or other removable device."),
             qPrintable(question));
    QVERIFY2(question.contains("keeping the original files as \".mp3.old\""), qPrintable(question));
    QVERIFY(WaitForRunEnd(dlg));
    QCOMPARE(dlg.m_job.Summary().needRepair, 1);
    QCOMPARE(ReadFile(card.Path() + "/1CD/low.mp3"), low);
    // The saved log tells the mode the run had, not the one the boxes set.
    const QString target = card.Path() + "/../log.txt";
    dlg.m_pickLogFile = [&] { return target; };
    dlg.OnSaveLog();
    QCOMPARE(QString::fromUtf8(ReadFile(target)).section('\n', 2, 2),
             QStringLiteral("Mode: check only, change nothing"));

    QTest::mouseClick(Button(dlg, "IDC_START_CHECK"), Qt::LeftButton);
    QVERIFY(!answer(QStringLiteral("&Repair")).isEmpty());
    QVERIFY(WaitForRunEnd(dlg, 2));
    QCOMPARE(dlg.m_job.Summary().repaired, 1);
    QVERIFY(Conforms(card.Path() + "/1CD/low.mp3"));
    QCOMPARE(ReadFile(card.Path() + "/1CD/low.mp3.old"), low);

    QTest::mouseClick(Button(dlg, "IDC_START_CHECK"), Qt::LeftButton);
    QVERIFY(WaitForRunEnd(dlg, 3));
    QVERIFY(!dlg.findChild<QMessageBox*>("IDD_IN_PLACE"));
  }

  // A card pulled during a run (its FUSE daemon killed): one box, the alert's, not one per song;
  // the run ends at once, and the window does not offer to check the card that is gone.
  void pulledCard() {
    MURVEL_NEED_CARD_IMAGE(CardImage::ExFat);
    CardImage card(CardImage::ExFat, 32);
    QVERIFY2(card.Mount(), qPrintable(card.Error()));
    const QByteArray high = MakeMp3(Format(48000, STEREO, 192, 3.0));
    for (int cd = 1; cd <= 3; ++cd)
      for (int i = 1; i <= 5; ++i)
        QVERIFY(WriteFile(card.Path() + QStringLiteral("/%1CD/%2.mp3").arg(cd).arg(i), high));
    CMurvelDlg dlg;
    QVERIFY(Open(dlg, 2));
    bool pulled = false;
    Repeat puller([&] {
      if (LogLines(dlg).filter("checking ").size() < 3) return false;
      pulled = card.Pull();
      return true;
    });
    Start(dlg, card.Path());
    QVERIFY(QTest::qWaitFor([&] { return puller.finished() && !dlg.m_job.IsBusy(); }, 60000));
    QVERIFY2(pulled, qPrintable(card.Error()));
    QTest::qWait(300);  // nothing of the run comes after its end
    const QString alert = QStringLiteral("The card was removed! The check stopped.");
    QCOMPARE(dlg.findChildren<QMessageBox*>().size(), 1);
    QCOMPARE(ActiveBox()->text(), alert);
    QCOMPARE(LastLine(dlg), alert);
    QVERIFY2(LogLines(dlg).filter("Could not").isEmpty(), qPrintable(LogLines(dlg).join('\n')));
    QVERIFY2(dlg.m_statusText->text().startsWith("Card removed: "), qPrintable(dlg.m_statusText->text()));
    QVERIFY2(dlg.m_statusText->text().endsWith(" not checked"), qPrintable(dlg.m_statusText->text()));
    QVERIFY2(!dlg.m_fileStatusText->text().contains("Start Check"), qPrintable(dlg.m_fileStatusText->text()));
    ActiveBox()->button(QMessageBox::Ok)->click();
  }

  // A stop signal while the file-error box is open: the run stops, and the window closes once it
  // has heard the run's end, the box with it.
  void stopSignalWithFileErrorBoxOpen() {
    QTemporaryDir card;
    QVERIFY(QDir().mkpath(card.filePath("1CD")));
    QVERIFY(QFile::link(card.filePath("gone.mp3"), card.filePath("1CD/broken.mp3")));
    QVERIFY(WriteFile(card.filePath("2Pop/high.mp3"), MakeMp3(Format(48000, JOINT_STEREO, 128, 2.0))));
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    OnStopSignals(&dlg, [&dlg] { dlg.close(); });  // as the program does
    bool signalled = false;
    Repeat signaller([&] {
      if (!ActiveBox()) return false;
      signalled = ::raise(SIGTERM) == 0;
      return true;
    });
    Start(dlg, card.path());
    QTRY_VERIFY_WITH_TIMEOUT(signaller.finished() && !dlg.isVisible(), 60000);
    QVERIFY(signalled);
    QVERIFY(!dlg.m_job.IsBusy());
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
    QTRY_VERIFY(dlg.findChildren<QMessageBox*>().isEmpty());
    QCOMPARE(LastLine(dlg), QStringLiteral("Check finished!"));
  }

  void progressOutOfRange_data() {
    QTest::addColumn<int>("message");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("shown");
    for (int message : {int(WM_CHECK_PROGRESS), int(WM_FILE_PROGRESS)}) {
      const char* bar = message == WM_CHECK_PROGRESS ? "overall" : "file";
      QTest::addRow("%s in range", bar) << message << 437 << 437;
      QTest::addRow("%s full", bar) << message << 1000 << 1000;
      QTest::addRow("%s just above", bar) << message << 1001 << 1000;
      QTest::addRow("%s far above", bar) << message << INT_MAX << 1000;
      QTest::addRow("%s just below", bar) << message << -1 << 0;
      QTest::addRow("%s far below", bar) << message << INT_MIN << 0;
    }
  }

  void progressOutOfRange() {
    QFETCH(int, message);
    QFETCH(int, value);
    QFETCH(int, shown);
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    QProgressBar* bar = message == WM_CHECK_PROGRESS ? dlg.m_progressTotal : dlg.m_progressFile;
    QVERIFY(Worker(dlg).Post(message, 500));
    QTRY_COMPARE(bar->value(), 500);
    QVERIFY(Worker(dlg).Post(message, value));
    QTRY_COMPARE(bar->value(), shown);
  }

  void statusLines_data() {
    QTest::addColumn<int>("message");
    QTest::addColumn<QString>("text");
    QTest::newRow("overall") << int(WM_CHECK_STATUS) << "7 of 9 files checked";
    QTest::newRow("per file") << int(WM_FILE_STATUS) << "resampling x.mp3 from 22050Hz to 44100Hz @ 64kBit/s";
    QTest::newRow("per file blanked") << int(WM_FILE_STATUS) << "";
    QTest::newRow("markup shown as it is") << int(WM_FILE_STATUS) << "resampling <b>a&amp;b</b> %1.mp3";
  }

  void statusLines() {
    QFETCH(int, message);
    QFETCH(QString, text);
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    QLabel* line = message == WM_CHECK_STATUS ? dlg.m_statusText : dlg.m_fileStatusText;
    QVERIFY(Worker(dlg).Post(message, QStringLiteral("before")));
    QTRY_COMPARE(line->text(), QStringLiteral("before"));
    QVERIFY(Worker(dlg).Post(message, text));
    QTRY_COMPARE(line->text(), text);
    QCOMPARE(line->textFormat(), Qt::PlainText);
    QCOMPARE(dlg.m_log->count(), 0);
  }

  // An alert's box does not hold the events up: a second alert opens a second box on top,
  // and the log and the bars keep changing behind both.
  void nestedAlerts() {
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    int stage = 0;
    QStringList logWithTwoBoxes, boxTexts, closedInOrder;
    QWidget* firstOwner = nullptr;
    Repeat steps([&] {
      QMessageBox* top = ActiveBox();
      const QList<QMessageBox*> boxes = dlg.findChildren<QMessageBox*>();
      switch (stage) {
        case 0:
          if (boxes.size() != 2 || !top || LastLine(dlg) != QStringLiteral("behind the boxes")) return false;
          logWithTwoBoxes = LogLines(dlg);
          for (QMessageBox* box : boxes) boxTexts << box->text();
          boxTexts << top->text();
          firstOwner = boxes.first()->parentWidget();
          Worker(dlg).Post(WM_CHECK_LOG, QStringLiteral("while open"));
          Worker(dlg).Post(WM_CHECK_PROGRESS, 700);
          stage = 1;
          return false;
        case 1:
          if (LastLine(dlg) != QStringLiteral("while open") || dlg.m_progressTotal->value() != 700) return false;
          closedInOrder << top->text();
          top->button(QMessageBox::Ok)->click();
          stage = 2;
          return false;
        default:
          if (!top || top->text() == closedInOrder.first()) return false;
          closedInOrder << top->text();
          top->button(QMessageBox::Cancel)->click();
          return true;
      }
    });
    QVERIFY(Worker(dlg).Post(WM_CHECK_ALERT, QStringLiteral("first alert")));
    QVERIFY(Worker(dlg).Post(WM_CHECK_ALERT, QStringLiteral("second alert")));
    QVERIFY(Worker(dlg).Post(WM_CHECK_LOG, QStringLiteral("behind the boxes")));
    QTRY_VERIFY_WITH_TIMEOUT(steps.finished(), 20000);

    QCOMPARE(logWithTwoBoxes, (QStringList{"first alert", "second alert", "behind the boxes"}));
    QCOMPARE(boxTexts, (QStringList{"first alert", "second alert", "second alert"}));
    QCOMPARE(firstOwner, &dlg);
    QCOMPARE(closedInOrder, (QStringList{"second alert", "first alert"}));
    QCOMPARE(LastLine(dlg), QStringLiteral("while open"));
    QCOMPARE(dlg.m_log->currentRow(), 3);
    QTRY_VERIFY(dlg.findChildren<QMessageBox*>().isEmpty());
  }

  // Exit while a file is re-encoded: the repair is given up before the song is touched (or, if
  // its new file was complete, finished), and the song is whole either way; the window says so
  // and takes no input until the run has ended.
  void exitDuringReencoding() {
    QTemporaryDir card;
    const QByteArray original = MakeMp3(Format(22050, JOINT_STEREO, 64, 2.0));
    QVERIFY(WriteFile(card.filePath("1CD/long.mp3"), original));
    QVERIFY(WriteFile(card.filePath("2Pop/next.mp3"), MakeMp3(Format(22050, JOINT_STEREO, 64))));

    Spy spy;
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    dlg.m_keepOriginals->setChecked(true);
    bool exitPressed = false, answeredAfterExit = false, shownFinishing = false;
    ExitWhenDecoding(spy, dlg, exitPressed, [&](int message, const QString& text) {
      if (message == WM_FILE_STATUS && text.isEmpty() && exitPressed) {
        answeredAfterExit = true;
        // In the status line's own colours; only the controls that take input are greyed.
        shownFinishing = dlg.isVisible() && dlg.m_statusText->isEnabled() && !Button(dlg, "IDCANCEL")->isEnabled() &&
                         !Button(dlg, "IDC_START_CHECK")->isEnabled() && !dlg.m_keepOriginals->isEnabled() &&
                         dlg.m_job.IsStopping() && dlg.m_statusText->text().startsWith(QStringLiteral("Stopping"));
      }
    });
    Start(dlg, card.path());
    QTRY_VERIFY_WITH_TIMEOUT(exitPressed && !dlg.isVisible(), 60000);

    QVERIFY(answeredAfterExit);
    QVERIFY(shownFinishing);
    QVERIFY(!dlg.m_job.IsBusy());  // the window closed only after the worker's last act
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
    QVERIFY(dlg.m_job.Summary().stopped);
    QTRY_COMPARE(LastLine(dlg), QStringLiteral("Check finished!"));
    QVERIFY(!LogLines(dlg).contains(QStringLiteral("checking next.mp3")));
    QVERIFY(!QFile::exists(card.filePath("1CD/long.mp3.murvel-new")));
    if (ReadFile(card.filePath("1CD/long.mp3")) == original) {
      QCOMPARE(dlg.m_job.Summary().notChecked, 1);
      QVERIFY(!QFile::exists(card.filePath("1CD/long.mp3.old")));
      return;
    }
    QCOMPARE(dlg.m_job.Summary().repaired, 1);
    QVERIFY(Conforms(card.filePath("1CD/long.mp3")));
    // Whole: as long as the original, give or take the encoder's delay and padding.
    const double seconds = Decode(card.filePath("1CD/long.mp3")).seconds();
    const double originalSeconds = Decode(card.filePath("1CD/long.mp3.old")).seconds();
    QVERIFY2(qAbs(seconds - originalSeconds) < 0.1,
             qPrintable(QStringLiteral("%1 s, the original %2 s").arg(seconds).arg(originalSeconds)));
    QCOMPARE(ReadFile(card.filePath("1CD/long.mp3.old")), original);
    QVERIFY(!Conforms(card.filePath("2Pop/next.mp3")));
  }

  // Two workers: the box ticked while a later song waits counts for every song set aside after
  // it; Exit while two songs are repaired side by side gives both up, or finishes one whose new
  // file is complete, and starts no other.
  void severalWorkers() {
    QTemporaryDir card;
    const QByteArray longSong = MakeMp3(Format(22050, MONO, 32, 20.0));
    const QByteArray high = MakeMp3(Format(48000, JOINT_STEREO, 128, 4.0));
    // The broken song's box shows once the first song is repaired, well before the later ones.
    QVERIFY(WriteFile(card.filePath("1CD/first.mp3"), MakeMp3(Format(48000, JOINT_STEREO, 128, 0.5))));
    QVERIFY(QDir().mkpath(card.filePath("2Pop")));
    QVERIFY(QFile::link(card.filePath("gone.mp3"), card.filePath("2Pop/broken.mp3")));
    QVERIFY(WriteFile(card.filePath("3Rock/second.mp3"), high));
    QVERIFY(WriteFile(card.filePath("4Jazz/third.mp3"), high));
    {
      CMurvelDlg dlg;
      QVERIFY(Open(dlg, 2));
      Repeat closer([&] {
        QMessageBox* box = ActiveBox();
        if (!box) return false;
        dlg.m_keepOriginals->setChecked(true);
        box->button(QMessageBox::Ok)->click();
        return true;
      });
      Start(dlg, card.path());
      QVERIFY(WaitForRunEnd(dlg));
      QVERIFY(closer.finished());
      for (const char* song : {"1CD/first.mp3", "3Rock/second.mp3", "4Jazz/third.mp3"})
        QVERIFY2(Conforms(card.filePath(song)), song);
      QCOMPARE(ReadFile(card.filePath("3Rock/second.mp3.old")), high);
      QCOMPARE(ReadFile(card.filePath("4Jazz/third.mp3.old")), high);
      QCOMPARE(LastLine(dlg), QStringLiteral("Check finished!"));
    }

    QTemporaryDir other;
    for (const char* song : {"1CD/a.mp3", "1CD/b.mp3"}) QVERIFY(WriteFile(other.filePath(song), longSong));
    QVERIFY(WriteFile(other.filePath("2Pop/c.mp3"), high));
    CMurvelDlg dlg;
    QVERIFY(Open(dlg, 2));
    bool exitPressed = false;
    Repeat exiter([&] {
      if (!QFile::exists(other.filePath("1CD/a.mp3.murvel-new")) ||
          !QFile::exists(other.filePath("1CD/b.mp3.murvel-new")))
        return false;
      exitPressed = true;
      QTest::mouseClick(Button(dlg, "IDCANCEL"), Qt::LeftButton);
      return true;
    });
    Start(dlg, other.path());
    QTRY_VERIFY_WITH_TIMEOUT(exitPressed && !dlg.isVisible(), 60000);
    QVERIFY(!dlg.m_job.IsBusy());
    for (const char* song : {"1CD/a.mp3", "1CD/b.mp3"}) {
      QVERIFY2(ReadFile(other.filePath(song)) == longSong || ConformsWhole(other.filePath(song), longSong), song);
      QVERIFY(!QFile::exists(other.filePath(QString::fromLatin1(song) + ".murvel-new")));
    }
    QCOMPARE(ReadFile(other.filePath("2Pop/c.mp3")), high);
    QVERIFY(!LogLines(dlg).contains(QStringLiteral("checking c.mp3")));
  }

  // Control characters in the names of the root, of songs and of files that cannot be opened
  // are shown escaped in the log, the status lines and the file-error box; the files are still
  // found and repaired by their real names.
  void controlCharactersInNames() {
    QTemporaryDir top;
    const QString root = top.filePath("card\x1b[2J");
    const QString song = root + "/1CD/evil\x1b[31mRED\nline\xc2\x85.mp3";
    QVERIFY(WriteFile(song, MakeMp3(Format(48000, STEREO, 128))));
    QVERIFY(QDir().mkpath(root + "/2Pop"));
    QVERIFY(QFile::link(top.filePath("nowhere"), root + "/2Pop/gone\t.mp3"));

    Spy spy;
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    QStringList shown;  // every text the window was given to show
    spy.Attach(dlg, [&](int message, const QString& text) {
      if (message != WM_FILE_ERROR && message != WM_CHECK_FINISHED) shown << text;
    });
    Repeat closer([&] {
      QMessageBox* box = ActiveBox();
      if (!box) return false;
      shown << box->text();
      box->button(QMessageBox::Ok)->click();
      return true;
    });
    Start(dlg, root);
    QVERIFY(WaitForRunEnd(dlg));
    QVERIFY(closer.finished());

    const QString shownRoot = top.path() + "/card\\x1b[2J";
    const QString shownSong = "evil\\x1b[31mRED\\nline\\x85.mp3";
    const QStringList log = LogLines(dlg);
    QCOMPARE(log.mid(0, 1), QStringList{"Using " + shownRoot + " as root path"});
    for (const QString& line : {"checking " + shownSong, QStringLiteral("checking gone\\t.mp3"),
                                QStringLiteral("Could not read file! gone\\t.mp3")})
      QVERIFY2(log.contains(line), qPrintable(line));
    QCOMPARE(shown.filter("resampling ").size(), 1);
    QVERIFY2(shown.filter("resampling ").first().startsWith("resampling " + shownSong + " from 48000Hz"),
             qPrintable(shown.filter("resampling ").first()));
    QCOMPARE(shown.filter(" could not be opened: ").size(), 1);
    QVERIFY2(shown.filter(" could not be opened: ").first().startsWith(shownRoot + "/2Pop/gone\\t.mp3"),
             qPrintable(shown.filter(" could not be opened: ").first()));
    for (const QString& text : log + shown) QVERIFY2(!HasControl(text), qPrintable(text));
    QVERIFY(Conforms(song));
  }

  // Stop while four long songs are repaired side by side: each repair whose new file is not yet
  // complete is given up, its scratch file gone and its song untouched; none is started after
  // the stop; every song is its original or repaired whole, and the summary counts the songs
  // given up as not checked.
  void stopGivesUpRepairs() {
    QTemporaryDir card;
    const QByteArray longSong = MakeMp3(Format(48000, STEREO, 192, 30.0));
    const QStringList songs{"1CD/a.mp3", "1CD/b.mp3", "1CD/c.mp3", "1CD/d.mp3", "2Pop/e.mp3", "2Pop/f.mp3"};
    for (const QString& song : songs) QVERIFY(WriteFile(card.filePath(song), longSong));
    CMurvelDlg dlg;
    QVERIFY(Open(dlg, 4));
    bool stopped = false;
    Repeat stopper([&] {
      for (int i = 0; i < 4; ++i)
        if (!QFile::exists(card.filePath(songs[i] + ".murvel-new"))) return false;
      stopped = true;
      QTest::mouseClick(Button(dlg, "IDC_START_CHECK"), Qt::LeftButton);
      return true;
    });
    Start(dlg, card.path());
    QVERIFY(WaitForRunEnd(dlg));
    QVERIFY(stopped);
    const CheckSummary& summary = dlg.m_job.Summary();
    QVERIFY(summary.stopped);
    int untouched = 0;
    for (const QString& song : songs) {
      const bool original = ReadFile(card.filePath(song)) == longSong;
      untouched += original ? 1 : 0;
      QVERIFY2(original || ConformsWhole(card.filePath(song), longSong), qPrintable(song));
      QVERIFY2(!QFile::exists(card.filePath(song + ".murvel-new")), qPrintable(song));
    }
    QCOMPARE(summary.repaired, int(songs.size()) - untouched);
    QCOMPARE(summary.repaired + summary.notChecked, summary.checkedFiles + summary.notChecked);
    qInfo("%d repaired, %d not checked", summary.repaired, summary.notChecked);
    QVERIFY(summary.repaired <= 4);  // none begun after the stop
    QCOMPARE(ReadFile(card.filePath("2Pop/e.mp3")), longSong);
    QVERIFY(LogLines(dlg).filter("Could not").isEmpty());
    QVERIFY(!LogLines(dlg).contains(QStringLiteral("checking e.mp3")));
  }

  // An alert that arrives while the closed window waits for the worker goes to the log only: the
  // window takes no input then, and a box on it could never be closed.
  void alertWhileFinishing() {
    QTemporaryDir card;
    const QByteArray faulty = MakeMp3(Format(22050, JOINT_STEREO, 64));
    QVERIFY(WriteFile(card.filePath("1CD/song.mp3"), faulty));
    QVERIFY(WriteFile(card.filePath("1CE/song.mp3"), faulty));

    Spy spy;
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    int boxes = 0;
    Repeat closer([&] {
      if (QMessageBox* box = ActiveBox()) {
        ++boxes;
        box->done(QMessageBox::Ok);  // closes it even on a window that takes no input
      }
      return false;
    });
    bool exitPressed = false;
    ExitWhenDecoding(spy, dlg, exitPressed);
    Start(dlg, card.path());
    QTRY_VERIFY_WITH_TIMEOUT(exitPressed && !dlg.isVisible(), 60000);
    QTRY_COMPARE(LastLine(dlg), QStringLiteral("Check finished!"));

    QCOMPARE(boxes, 0);
    const QStringList log = LogLines(dlg);
    QVERIFY(log.at(log.size() - 2).startsWith(QStringLiteral("WARNING! Two folders start with the same number! ")));
    // The song under way was given up or finished; the other CD folder was not started.
    QVERIFY(int(Conforms(card.filePath("1CD/song.mp3"))) + int(Conforms(card.filePath("1CE/song.mp3"))) <= 1);
    QVERIFY(ReadFile(card.filePath("1CD/song.mp3")) == faulty || ReadFile(card.filePath("1CE/song.mp3")) == faulty);
  }

  // Exit, by click, by Alt+X and by Enter on it, Esc and the close box: the run flag is cleared and
  // the window closes.
  void exitRoutes_data() {
    QTest::addColumn<QString>("route");
    QTest::newRow("Exit") << "Exit";
    QTest::newRow("Esc") << "Esc";
    QTest::newRow("close box") << "close";
    QTest::newRow("Alt+X") << "Alt+X";
    QTest::newRow("Enter on Exit") << "Enter";
  }

  void exitRoutes() {
    QFETCH(QString, route);
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    JobAccess::SetRunFlag(dlg.m_job, 1);
    if (route == QLatin1String("Exit")) QTest::mouseClick(Button(dlg, "IDCANCEL"), Qt::LeftButton);
    else if (route == QLatin1String("Esc")) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    else if (route == QLatin1String("close")) dlg.close();
    else if (route == QLatin1String("Alt+X")) QTest::keyClick(&dlg, Qt::Key_X, Qt::AltModifier);
    else {
      Button(dlg, "IDCANCEL")->setFocus();
      QTest::keyClick(Button(dlg, "IDCANCEL"), Qt::Key_Return);
    }
    QTRY_VERIFY(!dlg.isVisible());  // a mnemonic clicks its button a moment later
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
    QVERIFY(dlg.m_job.IsStopping());
  }

  // Enter with the focus away from the push buttons does nothing: the window and its log stay.
  void enterNeverCloses_data() {
    QTest::addColumn<QString>("focus");
    QTest::newRow("log") << "IDC_LOG";
    QTest::newRow("check box") << "IDC_KEEP_ORIGINALS";
    QTest::newRow("check-only box") << "IDC_DRY_RUN";
  }

  void enterNeverCloses() {
    QFETCH(QString, focus);
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    JobAccess::SetRunFlag(dlg.m_job, 1);
    QWidget* target = dlg.findChild<QWidget*>(focus);
    target->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), target);
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(target, key);
    QTest::qWait(50);
    QVERIFY(dlg.isVisible());
    QVERIFY(!dlg.m_job.IsStopping());
  }

  void enterPressesFocusedButton() {
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    int asked = 0;
    dlg.m_pickFolder = [&] {
      ++asked;
      return QString();
    };
    QWidget* selectDrive = Button(dlg, "IDC_SELECT_DRIVE");
    QCOMPARE(QApplication::focusWidget(), selectDrive);
    QTest::keyClick(selectDrive, Qt::Key_Return);
    QCOMPARE(asked, 1);
    QVERIFY(dlg.isVisible());
  }

  // Alt and the underlined letter: Select Drive, Start Check, and the two check boxes.
  void mnemonics() {
    QTemporaryDir card;
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    int asked = 0;
    dlg.m_pickFolder = [&] {
      ++asked;
      return card.path();
    };
    // A mnemonic clicks its control a moment later.
    QTest::keyClick(&dlg, Qt::Key_S, Qt::AltModifier);
    QTRY_COMPARE(asked, 1);
    QTest::keyClick(&dlg, Qt::Key_K, Qt::AltModifier);
    QTRY_VERIFY(dlg.m_keepOriginals->isChecked());
    QTest::keyClick(&dlg, Qt::Key_O, Qt::AltModifier);
    QTRY_VERIFY(dlg.m_dryRun->isChecked());
    Repeat closer([&] {
      QMessageBox* box = ActiveBox();
      if (!box) return false;
      box->button(QMessageBox::Ok)->click();
      return true;
    });
    QTest::keyClick(&dlg, Qt::Key_C, Qt::AltModifier);
    QVERIFY(QTest::qWaitFor([&] { return !dlg.m_job.IsBusy() && LastLine(dlg) == QStringLiteral("No files found!"); }));
    QVERIFY(closer.finished());
  }

  void aboutBox_data() {
    QTest::addColumn<bool>("fromMenu");
    QTest::newRow("context menu") << true;
    QTest::newRow("F1") << false;
  }

  // Both open the About box over the main window; events keep being handled behind it.
  void aboutBox() {
    QFETCH(bool, fromMenu);
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    QStringList menuItems;
    QString caption;
    QWidget* owner = nullptr;
    bool fixedSize = false;
    int stage = fromMenu ? 0 : 1;
    Repeat steps([&] {
      if (stage == 0) {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return false;
        for (QAction* action : menu->actions())
          if (action->isVisible()) menuItems << (action->isSeparator() ? "-" : action->text());
        stage = 1;
        Later([menu] {
          menu->setActiveAction(menu->actions().last());
          QTest::keyClick(menu, Qt::Key_Return);
        });
        return false;
      }
      auto* about = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
      if (!about) return false;
      if (stage == 1) {
        caption = about->windowTitle();
        owner = about->parentWidget();
        fixedSize = about->minimumSize() == about->maximumSize();
        Worker(dlg).Post(WM_CHECK_LOG, QStringLiteral("behind the About box"));
        stage = 2;
        return false;
      }
      if (LastLine(dlg) != QStringLiteral("behind the About box")) return false;
      QTest::keyClick(about, Qt::Key_Return);
      return true;
    });
    if (fromMenu) {
      const QPoint at(20, 20);
      QContextMenuEvent event(QContextMenuEvent::Mouse, at, dlg.mapToGlobal(at));
      QApplication::sendEvent(&dlg, &event);
    } else {
      QTest::keyClick(&dlg, Qt::Key_F1);
    }
    QTRY_VERIFY_WITH_TIMEOUT(steps.finished(), 20000);

    if (fromMenu) {
      QCOMPARE(menuItems.size(), 10);
      QCOMPARE(menuItems.mid(4),
               (QStringList{"-", "Remove &macOS metadata files", "&Copy log", "&Save log...", "-", AboutItem}));
    }
    QCOMPARE(caption, QStringLiteral("Info über Murvel"));
    QCOMPARE(owner, &dlg);
    QVERIFY(fixedSize);
    QVERIFY(dlg.isVisible());
    QTRY_VERIFY(!dlg.findChild<CAboutDlg*>());
  }

  // A card chosen with the picker, by a drop or on the command line is in the caption, the
  // status line says what comes next, and Start Check has the focus.
  void chooseCard_data() {
    QTest::addColumn<QString>("route");
    QTest::newRow("picker") << "picker";
    QTest::newRow("drop") << "drop";
    QTest::newRow("command line") << "command line";
  }

  void chooseCard() {
    QFETCH(QString, route);
    QTemporaryDir top;
    const QString card = top.filePath("Müsik %1 card");
    QVERIFY(QDir().mkpath(card));
    QVERIFY(WriteFile(top.filePath("song.mp3"), "not a folder"));
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    const auto drop = [&](const QString& path) {
      QMimeData data;
      data.setUrls({QUrl::fromLocalFile(path)});
      QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(&dlg, &enter);
      if (!enter.isAccepted()) return false;
      QDropEvent dropped(QPointF(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(&dlg, &dropped);
      return dropped.isAccepted();
    };
    BoxCloser closer;
    if (route == QLatin1String("picker")) Start(dlg, card);
    else if (route == QLatin1String("drop")) {
      QVERIFY(!drop(top.filePath("song.mp3")));  // only a folder can be a card
      QCOMPARE(dlg.m_log->count(), 0);
      QVERIFY(drop(card));
    } else {
      dlg.ChooseCard(card);
    }

    QCOMPARE(LogLines(dlg).mid(0, 2),
             (QStringList{QStringLiteral("Using %1 as root path").arg(card), "Now press Start Check to start!"}));
    QCOMPARE(dlg.m_job.rootPath, QFile::encodeName(card));
    QCOMPARE(dlg.windowTitle(), QStringLiteral("%1 \u2014 RK410 / RK520 MP3 Checker Tool").arg(card));
    if (route == QLatin1String("picker")) {
      // Start Check was pressed: the card has no CD folders.
      QVERIFY(
          QTest::qWaitFor([&] { return !dlg.m_job.IsBusy() && LastLine(dlg) == QStringLiteral("No files found!"); }));
      QVERIFY(closer.finished());
      QTRY_COMPARE(
          dlg.m_statusText->text(),
          QStringLiteral("No MP3 files in the CD folders of \"Müsik %1 card\". Press Select Drive and choose the "
                         "card's root folder."));
    } else {
      QCOMPARE(dlg.m_statusText->text(), QStringLiteral("Press Start Check to check \"Müsik %1 card\"."));
      QCOMPARE(QApplication::focusWidget(), Button(dlg, "IDC_START_CHECK"));
    }
  }

  // The picker starts at the card chosen last, in any later window; at the folder it was
  // mounted in once it is gone.
  void pickerStartsAtLastCard() {
    QTemporaryDir media;
    const QString card = media.filePath("CARD");
    QVERIFY(QDir().mkpath(card));
    {
      CMurvelDlg first;
      first.ChooseCard(card);
    }
    for (const QString& expected : {card, media.path()}) {
      CMurvelDlg dlg;
      QVERIFY(Open(dlg));
      QString shown;
      Repeat closer([&] {
        auto* picker = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!picker) return false;
        shown = picker->directory().absolutePath();
        picker->reject();
        return true;
      });
      QTest::mouseClick(Button(dlg, "IDC_SELECT_DRIVE"), Qt::LeftButton);
      QVERIFY(closer.finished());
      QCOMPARE(shown, expected);
      QCOMPARE(dlg.m_log->count(), 0);  // cancelled: nothing chosen
      QVERIFY(QDir(card).removeRecursively());
    }
  }

  // The log follows its new lines only while the user is at its end.
  void logFollowsOnlyAtItsEnd() {
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    const auto post = [&](int from, int to) {
      for (int i = from; i < to; ++i) QVERIFY(Worker(dlg).Post(WM_CHECK_LOG, QStringLiteral("line %1").arg(i)));
      QTRY_COMPARE(LastLine(dlg), QStringLiteral("line %1").arg(to - 1));
    };
    QScrollBar* bar = dlg.m_log->verticalScrollBar();
    post(0, 100);
    QVERIFY(bar->maximum() > 10);
    QCOMPARE(bar->value(), bar->maximum());
    QCOMPARE(dlg.m_log->currentRow(), 99);

    bar->setValue(10);  // the user reads further up
    post(100, 110);
    QCOMPARE(bar->value(), 10);
    QCOMPARE(dlg.m_log->currentRow(), 99);
    QCOMPARE(dlg.m_log->selectedItems().size(), 1);

    bar->setValue(bar->maximum());  // and back at the end
    post(110, 111);
    QCOMPARE(bar->value(), bar->maximum());
    QCOMPARE(dlg.m_log->currentRow(), 110);
    QCOMPARE(dlg.m_log->selectedItems(), QList<QListWidgetItem*>{dlg.m_log->item(110)});
  }

  // The whole log from the context menu or with Ctrl+A and Ctrl+C, selected lines with Ctrl+C,
  // and a file of it with Ctrl+S; a file that cannot be written is said so.
  void copyAndSaveLog() {
    QTemporaryDir folder;
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    const QStringList lines{"checking Müsik %1.mp3", "samplerate TOO HIGH!", QString(300, 'x'), "Check finished!"};
    for (const QString& line : lines) QVERIFY(Worker(dlg).Post(WM_CHECK_LOG, line));
    QTRY_COMPARE(dlg.m_log->count(), lines.size());
    const QString whole = lines.join('\n') + '\n';
    QClipboard* clipboard = QApplication::clipboard();

    QVERIFY(TriggerMenuItem(dlg, QStringLiteral("&Copy log")));
    QCOMPARE(clipboard->text(), whole);

    clipboard->clear();
    dlg.m_log->setFocus();
    QTest::keyClick(dlg.m_log, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(dlg.m_log, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(clipboard->text(), whole);

    dlg.m_log->clearSelection();
    dlg.m_log->item(3)->setSelected(true);
    dlg.m_log->item(1)->setSelected(true);
    QTest::keyClick(dlg.m_log, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(clipboard->text(), QStringLiteral("samplerate TOO HIGH!\nCheck finished!\n"));

    QString target = folder.filePath("log.txt");
    dlg.m_pickLogFile = [&] { return target; };
    const QDateTime before = QDateTime::currentDateTime();
    QTest::keyClick(&dlg, Qt::Key_S, Qt::ControlModifier);
    // The header, then the log's lines as they are; no run has ended, so there is no summary.
    const QString saved = QString::fromUtf8(ReadFile(target));
    QVERIFY2(SavedBetween(saved.section('\n', 0, 0), before), qPrintable(saved));
    QCOMPARE(saved.section('\n', 1), "Card: none chosen\nMode: repair, remove original files\n\n" + whole);

    target = folder.filePath("gone/log.txt");
    BoxCloser closer;
    QTest::keyClick(&dlg, Qt::Key_S, Qt::ControlModifier);
    QTRY_VERIFY(closer.finished());
    QVERIFY2(closer.text.startsWith(QStringLiteral("Could not save the log! %1 (").arg(target)),
             qPrintable(closer.text));
    QVERIFY(!QFile::exists(target));
  }

  // The results list: a row per song by its path below the root, what was found and what was
  // done; sorted by a column, cut to the problems, and a double-click opens the song's folder.
  void resultsList() {
    QTemporaryDir card;
    const QByteArray good = MakeMp3({});
    QVERIFY(WriteFile(card.filePath("1CD/Album A/05 Track.mp3"), good));
    QVERIFY(WriteFile(card.filePath("1CD/Album B/05 Track.mp3"), MakeMp3(Format(48000, JOINT_STEREO, 128))));
    QVERIFY(WriteFile(card.filePath("2Pop/junk.mp3"), QByteArray(4000, 'j')));
    QVERIFY(WriteFile(card.filePath("3Rock/._meta.mp3"), AppleDouble()));
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    dlg.m_removeMacos->setChecked(true);
    Start(dlg, card.path());
    QVERIFY(WaitForRunEnd(dlg));
    QVERIFY(!QFile::exists(card.filePath("3Rock/._meta.mp3")));

    const QAbstractItemModel* shown = dlg.m_resultsView->model();
    const auto rows = [shown] {
      QStringList texts;
      for (int row = 0; row < shown->rowCount(); ++row) {
        QStringList cells;
        for (int column = 0; column < shown->columnCount(); ++column)
          cells << shown->index(row, column).data().toString();
        texts << cells.join(" | ");
      }
      return texts;
    };
    QStringList expected{"1CD/Album A/05 Track.mp3 | conforms | left as it is",
                         "1CD/Album B/05 Track.mp3 | samplerate TOO HIGH! | repaired",
                         "2Pop/junk.mp3 | unreadable | could not be read",
                         "3Rock/._meta.mp3 | not a song: macOS metadata file ._meta.mp3 | removed"};
    QStringList all = rows();
    all.sort();
    QCOMPARE(all, expected);
    QVERIFY(!dlg.m_resultsView->isVisible());  // the log is what the window shows first

    // Sorted by what was done, the other way round.
    dlg.m_logTabs->setCurrentIndex(1);
    dlg.m_resultsView->sortByColumn(ResultsModel::Done, Qt::DescendingOrder);
    QCOMPARE(shown->index(0, ResultsModel::Done).data().toString(), QStringLiteral("repaired"));
    QCOMPARE(shown->index(shown->rowCount() - 1, ResultsModel::Done).data().toString(),
             QStringLiteral("could not be read"));

    dlg.m_problemsOnly->setChecked(true);
    QCOMPARE(shown->rowCount(), 3);
    for (int row = 0; row < shown->rowCount(); ++row)
      QVERIFY(shown->index(row, ResultsModel::Found).data().toString() != QStringLiteral("conforms"));
    dlg.m_problemsOnly->setChecked(false);
    QCOMPARE(shown->rowCount(), 4);

    QList<QUrl> opened;
    dlg.m_openFolder = [&opened](const QUrl& folder) { opened << folder; };
    dlg.m_resultsView->sortByColumn(ResultsModel::Song, Qt::AscendingOrder);
    QVERIFY(QTest::qWaitForWindowExposed(dlg.m_resultsView));
    const QRect second = dlg.m_resultsView->visualRect(shown->index(1, ResultsModel::Song));
    QTest::mouseClick(dlg.m_resultsView->viewport(), Qt::LeftButton, {}, second.center());  // as a user's first click
    QTest::mouseDClick(dlg.m_resultsView->viewport(), Qt::LeftButton, {}, second.center());
    QCOMPARE(opened, QList<QUrl>{QUrl::fromLocalFile(card.filePath("1CD/Album B"))});
  }

  // A long run that ends while the window is not the active one: a desktop notification with the
  // summary, seen on a session bus of the test's own.
  void notificationAtTheEnd() {
    if (QStandardPaths::findExecutable("dbus-daemon").isEmpty() ||
        QStandardPaths::findExecutable("dbus-monitor").isEmpty())
      QSKIP("dbus-daemon or dbus-monitor is missing (package dbus); scripts/setup installs it");
    QProcess bus;
    bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    QVERIFY(bus.waitForReadyRead(10000));
    const QString address = QString::fromUtf8(bus.readLine().trimmed());
    QVERIFY(!address.isEmpty());
    const auto stop = qScopeGuard([&] {
      bus.kill();
      bus.waitForFinished();
    });
    QProcess monitor;
    monitor.start("dbus-monitor", {"--address", address, "interface='org.freedesktop.Notifications'"});
    QVERIFY(monitor.waitForReadyRead(10000));  // it has said hello: it watches from here on
    // The window's first word on the session bus goes to this one.
    const QByteArray before = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
    const auto restore = qScopeGuard([&] { qputenv("DBUS_SESSION_BUS_ADDRESS", before); });

    QTemporaryDir card;
    QVERIFY(WriteFile(card.filePath("1CD/low.mp3"), MakeMp3(Format(22050, MONO, 32))));
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    dlg.m_notifyAfter = -1;  // every run counts as long
    QWidget other;
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    Start(dlg, card.path());
    QVERIFY(WaitForRunEnd(dlg));
    QByteArray seen;
    QVERIFY(QTest::qWaitFor(
        [&] {
          seen += monitor.readAll();
          return seen.contains("1 song checked: 1 repaired");
        },
        10000));
    QVERIFY2(seen.contains("member=Notify"), seen.constData());
    QVERIFY(seen.contains("Murvel: check finished"));
    monitor.kill();
    monitor.waitForFinished();
  }

  // After "Check only", the context menu offers the repairs of what the check found: they run
  // on exactly those songs, each judged again first, and the rest of the card is not met.
  void repairTheSongsFound() {
    QTemporaryDir card;
    const QByteArray low = MakeMp3(Format(22050, MONO, 32));
    QVERIFY(WriteFile(card.filePath("1CD/Album A/low.mp3"), low));
    QVERIFY(WriteFile(card.filePath("1CD/good.mp3"), MakeMp3({})));
    QVERIFY(WriteFile(card.filePath("2Pop/high.mp3"), MakeMp3(Format(48000, JOINT_STEREO, 128))));
    QVERIFY(WriteFile(card.filePath("2Pop/later.mp3"), MakeMp3({})));
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    const auto offered = [&dlg] {
      for (QAction* action : dlg.findChild<QMenu*>()->actions())
        if (action->text().startsWith(QStringLiteral("&Repair the ")) && action->isVisible()) return action->text();
      return QString();
    };
    dlg.m_dryRun->setChecked(true);
    Start(dlg, card.path());
    QVERIFY(WaitForRunEnd(dlg));
    QCOMPARE(offered(), QStringLiteral("&Repair the 2 songs found"));
    QCOMPARE(ReadFile(card.filePath("1CD/Album A/low.mp3")), low);
    // A song found that has since been made to conform is judged again, and left.
    QVERIFY(WriteFile(card.filePath("2Pop/high.mp3"), MakeMp3({})));
    QVERIFY(WriteFile(card.filePath("2Pop/later.mp3"), low));  // not found by the check: not met

    QVERIFY(TriggerMenuItem(dlg, QStringLiteral("&Repair the 2 songs found")));
    QVERIFY(WaitForRunEnd(dlg, 2));
    const QStringList log = LogLines(dlg);
    const QStringList second = log.mid(log.indexOf(QStringLiteral("Check finished!")) + 1);
    QCOMPARE(second.filter("checking "), (QStringList{"checking low.mp3", "checking high.mp3"}));
    QVERIFY(ConformsWhole(card.filePath("1CD/Album A/low.mp3"), low));
    QCOMPARE(ReadFile(card.filePath("2Pop/later.mp3")), low);
    QCOMPARE(dlg.m_statusText->text(), QStringLiteral("2 songs checked: 1 repaired"));
    QCOMPARE(offered(), QString());
  }

  // A card in its reader at start: where exactly one volume holds CD folders, the status line
  // proposes it and Select Drive starts there, but nothing is chosen; with two, or none, nothing
  // is proposed.
  void cardFoundAtStart_data() {
    QTest::addColumn<QStringList>("volumes");  // below the test's folder
    QTest::addColumn<int>("found");            // which of them is proposed; -1: none
    QTest::newRow("one card beside other volumes") << QStringList{"disk", "card", "stick"} << 1;
    QTest::newRow("two cards") << QStringList{"card", "card2"} << -1;
    QTest::newRow("none") << QStringList{"disk", "stick"} << -1;
  }

  void cardFoundAtStart() {
    QFETCH(QStringList, volumes);
    QFETCH(int, found);
    QTemporaryDir top;
    QVERIFY(QDir().mkpath(top.filePath("disk/Music/1980s")));  // CD folders only at its root count
    QVERIFY(QDir().mkpath(top.filePath("stick/Photos")));
    QVERIFY(WriteFile(top.filePath("card/1CD/song.mp3"), MakeMp3({})));
    QVERIFY(QDir().mkpath(top.filePath("card2/2Pop")));
    CMurvelDlg dlg;
    dlg.m_mountedVolumes = [&] {
      QStringList roots;
      for (const QString& volume : volumes) roots << top.filePath(volume);
      return roots;
    };
    QString pickerStart;
    dlg.m_pickFolder = [&] {
      pickerStart = dlg.PickerStart();
      return QString();
    };
    QVERIFY(Open(dlg));
    if (found < 0) {
      QCOMPARE(dlg.m_statusText->text(), ReadyText);
      return;
    }
    const QString card = top.filePath(volumes[found]);
    QCOMPARE(dlg.m_statusText->text(),
             QStringLiteral("A card was found: \"%1\". Press Select Drive to choose it.").arg(card));
    QVERIFY(dlg.m_job.rootPath.isEmpty());
    QTest::mouseClick(Button(dlg, "IDC_SELECT_DRIVE"), Qt::LeftButton);
    QCOMPARE(pickerStart, card);
    QVERIFY(dlg.m_job.rootPath.isEmpty());
  }

  // A volume without a local device (network and pseudo file systems) is never looked into: a
  // tmpfs where a desktop mounts media, with a CD folder, is not among the volumes.
  void cardFoundOnLocalDevicesOnly() {
    if (::geteuid() != 0) QSKIP("mounting a file system needs root");
    QTemporaryDir media(QStringLiteral("/mnt/murvel-test-XXXXXX"));
    QVERIFY(media.isValid());
    QVERIFY(QProcess::execute(QStringLiteral("mount"), {"-t", "tmpfs", "murvel-test", media.path()}) == 0);
    const auto unmount = qScopeGuard([&] { QProcess::execute(QStringLiteral("umount"), {media.path()}); });
    QVERIFY(QDir().mkpath(media.filePath("1CD")));
    const QStringList volumes = CMurvelDlg::MountedVolumes();
    QVERIFY2(!volumes.contains(media.path()), qPrintable(volumes.join(' ')));
  }

  // A saved log says which card was checked how, and ends with what the run did; the log on
  // screen keeps its lines.
  void savedLogTellsTheRun_data() {
    QTest::addColumn<bool>("checkOnly");
    QTest::addColumn<bool>("keep");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("done");  // in the results list
    QTest::newRow("repair") << false << false << "repair, remove original files"
                            << "1 song checked: 1 repaired"
                            << "repaired";
    QTest::newRow("repair, originals kept") << false << true << "repair, keep original files as \".mp3.old\""
                                            << "1 song checked: 1 repaired"
                                            << "repaired, original kept as high.mp3.old";
    QTest::newRow("check only") << true << true << "check only, change nothing"
                                << "1 song checked: 1 needs repair"
                                << "left as it is";
  }

  void savedLogTellsTheRun() {
    QFETCH(bool, checkOnly);
    QFETCH(bool, keep);
    QFETCH(QString, mode);
    QFETCH(QString, summary);
    QFETCH(QString, done);
    QTemporaryDir card;
    QVERIFY(WriteFile(card.filePath("1CD/high.mp3"), MakeMp3(Format(48000, JOINT_STEREO, 128))));
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    dlg.m_dryRun->setChecked(checkOnly);
    dlg.m_keepOriginals->setChecked(keep);
    Start(dlg, card.path());
    QVERIFY(WaitForRunEnd(dlg));
    QTRY_COMPARE(dlg.m_statusText->text(), summary);
    const QStringList lines = LogLines(dlg);

    const QString target = card.filePath("log.txt");
    dlg.m_pickLogFile = [&] { return target; };
    const QDateTime before = QDateTime::currentDateTime();
    QVERIFY(TriggerMenuItem(dlg, QStringLiteral("&Save log...")));
    const QString saved = QString::fromUtf8(ReadFile(target));
    QVERIFY2(SavedBetween(saved.section('\n', 0, 0), before), qPrintable(saved));
    QCOMPARE(
        saved.section('\n', 1),
        QStringLiteral("Card: %1\nMode: %2\n\n%3\n\n%4\n\nSong\tFound\tDone\n1CD/high.mp3\tsamplerate TOO HIGH!\t%5\n")
            .arg(card.path(), mode, lines.join('\n'), summary, done));
    QCOMPARE(LogLines(dlg), lines);
  }

  // A log line or status text too long for its place is cut short with "…" and shown in full as
  // a tooltip; the text itself stays whole.
  void longTextsShowInFull() {
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    const QString longText = "resampling " + QString(200, 'n') + ".mp3 from 48000Hz to 44100Hz @ 192kBit/s";
    QVERIFY(Worker(dlg).Post(WM_CHECK_LOG, longText));
    QVERIFY(Worker(dlg).Post(WM_CHECK_LOG, QStringLiteral("short")));
    QVERIFY(Worker(dlg).Post(WM_FILE_STATUS, longText));
    QTRY_COMPARE(dlg.m_log->count(), 2);
    QTRY_COMPARE(dlg.m_fileStatusText->text(), longText);
    const int lineHeight = dlg.m_fileStatusText->height();

    const auto tooltipAt = [](QWidget* widget, QPoint at) {
      QHelpEvent help(QEvent::ToolTip, at, widget->mapToGlobal(at));
      QApplication::sendEvent(widget, &help);
      return QTest::qWaitFor([] { return QToolTip::isVisible(); }, 1000) ? QToolTip::text() : QString();
    };
    QWidget* viewport = dlg.m_log->viewport();
    QCOMPARE(tooltipAt(viewport, dlg.m_log->visualItemRect(dlg.m_log->item(0)).center()), longText);
    QCOMPARE(tooltipAt(dlg.m_fileStatusText, QPoint(5, 5)), longText);
    QToolTip::hideText();
    QTRY_VERIFY(!QToolTip::isVisible());
    QCOMPARE(tooltipAt(viewport, dlg.m_log->visualItemRect(dlg.m_log->item(1)).center()), QString());
    QCOMPARE(tooltipAt(dlg.m_statusText, QPoint(5, 5)), QString());  // the opening text fits
    // Still one line, in the template's place, painted as the cut-short text would be.
    QLabel* line = dlg.m_fileStatusText;
    QCOMPARE(line->height(), lineHeight);
    QLabel cut(line->fontMetrics().elidedText(longText, Qt::ElideRight, line->contentsRect().width()), &dlg);
    QVERIFY(cut.text().endsWith(QStringLiteral("…")));
    cut.setAlignment(line->alignment());
    cut.setGeometry(line->geometry());
    QCOMPARE(line->grab().toImage(), cut.grab().toImage());
  }

  // With "Check only" a run judges every song and changes nothing; the box counts from the
  // next run on.
  void checkOnly() {
    QTemporaryDir card;
    const QByteArray faulty = MakeMp3(Format(48000, JOINT_STEREO, 128));
    QVERIFY(WriteFile(card.filePath("1CD/high.mp3"), faulty));
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    QTest::mouseClick(dlg.m_dryRun, Qt::LeftButton);
    QVERIFY(dlg.m_dryRun->isChecked());
    Start(dlg, card.path());
    QVERIFY(WaitForRunEnd(dlg));
    QVERIFY(LogLines(dlg).contains(QStringLiteral("samplerate TOO HIGH!")));
    QCOMPARE(ReadFile(card.filePath("1CD/high.mp3")), faulty);
    QCOMPARE(QDir(card.filePath("1CD")).entryList(QDir::Files), QStringList{"high.mp3"});

    QTest::mouseClick(dlg.m_dryRun, Qt::LeftButton);
    QTest::mouseClick(Button(dlg, "IDC_START_CHECK"), Qt::LeftButton);
    QVERIFY(WaitForRunEnd(dlg, 2));
    QVERIFY(Conforms(card.filePath("1CD/high.mp3")));
  }

  // A screen reader finds what each control is; a status line is named by its text, so that
  // the run's end is what the reader hears of it. (The events that say so reach only an active
  // accessibility bridge, which an offscreen window has not.)
  void accessibility() {
    QTemporaryDir card;
    QVERIFY(WriteFile(card.filePath("1CD/good.mp3"), MakeMp3(Format(44100, JOINT_STEREO, 128))));
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    const auto text = [](QWidget* widget, QAccessible::Text which) {
      return QAccessible::queryAccessibleInterface(widget)->text(which);
    };
    for (QWidget* control : {static_cast<QWidget*>(dlg.m_progressTotal), static_cast<QWidget*>(dlg.m_progressFile),
                             static_cast<QWidget*>(dlg.m_log), dlg.findChild<QWidget*>("IDB_LOGO")}) {
      QVERIFY2(!text(control, QAccessible::Name).isEmpty(), qPrintable(control->objectName()));
      QVERIFY2(!text(control, QAccessible::Description).isEmpty(), qPrintable(control->objectName()));
    }
    QVERIFY(text(dlg.m_progressTotal, QAccessible::Name) != text(dlg.m_progressFile, QAccessible::Name));
    for (QLabel* line : {dlg.m_statusText, dlg.m_fileStatusText}) {
      line->setText(QStringLiteral("3 of 7 files checked"));
      QCOMPARE(text(line, QAccessible::Name), QStringLiteral("3 of 7 files checked"));
      QVERIFY(!text(line, QAccessible::Description).isEmpty());
    }
    QVERIFY(text(dlg.m_statusText, QAccessible::Description) != text(dlg.m_fileStatusText, QAccessible::Description));

    Start(dlg, card.path());
    QVERIFY(WaitForRunEnd(dlg));
    QTRY_COMPARE(text(dlg.m_statusText, QAccessible::Name), QStringLiteral("1 song checked: 0 repaired"));
  }

  // Placed partly off its screen, the window is moved onto it when first shown: frame, title
  // bar and every control visible.
  void placedOnItsScreen() {
    CMurvelDlg dlg;
    dlg.move(-200, -150);
    QVERIFY(Open(dlg));
    const QRect available = dlg.screen()->availableGeometry();
    QTRY_VERIFY2(available.contains(dlg.frameGeometry()), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                                         .arg(dlg.frameGeometry().x())
                                                                         .arg(dlg.frameGeometry().y())
                                                                         .arg(dlg.frameGeometry().width())
                                                                         .arg(dlg.frameGeometry().height())));
  }

  // On a screen smaller than the template the window fits, the log taking what room is left.
  void fitsSmallScreen() {
    CMurvelDlg dlg;
    QVERIFY(Open(dlg));
    const QSize screen(560, 380);
    dlg.FitInto(screen);
    QTRY_COMPARE(dlg.size(), dlg.size().boundedTo(screen));
    QVERIFY(dlg.minimumSize().width() <= screen.width() && dlg.minimumSize().height() <= screen.height());
    const QRect window = dlg.rect();
    QList<QWidget*> controls;
    for (QWidget* child : dlg.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      if (!child->objectName().isEmpty()) controls << child;
    QCOMPARE(controls.size(), 13);
    for (QWidget* control : controls) {
      QVERIFY2(window.contains(control->geometry()), qPrintable(control->objectName()));
      for (QWidget* other : controls)
        QVERIFY2(control == other || !control->geometry().intersects(other->geometry()),
                 qPrintable(control->objectName() + " and " + other->objectName()));
    }
    QVERIFY(dlg.m_log->height() >= dlg.fontMetrics().height());
  }

  // The logo at a screen's scale: drawn from the double-size image above a scale of 1.
  void logoForScale_data() {
    QTest::addColumn<qreal>("scale");
    QTest::newRow("1") << 1.0;
    QTest::newRow("1.5") << 1.5;
    QTest::newRow("2") << 2.0;
  }

  void logoForScale() {
    QFETCH(qreal, scale);
    const QPixmap logo = LogoBitmap(scale);
    QCOMPARE(logo.deviceIndependentSize(), QSizeF(400, 92));
    QCOMPARE(logo.size(), (QSizeF(400, 92) * scale).toSize());
    QCOMPARE(logo.devicePixelRatio(), scale);
  }

  void aboutContents() {
    CAboutDlg about;
    about.show();
    QVERIFY(QTest::qWaitForWindowActive(&about));
    QCOMPARE(about.windowTitle(), QStringLiteral("Info über Murvel"));
    // The build's version, as --version and the package give it.
    QCOMPARE(about.findChild<QLabel*>("IDC_VERSION")->text(), "Murvel Version " MURVEL_VERSION);
    const QStringList credits = about.findChild<QLabel*>("IDC_CREDITS")->text().split('\n');
    QCOMPARE(credits.size(), 9);
    QVERIFY(credits[0].contains("Holvarn") && credits[0].contains("2018"));
    QVERIFY(credits[1].contains("GNU GPL") && credits[1].contains("LGPL"));
    // Every library the program uses, with its address and version: as the library tells it at
    // run time where it can (Qt, LAME, libsoxr), else as built.
    const QString version = QStringLiteral("\\d+\\.\\d+(\\.\\d+)?");
    const QStringList libraries{QStringLiteral("Qt %1: https://www.qt.io").arg(QRegularExpression::escape(qVersion())),
                                QStringLiteral("LAME MP3 encoder %1: https://lame\\.sourceforge\\.io")
                                    .arg(QRegularExpression::escape(get_lame_version())),
                                QStringLiteral("libmpg123 %1: https://www\\.mpg123\\.de").arg(version),
                                QStringLiteral("TagLib %1: https://taglib\\.org").arg(version),
                                QStringLiteral("libsoxr %1: https://sourceforge\\.net/projects/soxr")
                                    .arg(QRegularExpression::escape(QString::fromLatin1(soxr_version()).mid(8))),
                                QStringLiteral("FFmpeg's libavformat %1, libavcodec %1,").arg(version),
                                QStringLiteral("libswresample %1 and libavutil %1: https://ffmpeg\\.org").arg(version)};
    QCOMPARE(credits.size() - 2, libraries.size());
    for (qsizetype i = 0; i < libraries.size(); ++i)
      QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(libraries[i])).match(credits[i + 2]).hasMatch(),
               qPrintable(credits[i + 2]));
    QCOMPARE(about.findChild<QLabel*>("IDC_WARNING")->text(),
             QStringLiteral("PLEASE USE COMPLETELY ON YOUR OWN RISK!\n\nCreate Backups of your files before "
                            "using this tool on it!\nHolvarn cannot be held responsable for any data loss!"));
    for (QLabel* label : about.findChildren<QLabel*>()) {
      if (!label->pixmap().isNull()) continue;
      QCOMPARE(label->textFormat(), Qt::PlainText);
      // Whole in its place: no line cut off at the bottom or wrapped beyond it.
      const QRect room = label->contentsRect();
      const QRect needed =
          label->fontMetrics().boundingRect(room, int(label->alignment()) | Qt::TextWordWrap, label->text());
      QVERIFY2(room.contains(needed), qPrintable(label->objectName()));
      QCOMPARE(needed.height(), label->fontMetrics().boundingRect(room, 0, label->text()).height());
    }
    QVERIFY(Button(about, "IDOK")->isDefault());
    QVERIFY(!about.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!about.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    QTest::keyClick(&about, Qt::Key_Escape);
    QVERIFY(!about.isVisible());
  }
};

QTEST_MAIN(TestDialog)
#include "tst_dialog.moc"
