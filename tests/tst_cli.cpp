// SPDX-License-Identifier: GPL-3.0-or-later
// murvel-cli end to end: the real program on generated cards in real folders, judged by its
// output, its exit code and the files it leaves on the card.

#include "check/Replacement.h"
#include "fixtures/Cli.h"
#include "fixtures/Fixtures.h"
#include "fixtures/Terminal.h"
#include "mp3/CheckMessages.h"
#include "platform/FileFind.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace Fixtures;

namespace {

// The whole ID3v2 tag at the start of a file: header and its syncsafe size.
qsizetype Id3v2Size(const QByteArray& bytes) {
  qsizetype size = 0;
  for (int i = 6; i < 10; ++i) size = size << 7 | (bytes.at(i) & 0x7f);
  return 10 + size;
}

QString SystemText(int errorCode) {
  return QString::fromLocal8Bit(std::strerror(errorCode));
}

const QString StopNotice =
    QStringLiteral("murvel-cli: stopping: repairs not yet written are given up (Ctrl-C again: quit at once)");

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
    } else if (line.startsWith("checking ") || line.startsWith("Could not read folder! ") ||
               line.startsWith("Linked ")) {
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

// What a run is expected to say per CD folder: the folders not given met nothing.
Groups AllSix(Groups groups) {
  for (int digit = 1; digit <= 6; ++digit)
    if (!groups.contains(digit)) groups.insert(digit, {});
  return groups;
}

// What became of each song by its path, as a JSON output says it.
using Outcomes = QMap<QString, QString>;

// murvel-cli on a terminal, its log to `outFile`, with the listing of `folder` (a path as the
// program opens it) breaking off with EIO after `after` entries, as at a bad sector.
bool StartWithBrokenListing(TerminalRun& run, const QStringList& arguments, const QString& folder, int after,
                            const QString& outFile) {
  const QList<QPair<const char*, QByteArray>> environment{
      {"LD_PRELOAD", MURVEL_READDIR_FAULT_LIBRARY},
      {"MURVEL_READDIR_FAIL", QFile::encodeName(folder)},
      {"MURVEL_READDIR_FAIL_AFTER", QByteArray::number(after)},
      // A sanitized build wants its runtime first; the shim only passes calls through.
      {"ASAN_OPTIONS", qgetenv("ASAN_OPTIONS") + ":verify_asan_link_order=0"}};
  const QByteArray asan = qgetenv("ASAN_OPTIONS");
  for (const auto& [name, value] : environment) qputenv(name, value);
  QList<QByteArray> args;
  for (const QString& argument : arguments) args << QFile::encodeName(argument);
  const bool started = run.Start(MURVEL_CLI, args, "xterm", 200, QFile::encodeName(outFile));
  for (const auto& [name, value] : environment) qunsetenv(name);
  if (!asan.isEmpty()) qputenv("ASAN_OPTIONS", asan);
  return started;
}

// The output of a run over a card whose CD folder 1 holds one song with these lines.
QStringList OneSongRun(const QStringList& lines) {
  return QStringList{CdLine(1)} + lines +
         QStringList{CdLine(2), CdLine(3), CdLine(4), CdLine(5), CdLine(6), QStringLiteral("Check finished!")};
}

}  // namespace

class TestCli : public QObject {
  Q_OBJECT

  QByteArray m_good;    // 44100 Hz joint stereo
  QByteArray m_low;     // 22050 Hz mono
  QByteArray m_high;    // 48000 Hz stereo
  QByteArray m_dual;    // 44100 Hz dual channel
  QByteArray m_layer2;  // Layer II at 384 kbit/s
  QByteArray m_tagged;  // 22050 Hz mono behind an ID3v2 tag with a picture
  std::unique_ptr<QTemporaryDir> m_dir;
  QString m_root;

  bool Put(const QString& relative, const QByteArray& bytes) { return WriteFile(m_root + '/' + relative, bytes); }
  QString At(const QString& relative) const { return m_root + '/' + relative; }
  // Why a folder cannot be made unreadable for murvel-cli, or empty where it can: where the
  // suite runs as root, only by running murvel-cli as another user, through setpriv.
  static QString CannotLockOut() {
    const QString cause = RunAsRoot() ? CannotRunAsNobody() : QString();
    return cause.isEmpty() ? cause : "root reads every folder, and cannot run murvel-cli as another user: " + cause;
  }
  // Makes a folder unreadable, or gives it `mode`; as root, the unprivileged user gets the rest
  // of the card.
  bool LockOut(const QString& folder, mode_t mode = 0) {
    bool ok = true;
    if (RunAsRoot()) {
      const QByteArray top = QFile::encodeName(m_dir->path());
      ok = ::chmod(top.constData(), 0755) == 0 && ::lchown(top.constData(), Nobody, Nobody) == 0;
      QDirIterator it(m_dir->path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
      while (ok && it.hasNext()) ok = ::lchown(QFile::encodeName(it.next()).constData(), Nobody, Nobody) == 0;
    }
    return ok && ::chmod(QFile::encodeName(folder).constData(), mode) == 0;
  }
  static void Unlock(const QString& folder) { ::chmod(QFile::encodeName(folder).constData(), 0755); }

  // Conforming, faulty in every way, unreadable, and things that are no concern of the run.
  bool MixedCard() {
    return Put("1CD/good.mp3", m_good) && Put("1CD/sub/low.mp3", m_low) && Put("2Pop/high.mp3", m_high) &&
           Put("2Pop/dual.mp3", m_dual) && Put("2Pop/deep/er/layer2.mp3", m_layer2) &&
           Put("3Rock/junk.mp3", QByteArray(4000, 'j')) && Put("3Rock/notes.txt", "notes") &&
           Put("7Jazz/jazz.mp3", m_low) && Put("root.mp3", m_low);
  }
  // The files of the mixed card that are repaired, with their original content.
  QMap<QString, QByteArray> RepairedOfMixed() const {
    return {{"1CD/sub/low.mp3", m_low},
            {"2Pop/high.mp3", m_high},
            {"2Pop/dual.mp3", m_dual},
            {"2Pop/deep/er/layer2.mp3", m_layer2}};
  }
  const Groups m_groupsOfMixed{{1, {"checking good.mp3", "checking low.mp3\nsamplerate TOO LOW!"}},
                               {2,
                                {"checking high.mp3\nsamplerate TOO HIGH!", "checking dual.mp3\ninvalid channel mode!",
                                 "checking layer2.mp3\nHigh Bitrate"}},
                               {3, {"checking junk.mp3\nCould not read file! junk.mp3"}},
                               {4, {}},
                               {5, {}},
                               {6, {}}};

private slots:
  void initTestCase() {
    QVERIFY(QFileInfo(QStringLiteral(MURVEL_CLI)).isExecutable());
    m_good = MakeMp3({});
    m_low = MakeMp3(Format(22050, MONO, 32));
    m_high = MakeMp3(Format(48000, STEREO, 192));
    m_dual = MakeMp3(Format(44100, DUAL_CHANNEL, 128));
    m_layer2 = MakeLayer2(1.0, 384);
    Mp3Format format = Format(22050, MONO, 32);
    format.title = "Title";
    format.artist = "Artist";
    format.pictureBytes = 3000;
    m_tagged = MakeMp3(format);
    for (const QByteArray* bytes : {&m_good, &m_low, &m_high, &m_dual, &m_layer2, &m_tagged})
      QVERIFY(!bytes->isEmpty());
  }

  void init() {
    // As root, a card that the cases locking folders out hand to another user, who must reach it.
    const QString base = RunAsRoot() && !ReachableTemp().isEmpty() ? ReachableTemp() : QDir::tempPath();
    m_dir = std::make_unique<QTemporaryDir>(base + "/tst_cli-XXXXXX");
    QVERIFY(m_dir->isValid());
    m_root = m_dir->path() + "/card";
    QVERIFY(QDir().mkpath(m_root));
  }

  void cleanup() { m_dir.reset(); }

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
    const QStringList expected{CdLine(1),        "checking a.mp3", CdLine(2), "checking b.mp3", CdLine(3),
                               "checking c.mp3", CdLine(4),        CdLine(5), CdLine(6),        "Check finished!"};
    QCOMPARE(run.out, expected);
    QCOMPARE(run.err, QStringList());
    QCOMPARE(run.summary, QStringLiteral("3 songs checked: 0 repaired"));
    QCOMPARE(Snapshot(m_root), before);
  }

  // A run that checked nothing did not do its job: a wrong path must not pass a script.
  void noFilesFound_data() {
    QTest::addColumn<QStringList>("options");
    QTest::newRow("repair") << QStringList{};
    QTest::newRow("dry run, quiet") << QStringList{"--dry-run", "--quiet"};
  }

