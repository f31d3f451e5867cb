// SPDX-License-Identifier: GPL-3.0-or-later
// A repair lasts through a power cut at any moment only if the card learns of each step in
// order: the new file is synced whole before the song leaves its name, and the folder is
// synced once the new file has it. murvel-cli runs with every file operation traced by path.

#include "fixtures/Cli.h"

#include <QTemporaryDir>
#include <QtTest>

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

  // What a card holds of Song.mp3 before the run: each name's content, "" for none.
  void syncsComeInOrder_data() {
    QTest::addColumn<QString>("song");
    QTest::addColumn<QString>("fresh");
    QTest::addColumn<QString>("backup");
    QTest::addColumn<QString>("earlier");
    QTest::addColumn<bool>("keep");
    const auto row = [](const char* name, const char* song, const char* fresh, const char* backup, const char* earlier,
                        bool keep) { QTest::newRow(name) << song << fresh << backup << earlier << keep; };
    row("repair", "high", "", "", "", false);
    row("repair, original kept over an earlier backup", "high", "", "earlier", "", true);
    row("interrupted with the song set aside", "", "repaired", "high", "", false);
    row("interrupted after the new file took the name", "repaired", "", "high", "earlier", true);
  }

  void syncsComeInOrder() {
    QFETCH(QString, song);
    QFETCH(QString, fresh);
    QFETCH(QString, backup);
    QFETCH(QString, earlier);
    QFETCH(bool, keep);
    const QString card = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()));
    const QString folder = card + "/1CD";
    const QString path = folder + "/Song.mp3", freshPath = path + ".murvel-new", backupPath = path + ".old",
                  earlierPath = backupPath + ".earlier";
    const QMap<QString, QByteArray> content{
        {"high", m_high}, {"repaired", m_repaired}, {"earlier", "kept by an earlier run"}};
    const QStringList paths{path, freshPath, backupPath, earlierPath};
    const QStringList what{song, fresh, backup, earlier};
    QVERIFY(QDir().mkpath(folder));
    for (int i = 0; i < paths.size(); ++i)
      if (!what[i].isEmpty()) QVERIFY(WriteFile(paths[i], content.value(what[i])));

    QStringList arguments{card};
    if (keep) arguments.prepend("--keep-originals");
    int exitCode = -1;
    const Trace trace = RunTraced(arguments, m_dir.filePath("trace"), &exitCode);
    QCOMPARE(exitCode, 0);
    QCOMPARE(ReadFile(path), m_repaired);
    QCOMPARE(QFile::exists(backupPath), keep);

    const qsizetype folderSynced = trace.Last("fsync\t" + folder);
    if (song == QLatin1String("high")) {
      // The repair: the new file's last write, its sync, and only then the song moves.
      const qsizetype lastWrite = trace.Last("write\t" + freshPath);
      const qsizetype synced = trace.First("fsync\t" + freshPath, lastWrite);
      const qsizetype songMoves = trace.First("rename\t" + path + '\t' + backupPath);
      QVERIFY2(lastWrite >= 0 && synced > lastWrite, qPrintable(trace.ops.join('\n')));
      QVERIFY2(songMoves > synced, qPrintable(trace.ops.join('\n')));
    }
    // The new file takes the song's name (here or in the run that was cut off), and the
    // folder is synced before any backup goes.
    const qsizetype swapped = trace.First("rename\t" + freshPath + '\t' + path);
    if (!fresh.isEmpty() || song == QLatin1String("high")) QVERIFY2(swapped >= 0, qPrintable(trace.ops.join('\n')));
    QVERIFY2(folderSynced > swapped, qPrintable(trace.ops.join('\n')));
    for (const QString& gone : {backupPath, earlierPath}) {
      const qsizetype removed = trace.First("unlink\t" + gone);
      if (removed >= 0) QVERIFY2(removed > folderSynced, qPrintable(trace.ops.join('\n')));
    }
  }
};

QTEST_GUILESS_MAIN(TestDurability)
#include "tst_durability.moc"
