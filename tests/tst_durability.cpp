// SPDX-License-Identifier: GPL-3.0-or-later
// A repair lasts through a power cut at any moment only if the card learns of each step in
// order: the new file is synced whole before it is marked complete, the mark is on the card
// before the song's bytes change, and the song is synced before the mark goes. murvel-cli
// runs with every file operation traced by path.

#include "check/Replacement.h"
#include "fixtures/Cli.h"

#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using namespace Fixtures;

namespace {

struct Trace {
  QStringList ops;  // "open\tPATH", "write\tPATH", "fsync\tPATH", "rename\tFROM\tTO", "unlink\tPATH"

  qsizetype First(const QString& op, qsizetype from = 0) const { return ops.indexOf(op, from); }
  qsizetype Last(const QString& op) const { return ops.lastIndexOf(op); }
};

// murvel-cli over `root` with the file operations traced; its exit code in `exitCode`.
Trace RunTraced(const QStringList& arguments, const QString& traceFile, int* exitCode) {
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("LD_PRELOAD", QStringLiteral(MURVEL_FS_TRACE_LIBRARY));
  environment.insert("MURVEL_FS_TRACE", traceFile);
  // A sanitized build wants its runtime first; the tracer only passes calls through.
  environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
  process.setProcessEnvironment(environment);
  process.start(QStringLiteral(MURVEL_CLI), arguments);
  *exitCode = process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  return {Lines(ReadFile(traceFile))};
}

}  // namespace

class TestDurability : public QObject {
  Q_OBJECT

  QTemporaryDir m_dir;
  QByteArray m_high;      // 48000 Hz: repaired
  QByteArray m_repaired;  // what a repair of it makes

private slots:
  void initTestCase() {
    QVERIFY(m_dir.isValid());
    m_high = MakeMp3(Format(48000, JOINT_STEREO, 128));
    const QString song = m_dir.filePath("first/1CD/Song.mp3");
    QVERIFY(WriteFile(song, m_high));
    QCOMPARE(RunCli({m_dir.filePath("first")}).exitCode, 0);
    m_repaired = ReadFile(song);
    QVERIFY(!m_repaired.isEmpty() && m_repaired != m_high);
  }

