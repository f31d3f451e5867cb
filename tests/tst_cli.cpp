// murvel-cli end to end: the real program on generated cards in real folders, judged by its
// output, its exit code and the files it leaves on the card.

#include "fixtures/Cli.h"
#include "fixtures/Fixtures.h"
#include "mp3/Mp3Checker.h"
#include "platform/FileFind.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

using namespace Fixtures;

namespace {

QString CdLine(int digit) {
  return QStringLiteral("Checking CD Folder Nr. %1").arg(digit);
}

// The output of a whole run, per CD folder: each file's lines as one group. The order of
// the files inside a folder is the file system's, so groups are compared as a set.
using Groups = QMap<int, QSet<QString>>;
bool SplitRun(const QStringList& out, Groups* groups) {
  if (out.isEmpty() || out.last() != QStringLiteral("Check finished!")) return false;
  int digit = 0;
  QString group;
  auto close = [&] {
    if (!group.isEmpty()) (*groups)[digit] << group;
    group.clear();
  };
  for (const QString& line : out.mid(0, out.size() - 1)) {
    if (line == CdLine(digit + 1)) {
      close();
      (*groups)[++digit];
    } else if (line.startsWith("checking ")) {
      close();
      group = line;
    } else {
      if (group.isEmpty()) return false;
      group += '\n' + line;
    }
  }
  close();
  return digit == 6;
}

}  // namespace

class TestCli : public QObject {
  Q_OBJECT

  QByteArray m_good;  // 44100 Hz joint stereo
  QByteArray m_low;   // 22050 Hz mono
  QByteArray m_high;  // 48000 Hz stereo
  QByteArray m_dual;  // 44100 Hz dual channel
  QByteArray m_layer2;  // Layer II at 384 kbit/s
  std::unique_ptr<QTemporaryDir> m_dir;
  QString m_root;

  bool Put(const QString& relative, const QByteArray& bytes) {
    return WriteFile(m_root + '/' + relative, bytes);
  }
  QString At(const QString& relative) const {
    return m_root + '/' + relative;
  }

  // Conforming, faulty in every way, unreadable, and things that are no concern of the run.
  bool MixedCard() {
    return Put("1CD/good.mp3", m_good) && Put("1CD/sub/low.mp3", m_low) && Put("2Pop/high.mp3", m_high) &&
           Put("2Pop/dual.mp3", m_dual) && Put("2Pop/deep/er/layer2.mp3", m_layer2) &&
           Put("3Rock/junk.mp3", QByteArray(4000, 'j')) && Put("3Rock/notes.txt", "notes") &&
           Put("7Jazz/jazz.mp3", m_low) && Put("root.mp3", m_low);
  }
  // The files of the mixed card that are repaired, with their original content.
  QMap<QString, QByteArray> RepairedOfMixed() const {
    return {{"1CD/sub/low.mp3", m_low}, {"2Pop/high.mp3", m_high}, {"2Pop/dual.mp3", m_dual},
            {"2Pop/deep/er/layer2.mp3", m_layer2}};
  }
  const Groups m_groupsOfMixed{
      {1, {"checking good.mp3", "checking low.mp3\nsamplerate TOO LOW!"}},
      {2, {"checking high.mp3\nsamplerate TOO HIGH!", "checking dual.mp3\ninvalid channel mode!",
           "checking layer2.mp3\nHigh Bitrate"}},
      {3, {"checking junk.mp3\nCould not read file! junk.mp3"}},
      {4, {}},
      {5, {}},
      {6, {}}};

private slots:
  void initTestCase() {
    QVERIFY(QFileInfo(QStringLiteral(MURVEL_CLI)).isExecutable());
    m_good = MakeMp3({});
    Mp3Spec spec;
    spec.sampleRate = 22050;
    spec.mode = MONO;
    spec.bitrate = 32;
    m_low = MakeMp3(spec);
    spec = {};
    spec.sampleRate = 48000;
    spec.mode = STEREO;
    spec.bitrate = 192;
    m_high = MakeMp3(spec);
    spec = {};
    spec.mode = DUAL_CHANNEL;
    m_dual = MakeMp3(spec);
    m_layer2 = MakeLayer2(1.0, 384);
    for (const QByteArray* bytes : {&m_good, &m_low, &m_high, &m_dual, &m_layer2}) QVERIFY(!bytes->isEmpty());
  }

  void init() {
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_root = m_dir->path() + "/card";
    QVERIFY(QDir().mkpath(m_root));
  }

  void cleanup() {
    m_dir.reset();
  }

