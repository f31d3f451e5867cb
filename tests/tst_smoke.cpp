// SPDX-License-Identifier: GPL-3.0-or-later
// The real desktop program in a real X server (Xvfb): its window appears under its caption,
// its message boxes carry the program's name, a card given on the command line is repaired with
// a click on Start Check, its desktop entry opens a folder, the window fits the screen at every
// scale under a window manager, and Esc ends it.

#include "fixtures/Fixtures.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// An X tool's answer, or an empty text when it found nothing.
QString XTool(const QProcessEnvironment& display, const QString& tool, const QStringList& arguments) {
  QProcess process;
  process.setProcessEnvironment(display);
  process.start(tool, arguments);
  if (!process.waitForFinished(10000)) {
    process.kill();
    process.waitForFinished();
    return QString();
  }
  return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
}

QString Xdotool(const QProcessEnvironment& display, const QStringList& arguments) {
  return XTool(display, QStringLiteral("xdotool"), arguments);
}

// The numbers of an X property (xprop's "NAME(CARDINAL) = 1, 2, 3"), none where it is not set.
QList<int> Property(const QProcessEnvironment& display, const QStringList& window, const QString& name) {
  const QString answer = XTool(display, QStringLiteral("xprop"), window + QStringList{name});
  QList<int> numbers;
  if (!answer.contains('=')) return numbers;
  for (const QString& number : answer.section('=', 1).split(',')) numbers << number.trimmed().toInt();
  return numbers;
}

// The window with its window manager's frame, in the screen's pixels; empty before it is framed.
QRect FrameGeometry(const QProcessEnvironment& display, const QString& window) {
  const QList<int> frame = Property(display, {"-id", window}, QStringLiteral("_NET_FRAME_EXTENTS"));
  if (frame.size() != 4) return QRect();
  const QString info = XTool(display, QStringLiteral("xwininfo"), {"-id", window});
  const auto value = [&](const char* key) {
    return QRegularExpression(QLatin1String(key) + QStringLiteral(":\\s*(-?\\d+)")).match(info).captured(1).toInt();
  };
  const QRect inside(value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"), value("Height"));
  return inside.marginsAdded(QMargins(frame[0], frame[2], frame[1], frame[3]));
}

// Starts an X server with one screen of `size` (WIDTHxHEIGHT) and gives the environment of a
// program shown on it.
bool StartServer(QProcess& server, const QString& size, QProcessEnvironment* display) {
  // The server picks a free display and names it once it accepts clients.
  server.start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-screen", "0", size + "x24", "-nolisten", "tcp"});
  if (!QTest::qWaitFor([&] { return server.canReadLine() || server.state() == QProcess::NotRunning; }, 20000))
    return false;
  const QByteArray number = server.readLine().trimmed();
  if (number.isEmpty()) {
    qWarning("%s", server.readAllStandardError().constData());
    return false;
  }
  *display = QProcessEnvironment::systemEnvironment();
  display->insert(QStringLiteral("DISPLAY"), ':' + QString::fromLatin1(number));
  display->insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  // A desktop session has a UTF-8 locale, whatever the suite runs in; captionInAnyLocale tries others.
  display->insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
  // Under load the number can come before the server takes clients: wait until it answers.
  return QTest::qWaitFor([&] { return !Xdotool(*display, {"getdisplaygeometry"}).isEmpty(); }, 20000);
}

const QString Caption = QStringLiteral("RK410 / RK520 MP3 Checker Tool");

// The first window whose caption is exactly `caption`.
QString FindWindow(const QProcessEnvironment& display, const QString& caption, int timeout = 20000) {
  QString found;
  const bool appeared = QTest::qWaitFor(
      [&] {
        found = Xdotool(display, {"search", "--onlyvisible", "--name",
                                  QStringLiteral("^%1$").arg(QRegularExpression::escape(caption))})
                    .section('\n', 0, 0);
        return !found.isEmpty();
      },
      timeout);
  return appeared ? found : QString();
}

// Where the window is on the screen, in the screen's pixels.
QRect WindowGeometry(const QProcessEnvironment& display, const QString& window) {
  const QStringList lines = Xdotool(display, {"getwindowgeometry", "--shell", window}).split('\n');
  const auto value = [&](const char* key) {
    const QString prefix = QLatin1String(key) + '=';
    for (const QString& line : lines)
      if (line.startsWith(prefix)) return line.mid(prefix.size()).toInt();
    return -1;
  };
  return QRect(value("X"), value("Y"), value("WIDTH"), value("HEIGHT"));
}

}  // namespace

class TestSmoke : public QObject {
  Q_OBJECT