  void noFilesFound() {
    QFETCH(QStringList, options);
    QVERIFY(Put("7Jazz/a.mp3", m_good));
    const CliRun run = RunCli(options << m_root);
    QVERIFY(run.normalExit);
    QCOMPARE(run.out, QStringList{"No files found!"});
    QCOMPARE(run.exitCode, 1);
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
    QCOMPARE(again.out, (QStringList{CdLine(1), "checking low.mp3", CdLine(2), CdLine(3), CdLine(4), CdLine(5),
                                     CdLine(6), "Check finished!"}));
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

  // Only alerts, failures and the songs that need repair, each named by its "checking" line;
  // the repairs still happen, and a check that changes nothing names what it would repair.
  void quiet_data() {
    QTest::addColumn<bool>("dryRun");
    QTest::newRow("repair") << false;
    QTest::newRow("dry run") << true;
  }

  void quiet() {
    QFETCH(bool, dryRun);
    QVERIFY(Put("1CD/good.mp3", m_good));
    QVERIFY(Put("1CD/sub/low.mp3", m_low));
    QVERIFY(Put("2Pop/junk.mp3", QByteArray(4000, 'j')));
    QVERIFY(Put("2Pop/good.mp3", m_good));
    QVERIFY(Put("3A/a.mp3", m_good));
    QVERIFY(Put("3B/b.mp3", m_good));
    QVERIFY(Put("4Live/good.mp3", m_good));
    const QList<QByteArray> order = Yielded(QFile::encodeName(m_root) + "/3*.*");
    QCOMPARE(order.size(), 2);
    const auto before = Snapshot(m_root);

    const CliRun run = RunCli(dryRun ? QStringList{"--dry-run", "--quiet", m_root} : QStringList{"--quiet", m_root});
    QVERIFY(run.normalExit);
    QCOMPARE(run.exitCode, 1);
    const QStringList expected{
        "checking low.mp3", "samplerate TOO LOW!", "checking junk.mp3", "Could not read file! junk.mp3",
        "WARNING! Two folders start with the same number! " + At(order[0]) + " and " + At(order[1])};
    QCOMPARE(run.out, expected);
    QCOMPARE(run.err, QStringList());
    QCOMPARE(run.summary, QString());  // nor the summary
    if (dryRun) QCOMPARE(Snapshot(m_root), before);
    else QVERIFY(ConformsWhole(At("1CD/sub/low.mp3"), m_low));
  }

  // What a killed run can leave of a repair of Song.mp3, by which of the song's names hold
  // what: the next run puts it right before it judges the song, and ends with the song
  // repaired to the bytes of an uninterrupted run. Only Murvel's own names are touched.
  void interruptedRepairsArePutRight_data() {
    QTest::addColumn<QString>("song");     // what each name holds at the start: "" none,
    QTest::addColumn<QString>("fresh");    // "source", "repaired", "partial" (the new file cut
    QTest::addColumn<QString>("backup");   // short), "half" (the song half overwritten by the
    QTest::addColumn<QString>("earlier");  // new file), "copying" (the original's copy cut
    QTest::addColumn<QString>("done");     // short) or "earlier" (an earlier run's backup)
    QTest::addColumn<QString>("copy");
    QTest::addColumn<bool>("keep");
    QTest::addColumn<QString>("backupAfter");
    QTest::addColumn<bool>("putRight");
    const auto row = [](const char* name, const char* song, const char* fresh, const char* backup, const char* earlier,
                        bool keep, const char* backupAfter, bool putRight, const char* done = "",
                        const char* copy = "") {
      QTest::newRow(name) << song << fresh << backup << earlier << done << copy << keep << backupAfter << putRight;
    };
    row("new file being written", "source", "partial", "", "", false, "", true);
    row("new file being written, kept", "source", "partial", "", "", true, "source", true);
    row("new file being written, earlier backup", "source", "partial", "earlier", "", false, "", true);
    row("original being copied", "source", "repaired", "", "", true, "source", true, "", "copying");
    row("original being copied, over an earlier backup", "source", "repaired", "earlier", "", false, "", true, "",
        "copying");
    row("original's copy left alone", "source", "", "", "", false, "", true, "", "copying");
    row("new file complete", "source", "", "", "", false, "", true, "repaired");
    row("song half overwritten", "half", "", "", "", false, "", true, "repaired");
    row("song half overwritten, kept", "half", "", "", "", true, "source", true, "repaired", "source");
    row("song half overwritten, kept over an earlier backup", "half", "", "earlier", "", true, "source", true,
        "repaired", "source");
    row("song half overwritten, kept, not kept now", "half", "", "earlier", "", false, "", true, "repaired", "source");
    row("song overwritten, new file not yet removed", "repaired", "", "", "", false, "", true, "repaired");
    // A done name that does not prove itself was never used: the song is whole, as it stands.
    row("song overwritten, done name cut to a remnant", "repaired", "", "", "", false, "", true, "remnant");
    row("song overwritten, done name cut to a remnant, copy not yet kept", "repaired", "", "", "", true, "source", true,
        "remnant", "source");
    row("original, done name cut to a remnant", "source", "", "", "", false, "", true, "remnant");
    row("original, done name cut short, copy whole", "source", "", "", "", true, "source", true, "partial", "source");
    row("song overwritten, backup not yet in place", "repaired", "", "", "", true, "source", true, "repaired",
        "source");
    // Left by older versions, which moved the song aside.
    row("new file complete, earlier backup aside", "source", "repaired", "", "earlier", true, "source", true);
    row("song set aside", "", "repaired", "source", "", false, "", true);
    row("song set aside, kept", "", "repaired", "source", "", true, "source", true);
    row("song set aside, earlier backup aside", "", "repaired", "source", "earlier", false, "", true);
    row("new file in place, earlier backup aside", "repaired", "", "source", "earlier", false, "", true);
    row("new file in place, earlier backup aside, kept", "repaired", "", "source", "earlier", true, "source", true);
    row("earlier backup aside alone", "source", "", "", "earlier", false, "", true);
    row("backup not yet removed", "repaired", "", "source", "", false, "source", false);
  }

  void interruptedRepairsArePutRight() {
    QFETCH(QString, song);
    QFETCH(QString, fresh);
    QFETCH(QString, backup);
    QFETCH(QString, earlier);
    QFETCH(QString, done);
    QFETCH(QString, copy);
    QFETCH(bool, keep);
    QFETCH(QString, backupAfter);
    QFETCH(bool, putRight);
    // The bytes of an uninterrupted repair.
    QVERIFY(Put("1CD/Song.mp3", m_high));
    QCOMPARE(RunCli({m_root}).exitCode, 0);
    const QByteArray repaired = ReadFile(At("1CD/Song.mp3"));
    const QMap<QString, QByteArray> content{
        {"source", m_high},
        {"repaired", repaired},
        {"partial", repaired.left(repaired.size() / 2)},
        {"half", repaired.left(repaired.size() / 2) + m_high.mid(repaired.size() / 2)},
        {"copying", m_high.left(m_high.size() / 3)},
        {"earlier", "kept by an earlier run"},
        // What fsck leaves of a done name whose removal was cut off.
        {"remnant", QByteArray(4096, '\0')}};
    QVERIFY(QFile::remove(At("1CD/Song.mp3")));
    const QStringList names{"1CD/Song.mp3",
                            "1CD/Song.mp3.murvel-new",
                            "1CD/Song.mp3.old",
                            "1CD/Song.mp3.old.earlier",
                            "1CD/Song.mp3.murvel-done",
                            "1CD/Song.mp3.murvel-old"};
    const QStringList what{song, fresh, backup, earlier, done, copy};
    for (int i = 0; i < names.size(); ++i)
      if (!what[i].isEmpty())
        QVERIFY(Put(names[i], i == 4 && what[i] == "repaired" ? SealedNewFile(repaired, "Song.mp3")
                              : i == 5 && what[i] == "source" ? SealedCopy(m_high, "Song.mp3")
                                                              : content.value(what[i])));
    QVERIFY(Put("1CD/Other.mp3.murvel-new", "not a new file of Murvel's: no song, no backup"));
    QVERIFY(Put("1CD/notes.txt.murvel-new", "not an MP3 name"));
    const auto before = Snapshot(m_root);

    // Looking only: nothing changes, and the run cannot say the card is fine.
    const CliRun look = RunCli({"--dry-run", m_root});
    QCOMPARE(Snapshot(m_root), before);
    QCOMPARE(look.exitCode, putRight ? 1 : 0);
    QCOMPARE(look.out.contains("Interrupted repair found! Song.mp3"), putRight);
    // One song, counted once, whether or not it is under its name.
    QCOMPARE(look.summary, putRight ? QStringLiteral("1 song checked: 1 needs repair")
                                    : QStringLiteral("1 song checked: 0 need repair"));

    QStringList args{m_root};
    if (keep) args.prepend("--keep-originals");
    const CliRun run = RunCli(args);
    QVERIFY(run.normalExit);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out.contains("Interrupted repair put right! Song.mp3"), putRight);
    QCOMPARE(run.summary, QStringLiteral("1 song checked: %1 repaired").arg(putRight ? 1 : 0));
    QCOMPARE(run.out.filter("Could not"), QStringList());
    QCOMPARE(ReadFile(At(names[0])), repaired);
    for (int scratch : {1, 3, 4, 5}) QVERIFY2(!QFileInfo::exists(At(names[scratch])), qPrintable(names[scratch]));
    QCOMPARE(QFileInfo::exists(At(names[2])), !backupAfter.isEmpty());
    if (!backupAfter.isEmpty()) QCOMPARE(ReadFile(At(names[2])), content.value(backupAfter));
    QCOMPARE(ReadFile(At("1CD/Other.mp3.murvel-new")), "not a new file of Murvel's: no song, no backup");
    QCOMPARE(ReadFile(At("1CD/notes.txt.murvel-new")), "not an MP3 name");
  }

  // The same card with one, two and four workers: the same lines in the same order, the same
  // exit code and the same bytes on the card, a failing repair and an unreadable file among them.
  void severalWorkers() {
    const auto makeCard = [&](const QString& root) {
      bool ok = true;
      for (int i = 1; i <= 4; ++i) ok = ok && WriteFile(root + QStringLiteral("/1CD/high%1.mp3").arg(i), m_high);
      ok = ok && WriteFile(root + "/1CD/good.mp3", m_good) && WriteFile(root + "/1CD/junk.mp3", QByteArray(4000, 'j'));
      ok = ok && WriteFile(root + "/2Pop/low.mp3", m_low) && WriteFile(root + "/2Pop/dual.mp3", m_dual);
      // A folder where the new file would be written: that repair fails.
      ok = ok && WriteFile(root + "/2Pop/stuck.mp3", m_high) && QDir().mkpath(root + "/2Pop/stuck.mp3.murvel-new");
      ok = ok && WriteFile(root + "/3Rock/tagged.mp3", m_tagged) && WriteFile(root + "/3Rock/high.mp3", m_high);
      return ok;
    };
    CliRun first;
    QMap<QString, QByteArray> firstCard;
    for (const char* jobs : {"1", "2", "4"}) {
      const QString root = m_dir->filePath(QStringLiteral("card%1").arg(jobs));
      QVERIFY(makeCard(root));
      const CliRun run = RunCli({"--jobs", jobs, root});
      QVERIFY(run.normalExit);
      const QString where = QStringLiteral("--jobs %1").arg(jobs);
      QCOMPARE(run.exitCode, 1);
      QVERIFY2(run.out.contains("Could not read file! junk.mp3"), qPrintable(where));
      QVERIFY2(run.out.filter("Could not re-encode file! stuck.mp3 (").size() == 1, qPrintable(where));
      if (firstCard.isEmpty()) {
        first = run;
        firstCard = Snapshot(root);
        continue;
      }
      QCOMPARE(run.rawOut, first.rawOut);
      QCOMPARE(run.err, first.err);
      QCOMPARE(run.summary, first.summary);
      QCOMPARE(Snapshot(root), firstCard);
    }
  }

