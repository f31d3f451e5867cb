// SPDX-License-Identifier: GPL-3.0-or-later
// Folders put into play order on real cards: exFAT and FAT32 images mounted through FUSE, their
// entries read back from the image as the player meets them, against fatsort's order of the
// same image; a run killed at random moments of a sort; a card without room for a sort.

#include "check/PlayOrder.h"
#include "fixtures/CardImage.h"
#include "fixtures/Cli.h"
#include "fixtures/Fixtures.h"

#include <QStorageInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <signal.h>

using namespace Fixtures;

namespace {

// A folder of the test card: its entries as they are made (sub-folders by a final '/'), and
// in the order they must play in.
struct Folder {
  QString path;
  QStringList made;
  QStringList played;
};

// What the card holds, with a scratch folder's entries under the names they stand for; a file
// found under both names is named in `doubled`.
QMap<QString, QByteArray> AsSorted(const QString& card, QStringList* doubled) {
  const QString scratch = QString::fromLatin1(SortScratchName), journal = QString::fromLatin1(SortJournalName);
  QMap<QString, QByteArray> files;
  const QMap<QString, QByteArray> all = Snapshot(card);
  for (auto it = all.begin(); it != all.end(); ++it) {
    QString path = it.key();
    const qsizetype at = path.indexOf(scratch);
    if (path.endsWith('/' + journal) || path.endsWith(scratch)) continue;
    if (at >= 0) {
      const QString parent = path.left(at);  // "" or "1CD/"
      const QString named = QString::fromUtf8(ReadFile(card + '/' + parent + scratch + '/' + journal)).trimmed();
      path = parent + named + path.mid(at + scratch.size());
    }
    // A folder stands in both places while its entries move.
    if (files.contains(path) && it.value() != "folder") *doubled << path;
    files.insert(path, it.value());
  }
  return files;
}

}  // namespace

class TestPlayOrder : public QObject {
  Q_OBJECT

  QByteArray m_song;

  // Every file's bytes tell it apart: the same short song with its own name after it.
  QByteArray SongBytes(const QString& name) const { return m_song + name.toUtf8(); }

  // The test card's folders. Entries are made in a shuffled order with others made and removed
  // between them, so that their folders have free slots in between; long and short names,
  // names differing in case, numbers with and without leading zeros, sub-folders three deep.
  static QList<Folder> Folders(bool accents) {
    const QString longName = QString(90, QChar(u'l')) + QStringLiteral(".mp3");
    QList<Folder> folders{
        {QStringLiteral("1CD"),
         {"10 Song.mp3", "Zeta/", "2 Song.mp3", longName, "Abc.mp3", "01 Intro.mp3", "alpha/", "abd.mp3", "b.mp3",
          "cover.jpg", "Track9.mp3", "track10.mp3"},
         {"alpha", "Zeta", "01 Intro.mp3", "2 Song.mp3", "10 Song.mp3", "Abc.mp3", "abd.mp3", "b.mp3", "cover.jpg",
          longName, "Track9.mp3", "track10.mp3"}},
        {QStringLiteral("1CD/alpha"), {"Disc 10/", "Disc 2/", "x.mp3"}, {"Disc 2", "Disc 10", "x.mp3"}},
        {QStringLiteral("1CD/alpha/Disc 2"),
         {"Bonus/", "3.mp3", "1.mp3", "20.mp3"},
         {"Bonus", "1.mp3", "3.mp3", "20.mp3"}},
        {QStringLiteral("1CD/alpha/Disc 2/Bonus"), {"b.mp3", "a.mp3"}, {"a.mp3", "b.mp3"}},
        {QStringLiteral("1CD/alpha/Disc 10"), {"1.mp3", "2.mp3"}, {"1.mp3", "2.mp3"}},
        {QStringLiteral("1CD/Zeta"), {"9.mp3", "08.mp3", "7.mp3"}, {"7.mp3", "08.mp3", "9.mp3"}},
        // In order: never touched.
        {QStringLiteral("3Rock"), {"1 a.mp3", "2 b.mp3", "10 c.mp3"}, {"1 a.mp3", "2 b.mp3", "10 c.mp3"}},
    };
    // Names whose natural order is not fatsort's.
    Folder odd{QStringLiteral("2Odd"),
               {"ab.mp3", "a_b.mp3", "apple.mp3", "0x.mp3"},
               {"0x.mp3", "a_b.mp3", "ab.mp3", "apple.mp3"}};
    // fusefat takes no letters beyond ASCII.
    if (accents) {
      odd.made << QStringLiteral("\u00c9lan.mp3") << QStringLiteral("eve.mp3") << QStringLiteral("01 Intro.mp3");
      odd.played = QStringList{"0x.mp3", "01 Intro.mp3", "a_b.mp3", "ab.mp3", "apple.mp3", "\u00c9lan.mp3", "eve.mp3"};
    }
    folders << odd;
    return folders;
  }