  // Faulty files repaired, everything else left byte for byte; exit 1 for the unreadable file.
  void mixedCard() {
    QVERIFY(MixedCard());
    const auto before = Snapshot(m_root);

    const CliRun run = RunCli({m_root});
    QVERIFY(run.normalExit);
    QCOMPARE(run.exitCode, 1);
    Groups groups;
    QVERIFY2(SplitRun(run.out, &groups), qPrintable(run.out.join('\n')));
    QCOMPARE(groups, m_groupsOfMixed);
    // No status or progress in the output: without a terminal there is no live line at all.
    QVERIFY(!run.rawOut.contains('\r') && !run.rawOut.contains("files checked"));
    QCOMPARE(run.err, QStringList());

    auto after = Snapshot(m_root);
    QCOMPARE(after.keys(), before.keys());  // no .old copy, no leftovers
    const auto repaired = RepairedOfMixed();
    for (auto it = repaired.cbegin(); it != repaired.cend(); ++it) {
      QVERIFY2(ConformsWhole(At(it.key()), it.value()), qPrintable(it.key()));
      QVERIFY(after.take(it.key()) != before.value(it.key()));
    }
    for (auto it = after.cbegin(); it != after.cend(); ++it) QCOMPARE(it.value(), before.value(it.key()));
  }

  void allGood() {
    QVERIFY(Put("1CD/a.mp3", m_good));
    QVERIFY(Put("2Pop/b.mp3", m_good));
    QVERIFY(Put("3Rock/c.mp3", m_good));
    const auto before = Snapshot(m_root);

    const CliRun run = RunCli({m_root});
    QVERIFY(run.normalExit);
    QCOMPARE(run.exitCode, 0);
    const QStringList expected{CdLine(1), "checking a.mp3", CdLine(2), "checking b.mp3", CdLine(3),
                               "checking c.mp3", CdLine(4), CdLine(5), CdLine(6), "Check finished!"};
    QCOMPARE(run.out, expected);
    QCOMPARE(run.err, QStringList());
    QCOMPARE(Snapshot(m_root), before);
  }

  void noFilesFound() {
    QVERIFY(Put("7Jazz/a.mp3", m_good));
    const CliRun run = RunCli({m_root});
    QVERIFY(run.normalExit);
    QCOMPARE(run.out, QStringList{"No files found!"});
    QCOMPARE(run.exitCode, 0);
  }

  // The original stays beside the new file, byte for byte, and is not checked again.
  void keepOriginals() {
    QVERIFY(Put("1CD/low.mp3", m_low));
    const CliRun run = RunCli({"--keep-originals", m_root});
    QVERIFY(run.normalExit);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(ReadFile(At("1CD/low.mp3.old")), m_low);
    QVERIFY(ConformsWhole(At("1CD/low.mp3"), m_low));

    const auto repaired = Snapshot(m_root);
    QCOMPARE(repaired.size(), 3);
    const CliRun again = RunCli({m_root});
    QCOMPARE(again.exitCode, 0);
    QCOMPARE(again.out, (QStringList{CdLine(1), "checking low.mp3", CdLine(2), CdLine(3), CdLine(4),
                                     CdLine(5), CdLine(6), "Check finished!"}));
    QCOMPARE(Snapshot(m_root), repaired);
  }

  // Nothing on the card changes and nothing is written to the temporary folder.
  void dryRun_data() {
    QTest::addColumn<bool>("mixed");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("files that need repair") << true << 1;
    QTest::newRow("every file conforms") << false << 0;
  }

  void dryRun() {
    QFETCH(bool, mixed);
    QFETCH(int, exitCode);
    QVERIFY(mixed ? MixedCard() : Put("1CD/a.mp3", m_good) && Put("4Live/b.mp3", m_good));
    QVERIFY(QDir().mkpath(m_dir->path() + "/tmp"));
    const auto before = Snapshot(m_root);

    const CliRun run = RunCli({"--dry-run", m_root}, m_dir->path() + "/tmp");
    QVERIFY(run.normalExit);
    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(Snapshot(m_root), before);
    QCOMPARE(Snapshot(m_dir->path() + "/tmp"), (QMap<QString, QByteArray>{}));
    if (mixed) {
      Groups groups;
      QVERIFY(SplitRun(run.out, &groups));
      QCOMPARE(groups, m_groupsOfMixed);
    }
  }

  // Only alerts and failures; the repairs still happen.
  void quiet() {
    QVERIFY(Put("1CD/low.mp3", m_low));
    QVERIFY(Put("2Pop/junk.mp3", QByteArray(4000, 'j')));
    QVERIFY(Put("3A/a.mp3", m_good));
    QVERIFY(Put("3B/b.mp3", m_good));
    QList<QByteArray> order;
    FileFind find;
    QVERIFY(find.FindFile(QFile::encodeName(m_root) + "/3*.*"));
    for (bool more = true; more;) {
      more = find.FindNextFile();
      order << find.GetFileName();
    }
    QCOMPARE(order.size(), 2);

    const CliRun run = RunCli({"--quiet", m_root});
    QVERIFY(run.normalExit);
    QCOMPARE(run.exitCode, 1);
    const QStringList expected{"Could not read file! junk.mp3",
                               "WARNING! Two folders start with the same number! " + At(order[0]) + " and " +
                                   At(order[1])};
    QCOMPARE(run.out, expected);
    QCOMPARE(run.err, QStringList());
    QVERIFY(ConformsWhole(At("1CD/low.mp3"), m_low));
  }

