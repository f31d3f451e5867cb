// SPDX-License-Identifier: GPL-3.0-or-later
// murvel-cli's scratch: a repair needs no room in the temporary folder and writes nothing there,
// so links and files that others plant there are never followed or written, two runs at once
// both repair their cards, and a temporary folder in memory without room for one decoded song
// repairs as many songs side by side as one by one. On the card, the new file is its only
// scratch, written in large pieces.

#include "fixtures/Cli.h"
#include "fixtures/Fixtures.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace Fixtures;

namespace {

QString CdLine(int digit) {
  return QStringLiteral("Checking CD Folder Nr. %1").arg(digit);
}

// The output of a run over a card of 1CD/a.mp3, too high a sample rate, and 2Pop/good.mp3.
QStringList RepairedRun() {
  return {CdLine(1), "checking a.mp3", "samplerate TOO HIGH!", CdLine(2), "checking good.mp3", CdLine(3), CdLine(4),
          CdLine(5), CdLine(6),        "Check finished!"};
}

}  // namespace

class TestTempFolder : public QObject {
  Q_OBJECT

  QByteArray m_faulty, m_good;
  std::unique_ptr<QTemporaryDir> m_dir;

  QString Path(const QString& relative) const { return m_dir->filePath(relative); }
  bool MakeCard(const QString& card) const {
    return WriteFile(Path(card + "/1CD/a.mp3"), m_faulty) && WriteFile(Path(card + "/2Pop/good.mp3"), m_good);
  }

private slots:
  void initTestCase() {
    QVERIFY(QFileInfo(QStringLiteral(MURVEL_CLI)).isExecutable());
    m_faulty = MakeMp3(Format(48000, STEREO, 192, 0.5));
    m_good = MakeMp3(Format(44100, JOINT_STEREO, 128, 0.5));
    QVERIFY(!m_faulty.isEmpty() && !m_good.isEmpty());
  }