  // Makes the folders on the card, each one's entries with free slots between them.
  bool MakeFolders(const QString& card, const QList<Folder>& folders) const {
    for (const Folder& folder : folders) {
      if (!QDir().mkpath(card + '/' + folder.path)) return false;
      int spare = 0;
      for (const QString& entry : folder.made) {
        // One removed before the entry is made and one after, of other lengths.
        const QString before = card + '/' + folder.path + QStringLiteral("/gone %1").arg(++spare);
        const QString after = card + '/' + folder.path + QStringLiteral("/gone gone gone gone %1").arg(++spare);
        if (!WriteFile(before, "x") || !WriteFile(after, "x") || !QFile::remove(before)) return false;
        const QString path = card + '/' + folder.path + '/' + entry;
        if (entry.endsWith('/') ? !QDir().mkpath(path) : !WriteFile(path, SongBytes(entry))) return false;
        if (!QFile::remove(after)) return false;
      }
    }
    return true;
  }

private slots:
  void initTestCase() {
    QVERIFY(QFileInfo(QStringLiteral(MURVEL_CLI)).isExecutable());
    m_song = MakeMp3(Format(44100, JOINT_STEREO, 128, 0.2));
    QVERIFY(!m_song.isEmpty());
  }

  // The natural order: folders first, numbers by value, letters without regard to case.
  void naturalOrder() {
    const PlayOrder order({}, {}, true);
    std::vector<FolderTree> entries;
    for (const char* name : {"b.mp3", "10 Song.mp3", "2 Song.mp3", "Zeta", "alpha", "A.mp3", "02 Song.mp3", "track10",
                             "Track9", "\xc3\x89lan", "eve", "Ed"})
      entries.push_back({name, qstrcmp(name, "Zeta") == 0 || qstrcmp(name, "alpha") == 0, {}});
    QStringList sorted;
    for (const FolderTree& entry : order.Sorted(entries)) sorted << QString::fromUtf8(entry.name);
    QCOMPARE(sorted, (QStringList{"alpha", "Zeta", "02 Song.mp3", "2 Song.mp3", "10 Song.mp3", "A.mp3", "b.mp3", "Ed",
                                  "\u00c9lan", "eve", "Track9", "track10"}));
  }

  // Every folder of a CD folder in play order, read from the image; what fatsort makes of a
  // copy of the same card where its order is the natural one; the root, a folder already in
  // order and every file's bytes as they were.
  void sortsTheCard_data() { BothKinds(); }

