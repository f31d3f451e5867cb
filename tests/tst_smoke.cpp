// SPDX-License-Identifier: GPL-3.0-or-later
// The real desktop program in a real X server (Xvfb): its window appears under its caption,
// its message boxes carry the program's name, and Esc ends it.

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

namespace {

// xdotool's answer, or an empty text when it found nothing.
QString Xdotool(const QProcessEnvironment& display, const QStringList& arguments) {
  QProcess xdotool;
  xdotool.setProcessEnvironment(display);
  xdotool.start(QStringLiteral("xdotool"), arguments);
  if (!xdotool.waitForFinished(10000)) {
    xdotool.kill();
    xdotool.waitForFinished();
    return QString();
  }
  return QString::fromLocal8Bit(xdotool.readAllStandardOutput()).trimmed();
}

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

}  // namespace

class TestSmoke : public QObject {
  Q_OBJECT

  QProcess m_server;
  QProcessEnvironment m_display;

private slots:
  void initTestCase() {
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
      QSKIP("Xvfb is not installed (package xvfb): the program cannot be shown in a real window");
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty(),
             "xdotool is not installed; scripts/setup installs it");
    // The server picks a free display and names it once it accepts clients.
    m_server.start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    QVERIFY(QTest::qWaitFor([&] { return m_server.canReadLine() || m_server.state() == QProcess::NotRunning; }, 20000));
    const QByteArray number = m_server.readLine().trimmed();
    QVERIFY2(!number.isEmpty(), m_server.readAllStandardError().constData());
    m_display = QProcessEnvironment::systemEnvironment();
    m_display.insert(QStringLiteral("DISPLAY"), ':' + QString::fromLatin1(number));
    m_display.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Under load the number can come before the server takes clients: wait until it answers.
    QVERIFY2(QTest::qWaitFor([&] { return !Xdotool(m_display, {"getdisplaygeometry"}).isEmpty(); }, 20000),
             "the X server does not answer");
  }

  void cleanupTestCase() {
    m_server.terminate();
    m_server.waitForFinished();
  }

  // Starts the program and returns its main window, or an empty text when none appeared.
  QString Start(QProcess& murvel) {
    murvel.setProcessEnvironment(m_display);
    murvel.setProcessChannelMode(QProcess::ForwardedChannels);
    QString window;
    // A busy Xvfb now and then turns a new client away; the program then ends at once, and a
    // second start shows whether it is the program or the server.
    for (int attempt = 0; attempt < 3 && window.isEmpty(); ++attempt) {
      murvel.start(QStringLiteral(MURVEL_BINARY));
      if (!murvel.waitForStarted()) return QString();
      const bool shownOrEnded = QTest::qWaitFor(
          [&] {
            window = FindWindow(m_display, QStringLiteral("RK410 / RK520 MP3 Checker Tool"), 1000);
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

    // Tab twice from Exit to Start Check; with no folder chosen it opens a box.
    Xdotool(m_display, {"key", "--delay", "50", "Tab", "Tab", "Return"});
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