  void init() {
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(Path("tmp")));
  }

  void cleanup() { m_dir.reset(); }

  // Links and another user's files under any name a scratch file had or might have: never
  // followed, never written; the repair works beside them.
  void plantedInTheTemporaryFolder() {
    QVERIFY(MakeCard("card"));
    const QString victim = Path("elsewhere/victim.txt");
    const QByteArray data = "somebody else's data";
    QVERIFY(WriteFile(victim, data));
    const QStringList names{"$QXconf$.raw", "murvel.pcm", "murvel-000000", "murvel-XXXXXX"};
    for (const QString& name : names.mid(0, 2)) QVERIFY(QFile::link(victim, Path("tmp/" + name)));
    QVERIFY(QFile::link(Path("elsewhere/not yet"), Path("tmp/" + names[2])));
    QVERIFY(WriteFile(Path("tmp/" + names[3]), data));
    if (geteuid() == 0) QCOMPARE(::chown(QFile::encodeName(Path("tmp/" + names[3])).constData(), 65534, 65534), 0);
    const auto tmp = Snapshot(Path("tmp"));

    const CliRun run = RunCli({Path("card")}, Path("tmp"));
    QVERIFY(run.normalExit);
    QCOMPARE(run.out, RepairedRun());
    QCOMPARE(run.err, QStringList());
    QCOMPARE(run.exitCode, 0);
    QVERIFY(ConformsWhole(Path("card/1CD/a.mp3"), m_faulty));
    QCOMPARE(Snapshot(Path("tmp")), tmp);
    QCOMPARE(ReadFile(victim), data);
    QVERIFY(!QFileInfo::exists(Path("elsewhere/not yet")));
  }

  // A tmpfs of 1 MB, where a song decodes to 1.5 MB: four songs repair with one worker and with
  // four alike, the same log and the same bytes, and nothing is written there.
  void smallTemporaryFolderInMemory() {
    if (geteuid() != 0) QSKIP("mounting a small temporary folder needs root");
    const QByteArray tmp = QFile::encodeName(Path("tmp"));
    if (::mount("tmpfs", tmp.constData(), "tmpfs", 0, "size=1m,mode=0700") != 0)
      QSKIP(qPrintable(QStringLiteral("cannot mount a tmpfs here: ") + QString::fromLocal8Bit(strerror(errno))));
    const struct Unmount {
      QByteArray at;
      ~Unmount() { ::umount(at.constData()); }
    } unmount{tmp};
    const QByteArray song = MakeMp3(Format(48000, STEREO, 192, 8.0));
    QMap<QString, QByteArray> repaired;
    QStringList log;
    for (const QString& jobs : {QStringLiteral("1"), QStringLiteral("4")}) {
      const QString card = Path("card" + jobs);
      for (int i = 1; i <= 4; ++i) QVERIFY(WriteFile(QStringLiteral("%1/1CD/%2.mp3").arg(card).arg(i), song));
      const CliRun run = RunCli({"--jobs", jobs, card}, Path("tmp"));
      QVERIFY(run.normalExit);
      QCOMPARE(run.exitCode, 0);
      QCOMPARE(run.summary, QStringLiteral("4 songs checked: 4 repaired"));
      QCOMPARE(QDir(Path("tmp")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
      if (log.isEmpty()) log = run.out;
      else QCOMPARE(run.out, log);
      const auto files = Snapshot(card);
      if (repaired.isEmpty()) repaired = files;
      else QCOMPARE(files, repaired);
    }
    QVERIFY(ConformsWhole(Path("card1/1CD/1.mp3"), song));
  }

  // Every write to the card is of 64 KiB or more but the last few of a file: a card through FUSE
  // takes each write as a round trip. The new file ends with its audio's end and ID3v1 tag, its
  // LAME header in its first frame, and its seal; the original's copy with its rest and seal; the
  // song and the backup with their rest.
  void largeWritesToTheCard() {
    // At 320 kbit/s, repaired at 256: the song is written over from its start to its new end.
    const QByteArray song = MakeMp3(Format(48000, STEREO, 320, 20.0));
    QVERIFY(WriteFile(Path("card/1CD/Song.mp3"), song));
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LD_PRELOAD", QStringLiteral(MURVEL_FS_TRACE_LIBRARY));
    environment.insert("MURVEL_FS_TRACE", Path("trace"));
    environment.insert("MURVEL_FS_TRACE_SIZES", "1");
    environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(MURVEL_CLI), {"--keep-originals", Path("card")});
    QVERIFY(process.waitForFinished(120000));
    QCOMPARE(process.exitCode(), 0);
    QMap<QString, QList<qint64>> writes;  // by file name
    for (const QString& line : Lines(ReadFile(Path("trace")))) {
      const QStringList fields = line.split('\t');
      if (fields.size() == 3 && fields[0] == "write") writes[QFileInfo(fields[1]).fileName()] << fields[2].toLongLong();
    }
    const QMap<QString, int> smallAtTheEnd{
        {"Song.mp3.murvel-new", 3}, {"Song.mp3", 1}, {"Song.mp3.murvel-old", 2}, {"Song.mp3.old", 1}};
    QCOMPARE(writes.keys(), smallAtTheEnd.keys());
    for (auto it = smallAtTheEnd.begin(); it != smallAtTheEnd.end(); ++it) {
      const QList<qint64>& sizes = writes[it.key()];
      QVERIFY2(sizes.size() > it.value(), qPrintable(it.key()));
      for (qsizetype i = 0; i < sizes.size() - it.value(); ++i)
        QVERIFY2(sizes[i] >= 65536,
                 qPrintable(QStringLiteral("%1: write %2 of %3 bytes").arg(it.key()).arg(i).arg(sizes[i])));
    }
    QVERIFY(ConformsWhole(Path("card/1CD/Song.mp3"), song));
  }

  // Run A is held while it encodes; run B, with the same temporary folder, repairs its own
  // card from start to end in that time; then A finishes. Neither leaves anything there.
  void secondRunAtTheSameTime() {
    const QByteArray songA = MakeMp3(Format(22050, MONO, 32, 8.0));
    QVERIFY(WriteFile(Path("cardA/1CD/long.mp3"), songA));
    QVERIFY(MakeCard("cardB"));

    QProcess a;
    Start(a, {Path("cardA")}, Path("tmp"));
    QVERIFY(a.waitForStarted());
    const pid_t pidA = pid_t(a.processId());
    QVERIFY(pidA > 0);
    // Its new file appears once the song is walked: A now decodes it into the encoder.
    QElapsedTimer clock;
    clock.start();
    bool encoding = false;
    while (!(encoding = QFileInfo::exists(Path("cardA/1CD/long.mp3.murvel-new"))) && !a.waitForFinished(0) &&
           clock.elapsed() < 60000)
      QThread::usleep(200);
    QVERIFY2(encoding, "run A never started its new file");
    // Not reaped yet, so the id is still A's.
    QCOMPARE(::kill(pidA, SIGSTOP), 0);
    while (!NoThreadRuns(pidA)) QThread::usleep(100);
    const bool caught = QFileInfo::exists(Path("cardA/1CD/long.mp3.murvel-new"));

    const CliRun b = caught ? RunCli({Path("cardB")}, Path("tmp")) : CliRun();
    ::kill(pidA, SIGCONT);
    QVERIFY2(caught, "run A was not caught while it encoded");
    QVERIFY(b.normalExit);
    QCOMPARE(b.out, RepairedRun());
    QCOMPARE(b.exitCode, 0);
    QVERIFY(ConformsWhole(Path("cardB/1CD/a.mp3"), m_faulty));

    QVERIFY(a.waitForFinished(120000));
    CliRun runA;
    Collect(a, runA);
    QVERIFY(runA.normalExit);
    QCOMPARE(runA.exitCode, 0);
    QCOMPARE(runA.out.filter("Could not"), QStringList());
    QVERIFY(ConformsWhole(Path("cardA/1CD/long.mp3"), songA));
    QVERIFY(!QFileInfo::exists(Path("cardA/1CD/long.mp3.old")));
    QCOMPARE(Snapshot(Path("tmp")), (QMap<QString, QByteArray>()));
  }
};

QTEST_GUILESS_MAIN(TestTempFolder)
#include "tst_tempfolder.moc"