  void sortsTheCard() {
    QFETCH(int, kind);
    MURVEL_NEED_CARD_IMAGE(CardImage::Kind(kind));
    const bool fatsort = !QStandardPaths::findExecutable(QStringLiteral("fatsort")).isEmpty();
    CardImage card(CardImage::Kind(kind), 64);
    QVERIFY2(card.Mount(), qPrintable(card.Error()));
    const QString root = card.Path();
    const QList<Folder> folders = Folders(kind == CardImage::ExFat);
    QVERIFY(MakeFolders(root, folders));
    QVERIFY(WriteFile(root + "/readme.txt", "the root's own"));
    const QStringList rootOrder = card.OnDiskOrder(QString());
    QCOMPARE(rootOrder, (QStringList{"1CD", "3Rock", "2Odd", "readme.txt"}));
    // The free slots put some entries before others made earlier.
    QStringList outOfOrder;
    for (const Folder& folder : folders) {
      const QStringList found = card.OnDiskOrder(folder.path);
      QCOMPARE(QSet(found.begin(), found.end()), QSet(folder.played.begin(), folder.played.end()));
      if (found != folder.played) outOfOrder << folder.path;
    }
    QVERIFY(!outOfOrder.contains("3Rock") && outOfOrder.contains("1CD") &&
            outOfOrder.contains("1CD/alpha/Disc 2/Bonus"));
    const auto before = Snapshot(root);
    QTemporaryDir spare;
    const QString copy = spare.filePath("copy.img");
    QVERIFY(card.Unmount(false) && QFile::copy(card.ImagePath(), copy) && card.Remount());

    // Looking only: a line for each folder out of order, and nothing changed.
    QTemporaryDir tmp;
    const CliRun look = RunCli({"--dry-run", "--sort", root}, tmp.path());
    QCOMPARE(look.exitCode, 1);
    QStringList said;
    for (const QString& line : look.out.filter(QStringLiteral("play order differs from the names! ")))
      said << line.section(root + '/', 1);
    said.sort();
    outOfOrder.sort();
    QCOMPARE(said, outOfOrder);
    QVERIFY2(look.summary.endsWith(QStringLiteral("%1 folders out of play order").arg(outOfOrder.size())),
             qPrintable(look.summary));
    QCOMPARE(Snapshot(root), before);

    const CliRun run = RunCli({"--sort", root}, tmp.path());
    QVERIFY2(run.exitCode == 0, qPrintable(run.out.join('\n')));
    said.clear();
    for (const QString& line : run.out.filter(QStringLiteral("Play order put right! ")))
      said << line.section(root + '/', 1).section(QStringLiteral(" ("), 0, 0);
    said.sort();
    QCOMPARE(said, outOfOrder);
    QVERIFY(run.out.contains(QStringLiteral("Play order put right! %1/1CD/Zeta (3 songs)").arg(root)));
    QVERIFY2(run.summary.endsWith(QStringLiteral("%1 folders sorted").arg(outOfOrder.size())), qPrintable(run.summary));
    QCOMPARE(Snapshot(root), before);
    QCOMPARE(card.OnDiskOrder(QString()), rootOrder);
    for (const Folder& folder : folders)
      QVERIFY2(card.OnDiskOrder(folder.path) == folder.played,
               qPrintable(folder.path + ": " + card.OnDiskOrder(folder.path).join(", ")));

    // fatsort sorts the same card, unmounted, to the same order, its quirks aside.
    if (fatsort) {
      QProcess process;
      // fatsort reads exFAT's names through iconv, which fails on accented letters in the C locale.
      QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
      environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
      process.setProcessEnvironment(environment);
      process.start(QStringLiteral("fatsort"), {"-n", "-c", copy});
      QVERIFY(process.waitForFinished(60000));
      QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());
      for (const Folder& folder : folders)
        if (!folder.path.startsWith("2Odd"))
          QVERIFY2(card.OrderInImage(copy, folder.path) == folder.played, qPrintable(folder.path));
    } else {
      qInfo("fatsort is not installed: its order is not compared");
    }