  // A file that cannot be opened is reported on standard error and left alone.
  void fileThatCannotBeOpened() {
    QVERIFY(QDir().mkpath(At("1CD")));
    QVERIFY(QFile::link(At("gone.mp3"), At("1CD/x.mp3")));

    const CliRun run = RunCli({m_root});
    QVERIFY(run.normalExit);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.out, (QStringList{CdLine(1), "checking x.mp3", "Could not read file! x.mp3", CdLine(2), CdLine(3),
                                   CdLine(4), CdLine(5), CdLine(6), "Check finished!"}));
    QCOMPARE(run.err.size(), 1);
    QVERIFY2(run.err.first().startsWith(At("1CD/x.mp3") + " could not be opened: "), qPrintable(run.err.first()));
    QVERIFY(QFileInfo(At("1CD/x.mp3")).isSymLink());
    QVERIFY(!QFileInfo::exists(At("gone.mp3")));
  }

  void usageErrors_data() {
    QTest::addColumn<QStringList>("arguments");  // "ROOT" stands for the card
    QTest::newRow("no root") << QStringList{};
    QTest::newRow("two roots") << QStringList{"ROOT", "ROOT"};
    QTest::newRow("unknown option") << QStringList{"--fast", "ROOT"};
    QTest::newRow("no such folder") << QStringList{"ROOT/missing"};
    QTest::newRow("root is a file") << QStringList{"ROOT/1CD/low.mp3"};
  }

  void usageErrors() {
    QFETCH(QStringList, arguments);
    QVERIFY(Put("1CD/low.mp3", m_low));
    arguments.replaceInStrings("ROOT", m_root);
    const auto before = Snapshot(m_root);

    const CliRun run = RunCli(arguments);
    QVERIFY(run.normalExit);
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.out, QStringList());
    QVERIFY(!run.err.isEmpty());
    QCOMPARE(Snapshot(m_root), before);
  }

  void helpAndVersion() {
    const CliRun help = RunCli({"--help"});
    QVERIFY(help.normalExit);
    QCOMPARE(help.exitCode, 0);
    for (const char* word : {"--keep-originals", "--dry-run", "--quiet", "ROOT", "Exit codes"})
      QVERIFY2(help.rawOut.contains(word), word);

    const CliRun version = RunCli({"--version"});
    QVERIFY(version.normalExit);
    QCOMPARE(version.exitCode, 0);
    QCOMPARE(version.out.size(), 1);
    QVERIFY2(version.out.first().startsWith("murvel-cli 1."), qPrintable(version.out.first()));
  }

  // Ctrl-C finishes the file under way and stops; a second one changes nothing.
  void interrupt() {
    Mp3Spec longer;
    longer.sampleRate = 22050;
    longer.mode = MONO;
    longer.bitrate = 32;
    longer.seconds = 4.0;
    const QList<QPair<QString, QByteArray>> files{
        {"1CD/f1.mp3", MakeMp3(longer)}, {"2Pop/f2.mp3", m_low}, {"3Rock/f3.mp3", m_low}};
    for (const auto& [path, bytes] : files) QVERIFY(Put(path, bytes));
    const auto before = Snapshot(m_root);

    QProcess process;
    Start(process, {m_root}, QString());
    CliRun run;
    bool interrupted = false;
    while (!interrupted && process.waitForReadyRead(60000)) {
      run.rawOut += process.readAllStandardOutput();
      if (run.rawOut.contains("checking f1.mp3\n")) {
        QCOMPARE(::kill(pid_t(process.processId()), SIGINT), 0);
        // Apart enough that the two are not merged into one pending signal.
        QThread::msleep(20);
        ::kill(pid_t(process.processId()), SIGINT);
        interrupted = true;
      }
    }
    QVERIFY(interrupted);
    QVERIFY(process.waitForFinished(120000));
    Collect(process, run);
    QVERIFY(run.normalExit);
    QCOMPARE(run.exitCode, 1);  // files were left unchecked
    QCOMPARE(run.err, QStringList());

    // The files announced were finished; the run stopped before the next CD folder.
    QCOMPARE(run.out.value(run.out.size() - 1), QStringLiteral("Check finished!"));
    const qsizetype announced = run.out.filter(QRegularExpression("^checking ")).size();
    QVERIFY2(announced >= 1 && announced < files.size(), qPrintable(run.out.join('\n')));
    QStringList expected;
    for (qsizetype i = 0; i < announced; ++i)
      expected << CdLine(int(i) + 1) << "checking " + QFileInfo(files[i].first).fileName() << "samplerate TOO LOW!";
    expected << "Check finished!";
    QCOMPARE(run.out, expected);
    for (qsizetype i = 0; i < files.size(); ++i) {
      const QString& path = files[i].first;
      if (i < announced) QVERIFY2(ConformsWhole(At(path), files[i].second), qPrintable(path));
      else QCOMPARE(Snapshot(m_root).value(path), before.value(path));
    }
    QCOMPARE(Snapshot(m_root).keys(), before.keys());
  }
};

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
