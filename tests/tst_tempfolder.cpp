// murvel-cli with a temporary folder that others write to as well: something planted at the
// scratch PCM file's path, or a second run using it at the same time, fails that one
// re-encoding with its log line; the song, the planted file and the other run's data stay
// as they are, and the run goes on.

#include "fixtures/Cli.h"
#include "fixtures/Fixtures.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <signal.h>
#include <unistd.h>

using namespace Fixtures;

namespace {

QString CdLine(int digit) {
  return QStringLiteral("Checking CD Folder Nr. %1").arg(digit);
}

// The output of a run over a card of 1CD/a.mp3, too high a sample rate, and 2Pop/good.mp3,
// whose repair of a.mp3 fails for `cause`.
QStringList FailedRun(const QString& cause) {
  return {CdLine(1), "checking a.mp3", "samplerate TOO HIGH!",
          "Could not re-encode file! a.mp3 (" + cause + ')', CdLine(2), "checking good.mp3", CdLine(3),
          CdLine(4), CdLine(5), CdLine(6), "Check finished!"};
}

QString PcmCreationFailure(const QString& cause) {
  return "cannot create the temporary PCM file: " + cause;
}

// Whether no thread of a process runs any more: a stop signal reaches them one by one.
bool NoThreadRuns(pid_t pid) {
  const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
  const QStringList threads = QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& thread : threads) {
    // The state, stopped or ended, follows the name, which is in parentheses.
    const QByteArray stat = ReadFile(tasks + '/' + thread + "/stat");
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0 || !QByteArrayList{"T", "Z"}.contains(stat.mid(close + 2, 1))) return false;
  }
  return !threads.isEmpty();
}

}  // namespace

class TestTempFolder : public QObject {
  Q_OBJECT

  QByteArray m_faulty, m_good;
  std::unique_ptr<QTemporaryDir> m_dir;

  QString Path(const QString& relative) const {
    return m_dir->filePath(relative);
  }
  bool MakeCard(const QString& card) const {
    return WriteFile(Path(card + "/1CD/a.mp3"), m_faulty) && WriteFile(Path(card + "/2Pop/good.mp3"), m_good);
  }
  QString Pcm() const {
    return Path("tmp/$QXconf$.raw");
  }

private slots:
  void initTestCase() {
    QVERIFY(QFileInfo(QStringLiteral(MURVEL_CLI)).isExecutable());
    m_faulty = MakeMp3(Spec(48000, STEREO, 192, 0.5));
    m_good = MakeMp3(Spec(44100, JOINT_STEREO, 128, 0.5));
    QVERIFY(!m_faulty.isEmpty() && !m_good.isEmpty());
  }