    // The card in order: nothing more to do.
    QVERIFY2(card.Remount(), qPrintable(card.Error()));
    const CliRun again = RunCli({"--sort", root}, tmp.path());
    QCOMPARE(again.exitCode, 0);
    QCOMPARE(again.out.filter(QStringLiteral("lay order")), QStringList());
  }

  // No room for a folder's entries made anew: the old order, a line with the cause, nothing lost.
  void fullCard_data() { BothKinds(); }

  void fullCard() {
    QFETCH(int, kind);
    MURVEL_NEED_CARD_IMAGE(CardImage::Kind(kind));
    // mtools reads a FAT32 card of 64 MB (65525 clusters) or more.
    CardImage card(CardImage::Kind(kind), kind == CardImage::Fat32 ? 64 : 16);
    QVERIFY2(card.Mount(), qPrintable(card.Error()));
    const QString root = card.Path();
    const QList<Folder> folders = Folders(false).mid(5, 1);  // 1CD/Zeta
    QVERIFY(MakeFolders(root, folders));
    const QStringList order = card.OnDiskOrder("1CD/Zeta");
    QVERIFY2(!order.isEmpty() && order != folders[0].played, qPrintable(card.Error()));
    // Full to the last byte, and no room for a further entry in any folder.
    {
      QFile filler(root + "/filler.bin");
      QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
      for (int size = 64 * 1024; size > 0; size /= 4)
        while (filler.write(QByteArray(size, 'f')) == size) continue;
    }
    const auto before = Snapshot(root);
    QTemporaryDir tmp;
    const CliRun run = RunCli({"--sort", root}, tmp.path());
    QCOMPARE(run.exitCode, 1);
    const QStringList lines = run.out.filter("lay order");
    QVERIFY2(lines.size() == 1 && lines[0].startsWith("Could not put the play order right! " + root + "/1CD/Zeta ("),
             qPrintable(run.out.join('\n')));
    QVERIFY2(run.summary.endsWith("1 folder could not be sorted"), qPrintable(run.summary));
    QCOMPARE(Snapshot(root), before);
    QCOMPARE(card.OnDiskOrder("1CD/Zeta"), order);
  }

  // Repairs and the sort in one run: each repaired song holds the bytes a run without the sort
  // gives it, and each other file its own, in name order.
  void repairsAndSortTogether() {
    const QByteArray high = MakeMp3(Format(48000, JOINT_STEREO, 128, 0.5));
    QTemporaryDir sorted, unsorted;
    const QStringList names{"9 b.mp3", "3 a.mp3", "10 c.mp3",  "1 d.mp3",
                            "7 e.mp3", "2 f.mp3", "Sub/2.mp3", "Sub/1.mp3"};
    for (const QString& card : {sorted.path(), unsorted.path()})
      for (qsizetype i = 0; i < names.size(); ++i)
        QVERIFY(WriteFile(card + "/1CD/" + names[i], i % 2 ? SongBytes(names[i]) : high));
    const CliRun run = RunCli({"--sort", "--jobs", "2", sorted.path()});
    QVERIFY2(run.exitCode == 0, qPrintable(run.out.join('\n')));
    QVERIFY2(!run.out.filter("Play order put right! ").isEmpty(), qPrintable(run.out.join('\n')));
    QCOMPARE(RunCli({unsorted.path()}).exitCode, 0);
    QCOMPARE(Snapshot(sorted.path()), Snapshot(unsorted.path()));
    QVERIFY(ReadFile(sorted.filePath("1CD/9 b.mp3")) != high);
  }

  // A sort lasts through a power cut at any moment only if the card learns of each step in
  // order: the journal is on the card before the first entry moves; a folder goes only once its
  // entries' new folder, and that folder's entry, are on the card; the journal goes only once
  // everything is back. murvel-cli runs with every file operation traced by path.
  void syncsComeInOrder() {
    QTemporaryDir dir;
    const QString card = dir.filePath("card"), cd = card + "/1CD", scratch = card + "/.murvel-sort";
    const QString journal = scratch + "/.murvel-sort-folder";
    // Enough names that no file system lists them in name order by chance.
    for (const char* name : {"8.mp3", "3.mp3", "1.mp3", "7.mp3", "2.mp3", "5.mp3", "4.mp3", "6.mp3", "B/2.mp3",
                             "B/1.mp3", "A/x.mp3", "A/Deep/y.mp3"})
      QVERIFY(WriteFile(cd + '/' + name, SongBytes(name)));
    const auto before = Snapshot(card);
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LD_PRELOAD", QStringLiteral(MURVEL_FS_TRACE_LIBRARY));
    environment.insert("MURVEL_FS_TRACE", dir.filePath("trace"));
    environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(MURVEL_CLI), {"--sort", card});
    QVERIFY(process.waitForFinished(120000));
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(Snapshot(card), before);
    const QStringList ops = Lines(ReadFile(dir.filePath("trace")));
    const auto first = [&](const QString& op, qsizetype from = 0) { return ops.indexOf(op, from); };
    const auto firstMove =
        std::find_if(ops.begin(), ops.end(), [&](const QString& op) { return op.startsWith("rename\t" + cd + '/'); }) -
        ops.begin();
    QVERIFY(firstMove < ops.size());
    const qsizetype written = first("fsync\t" + journal);
    QVERIFY2(
        written >= 0 && first("fsync\t" + scratch, written) >= 0 && first("fsync\t" + scratch, written) < firstMove,
        qPrintable(ops.join('\n')));
    // Every folder removed: after its last entry left, it, the folder that took its entries and
    // that one's own folder were synced.
    int removed = 0;
    for (qsizetype i = 0; i < ops.size(); ++i) {
      if (!ops[i].startsWith("rmdir\t") || ops[i] == "rmdir\t" + scratch) continue;
      ++removed;
      const QString gone = ops[i].mid(6);
      const QString took = gone.startsWith(scratch) ? cd + gone.mid(scratch.size()) : scratch + gone.mid(cd.size());
      qsizetype lastOut = -1;
      for (qsizetype j = 0; j < i; ++j)
        if (ops[j].startsWith("rename\t" + gone + '/')) lastOut = j;
      for (const QString& synced : {gone, took, took.section('/', 0, -2)})
        QVERIFY2(first("fsync\t" + synced, lastOut + 1) >= 0 && first("fsync\t" + synced, lastOut + 1) < i,
                 qPrintable(gone + ": " + synced));
    }
    QCOMPARE(removed, 6);  // A, A/Deep and B, out and back
    qsizetype lastBack = -1;
    for (qsizetype j = 0; j < ops.size(); ++j)
      if (ops[j].startsWith("rename\t" + scratch + '/')) lastBack = j;
    const qsizetype gone = first("unlink\t" + journal);
    QVERIFY(lastBack >= 0 && gone > lastBack);
    QVERIFY(first("fsync\t" + cd, lastBack) >= 0 && first("fsync\t" + cd, lastBack) < gone);
    QVERIFY(first("rmdir\t" + scratch, gone) > gone);
  }

  // Killed at random moments of a sort: every file and folder is there exactly once, under its
  // own name or in the scratch folder, and one more run finishes the sort with one line.
  void killedDuringASort() {
    QRandomGenerator random = ReplayableRandom("MURVEL_KILL_SEED", "moments");
    const QList<Folder> folders = Folders(false);
    // Where the kills come: a plain folder, and an exFAT and a FAT32 card where they can be made.
    constexpr int Plain = -1;
    QList<int> places{Plain};
    for (const CardImage::Kind kind : {CardImage::ExFat, CardImage::Fat32}) {
      const QString missing = CardImage::Missing(kind);
      if (missing.isEmpty()) places << kind;
      else if (qEnvironmentVariableIsSet("CI")) QFAIL(qPrintable("no card image on CI: " + missing));
      else qInfo("no %s image (%s): no kills there", CardImage::Name(kind), qPrintable(missing));
    }

    // How long a whole run takes in each place.
    QMap<int, qint64> length;
    for (const int place : places) {
      CardImage image(CardImage::Kind(std::max(place, 0)), place == CardImage::Fat32 ? 64 : 32);
      QTemporaryDir dir;
      if (place != Plain) QVERIFY2(image.Mount(), qPrintable(image.Error()));
      const QString card = place != Plain ? image.Path() : dir.filePath("card");
      QVERIFY(MakeFolders(card, folders));
      QElapsedTimer clock;
      clock.start();
      QCOMPARE(RunCli({"--sort", card}, dir.filePath("tmp")).exitCode, 0);
      length[place] = clock.nsecsElapsed() / 1000;
    }

    QMap<QString, int> tally;
    constexpr int Runs = 12;
    for (int run = 0; run < Runs; ++run) {
      // Every third run on a card image, exFAT and FAT32 in turn.
      const int place = run % 3 == 2 && places.size() > 1 ? places[1 + (run / 3) % (places.size() - 1)] : Plain;
      CardImage image(CardImage::Kind(std::max(place, 0)), place == CardImage::Fat32 ? 64 : 32);
      QTemporaryDir dir;
      if (place != Plain) QVERIFY2(image.Mount(), qPrintable(image.Error()));
      const QString card = place != Plain ? image.Path() : dir.filePath("card");
      QVERIFY(MakeFolders(card, folders));
      const auto before = Snapshot(card);
      const qint64 delay = qint64(random.bounded(quint32(length[place])));
      const QString moment =
          QStringLiteral("run %1%2: %3 us")
              .arg(run)
              .arg(place != Plain ? QStringLiteral(" (%1)").arg(CardImage::Name(CardImage::Kind(place))) : QString())
              .arg(delay);
      QProcess process;
      Start(process, {"--sort", card}, dir.filePath("tmp"));
      QVERIFY(process.waitForStarted());
      QThread::usleep(quint64(delay));
      if (process.state() == QProcess::Running) ::kill(pid_t(process.processId()), SIGKILL);
      QVERIFY(process.waitForFinished(60000));

      const QString scratch = QString::fromLatin1(SortScratchName);
      // A sort under way names its folder before anything moves: a scratch folder without that
      // has nothing in it, and goes without a word.
      const QString journal = '/' + scratch + '/' + QString::fromLatin1(SortJournalName);
      const bool scratchLeft = QFileInfo(card + journal).size() > 0 || QFileInfo(card + "/1CD" + journal).size() > 0;
      QStringList doubled;
      const auto after = AsSorted(card, &doubled);
      QVERIFY2(doubled.isEmpty(), qPrintable(moment + ": doubled " + doubled.join(", ")));
      QVERIFY2(after == before,
               qPrintable(moment + ": the card holds " + QStringList(Snapshot(card).keys()).join(", ")));
      qInfo("%s: %s", qPrintable(moment), scratchLeft ? "a sort under way" : "no sort under way");
      ++tally[scratchLeft ? "during a sort" : "between sorts"];

      const CliRun again = RunCli({"--sort", card}, dir.filePath("tmp"));
      QVERIFY2(again.exitCode == 0, qPrintable(moment + '\n' + again.out.join('\n')));
      QCOMPARE(again.out.filter("Interrupted sort put right! ").size(), scratchLeft ? 1 : 0);
      QCOMPARE(Snapshot(card), before);
      if (place != Plain)
        for (const Folder& folder : folders)
          QVERIFY2(image.OnDiskOrder(folder.path) == folder.played,
                   qPrintable(moment + ": " + folder.path + ": " + image.OnDiskOrder(folder.path).join(", ") +
                              image.Error()));
    }
    for (auto it = tally.cbegin(); it != tally.cend(); ++it) qInfo("%2d kills %s", it.value(), qPrintable(it.key()));
  }
};

QTEST_GUILESS_MAIN(TestPlayOrder)
#include "tst_playorder.moc"