  // A song with a second name outside the card is left as a linked song is: writing over it
  // would change the other file too.
  void songWithAnotherNameIsLeftAsItIs() {
    const QString card = m_dir.filePath("linked"), song = card + "/1CD/Song.mp3", other = m_dir.filePath("Other.mp3");
    QVERIFY(WriteFile(song, m_high) && WriteFile(card + "/1CD/Alone.mp3", m_high));
    QCOMPARE(::link(qPrintable(song), qPrintable(other)), 0);
    const CliRun run = RunCli({card});
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.out.contains("Linked song left as it is! Song.mp3"), qPrintable(run.out.join('\n')));
    QCOMPARE(ReadFile(song), m_high);
    QCOMPARE(ReadFile(card + "/1CD/Alone.mp3"), m_repaired);
    QCOMPARE(QDir(card + "/1CD").entryList(QDir::Files | QDir::Hidden, QDir::Name),
             (QStringList{"Alone.mp3", "Song.mp3"}));
  }

  // What a card holds of Song.mp3 before the run: each name's content, "" for none.
  void syncsComeInOrder_data() {
    QTest::addColumn<QString>("song");
    QTest::addColumn<QString>("fresh");
    QTest::addColumn<QString>("done");
    QTest::addColumn<QString>("copy");
    QTest::addColumn<QString>("backup");
    QTest::addColumn<bool>("keep");
    const auto row = [](const char* name, const char* song, const char* fresh, const char* done, const char* copy,
                        const char* backup,
                        bool keep) { QTest::newRow(name) << song << fresh << done << copy << backup << keep; };
    row("repair", "high", "", "", "", "", false);
    row("repair, original kept over an earlier backup", "high", "", "", "", "earlier", true);
    row("interrupted in the overwrite", "half", "", "repaired", "", "", false);
    row("interrupted in the overwrite, original kept", "half", "", "repaired", "high", "earlier", true);
    row("interrupted with the song set aside by an older version", "", "repaired", "", "", "high", false);
  }

  void syncsComeInOrder() {
    QFETCH(QString, song);
    QFETCH(QString, fresh);
    QFETCH(QString, done);
    QFETCH(QString, copy);
    QFETCH(QString, backup);
    QFETCH(bool, keep);
    const QString card = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()));
    const QString folder = card + "/1CD";
    const QString path = folder + "/Song.mp3", freshPath = path + ".murvel-new", donePath = path + ".murvel-done",
                  copyPath = path + ".murvel-old", backupPath = path + ".old";
    const QMap<QString, QByteArray> content{
        {"high", m_high},
        {"repaired", m_repaired},
        {"half", m_repaired.left(m_repaired.size() / 2) + m_high.mid(m_repaired.size() / 2)},
        {"earlier", "kept by an earlier run"}};
    const QStringList paths{path, freshPath, donePath, copyPath, backupPath};
    const QStringList what{song, fresh, done, copy, backup};
    QVERIFY(QDir().mkpath(folder));
    for (int i = 0; i < paths.size(); ++i)
      if (!what[i].isEmpty())
        QVERIFY(WriteFile(paths[i], paths[i] == donePath   ? SealedNewFile(content.value(what[i]), "Song.mp3")
                                    : paths[i] == copyPath ? SealedCopy(content.value(what[i]), "Song.mp3")
                                                           : content.value(what[i])));

    QStringList arguments{card};
    if (keep) arguments.prepend("--keep-originals");
    int exitCode = -1;
    const Trace trace = RunTraced(arguments, m_dir.filePath("trace"), &exitCode);
    const QByteArray opsText = trace.ops.join('\n').toLocal8Bit();
    const char* ops = opsText.constData();
    QCOMPARE(exitCode, 0);
    QCOMPARE(ReadFile(path), m_repaired);
    QCOMPARE(QFile::exists(backupPath), keep);
    for (const QString& scratch : {freshPath, donePath, copyPath}) QVERIFY(!QFile::exists(scratch));

    const auto folderSyncAfter = [&](qsizetype from) { return trace.First("fsync\t" + folder, from); };
    const auto syncedAfterLastWrite = [&](const QString& file) {
      const qsizetype lastWrite = trace.Last("write\t" + file);
      return lastWrite >= 0 ? trace.First("fsync\t" + file, lastWrite) : -1;
    };
    const qsizetype marked = trace.First("rename\t" + freshPath + '\t' + donePath);
    if (song == QLatin1String("high")) {
      // The repair: the new file (and the copy of a kept original) is synced whole before it
      // is marked complete, and the mark is on the card before the song's first byte changes.
      QVERIFY2(syncedAfterLastWrite(freshPath) >= 0 && marked > syncedAfterLastWrite(freshPath), ops);
      if (keep) QVERIFY2(syncedAfterLastWrite(copyPath) >= 0 && marked > syncedAfterLastWrite(copyPath), ops);
      QVERIFY2(folderSyncAfter(marked) >= 0 && trace.First("write\t" + path) > folderSyncAfter(marked), ops);
    }
    const qsizetype songSynced = syncedAfterLastWrite(path), doneGone = trace.First("unlink\t" + donePath);
    if (!song.isEmpty()) {
      // The song holds the new bytes on the card before the complete new file goes; a kept
      // original is written to its backup name and synced, and its copy gone, before then too.
      QVERIFY2(songSynced >= 0 && doneGone > songSynced, ops);
      const qsizetype kept = syncedAfterLastWrite(backupPath), copyGone = trace.First("unlink\t" + copyPath);
      if (keep)
        QVERIFY2(kept > songSynced && copyGone > kept && folderSyncAfter(copyGone) >= 0 &&
                     doneGone > folderSyncAfter(copyGone),
                 ops);
      QVERIFY2(folderSyncAfter(doneGone) > doneGone, ops);
    } else {
      // An older version's repair: the new file takes the song's name, and the folder is
      // synced before the backup goes.
      const qsizetype swapped = trace.First("rename\t" + freshPath + '\t' + path);
      QVERIFY2(swapped >= 0 && trace.First("unlink\t" + backupPath) > folderSyncAfter(swapped), ops);
    }
    // An earlier backup goes only once the song holds the new bytes.
    const qsizetype backupGone = trace.First("unlink\t" + backupPath);
    if (backupGone >= 0 && !song.isEmpty()) QVERIFY2(backupGone > songSynced, ops);
  }
};

QTEST_GUILESS_MAIN(TestDurability)
#include "tst_durability.moc"