  QProcess m_server;
  QProcessEnvironment m_display;
  QTemporaryDir m_config;  // the program's settings, away from the user's

private slots:
  void initTestCase() {
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
      QSKIP("Xvfb is not installed (package xvfb): the program cannot be shown in a real window");
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty(),
             "xdotool is not installed; scripts/setup installs it");
    QVERIFY(StartServer(m_server, QStringLiteral("1280x800"), &m_display));
    m_display.insert(QStringLiteral("XDG_CONFIG_HOME"), m_config.path());
  }

  void cleanupTestCase() {
    m_server.terminate();
    m_server.waitForFinished();
  }

  // Starts the program and returns its main window, or an empty text when none appeared.
  QString Start(QProcess& murvel, const QStringList& arguments = {}, const QString& caption = Caption,
                const QProcessEnvironment& environment = {}) {
    const QProcessEnvironment& display = environment.isEmpty() ? m_display : environment;
    murvel.setProcessEnvironment(display);
    murvel.setProcessChannelMode(QProcess::ForwardedChannels);
    QString window;
    // A busy Xvfb now and then turns a new client away; the program then ends at once, and a
    // second start shows whether it is the program or the server.
    for (int attempt = 0; attempt < 3 && window.isEmpty(); ++attempt) {
      murvel.start(QStringLiteral(MURVEL_BINARY), arguments);
      if (!murvel.waitForStarted()) return QString();
      const bool shownOrEnded = QTest::qWaitFor(
          [&] {
            window = FindWindow(display, caption, 1000);
            return !window.isEmpty() || murvel.state() == QProcess::NotRunning;
          },
          20000);
      if (!shownOrEnded) break;
    }
    return window;
  }

  void showsWindowAndEndsOnEsc() {
    QProcess murvel;
    const QString window = Start(murvel);
    QVERIFY2(!window.isEmpty(), "the main window did not appear");
    Xdotool(m_display, {"windowfocus", "--sync", window});

    // Tab from Select Drive, which has the focus, to Start Check; with no folder chosen it opens a box.
    Xdotool(m_display, {"key", "--delay", "50", "Tab", "Return"});
    const QString box = FindWindow(m_display, QStringLiteral("murvel"));
    QVERIFY2(!box.isEmpty(), "no message box captioned with the program's name");
    Xdotool(m_display, {"windowfocus", "--sync", box});
    Xdotool(m_display, {"key", "Escape"});
    QVERIFY(QTest::qWaitFor(
        [&] {
          return Xdotool(m_display, {"search", "--onlyvisible", "--name", "^murvel$"}).isEmpty();
        },
        20000));

    Xdotool(m_display, {"windowfocus", "--sync", window});
    Xdotool(m_display, {"key", "Escape"});
    QVERIFY2(murvel.waitForFinished(20000), "Esc did not end the program");
    QCOMPARE(murvel.exitStatus(), QProcess::NormalExit);
    QCOMPARE(murvel.exitCode(), 0);
  }

  // `murvel CARD` opens with the card chosen, in the caption; a click on Start Check repairs it.
  void repairsCardFromCommandLine() {
    QTemporaryDir card;
    const QString song = card.filePath(QStringLiteral("1CD/high.mp3"));
    QVERIFY(Fixtures::WriteFile(song, Fixtures::MakeMp3(Fixtures::Format(48000, JOINT_STEREO, 128))));
    QProcess murvel;
    const QString window = Start(murvel, {card.path()}, card.path() + QStringLiteral(" \u2014 ") + Caption);
    QVERIFY2(!window.isEmpty(), "the main window with the card in its caption did not appear");

    // Start Check, in the middle of the row of buttons, where the template puts it.
    const QRect geometry = WindowGeometry(m_display, window);
    const QPoint startCheck(geometry.width() * 180 / 361, geometry.height() * 363 / 410);
    Xdotool(m_display, {"mousemove", "--window", window, QString::number(startCheck.x()),
                        QString::number(startCheck.y()), "click", "1"});
    // The backup goes after the new file has the song's name: both are waited for.
    QVERIFY2(QTest::qWaitFor([&] { return Fixtures::Conforms(song) && !QFile::exists(song + QStringLiteral(".old")); },
                             60000),
             "the song was not repaired, or its original not removed");

    Xdotool(m_display, {"windowfocus", "--sync", window});
    Xdotool(m_display, {"key", "Escape"});
    QVERIFY2(murvel.waitForFinished(20000), "Esc did not end the program");
    QCOMPARE(murvel.exitCode(), 0);
  }

  // The desktop entry is valid, leaves folders to the file manager, and its Exec line, run as a
  // file manager's Open With runs it on a folder, opens the window with that folder chosen.
  void desktopEntryOpensFolder() {
    QProcess validate;
    validate.start(QStringLiteral("desktop-file-validate"), {QStringLiteral(MURVEL_DESKTOP_ENTRY)});
    QVERIFY2(validate.waitForStarted(), "desktop-file-validate is not installed; scripts/setup installs it");
    QVERIFY(validate.waitForFinished(20000));
    QVERIFY2(validate.exitCode() == 0 && validate.readAll().isEmpty(), "desktop-file-validate found faults");

    QFile entry(QStringLiteral(MURVEL_DESKTOP_ENTRY));
    QVERIFY(entry.open(QIODevice::ReadOnly | QIODevice::Text));
    QString exec;
    for (const QString& line : QString::fromUtf8(entry.readAll()).split('\n')) {
      QVERIFY2(!line.startsWith(QLatin1String("MimeType=")), qPrintable(QStringLiteral("claims files: ") + line));
      if (line.startsWith(QLatin1String("Exec="))) exec = line.mid(5);
    }
    const QStringList command = exec.split(' ');
    QCOMPARE(command, QStringList({QStringLiteral("murvel"), QStringLiteral("%f")}));

    // %f is one argument, spaces and all.
    QTemporaryDir base;
    const QString card = base.filePath(QStringLiteral("My Card"));
    QVERIFY(QDir().mkpath(card));
    QProcess murvel;
    QVERIFY2(!Start(murvel, {card}, card + QStringLiteral(" \u2014 ") + Caption).isEmpty(),
             "the main window with the folder in its caption did not appear");
    murvel.terminate();
    QVERIFY(murvel.waitForFinished(20000));
  }

  // A stop signal while the box of a file that cannot be opened is up: the program ends.
  void endsOnSignalWithBoxOpen() {
    QTemporaryDir card;
    QVERIFY(QDir().mkpath(card.filePath(QStringLiteral("1CD"))));
    QVERIFY(QFile::link(card.filePath(QStringLiteral("gone.mp3")), card.filePath(QStringLiteral("1CD/broken.mp3"))));
    QVERIFY(Fixtures::WriteFile(card.filePath(QStringLiteral("2Pop/high.mp3")),
                                Fixtures::MakeMp3(Fixtures::Format(48000, JOINT_STEREO, 128))));
    QProcess murvel;
    const QString window = Start(murvel, {card.path()}, card.path() + QStringLiteral(" \u2014 ") + Caption);
    QVERIFY2(!window.isEmpty(), "the main window with the card in its caption did not appear");
    Xdotool(m_display, {"windowfocus", "--sync", window});
    Xdotool(m_display, {"key", "alt+c"});
    QVERIFY2(!FindWindow(m_display, QStringLiteral("murvel")).isEmpty(), "no box for the file that cannot be opened");
    murvel.terminate();
    QVERIFY2(murvel.waitForFinished(20000), "SIGTERM with the box open did not end the program");
    QCOMPARE(murvel.exitStatus(), QProcess::NormalExit);
  }

  // The window with its frame fits the screen's free area, title bar and all, at every scale,
  // under a window manager that puts a program's window where the program says.
  void fitsScreen_data() {
    QTest::addColumn<QString>("screen");
    QTest::addColumn<QString>("scale");
    for (const char* screen : {"1280x800", "1600x1000"})
      for (const char* scale : {"1", "1.5", "2"}) QTest::addRow("%s at %s", screen, scale) << screen << scale;
  }

  void fitsScreen() {
    QFETCH(QString, screen);
    QFETCH(QString, scale);
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty(),
             "openbox is not installed; scripts/setup installs it");
    QProcess server;
    QProcessEnvironment display;
    QVERIFY(StartServer(server, screen, &display));
    display.insert(QStringLiteral("XDG_CONFIG_HOME"), m_config.path());
    QProcess manager;
    manager.setProcessEnvironment(display);
    manager.start(QStringLiteral("openbox"), {"--sm-disable"});
    // The window manager tells the screen's free area once it manages the screen. A busy Xvfb
    // now and then turns a new client away, as it does the program: the manager then ends at
    // once, and is started again.
    QList<int> free;
    int starts = 1;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                   if (manager.state() == QProcess::NotRunning && starts < 5) {
                     manager.start(QStringLiteral("openbox"), {"--sm-disable"});
                     ++starts;
                   }
                   free = Property(display, {"-root"}, QStringLiteral("_NET_WORKAREA"));
                   return free.size() >= 4;
                 },
                 20000),
             qPrintable(QStringLiteral("the window manager did not start (%1 starts): %2")
                            .arg(starts)
                            .arg(QString::fromLocal8Bit(manager.readAllStandardError()))));
    const QRect area(free[0], free[1], free[2], free[3]);

    display.insert(QStringLiteral("QT_SCALE_FACTOR"), scale);
    QProcess murvel;
    const QString window = Start(murvel, {}, Caption, display);
    QVERIFY2(!window.isEmpty(), "the main window did not appear");
    QRect frame;
    const bool fits = QTest::qWaitFor(
        [&] {
          frame = FrameGeometry(display, window);
          return !frame.isEmpty() && area.contains(frame);
        },
        10000);
    QVERIFY2(fits, qPrintable(QStringLiteral("%1,%2 %3x%4 framed, on %5,%6 %7x%8")
                                  .arg(frame.x())
                                  .arg(frame.y())
                                  .arg(frame.width())
                                  .arg(frame.height())
                                  .arg(area.x())
                                  .arg(area.y())
                                  .arg(area.width())
                                  .arg(area.height())));
    for (QProcess* process : {&murvel, &manager, &server}) {
      process->terminate();
      QVERIFY(process->waitForFinished(20000));
    }
  }

  // The caption's dash reaches the window manager as it is, in a locale of any encoding.
  void captionInAnyLocale_data() {
    QTest::addColumn<QString>("locale");  // LC_ALL, or nothing at all
    QTest::newRow("no locale") << QString();
    QTest::newRow("C") << QStringLiteral("C");
    QTest::newRow("C.UTF-8") << QStringLiteral("C.UTF-8");
  }

  void captionInAnyLocale() {
    QFETCH(QString, locale);
    QProcessEnvironment environment = m_display;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE"}) environment.remove(QLatin1String(name));
    if (!locale.isEmpty()) environment.insert(QStringLiteral("LC_ALL"), locale);
    QTemporaryDir card;
    QProcess murvel;
    QVERIFY2(!Start(murvel, {card.path()}, card.path() + QStringLiteral(" \u2014 ") + Caption, environment).isEmpty(),
             "the main window with the card in its caption did not appear");
    murvel.terminate();
    QVERIFY(murvel.waitForFinished(20000));
  }

  // Without a display the program says so in one line, names murvel-cli, and ends.
  void withoutDisplay_data() {
    QTest::addColumn<QString>("display");  // DISPLAY, or nothing at all
    QTest::newRow("DISPLAY not set") << QString();
    // A display number no server here answers.
    int free = 4000;
    while (QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(free))) ++free;
    QTest::newRow("a display that does not answer") << QStringLiteral(":%1").arg(free);
  }

  void withoutDisplay() {
    QFETCH(QString, display);
    QProcessEnvironment environment = m_display;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) environment.remove(QLatin1String(name));
    if (!display.isEmpty()) environment.insert(QStringLiteral("DISPLAY"), display);
    QProcess murvel;
    murvel.setProcessEnvironment(environment);
    murvel.start(QStringLiteral(MURVEL_BINARY), QStringList());
    QVERIFY(murvel.waitForFinished(20000));
    QCOMPARE(murvel.exitStatus(), QProcess::NormalExit);
    QCOMPARE(murvel.exitCode(), 1);
    const QString err = QString::fromLocal8Bit(murvel.readAllStandardError());
    const QString cause = display.isEmpty() ? QStringLiteral("no display (DISPLAY is not set)")
                                            : QStringLiteral("could not connect to display ") + display;
    QCOMPARE(err, "murvel: cannot show the window: " + cause + "; murvel-cli checks a card in a terminal\n");
  }

  // A card that is not a folder is refused before any window opens.
  void refusesWhatIsNotAFolder() {
    QProcess murvel;
    murvel.setProcessEnvironment(m_display);
    murvel.start(QStringLiteral(MURVEL_BINARY), {QStringLiteral("/nonexistent/card")});
    QVERIFY(murvel.waitForFinished(20000));
    QCOMPARE(murvel.exitCode(), 2);
    QVERIFY(murvel.readAllStandardError().contains("not a folder"));
  }

  // Ended by the session, the program closes as if Exit had been pressed.
  void endsOnTerminationSignal() {
    QProcess murvel;
    QVERIFY2(!Start(murvel).isEmpty(), "the main window did not appear");
    murvel.terminate();
    QVERIFY2(murvel.waitForFinished(20000), "SIGTERM did not end the program");
    QCOMPARE(murvel.exitStatus(), QProcess::NormalExit);
    QCOMPARE(murvel.exitCode(), 0);
  }
};

QTEST_GUILESS_MAIN(TestSmoke)
#include "tst_smoke.moc"