  // Stopped while two songs are repaired side by side: a repair whose new file is not complete
  // is given up, its scratch file removed; each song is its original or repaired whole, never
  // cut; no other starts after, and "Check finished!" comes last.
  void stopWhileTwoRepairsAreUnderWay() {
    const QByteArray longLow = MakeMp3(Format(22050, MONO, 32, 20.0));
    QVERIFY(Put("1CD/a.mp3", longLow));
    QVERIFY(Put("1CD/b.mp3", longLow));
    QVERIFY(Put("2Pop/c.mp3", m_low));
    const auto before = Snapshot(m_root);
    QProcess process;
    Start(process, {"--jobs", "2", m_root}, QString());
    QVERIFY(process.waitForStarted());
    while (!(QFileInfo::exists(At("1CD/a.mp3.murvel-new")) && QFileInfo::exists(At("1CD/b.mp3.murvel-new"))) &&
           !process.waitForFinished(1))
      continue;
    QVERIFY2(process.state() == QProcess::Running, "both repairs were over before the stop");
    QCOMPARE(::kill(pid_t(process.processId()), SIGINT), 0);
    QVERIFY(process.waitForFinished(120000));
    CliRun run;
    Collect(process, run);
    QVERIFY(run.normalExit);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.out.value(run.out.size() - 1), QStringLiteral("Check finished!"));
    QCOMPARE(run.out.filter("checking c.mp3"), QStringList());
    QCOMPARE(run.out.filter("Could not"), QStringList());
    for (const char* song : {"1CD/a.mp3", "1CD/b.mp3"})
      QVERIFY2(ReadFile(At(song)) == longLow || ConformsWhole(At(song), longLow), song);
    QCOMPARE(Snapshot(m_root).value("2Pop/c.mp3"), before.value("2Pop/c.mp3"));
    QCOMPARE(Snapshot(m_root).keys(), before.keys());
  }

  // A second run on a card that a run holds refuses at once and touches nothing, whoever starts
  // it; the first run goes on to its end, its song whole, and leaves the card free.
  void secondRunRefuses_data() {
    QTest::addColumn<bool>("otherUser");
    QTest::newRow("same user") << false;
    QTest::newRow("another user") << true;
  }

  void secondRunRefuses() {
    QFETCH(bool, otherUser);
    if (otherUser && !RunAsRoot()) QSKIP("a run as another user needs root");
    if (otherUser && QStandardPaths::findExecutable("setpriv").isEmpty()) QSKIP("setpriv is missing");
    const QByteArray longHigh = MakeMp3(Format(48000, STEREO, 192, 30.0));
    QVERIFY(Put("1CD/long.mp3", longHigh));
    QVERIFY(Put("2Pop/low.mp3", m_low));
    if (otherUser) QVERIFY(LockOut(m_root, 0755));  // the other user may read the card
    // Held still in the middle of its repair, so that the second run meets it there.
    HeldCli first({"--jobs", "1", m_root}, [&] {
      return QFileInfo::exists(At("1CD/long.mp3.murvel-new")) || QFileInfo::exists(At("1CD/long.mp3.murvel-done"));
    });
    QVERIFY2(first.Held(), "the repair was over before the second run");
    const auto before = Snapshot(m_root);

    const CliRun second = RunCli({m_root}, QString(), otherUser);
    QVERIFY(second.normalExit);
    QCOMPARE(second.exitCode, 1);
    QCOMPARE(second.out, QStringList{"Another check is running on this card!"});
    QCOMPARE(second.err, QStringList{"Not checked: another check is running on this card"});
    QCOMPARE(Snapshot(m_root), before);

    const CliRun run = first.Resume();
    QVERIFY(run.normalExit);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.summary, QStringLiteral("2 songs checked: 2 repaired"));
    QVERIFY(ConformsWhole(At("1CD/long.mp3"), longHigh));
    QVERIFY(ConformsWhole(At("2Pop/low.mp3"), m_low));
    QCOMPARE(Snapshot(m_root).keys(), (QStringList{"1CD", "1CD/long.mp3", "2Pop", "2Pop/low.mp3"}));
    QCOMPARE(RunCli({m_root}, QString(), otherUser).summary, QStringLiteral("2 songs checked: 0 repaired"));
  }

  // The second folder of a digit is never checked: the run cannot say the card conforms.
  void sameDigitFailsTheRun() {
    QVERIFY(Put("3A/a.mp3", m_good));
    QVERIFY(Put("3B/b.mp3", m_good));
    const CliRun run = RunCli({"--quiet", m_root});
    QVERIFY(run.normalExit);
    QCOMPARE(run.out.size(), 1);
    QVERIFY(run.out[0].startsWith("WARNING! Two folders start with the same number! "));
    QCOMPARE(run.exitCode, 1);
  }

  // --json: one JSON object a line on standard output, parsed here by Qt's JSON parser: a song
  // for each outcome, with its path below the root (a hostile name as it is, and its bytes where
  // it is not UTF-8), a link, a folder that could not be read, and the summary last with the
  // exit code; standard output holds nothing else, and no control character raw.
  void json_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<Outcomes>("outcomes");  // path: outcome, action, original, cause
    const QByteArray hostile = "1CD/evil\x1b[31m\xc2\x9b\"q\\\nline.mp3";
    const QString hostileName = QString::fromUtf8(hostile);
    QTest::newRow("repair") << QStringList{"--keep-originals"}
                            << Outcomes{{"1CD/good.mp3", "conforms none - -"},
                                        {"1CD/Album A/high.mp3", "repaired re-encoded high.mp3.old -"},
                                        {"2Pop/stuck.mp3", "unrepaired re-encoded - cause"},
                                        {"2Pop/junk.mp3", "unreadable none - -"},
                                        {"3Rock/._x.mp3", "macos_file none - -"},
                                        {hostileName, "conforms none - -"},
                                        {"4Live/\xef\xbf\xbd.mp3", "conforms none - -"}};
    QTest::newRow("dry run, macOS files removed")
        << QStringList{"--dry-run", "--remove-macos-files"}
        << Outcomes{{"1CD/good.mp3", "conforms none - -"},          {"1CD/Album A/high.mp3", "needs_repair none - -"},
                    {"2Pop/stuck.mp3", "needs_repair none - -"},    {"2Pop/junk.mp3", "unreadable none - -"},
                    {"3Rock/._x.mp3", "macos_file none - -"},       {hostileName, "conforms none - -"},
                    {"4Live/\xef\xbf\xbd.mp3", "conforms none - -"}};
    QTest::newRow("macOS files removed") << QStringList{"--remove-macos-files"}
                                         << Outcomes{{"1CD/good.mp3", "conforms none - -"},
                                                     {"1CD/Album A/high.mp3", "repaired re-encoded - -"},
                                                     {"2Pop/stuck.mp3", "unrepaired re-encoded - cause"},
                                                     {"2Pop/junk.mp3", "unreadable none - -"},
                                                     {"3Rock/._x.mp3", "macos_file_removed removed - -"},
                                                     {hostileName, "conforms none - -"},
                                                     {"4Live/\xef\xbf\xbd.mp3", "conforms none - -"}};
  }

  void json() {
    QFETCH(QStringList, options);
    QFETCH(Outcomes, outcomes);
    QVERIFY(Put("1CD/good.mp3", m_good));
    QVERIFY(Put("1CD/Album A/high.mp3", m_high));
    QVERIFY(Put("2Pop/stuck.mp3", m_high));
    QVERIFY(QDir().mkpath(At("2Pop/stuck.mp3.murvel-new")));  // where the new file would go: the repair fails
    QVERIFY(Put("2Pop/junk.mp3", QByteArray(4000, 'j')));
    QVERIFY(Put("3Rock/._x.mp3", AppleDouble()));
    const QByteArray root = QFile::encodeName(m_root);
    QVERIFY(WriteFile(root + "/1CD/evil\x1b[31m\xc2\x9b\"q\\\nline.mp3", m_good));
    const QByteArray notUtf8 = root + "/4Live/\xff.mp3";
    QVERIFY(QDir().mkpath(At("4Live")) && WriteFile(notUtf8, m_good));
    QVERIFY(QFile::link("good.mp3", At("1CD/link.mp3")));
    QString deep = At("5Deep");
    while (2 + (deep + "/*.*").size() - m_root.size() < 260) deep += "/" + QString(60, 'd');
    QVERIFY(QDir().mkpath(deep));

    const CliRun run = RunCli(options + QStringList{"--json", m_root});
    QVERIFY(run.normalExit);
    QCOMPARE(run.exitCode, 1);
    for (char c : run.rawOut) QVERIFY2(c == '\n' || uchar(c) >= 0x20, "a raw control character");
    QVERIFY(!run.rawOut.contains("\xc2\x9b"));

    QMap<QString, QString> songs;
    QStringList others;
    QJsonObject summary;
    for (const QString& line : run.out) {
      QVERIFY2(summary.isEmpty(), "a line after the summary");
      QJsonParseError error{};
      const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8(), &error);
      QVERIFY2(error.error == QJsonParseError::NoError && document.isObject(), qPrintable(line));
      const QJsonObject object = document.object();
      const QString type = object.value("type").toString();
      if (type == "summary") {
        summary = object;
      } else if (type == "song") {
        const auto text = [&](const char* key, const QString& shown) {
          return object.value(key).isNull() ? QStringLiteral("-") : shown;
        };
        songs.insert(object.value("path").toString(),
                     QStringList{object.value("outcome").toString(), object.value("action").toString(),
                                 text("original", object.value("original").toString()), text("cause", "cause")}
                         .join(' '));
        // The verdict as the log says it; none for a song that conforms or could not be read.
        QCOMPARE(object.value("verdict").isNull(),
                 object.value("outcome") == "conforms" || object.value("outcome") == "unreadable");
        QVERIFY(object.value("log").isArray());
        if (object.contains("path_base64"))
          QCOMPARE(QByteArray::fromBase64(object.value("path_base64").toString().toLatin1()),
                   QByteArray("4Live/\xff.mp3"));
      } else {
        others << type + ": " + object.value("path").toString().left(12);
      }
    }
    QCOMPARE(songs, outcomes);
    others.sort();
    QCOMPARE(others, (QStringList{"link: 1CD/link.mp3", "unreadable_folder: 5Deep/dddddd"}));
    QCOMPARE(summary.value("exit_code").toInt(), 1);
    QCOMPARE(summary.value("songs").toInt(), 7);
    QCOMPARE(summary.value("text").toString(), run.summary);
  }

  // A folder that is not on a memory card is repaired all the same, for scripts, but standard
  // error says so in one line first; a check that changes nothing needs no such line.
  void offCardSaidOnce() {
    QVERIFY(Put("1CD/low.mp3", m_low));
    qunsetenv("MURVEL_REPAIR_OFF_CARD");
    const auto restore = qScopeGuard([] { qputenv("MURVEL_REPAIR_OFF_CARD", "1"); });
    const CliRun dry = RunCli({"--dry-run", m_root});
    QCOMPARE(dry.err, QStringList());
    const CliRun run = RunCli({m_root});
    QCOMPARE(run.err, QStringList{"murvel-cli: " + m_root +
                                  " is not on a memory card or other removable device: its faulty songs are "
                                  "re-encoded in place"});
    QCOMPARE(run.exitCode, 0);
    QVERIFY(ConformsWhole(At("1CD/low.mp3"), m_low));
  }

  // Control characters in names are printed escaped: every output line is a whole log line,
  // nothing reaches the terminal raw, and the files are still repaired by their real names.
  void controlCharactersInNames() {
    const QList<QPair<QByteArray, QString>> names{
        // the name's bytes, and how it is printed
        {"new\nline.mp3", "new\\nline.mp3"},
        {"carriage\rreturn.mp3", "carriage\\rreturn.mp3"},
        {"tab\tbed.mp3", "tab\\tbed.mp3"},
        {"evil\x1b[31mRED.mp3", "evil\\x1b[31mRED.mp3"},
        {"title\x1b]0;owned\x07.mp3", "title\\x1b]0;owned\\x07.mp3"},
        {"del\x7f.mp3", "del\\x7f.mp3"},
        {"csi\xc2\x9b"
         "31m.mp3",
         "csi\\x9b31m.mp3"},                                // U+009B, the one-character CSI
        {"back\\slash\x1b.mp3", "back\\\\slash\\x1b.mp3"},  // escaped text: the backslash doubled
        {"back\\slash only.mp3", "back\\slash only.mp3"},   // no escapes: as it is
    };
    const QByteArray card = QFile::encodeName(At("1CD")) + '/';
    QVERIFY(QDir().mkpath(At("1CD")));
    QSet<QString> expected;
    for (const auto& [name, shown] : names) {
      QVERIFY(WriteFile(QFile::decodeName(card + name), m_low));
      expected << "checking " + shown + "\nsamplerate TOO LOW!";
    }
    // A link to nowhere: the report on standard error and its log line name it escaped too.
    QVERIFY(::symlink("nowhere", (card + "gone\n.mp3").constData()) == 0);
    expected << "checking gone\\n.mp3\nCould not read file! gone\\n.mp3";

    const CliRun run = RunCli({m_root});
    QVERIFY(run.normalExit);
    QCOMPARE(run.exitCode, 1);
    Groups groups;
    QVERIFY2(SplitRun(run.out, &groups), qPrintable(run.out.join('\n')));
    QCOMPARE(groups, AllSix({{1, expected}}));
    QCOMPARE(run.err,
             QStringList{"murvel-cli: " + At("1CD") + "/gone\\n.mp3 could not be opened: " + SystemText(ENOENT)});
    for (const QString& text : run.out + run.err) QVERIFY2(!HasControl(text), qPrintable(text));
    for (const auto& [name, shown] : names)
      QVERIFY2(ConformsWhole(QFile::decodeName(card + name), m_low), qPrintable(shown));
  }

  // A backup that cannot be removed once a repair is done gets its line, and the song counts as
  // repaired: here an immutable one, beside the new file of an interrupted repair that the run
  // finishes.
  void backupThatCannotBeRemoved() {
    QVERIFY(Put("1CD/Song.mp3", m_high));
    QCOMPARE(RunCli({m_root}).exitCode, 0);
    const QByteArray repaired = ReadFile(At("1CD/Song.mp3"));
    QVERIFY(QFile::rename(At("1CD/Song.mp3"), At("1CD/Song.mp3.murvel-new")));
    QVERIFY(Put("1CD/Song.mp3.old", m_high));
    const auto release = qScopeGuard([&] { SetImmutable(At("1CD/Song.mp3.old"), false); });
    if (const int refused = SetImmutable(At("1CD/Song.mp3.old"), true))
      QSKIP(qPrintable("no immutable files here (root on a file system that has them): " + SystemText(refused)));

    const CliRun run = RunCli({m_root});
    QVERIFY(run.normalExit);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, (QStringList{CdLine(1), "Could not remove backup! Song.mp3.old (" + SystemText(EPERM) + ")",
                                   "Interrupted repair put right! Song.mp3", "checking Song.mp3", CdLine(2), CdLine(3),
                                   CdLine(4), CdLine(5), CdLine(6), "Check finished!"}));
    QCOMPARE(ReadFile(At("1CD/Song.mp3")), repaired);
    QCOMPARE(ReadFile(At("1CD/Song.mp3.old")), m_high);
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
    QVERIFY2(run.err.first().startsWith("murvel-cli: " + At("1CD/x.mp3") + " could not be opened: "),
             qPrintable(run.err.first()));
    QVERIFY(QFileInfo(At("1CD/x.mp3")).isSymLink());
    QVERIFY(!QFileInfo::exists(At("gone.mp3")));
  }

  // Each bad file gets its line and stays as it was, or is repaired like any faulty file; the
  // files beside it are still checked and repaired.
  // What a first frame's rules alone let through: free format at any rate and Layer II are
  // repaired, free format at its real bit rate, and audio of another kind is named by what it
  // is, however MPEG-like a stretch of it looks further in.
  void quickCheckSeesPastTheFirstFrame() {
    Mp3Format free256 = Format(44100, JOINT_STEREO, 256, 2.0);
    free256.freeFormat = true;
    Mp3Format free640 = free256;
    free640.bitrate = 640;
    const QMap<QString, QByteArray> songs{{"1CD/free256.mp3", MakeMp3(free256)},
                                          {"1CD/free640.mp3", MakeMp3(free640)},
                                          {"1CD/layer2.mp3", MakeLayer2(2.0, 256)}};
    for (auto it = songs.begin(); it != songs.end(); ++it) QVERIFY(Put(it.key(), it.value()));
    QVERIFY(Put("1CD/aac.mp3", QByteArray("\xff\xf1\x50\x80\x2e\x7f\xfc", 7) + QByteArray(20000, 'a') + m_good));

    const CliRun run = RunCli({m_root});
    QCOMPARE(run.exitCode, 1);
    Groups groups;
    QVERIFY2(SplitRun(run.out, &groups), qPrintable(run.out.join('\n')));
    QCOMPARE(groups, AllSix({{1,
                              {"checking free256.mp3\nfree format bitrate!", "checking free640.mp3\nHigh Bitrate",
                               "checking layer2.mp3\ninvalid MPEG layer!",
                               "checking aac.mp3\nCould not read file! aac.mp3 (AAC audio, not MP3)"}}}));
    for (auto it = songs.begin(); it != songs.end(); ++it)
      QVERIFY2(ConformsWhole(At(it.key()), it.value()), qPrintable(it.key()));
    // Never the table's floor for a bit rate the header does not give.
    QCOMPARE(Decode(At("1CD/free256.mp3")).bitrate, 256);
    QCOMPARE(Decode(At("1CD/free640.mp3")).bitrate, 256);
    const CliRun again = RunCli({"--dry-run", m_root});
    QCOMPARE(again.out.filter(QRegularExpression("^(free|High|invalid)")), QStringList());
  }

  // Songs of another kind under MP3 names: the quick check and the whole-stream check name what
  // they hold and count them as needing repair; one run makes them MP3s that both checks pass.
  void otherKindsAreRepaired() {
    const QByteArray m4a = MakeWithFfmpeg({"-ac", "2", "-c:a", "aac", "-b:a", "128k", "-f", "ipod"}, 1.0, 48000);
    const QByteArray flac = MakeWithFfmpeg({"-ac", "1", "-c:a", "flac", "-f", "flac"}, 1.0, 44100);
    QVERIFY(Put("1CD/m4a.mp3", m4a) && Put("1CD/flac.mp3", flac));
    for (const QStringList& options : {QStringList{"--dry-run"}, QStringList{"--thorough", "--dry-run"}}) {
      const CliRun look = RunCli(options + QStringList{m_root});
      QCOMPARE(look.exitCode, 1);
      QCOMPARE(look.summary, QStringLiteral("2 songs checked: 2 need repair"));
      Groups groups;
      QVERIFY2(SplitRun(look.out, &groups), qPrintable(look.out.join('\n')));
      QCOMPARE(
          groups,
          AllSix(
              {{1, {"checking m4a.mp3\nnot MP3 but MP4/M4A audio!", "checking flac.mp3\nnot MP3 but FLAC audio!"}}}));
    }
    QCOMPARE(ReadFile(At("1CD/m4a.mp3")), m4a);
    const CliRun run = RunCli({m_root});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.summary, QStringLiteral("2 songs checked: 2 repaired"));
    QVERIFY(ConformsWhole(At("1CD/m4a.mp3"), m4a));
    QVERIFY(ConformsWhole(At("1CD/flac.mp3"), flac));
    QCOMPARE(RunCli({"--thorough", "--dry-run", m_root}).exitCode, 0);
  }

  // Songs of other kinds that are resampled repair to the same bytes in every run, with one
  // worker or several: a 48 kHz 16-bit FLAC and an 8 kHz WAVE.
  void otherKindsRepairToTheSameBytes() {
    const QByteArray flac =
        MakeWithFfmpeg({"-ac", "2", "-c:a", "flac", "-sample_fmt", "s16", "-f", "flac"}, 2.0, 48000);
    const QByteArray wave = MakeWithFfmpeg({"-ac", "1", "-c:a", "pcm_s16le", "-f", "wav"}, 2.0, 8000);
    QVERIFY(!flac.isEmpty() && !wave.isEmpty());
    QMap<QString, QByteArray> first;
    int runs = 0;
    for (const char* jobs : {"1", "4", "1", "4"}) {
      const QString root = m_dir->filePath(QStringLiteral("card%1").arg(++runs));
      for (int i = 1; i <= 3; ++i)
        QVERIFY(WriteFile(root + QStringLiteral("/1CD/flac%1.mp3").arg(i), flac) &&
                WriteFile(root + QStringLiteral("/1CD/wave%1.mp3").arg(i), wave));
      const CliRun run = RunCli({"--jobs", jobs, root});
      QCOMPARE(run.exitCode, 0);
      const QMap<QString, QByteArray> card = Snapshot(root);
      QCOMPARE(card.size(), 7);  // the folder and its songs
      QCOMPARE(card.value("1CD/flac2.mp3"), card.value("1CD/flac1.mp3"));
      QCOMPARE(card.value("1CD/wave3.mp3"), card.value("1CD/wave1.mp3"));
      if (first.isEmpty()) first = card;
      else QVERIFY2(card == first, jobs);
    }
  }

  // The whole-stream check reads every frame: a stream that changes after its start, damage
  // and junk between frames are named with the moment they begin, where the quick check passes the song; after
  // the repair both checks pass it.
  void thoroughCheck_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("verdict");  // the thorough check's line; empty for none
    const QByteArray song = MakeMp3(Format(44100, JOINT_STEREO, 128, 2.0));
    QByteArray noise(16 * 1024, '\0');
    QRandomGenerator(2026).fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
    QByteArray badSector = MakeMp3(Format(44100, JOINT_STEREO, 128, 4.0));
    badSector.replace(24000, noise.size(), noise);
    QTest::newRow("44.1 kHz then 48 kHz")
        << song + MakeMp3(Format(48000, JOINT_STEREO, 128, 2.0)) << "samplerate TOO HIGH! (from 0:02)";
    QTest::newRow("stereo then mono") << song + MakeMp3(Format(44100, MONO, 128, 2.0))
                                      << "invalid channel mode! (from 0:02)";
    QTest::newRow("Layer II amid the song") << song + MakeLayer2(1.0, 256) + song << "invalid MPEG layer! (from 0:02)";
    QTest::newRow("a 16 KiB bad sector") << badSector << "damaged stream! (from 0:01)";
    QByteArray flipped = MakeMp3(Format(44100, JOINT_STEREO, 128, 4.0));
    for (qsizetype at = flipped.indexOf("\xff\xfb", 40000), n = 0; at >= 0 && n < 3;
         at = flipped.indexOf("\xff\xfb", at + 400), ++n)
      flipped[at + 1] = '\x1b';  // the sync's last bits, in three frames in a row
    QTest::newRow("flipped header bits") << flipped << "damaged stream! (from 0:02)";
    // The player's decoder syncs past junk before the first frame, as both checks do.
    QTest::newRow("junk before the first frame") << noise.left(3000) + song << QString();
    QTest::newRow("tags at both ends") << WithFullTag(WithFullTag(song, TagKind::Ape), TagKind::Id3v23) << QString();
  }

  void thoroughCheck() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, verdict);
    QVERIFY(Put("1CD/song.mp3", bytes));
    QCOMPARE(RunCli({"--dry-run", m_root}).out, OneSongRun({"checking song.mp3"}));
    const CliRun look = RunCli({"--thorough", "--dry-run", m_root});
    QStringList expected{"checking song.mp3"};
    if (!verdict.isEmpty()) expected << verdict;
    QCOMPARE(look.out, OneSongRun(expected));
    QCOMPARE(look.exitCode, verdict.isEmpty() ? 0 : 1);
    QCOMPARE(ReadFile(At("1CD/song.mp3")), bytes);
    if (verdict.isEmpty()) return;

    QCOMPARE(RunCli({"--thorough", m_root}).exitCode, 0);
    const CliRun again = RunCli({"--thorough", "--dry-run", m_root});
    QCOMPARE(again.exitCode, 0);
    QCOMPARE(again.out, OneSongRun({"checking song.mp3"}));
  }

  void badFiles_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("verdict");  // the line after "checking bad.mp3"; empty for none
    QTest::addColumn<bool>("repaired");
    const QString unreadable = QStringLiteral("Could not read file! bad.mp3");
    const qsizetype half = m_low.size() / 2 + 37;  // inside a frame
    QTest::newRow("empty") << QByteArray() << unreadable + " (the file is empty)" << false;
    QTest::newRow("599 bytes") << m_low.left(599) << unreadable + " (the file is too short: 599 bytes)" << false;
    QTest::newRow("600 bytes") << m_low.left(600) << "samplerate TOO LOW!" << true;
    QTest::newRow("faulty file cut short") << m_low.left(half) << "samplerate TOO LOW!" << true;
    QTest::newRow("conforming file cut short") << m_good.left(m_good.size() / 2 + 37) << QString() << false;
    QByteArray noise(64 * 1024, '\0');
    QRandomGenerator(20181).fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
    QTest::newRow("random bytes") << noise << unreadable << false;
    QTest::newRow("only an ID3v2 tag") << m_tagged.left(Id3v2Size(m_tagged)) << unreadable << false;
    QByteArray pastTheEnd = m_tagged;
    pastTheEnd.replace(6, 4, "\x7f\x7f\x7f\x7f");  // 256 MiB, the largest size the field holds
    QTest::newRow("ID3v2 size past the end") << pastTheEnd << unreadable << false;
    // Each kind reaches only the decoders of its own songs: AC-3 is no audio of an M4A here.
    QTest::newRow("M4A with AC-3 audio") << MakeWithFfmpeg({"-ac", "2", "-c:a", "ac3", "-f", "mp4"}, 1.0, 48000)
                                         << unreadable + " (MP4/M4A audio, not MP3)" << false;
    QTest::newRow("WAVE with MS ADPCM") << MakeWithFfmpeg({"-ac", "1", "-c:a", "adpcm_ms", "-f", "wav"}, 1.0, 22050)
                                        << "not MP3 but WAVE audio!" << true;
  }

  void badFiles() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, verdict);
    QFETCH(bool, repaired);
    QVERIFY(Put("1CD/good.mp3", m_good));
    QVERIFY(Put("1CD/bad.mp3", bytes));
    QVERIFY(Put("1CD/low.mp3", m_low));
    const auto before = Snapshot(m_root);

    const CliRun run = RunCli({m_root});
    QVERIFY(run.normalExit);
    QCOMPARE(run.exitCode, verdict.startsWith("Could not") ? 1 : 0);
    Groups groups;
    QVERIFY2(SplitRun(run.out, &groups), qPrintable(run.out.join('\n')));
    const QString bad = verdict.isEmpty() ? "checking bad.mp3" : "checking bad.mp3\n" + verdict;
    QCOMPARE(groups, AllSix({{1, {"checking good.mp3", bad, "checking low.mp3\nsamplerate TOO LOW!"}}}));
    QCOMPARE(run.err, QStringList());

    const auto after = Snapshot(m_root);
    QCOMPARE(after.keys(), before.keys());
    QCOMPARE(after.value("1CD/good.mp3"), before.value("1CD/good.mp3"));
    QVERIFY(ConformsWhole(At("1CD/low.mp3"), m_low));
    if (repaired) QVERIFY(ConformsWhole(At("1CD/bad.mp3"), bytes));
    else QCOMPARE(ReadFile(At("1CD/bad.mp3")), bytes);
  }

  // macOS's metadata files, known by their magic whatever their names, each get a line and a
  // count of their own and fail the run while they stay; --remove-macos-files removes exactly
  // those, not a song named "._" nor a metadata file the walk does not meet as a song.
  void macosMetadataFiles_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("removed");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("summary");
    QTest::newRow("reported") << QStringList() << false << 1 << "4 songs checked: 1 repaired, 2 macOS metadata files";
    QTest::newRow("removed") << QStringList{"--remove-macos-files"} << true << 0
                             << "4 songs checked: 1 repaired, 2 macOS metadata files removed";
    QTest::newRow("dry run: nothing removed") << QStringList{"--dry-run", "--remove-macos-files"} << false << 1
                                              << "4 songs checked: 1 needs repair, 2 macOS metadata files";
  }

  void macosMetadataFiles() {
    QFETCH(QStringList, options);
    QFETCH(bool, removed);
    QFETCH(int, exitCode);
    QFETCH(QString, summary);
    QVERIFY(Put("1CD/Song.mp3", m_good));
    QVERIFY(Put("1CD/._Song.mp3", AppleDouble()));
    QVERIFY(Put("1CD/sub/Other.mp3", AppleDouble(82)));  // an ordinary name
    QVERIFY(Put("1CD/._Real.mp3", m_low));               // a song named as macOS names its files
    QVERIFY(Put("1CD/._notes.txt", AppleDouble()));
    QVERIFY(Put("7Jazz/._Song.mp3", AppleDouble()));
    const auto before = Snapshot(m_root);

    const CliRun run = RunCli(options << m_root);
    QVERIFY(run.normalExit);
    QCOMPARE(run.exitCode, exitCode);
    Groups groups;
    QVERIFY2(SplitRun(run.out, &groups), qPrintable(run.out.join('\n')));
    const auto metadata = [&](const QString& name) {
      const QString lines = "checking " + name + "\nnot a song: macOS metadata file " + name;
      return removed ? lines + "\nmacOS metadata file removed! " + name : lines;
    };
    QCOMPARE(groups, AllSix({{1,
                              {"checking Song.mp3", metadata("._Song.mp3"), metadata("Other.mp3"),
                               "checking ._Real.mp3\nsamplerate TOO LOW!"}}}));
    QCOMPARE(run.summary, summary);
    QCOMPARE(run.err, QStringList());

    auto expected = before;
    if (removed) {
      expected.remove("1CD/._Song.mp3");
      expected.remove("1CD/sub/Other.mp3");
    }
    const auto after = Snapshot(m_root);
    QCOMPARE(after.keys(), expected.keys());
    for (const QString& key : expected.keys())
      if (key != "1CD/._Real.mp3") QCOMPARE(after.value(key), expected.value(key));
    if (options.contains("--dry-run")) QCOMPARE(ReadFile(At("1CD/._Real.mp3")), m_low);
    else QVERIFY(ConformsWhole(At("1CD/._Real.mp3"), m_low));
  }

  // A macOS metadata file that cannot be removed is named with the cause, stays, and is counted.
  void macosMetadataFileThatCannotBeRemoved() {
    QVERIFY(Put("1CD/Song.mp3", m_good));
    QVERIFY(Put("1CD/._Song.mp3", AppleDouble()));
    if (const QString cause = CannotLockOut(); !cause.isEmpty()) QSKIP(qPrintable(cause));
    QVERIFY(LockOut(At("1CD"), 0555));
    const auto unlock = qScopeGuard([&] { Unlock(At("1CD")); });

    const CliRun run = RunCli({"--remove-macos-files", m_root}, QString(), true);
    QVERIFY(run.normalExit);
    QCOMPARE(run.exitCode, 1);
    Groups groups;
    QVERIFY2(SplitRun(run.out, &groups), qPrintable(run.out.join('\n')));
    QCOMPARE(groups,
             AllSix({{1,
                      {"checking Song.mp3",
                       "checking ._Song.mp3\nnot a song: macOS metadata file ._Song.mp3\nCould not remove macOS "
                       "metadata file! ._Song.mp3 (" +
                           SystemText(EACCES) + ")"}}}));
    QCOMPARE(run.summary, QStringLiteral("2 songs checked: 0 repaired, 1 macOS metadata file"));
    QCOMPARE(ReadFile(At("1CD/._Song.mp3")), AppleDouble());
  }

  // A folder that cannot be read is named with its cause; everything around it is checked.
  void unreadableFolder_data() {
    QTest::addColumn<QString>("locked");
    QTest::addColumn<int>("digit");  // the CD folder whose walk meets it
    QTest::newRow("folder inside a CD folder") << "1CD/locked" << 1;
    QTest::newRow("CD folder") << "2Pop" << 2;
  }

  void unreadableFolder() {
    QFETCH(QString, locked);
    QFETCH(int, digit);
    QVERIFY(Put("1CD/good.mp3", m_good));
    QVERIFY(Put("1CD/low.mp3", m_low));
    QVERIFY(Put("1CD/locked/in.mp3", m_low));
    QVERIFY(Put("2Pop/in.mp3", m_low));
    QVERIFY(Put("3Rock/low.mp3", m_low));
    const QString tmp = m_dir->path() + "/tmp";
    QVERIFY(QDir().mkpath(tmp));
    if (const QString cause = CannotLockOut(); !cause.isEmpty()) QSKIP(qPrintable(cause));
    QVERIFY(LockOut(At(locked)));
    const auto unlock = qScopeGuard([&] { Unlock(At(locked)); });

    const CliRun run = RunCli({m_root}, tmp, true);
    QVERIFY(run.normalExit);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.err, QStringList());
    Groups expected = AllSix({{1, {"checking good.mp3", "checking low.mp3\nsamplerate TOO LOW!"}},
                              {3, {"checking low.mp3\nsamplerate TOO LOW!"}}});
    expected[digit] << "Could not read folder! " + At(locked) + " (" + SystemText(EACCES) + ")";
    QCOMPARE(run.summary, QStringLiteral("4 songs checked: 3 repaired, 1 folder could not be read"));
    expected[3 - digit] << "checking in.mp3\nsamplerate TOO LOW!";
    Groups groups;
    QVERIFY2(SplitRun(run.out, &groups), qPrintable(run.out.join('\n')));
    QCOMPARE(groups, expected);

    Unlock(At(locked));
    for (const char* path : {"1CD/low.mp3", "3Rock/low.mp3", digit == 1 ? "2Pop/in.mp3" : "1CD/locked/in.mp3"})
      QVERIFY2(ConformsWhole(At(path), m_low), path);
    QCOMPARE(ReadFile(At(locked + "/in.mp3")), m_low);
  }

  // A card whose only songs lie in a folder that cannot be read is not an empty card.
  void unreadableOnlyCdFolder() {
    QVERIFY(Put("1CD/in.mp3", m_low));
    if (const QString cause = CannotLockOut(); !cause.isEmpty()) QSKIP(qPrintable(cause));
    QVERIFY(LockOut(At("1CD")));
    const auto unlock = qScopeGuard([&] { Unlock(At("1CD")); });

    const CliRun run = RunCli({m_root}, QString(), true);
    QVERIFY(run.normalExit);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.out, (QStringList{CdLine(1), "Could not read folder! " + At("1CD") + " (" + SystemText(EACCES) + ")",
                                   CdLine(2), CdLine(3), CdLine(4), CdLine(5), CdLine(6), "Check finished!"}));
    QCOMPARE(run.err, QStringList());
  }

  // A root that cannot be listed, or lies behind a folder that may not be entered, is a clear
  // error that names the folder, not an empty card.
  void unusableRoot_data() {
    QTest::addColumn<QString>("root");    // below the card
    QTest::addColumn<QString>("locked");  // below the card
    QTest::addColumn<QString>("message");
    QTest::newRow("root cannot be read") << ""
                                         << ""
                                         << "ROOT cannot be read: " + SystemText(EACCES);
    QTest::newRow("a folder on the way cannot be entered")
        << "/1CD/sub"
        << "/1CD"
        << "ROOT/1CD/sub cannot be reached: ROOT/1CD cannot be entered (" + SystemText(EACCES) + ")";
  }

  void unusableRoot() {
    QFETCH(QString, root);
    QFETCH(QString, locked);
    QFETCH(QString, message);
    QVERIFY(Put("1CD/sub/low.mp3", m_low));
    if (const QString cause = CannotLockOut(); !cause.isEmpty()) QSKIP(qPrintable(cause));
    QVERIFY(LockOut(m_root + locked));
    const auto unlock = qScopeGuard([&] { Unlock(m_root + locked); });

    const CliRun run = RunCli({m_root + root}, QString(), true);
    QVERIFY(run.normalExit);
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.out, QStringList());
    QCOMPARE(run.err, QStringList{"murvel-cli: " + message.replace("ROOT", m_root)});
  }

  // A listing that breaks off, as at a bad sector of a FAT folder, is a failure of that folder:
  // the songs listed before the break are checked, those after it are not met, and the counting
  // pass saw the same songs as the walk.
  void listingThatBreaksOff_data() {
    QTest::addColumn<QString>("broken");
    QTest::addColumn<bool>("dryRun");
    QTest::newRow("folder inside a CD folder") << "1CD/many" << false;
    QTest::newRow("CD folder") << "2Pop" << false;
    QTest::newRow("CD folder, dry run") << "2Pop" << true;
  }

  void listingThatBreaksOff() {
    QFETCH(QString, broken);
    QFETCH(bool, dryRun);
    QVERIFY(Put("1CD/good.mp3", m_good));
    for (const char* name : {"a", "b", "c", "d", "e"}) {
      QVERIFY(Put(QStringLiteral("1CD/many/m%1.mp3").arg(name), m_low));
      QVERIFY(Put(QStringLiteral("2Pop/p%1.mp3").arg(name), m_low));
    }
    QVERIFY(Put("3Rock/low.mp3", m_low));
    const auto before = Snapshot(m_root);
    const QString outFile = m_dir->filePath("out.txt");
    TerminalRun run;
    QStringList arguments{m_root};
    if (dryRun) arguments.prepend("--dry-run");
    QVERIFY(StartWithBrokenListing(run, arguments, At(broken), 2, outFile));
    QVERIFY(run.Wait(120000));
    QVERIFY(WIFEXITED(run.status));
    QCOMPARE(WEXITSTATUS(run.status), 1);
    const QStringList log = Lines(ReadFile(outFile));
    QCOMPARE(log.filter("Could not"),
             QStringList{"Could not read folder! " + At(broken) + " (" + SystemText(EIO) + ")"});
    QCOMPARE(log.filter("checking ").size(), 9);
    const Screen screen = Emulate(run.screen, 200);
    QCOMPARE(screen.rows, QStringList{QStringLiteral("9 songs checked: 8 %1, 1 folder could not be read")
                                          .arg(dryRun ? "need repair" : "repaired")});
    QCOMPARE(screen.drawn.value(0), QStringLiteral("0 of 9 files checked (0%)"));
    // Two songs of the broken folder were met, whatever their order; only the faulty songs met
    // were changed.
    const QString prefix = "checking " + QString(broken == "2Pop" ? 'p' : 'm');
    QCOMPARE(log.filter(QRegularExpression('^' + prefix)).size(), 2);
    const auto after = Snapshot(m_root);
    QCOMPARE(after.keys(), before.keys());
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
      const QString name = QFileInfo(it.key()).fileName();
      const bool repaired = !dryRun && log.contains("checking " + name) && name != "good.mp3";
      QVERIFY2((after.value(it.key()) != it.value()) == repaired, qPrintable(it.key()));
      if (repaired) QVERIFY2(ConformsWhole(At(it.key()), m_low), qPrintable(it.key()));
    }
  }

  // The card's root whose listing breaks off: said once, however many CD folders' searches
  // meet it, after the CD folder it did list.
  void rootListingThatBreaksOff() {
    QVERIFY(Put("1A/in.mp3", m_low));
    QVERIFY(Put("1B/in.mp3", m_low));
    const QString outFile = m_dir->filePath("out.txt");
    TerminalRun run;
    QVERIFY(StartWithBrokenListing(run, {m_root}, m_root, 1, outFile));
    QVERIFY(run.Wait(120000));
    QVERIFY(WIFEXITED(run.status));
    QCOMPARE(WEXITSTATUS(run.status), 1);
    QCOMPARE(Lines(ReadFile(outFile)),
             (QStringList{CdLine(1), "checking in.mp3", "samplerate TOO LOW!",
                          "Could not read folder! " + m_root + " (" + SystemText(EIO) + ")", CdLine(2), CdLine(3),
                          CdLine(4), CdLine(5), CdLine(6), "Check finished!"}));
    QCOMPARE(Emulate(run.screen, 200).rows,
             QStringList{QStringLiteral("1 song checked: 1 repaired, 1 folder could not be read")});
  }

  // A file gone after the count: from a folder not yet walked it is simply not met; from the
  // folder being walked it cannot be opened, which is reported. The run goes on either way.
  void vanishingFile_data() {
    QTest::addColumn<bool>("sameFolder");
    QTest::newRow("from a later CD folder") << false;
    QTest::newRow("from the folder being walked") << true;
  }

  void vanishingFile() {
    QFETCH(bool, sameFolder);
    const QByteArray longLow = MakeMp3(Format(22050, MONO, 32, 20.0));  // long enough to be caught re-encoding
    QVERIFY(Put("2Pop/good.mp3", m_good));
    QVERIFY(Put("2Pop/low.mp3", m_low));
    // The long file is met first; the other one vanishes while it is re-encoded.
    QString first = "1CD/x.mp3", second = "2Pop/y.mp3";
    if (sameFolder) {
      QVERIFY(Put("2Pop/x.mp3", "") && Put("2Pop/y.mp3", ""));
      const QList<QByteArray> order = Yielded(QFile::encodeName(At("2Pop/?.mp3")));
      QCOMPARE(order.size(), 2);
      first = "2Pop/" + QString::fromUtf8(order[0]);
      second = "2Pop/" + QString::fromUtf8(order[1]);
    }
    QVERIFY(Put(first, longLow));
    QVERIFY(Put(second, m_low));

    // One worker: the other file is met only after the long one is repaired.
    QProcess process;
    Start(process, {"--jobs", "1", "--keep-originals", m_root}, QString());
    QVERIFY(process.waitForStarted());
    // The new file appears once the long file is decoded; its encoding is still ahead.
    while (!QFileInfo::exists(At(first + ".murvel-new")) && !process.waitForFinished(1)) continue;
    QVERIFY(QFile::remove(At(second)));
    QVERIFY(process.waitForFinished(120000));
    CliRun run;
    Collect(process, run);
    QVERIFY(run.normalExit);

    const QString firstLine = "checking " + QFileInfo(first).fileName() + "\nsamplerate TOO LOW!";
    const QString secondName = QFileInfo(second).fileName();
    Groups expected = AllSix({{2, {"checking good.mp3", "checking low.mp3\nsamplerate TOO LOW!"}}});
    expected[sameFolder ? 2 : 1] << firstLine;
    if (sameFolder) expected[2] << "checking " + secondName + "\nCould not read file! " + secondName;
    Groups groups;
    QVERIFY2(SplitRun(run.out, &groups), qPrintable(run.out.join('\n')));
    QCOMPARE(groups, expected);
    QCOMPARE(run.exitCode, sameFolder ? 1 : 0);
    if (sameFolder)
      QCOMPARE(run.err, QStringList{"murvel-cli: " + At(second) + " could not be opened: " + SystemText(ENOENT)});
    else QCOMPARE(run.err, QStringList());

    QVERIFY(ConformsWhole(At(first), longLow));
    QCOMPARE(ReadFile(At(first + ".old")), longLow);
    QVERIFY(ConformsWhole(At("2Pop/low.mp3"), m_low));
    QCOMPARE(ReadFile(At("2Pop/good.mp3")), m_good);
  }

  // Fifty folders deep: reached while the search pattern stays below 260 characters, counted
  // from the card root as "E:\"; beyond, the folder is reported and what lies below stays.
  void nestedFolders_data() {
    QTest::addColumn<int>("nameLength");
    QTest::newRow("short names") << 1;
    QTest::newRow("long names") << 24;
  }

  void nestedFolders() {
    QFETCH(int, nameLength);
    QVERIFY(Put("1CD/good.mp3", m_good));
    QVERIFY(Put("1CD/low.mp3", m_low));
    QString deep = At("1CD");
    QString tooLong;  // the first folder whose pattern reaches 260 characters
    for (int level = 0; level < 50; ++level) {
      deep += '/' + QString(nameLength, QChar('a' + level % 26));
      if (tooLong.isEmpty() && 2 + (deep + "/*.*").size() - m_root.size() >= 260) tooLong = deep;
    }
    QVERIFY(WriteFile(deep + "/deep.mp3", m_low));
    QCOMPARE(tooLong.isEmpty(), nameLength == 1);

    const CliRun run = RunCli({m_root});
    QVERIFY(run.normalExit);
    Groups groups;
    QVERIFY2(SplitRun(run.out, &groups), qPrintable(run.out.join('\n')));
    QSet<QString> first{"checking good.mp3", "checking low.mp3\nsamplerate TOO LOW!"};
    first << (tooLong.isEmpty() ? "checking deep.mp3\nsamplerate TOO LOW!"
                                : "Could not read folder! " + tooLong + " (" + SystemText(ENAMETOOLONG) + ")");
    QCOMPARE(groups, AllSix({{1, first}}));
    QCOMPARE(run.exitCode, tooLong.isEmpty() ? 0 : 1);
    QVERIFY(ConformsWhole(At("1CD/low.mp3"), m_low));
    if (tooLong.isEmpty()) QVERIFY(ConformsWhole(deep + "/deep.mp3", m_low));
    else QCOMPARE(ReadFile(deep + "/deep.mp3"), m_low);
  }

  // Links are never followed, nor replaced: a link to a folder (back up, or out of the card) or
  // to a song gets its line and is left as it is, and so is what it leads to; links that point
  // at each other lead nowhere and cannot be opened.
  void links() {
    QTemporaryDir outside;
    QVERIFY(WriteFile(outside.path() + "/album/far.mp3", m_low));
    QVERIFY(WriteFile(outside.path() + "/target.mp3", m_high));
    QVERIFY(Put("1CD/good.mp3", m_good));
    QVERIFY(Put("1CD/sub/low.mp3", m_low));
    QVERIFY(QFile::link(At("1CD"), At("1CD/sub/again")));
    QVERIFY(QFile::link("..", At("1CD/sub/up")));
    QVERIFY(QFile::link(outside.path() + "/album", At("1CD/album")));
    QVERIFY(QFile::link(outside.path() + "/target.mp3", At("1CD/linked.mp3")));
    QVERIFY(QFile::link("loop2.mp3", At("1CD/loop1.mp3")));
    QVERIFY(QFile::link("loop1.mp3", At("1CD/loop2.mp3")));
    auto before = Snapshot(m_root);
    const auto outsideBefore = Snapshot(outside.path());

    const CliRun run = RunCli({m_root});
    QVERIFY(run.normalExit);
    QCOMPARE(run.exitCode, 1);
    Groups groups;
    QVERIFY2(SplitRun(run.out, &groups), qPrintable(run.out.join('\n')));
    QCOMPARE(
        groups,
        AllSix({{1,
                 {"checking good.mp3", "checking low.mp3\nsamplerate TOO LOW!",
                  "Linked folder left as it is! " + At("1CD/sub/again"),
                  "Linked folder left as it is! " + At("1CD/sub/up"), "Linked folder left as it is! " + At("1CD/album"),
                  "Linked song left as it is! linked.mp3", "checking loop1.mp3\nCould not read file! loop1.mp3",
                  "checking loop2.mp3\nCould not read file! loop2.mp3"}}}));
    QVERIFY2(run.summary.endsWith(", 2 could not be read, 4 links left as they are"), qPrintable(run.summary));
    const QString cause = " could not be opened: " + SystemText(ELOOP);
    QCOMPARE(
        QSet<QString>(run.err.begin(), run.err.end()),
        (QSet<QString>{"murvel-cli: " + At("1CD/loop1.mp3") + cause, "murvel-cli: " + At("1CD/loop2.mp3") + cause}));
    QCOMPARE(run.err.size(), 2);

    auto after = Snapshot(m_root);
    QVERIFY(ConformsWhole(At("1CD/sub/low.mp3"), m_low));
    after.remove("1CD/sub/low.mp3");
    before.remove("1CD/sub/low.mp3");
    QCOMPARE(after, before);
    QCOMPARE(Snapshot(outside.path()), outsideBefore);
  }

  // Errors in the program's name; a command line it cannot take ends with where to read more.
  void usageErrors_data() {
    QTest::addColumn<QStringList>("arguments");  // "ROOT" stands for the card
    QTest::addColumn<QString>("message");        // the whole error output where it names the root
    QTest::newRow("no root") << QStringList{} << QString();
    QTest::newRow("two roots") << QStringList{"ROOT", "ROOT"} << QString();
    QTest::newRow("unknown option") << QStringList{"--fast", "ROOT"} << QString();
    QTest::newRow("unknown option with an escape sequence") << QStringList{"--x\x1b[31m", "ROOT"} << QString();
    QTest::newRow("--help-all") << QStringList{"--help-all"} << QString();
    QTest::newRow("no jobs") << QStringList{"--jobs", "0", "ROOT"} << QString();
    QTest::newRow("jobs not a number") << QStringList{"--jobs", "many", "ROOT"} << QString();
    QTest::newRow("no such folder") << QStringList{"ROOT/missing"} << "murvel-cli: ROOT/missing does not exist";
    QTest::newRow("root is a file") << QStringList{"ROOT/1CD/low.mp3"}
                                    << "murvel-cli: ROOT/1CD/low.mp3 is not a folder";
    QTest::newRow("a file on the way") << QStringList{"ROOT/1CD/low.mp3/card"}
                                       << "murvel-cli: ROOT/1CD/low.mp3/card cannot be reached: ROOT/1CD/low.mp3 is "
                                          "not a folder";
  }

  void usageErrors() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    QVERIFY(Put("1CD/low.mp3", m_low));
    arguments.replaceInStrings("ROOT", m_root);
    message.replace("ROOT", m_root);
    const auto before = Snapshot(m_root);

    const CliRun run = RunCli(arguments);
    QVERIFY(run.normalExit);
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.out, QStringList());
    QVERIFY(!run.err.isEmpty());
    for (const QString& line : run.err) QVERIFY2(!HasControl(line), qPrintable(line));
    if (!message.isEmpty()) QCOMPARE(run.err, QStringList{message});
    else {
      QCOMPARE(run.err.size(), 2);
      QVERIFY2(run.err[0].startsWith("murvel-cli: "), qPrintable(run.err[0]));
      QCOMPARE(run.err[1], QStringLiteral("Try 'murvel-cli --help'."));
    }
    QCOMPARE(Snapshot(m_root), before);
  }

  // The help fits a terminal of 80 columns and offers only options the program takes.
  void helpAndVersion() {
    QVERIFY(Put("1CD/a.mp3", m_good));
    const CliRun help = RunCli({"--help"});
    QVERIFY(help.normalExit);
    QCOMPARE(help.exitCode, 0);
    for (const char* word : {"--keep-originals", "--dry-run", "--quiet", "--jobs", "ROOT", "Exit codes"})
      QVERIFY2(help.rawOut.contains(word), word);
    for (const QString& line : help.out) QVERIFY2(line.size() <= 80, qPrintable(line));
    QCOMPARE(RunCli({"-h"}).rawOut, help.rawOut);
    // Every option it names, with a value where it shows one, is taken.
    static const QRegularExpression option(QStringLiteral("(?:^|[\\s,(])(--?[a-z][a-z-]*)(?: <(\\w+)>)?"));
    QSet<QString> named;
    for (auto match = option.globalMatch(QString::fromUtf8(help.rawOut)); match.hasNext();) {
      const QRegularExpressionMatch found = match.next();
      named << found.captured(1);
      QStringList arguments{found.captured(1)};
      if (found.hasCaptured(2)) arguments << "1";
      const CliRun run = RunCli(arguments << "--dry-run" << m_root);
      QVERIFY2(run.normalExit && run.exitCode == 0, qPrintable(arguments.join(' ') + ": " + run.err.join('\n')));
    }
    QCOMPARE(named, (QSet<QString>{"-h", "--help", "-v", "--version", "--keep-originals", "--dry-run", "--thorough",
                                   "--quiet", "--jobs", "--remove-macos-files", "--sort", "--json"}));

    const CliRun version = RunCli({"--version"});
    QVERIFY(version.normalExit);
    QCOMPARE(version.exitCode, 0);
    QCOMPARE(version.out.size(), 1);
    QVERIFY2(version.out.first().startsWith("murvel-cli 1."), qPrintable(version.out.first()));
    QCOMPARE(RunCli({"-V"}).rawOut, version.rawOut);
  }

  // The live line in a user's terminal: one row, never wider than the terminal, drawn at most
  // ten times a second with only what changed; taken off the row before every other line, so
  // that the scrollback keeps only the log and the summary. A dumb terminal gets none of it.
  void liveLineInTerminal_data() {
    QTest::addColumn<QByteArray>("term");
    QTest::addColumn<int>("columns");
    QTest::addColumn<bool>("logOnTerminal");  // else standard output goes to a file
    QTest::newRow("80 columns") << QByteArray("xterm") << 80 << true;
    QTest::newRow("80 columns, log to a file") << QByteArray("xterm") << 80 << false;
    QTest::newRow("40 columns, log to a file") << QByteArray("xterm") << 40 << false;
    QTest::newRow("dumb terminal") << QByteArray("dumb") << 80 << true;
  }

  void liveLineInTerminal() {
    QFETCH(QByteArray, term);
    QFETCH(int, columns);
    QFETCH(bool, logOnTerminal);
    // Each long enough to be drawn while it is repaired; the second one's name makes the line
    // longer than the terminal, in characters that take two columns.
    const QByteArray song = MakeMp3(Format(22050, MONO, 32, 60.0));
    const QString longName = QStringLiteral("長い名前の歌長い名前の歌長い名前の歌 with a long name.mp3");
    const QStringList names{"a.mp3", longName, "c.mp3"};
    const QStringList folders{"1CD", "2Pop", "3Rock"};
    QStringList log;
    for (int i = 0; i < 3; ++i) {
      QVERIFY(Put(folders[i] + '/' + names[i], song));
      log << CdLine(i + 1) << "checking " + names[i] << "samplerate TOO LOW!";
    }
    log << CdLine(4) << CdLine(5) << CdLine(6) << "Check finished!";
    const QString summary = QStringLiteral("3 songs checked: 3 repaired");
    const QString outFile = m_dir->filePath("out.txt");

    TerminalRun run;
    QVERIFY(run.Start(MURVEL_CLI, {"--jobs", "1", QFile::encodeName(m_root)}, term, columns,
                      logOnTerminal ? QByteArray() : QFile::encodeName(outFile)));
    QVERIFY(run.Wait(120000));
    QVERIFY(WIFEXITED(run.status));
    QCOMPARE(WEXITSTATUS(run.status), 0);
    const Screen screen = Emulate(run.screen, columns);
    QVERIFY2(screen.widest <= columns, qPrintable(QString::number(screen.widest)));
    if (logOnTerminal) QCOMPARE(screen.rows, log << summary);
    else {
      QCOMPARE(screen.rows, QStringList{summary});
      QCOMPARE(Lines(ReadFile(outFile)), log);
    }
    // What the terminal was sent beyond the rows it keeps, each ended by "\r\n".
    qsizetype kept = 0;
    for (const QString& row : screen.rows) kept += row.toUtf8().size() + 2;
    const qsizetype progress = run.screen.size() - kept;
    const qint64 ms = run.elapsedMs;
    if (term == "dumb") {
      QCOMPARE(progress, 0);
      QVERIFY(!run.screen.contains('\x1b'));
      return;
    }
    QVERIFY2(screen.draws >= 3, qPrintable(QString::number(screen.draws)));
    QVERIFY2(screen.draws * 1000 <= 10 * ms + 1000,
             qPrintable(QStringLiteral("%1 draws in %2 ms").arg(screen.draws).arg(ms)));
    QVERIFY2(progress * 1000 <= 400 * ms, qPrintable(QStringLiteral("%1 bytes in %2 ms").arg(progress).arg(ms)));
    // The whole line each time, a column short of the terminal's edge; the song's part only
    // while a song is under way, its text cut with "…" where the terminal is too narrow for it,
    // the whole line cut where it is too narrow even for the two percentages.
    static const QRegularExpression whole(
        QStringLiteral("^\\d+ of 3 files checked \\(\\d+%\\)( \\S.*\\S \\(\\d+%\\))?$"));
    bool cut = false;
    for (const QString& line : screen.drawn) {
      QVERIFY2(Columns(line) <= columns - 1, qPrintable(line));
      QVERIFY2(whole.match(line).hasMatch() || (columns < 60 && line.endsWith(QStringLiteral("…"))), qPrintable(line));
      cut = cut || line.contains(QStringLiteral("…"));
    }
    QVERIFY(cut);
    QCOMPARE(screen.drawn.value(0), QStringLiteral("0 of 3 files checked (0%)"));
  }

  // A second Ctrl-C ends the program at once, as a kill would; the next run puts the song it
  // was repairing right.
  void secondCtrlCEndsAtOnce() {
    const QByteArray longLow = MakeMp3(Format(22050, MONO, 32, 60.0));
    QVERIFY(Put("1CD/Long.mp3", longLow));
    QVERIFY(Put("2Pop/low.mp3", m_low));
    TerminalRun run;
    QVERIFY(run.Start(MURVEL_CLI, {"--jobs", "1", QFile::encodeName(m_root)}, "xterm", 80,
                      QFile::encodeName(m_dir->filePath("out.txt"))));
    QVERIFY(run.ReadUntil("resampling Long.mp3", 60000));
    run.Type("\x03");
    // Said at once, while the song is still being repaired.
    QVERIFY(run.ReadUntil(StopNotice.toUtf8(), 10000));
    QVERIFY2(run.Running(), "the repair was over before the second Ctrl-C");
    run.Type("\x03");
    QVERIFY(run.Wait(10000));
    QVERIFY2(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGINT, qPrintable(QString::number(run.status)));
    QCOMPARE(run.screen.count(StopNotice.toUtf8()), 1);

    const CliRun again = RunCli({m_root});
    QCOMPARE(again.exitCode, 0);
    QVERIFY(ConformsWhole(At("1CD/Long.mp3"), longLow));
    QVERIFY(ConformsWhole(At("2Pop/low.mp3"), m_low));
    QCOMPARE(Snapshot(m_root).keys(), (QStringList{"1CD", "1CD/Long.mp3", "2Pop", "2Pop/low.mp3"}));
  }

  // Ctrl-C stops, saying so at once: the song under way is given up or finished, whole either way.
  void interrupt() {
    const QList<QPair<QString, QByteArray>> files{
        {"1CD/f1.mp3", MakeMp3(Format(22050, MONO, 32, 4.0))}, {"2Pop/f2.mp3", m_low}, {"3Rock/f3.mp3", m_low}};
    for (const auto& [path, bytes] : files) QVERIFY(Put(path, bytes));
    const auto before = Snapshot(m_root);

    QProcess process;
    Start(process, {"--jobs", "1", m_root}, QString());
    CliRun run;
    bool interrupted = false;
    while (!interrupted && process.waitForReadyRead(60000)) {
      run.rawOut += process.readAllStandardOutput();
      if (run.rawOut.contains("checking f1.mp3\n")) {
        QCOMPARE(::kill(pid_t(process.processId()), SIGINT), 0);
        interrupted = true;
      }
    }
    QVERIFY(interrupted);
    QVERIFY(process.waitForFinished(120000));
    Collect(process, run);
    QVERIFY(run.normalExit);
    QCOMPARE(run.exitCode, 1);  // files were left unchecked
    QCOMPARE(run.err, QStringList{StopNotice});

    // The files announced were given up or finished; the run stopped before the next CD folder.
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
      if (i < announced)
        QVERIFY2(ReadFile(At(path)) == files[i].second || ConformsWhole(At(path), files[i].second), qPrintable(path));
      else QCOMPARE(Snapshot(m_root).value(path), before.value(path));
    }
    QCOMPARE(Snapshot(m_root).keys(), before.keys());
  }
};

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