  void init() {
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(Path("tmp")));
  }

  void cleanup() {
    m_dir.reset();
  }

  // A link is never followed, and a file of another user is never written.
  void plantedAtThePcmPath_data() {
    QTest::addColumn<QString>("planted");      // "link" to the victim or "file" of another user
    QTest::addColumn<bool>("victimExists");  // the file a link points to
    QTest::addColumn<QString>("cause");
    QTest::newRow("link to a file of the user's") << "link" << true << "Is a symbolic link";
    QTest::newRow("link to a path that does not exist yet") << "link" << false << "Is a symbolic link";
    QTest::newRow("file of another user") << "file" << false << "Belongs to another user";
  }

  void plantedAtThePcmPath() {
    QFETCH(QString, planted);
    QFETCH(bool, victimExists);
    QFETCH(QString, cause);
    if (planted == "file" && geteuid() != 0) QSKIP("only root can give a file to another user");
    QVERIFY(MakeCard("card"));
    const QString victim = Path("elsewhere/victim.txt");
    const QByteArray data = "somebody else's data";
    if (planted == "link") {
      QVERIFY(QDir().mkpath(Path("elsewhere")));
      if (victimExists) QVERIFY(WriteFile(victim, data));
      QVERIFY(QFile::link(victim, Pcm()));
    } else {
      QVERIFY(WriteFile(Pcm(), data));
      QCOMPARE(::chown(QFile::encodeName(Pcm()).constData(), 65534, 65534), 0);
    }
    const auto card = Snapshot(Path("card"));
    const auto tmp = Snapshot(Path("tmp"));

    const CliRun run = RunCli({Path("card")}, Path("tmp"));
    QVERIFY(run.normalExit);
    QCOMPARE(run.out, FailedRun(PcmCreationFailure(cause)));
    QCOMPARE(run.err, QStringList());
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(Snapshot(Path("card")), card);
    QCOMPARE(Snapshot(Path("tmp")), tmp);
    QCOMPARE(QFileInfo::exists(victim), victimExists);
    if (victimExists) QCOMPARE(ReadFile(victim), data);

    // Once the folder is the user's own again, the song is repaired.
    QVERIFY(QFile::remove(Pcm()));
    const CliRun again = RunCli({Path("card")}, Path("tmp"));
    QCOMPARE(again.exitCode, 0);
    QVERIFY(ConformsWhole(Path("card/1CD/a.mp3"), m_faulty));
  }

  // Run A is held while it encodes, with the PCM file in use; run B, with the same temporary
  // folder, goes from start to end in that time.
  void secondRunAtTheSameTime() {
    const QByteArray songA = MakeMp3(Spec(22050, MONO, 32, 8.0));
    QVERIFY(WriteFile(Path("cardA/1CD/long.mp3"), songA));
    QVERIFY(MakeCard("cardB"));
    const auto cardB = Snapshot(Path("cardB"));

    QProcess a;
    Start(a, {Path("cardA")}, Path("tmp"));
    QVERIFY(a.waitForStarted());
    const pid_t pidA = pid_t(a.processId());
    QVERIFY(pidA > 0);
    // Its source is set aside once the PCM file is complete: A now encodes from it.
    QElapsedTimer clock;
    clock.start();
    bool setAside = false;
    while (!(setAside = QFileInfo::exists(Path("cardA/1CD/long.mp3.old"))) && !a.waitForFinished(0) &&
           clock.elapsed() < 60000)
      QThread::usleep(200);
    QVERIFY2(setAside, "run A never set its song aside");
    // Not reaped yet, so the id is still A's.
    QCOMPARE(::kill(pidA, SIGSTOP), 0);
    while (!NoThreadRuns(pidA)) QThread::usleep(100);
    // The backup goes only after the encoding: A holds its PCM file until then.
    const bool caught = QFileInfo::exists(Path("cardA/1CD/long.mp3.old"));
    const QByteArray pcmOfA = ReadFile(Pcm());

    const CliRun b = caught ? RunCli({Path("cardB")}, Path("tmp")) : CliRun();
    const QByteArray pcmAfterB = ReadFile(Pcm());
    ::kill(pidA, SIGCONT);
    QVERIFY2(caught, "run A was not caught while it encoded");
    QVERIFY(b.normalExit);
    QCOMPARE(b.out, FailedRun(PcmCreationFailure("In use by another program")));
    QCOMPARE(b.exitCode, 1);
    QCOMPARE(Snapshot(Path("cardB")), cardB);
    QVERIFY(pcmAfterB == pcmOfA);

    QVERIFY(a.waitForFinished(120000));
    CliRun runA;
    Collect(a, runA);
    QVERIFY(runA.normalExit);
    QCOMPARE(runA.exitCode, 0);
    QCOMPARE(runA.out.filter("Could not"), QStringList());
    QVERIFY(ConformsWhole(Path("cardA/1CD/long.mp3"), songA));
    QVERIFY(!QFileInfo::exists(Path("cardA/1CD/long.mp3.old")));
  }
};

QTEST_GUILESS_MAIN(TestTempFolder)
#include "tst_tempfolder.moc"
