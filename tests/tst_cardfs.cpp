// SPDX-License-Identifier: GPL-3.0-or-later
// murvel-cli on the cards users have: exFAT and FAT32 images mounted through FUSE, whose
// file systems refuse renames that must not replace, have no unnamed temporary files, fill
// up, and get mounted read-only.

#include "fixtures/CardImage.h"
#include "fixtures/Cli.h"
#include "fixtures/Fixtures.h"
#include "platform/CardLock.h"

#include <QStorageInfo>
#include <QtTest>

using namespace Fixtures;

namespace {

QStringList Entries(const QString& folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

}  // namespace

class TestCardFs : public QObject {
  Q_OBJECT

  QByteArray m_high, m_low, m_good;

private slots:
  void initTestCase() {
    QVERIFY(QFileInfo(QStringLiteral(MURVEL_CLI)).isExecutable());
    m_high = MakeMp3(Format(48000, STEREO, 192, 1.0));
    m_low = MakeMp3(Format(22050, MONO, 32, 1.0));
    m_good = MakeMp3(Format(44100, JOINT_STEREO, 128, 0.5));
    QVERIFY(!m_high.isEmpty() && !m_low.isEmpty() && !m_good.isEmpty());
  }

  // Songs repaired on the card itself, the originals kept or dropped, names in capitals and
  // long names; where the temporary folder is on the card too, the decoded audio gets a
  // name there for a moment only, as exFAT has no unnamed files. (fusefat loses the data of
  // a removed open file: a temporary folder there fails each repair, saying so.)
  void repairs_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("keep");
    QTest::addColumn<bool>("tempOnCard");
    QTest::newRow("exFAT") << int(CardImage::ExFat) << false << true;
    QTest::newRow("exFAT, originals kept") << int(CardImage::ExFat) << true << false;
    QTest::newRow("FAT32") << int(CardImage::Fat32) << false << false;
    QTest::newRow("FAT32, originals kept") << int(CardImage::Fat32) << true << false;
  }

  void repairs() {
    QFETCH(int, kind);
    QFETCH(bool, keep);
    QFETCH(bool, tempOnCard);
    MURVEL_NEED_CARD_IMAGE(CardImage::Kind(kind));
    CardImage card(CardImage::Kind(kind), 64);
    QVERIFY2(card.Mount(), qPrintable(card.Error()));
    const QString root = card.Path();
    // fusefat takes no letters beyond ASCII.
    const QString longName = kind == CardImage::ExFat ? QString(200, QChar('L')) + QStringLiteral(" \u00e9t\u00e9.mp3")
                                                      : QString(200, QChar('L')) + QStringLiteral(".mp3");
    const QMap<QString, QByteArray> faulty{
        {"1CD/Song.mp3", m_high}, {"1CD/LOUD.MP3", m_low}, {"2Pop/" + longName, m_high}};
    for (auto it = faulty.begin(); it != faulty.end(); ++it) QVERIFY(WriteFile(root + '/' + it.key(), it.value()));
    QVERIFY(WriteFile(root + "/2Pop/good.mp3", m_good));
    QTemporaryDir elsewhere;
    const QString tmp = tempOnCard ? root + "/tmp" : elsewhere.path();
    QVERIFY(QDir().mkpath(tmp));

    QStringList args{root};
    if (keep) args.prepend("--keep-originals");
    const CliRun run = RunCli(args, tmp);
    QVERIFY(run.normalExit);
    QVERIFY2(run.out.filter("Could not").isEmpty(), qPrintable(run.out.join('\n')));
    QCOMPARE(run.exitCode, 0);

    QStringList expected{"1CD", "2Pop", "2Pop/good.mp3"};
    if (tempOnCard) expected << "tmp";
    for (auto it = faulty.begin(); it != faulty.end(); ++it) {
      QVERIFY2(ConformsWhole(root + '/' + it.key(), it.value()), qPrintable(it.key()));
      expected << it.key();
      if (keep) {
        QCOMPARE(ReadFile(root + '/' + it.key() + ".old"), it.value());
        expected << it.key() + ".old";
      }
    }
    expected.sort();
    QStringList found = Snapshot(root).keys();
    found.sort();
    QCOMPARE(found, expected);
    QCOMPARE(Entries(tmp), QStringList());

    // A second run finds nothing to do.
    const CliRun again = RunCli(args, tmp);
    QCOMPARE(again.exitCode, 0);
    QCOMPARE(again.out.filter("samplerate"), QStringList());
  }

  // The player plays a folder's songs in the order of their entries on the card: repaired
  // songs keep their places, whatever the lengths of their names and with or without kept
  // originals (a FAT driver gives a new entry the first free slots that fit).
  void playOrderKept_data() { CardsKeptAndDropped(); }

  void playOrderKept() {
    QFETCH(int, kind);
    QFETCH(bool, keep);
    MURVEL_NEED_CARD_IMAGE(CardImage::Kind(kind));
    CardImage card(CardImage::Kind(kind), 64);
    QVERIFY2(card.Mount(), qPrintable(card.Error()));
    const QString album = card.Path() + "/1CD/Album";
    // A ten-song album; songs 03, 06, 07 and 09 are faulty, their names short and long.
    const QList<int> lengths{4, 30, 1, 12, 60, 25, 90, 3, 40, 8};
    const QSet<int> faulty{3, 6, 7, 9};
    QStringList names;
    for (int i = 1; i <= 10; ++i) {
      names << QStringLiteral("%1 %2.mp3").arg(i, 2, 10, QChar('0')).arg(QString(lengths[i - 1], QChar('s')));
      QVERIFY(WriteFile(album + '/' + names.last(), faulty.contains(i) ? (i % 2 ? m_high : m_low) : m_good));
    }
    QVERIFY(WriteFile(album + "/cover.jpg", "not a song"));
    const QRegularExpression song(QStringLiteral("\\.mp3$"));
    QCOMPARE(card.OnDiskOrder("1CD/Album").filter(song), names);

    QTemporaryDir tmp;
    QStringList args{card.Path()};
    if (keep) args.prepend("--keep-originals");
    const CliRun run = RunCli(args, tmp.path());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(card.OnDiskOrder("1CD/Album").filter(song), names);
    for (int i : faulty) QVERIFY(ConformsWhole(album + '/' + names[i - 1], i % 2 ? m_high : m_low));
    QCOMPARE(QFileInfo::exists(album + '/' + names[2] + ".old"), keep);
  }

  // Names as long as the card takes (255 UTF-16 units: 255 bytes in ASCII, many more in
  // other letters, where the file system's byte count says 255 all the same): repaired, the
  // original kept under a shortened name that the log names, or dropped.
  void namesAtTheLimit_data() { CardsKeptAndDropped(); }

  void namesAtTheLimit() {
    QFETCH(int, kind);
    QFETCH(bool, keep);
    MURVEL_NEED_CARD_IMAGE(CardImage::Kind(kind));
    // fusefat cannot rename into a folder that must grow by a cluster: 4 KiB clusters, as a
    // card of this size gets, hold the song's, its scratch files' and its backup's long entries.
    CardImage card(CardImage::Kind(kind), kind == CardImage::Fat32 ? 300 : 32);
    QVERIFY2(card.Mount(), qPrintable(card.Error()));
    const QString folder = card.Path() + "/1CD";
    QStringList names{QString(251, QChar('n')) + QStringLiteral(".mp3")};
    // fusefat takes no letters beyond ASCII.
    if (kind == CardImage::ExFat) names << QString(251, QChar(0xe9)) + QStringLiteral(".mp3");
    for (const QString& name : names) QVERIFY(WriteFile(folder + '/' + name, m_high));
    QTemporaryDir tmp;
    QStringList args{card.Path()};
    if (keep) args.prepend("--keep-originals");
    const CliRun run = RunCli(args, tmp.path());
    QVERIFY2(run.out.filter("Could not").isEmpty(), qPrintable(run.out.join('\n')));
    QCOMPARE(run.exitCode, 0);
    for (const QString& name : names) QVERIFY(ConformsWhole(folder + '/' + name, m_high));
    QStringList backups = Entries(folder);
    for (const QString& name : names) backups.removeOne(name);
    QCOMPARE(backups.size(), keep ? names.size() : 0);
    for (const QString& backup : backups) {
      QCOMPARE(ReadFile(folder + '/' + backup), m_high);
      QVERIFY2(run.out.contains("Original kept under a shorter name! " + backup), qPrintable(run.out.join('\n')));
    }
  }

  // A card with no room for the new file: the song stays as it was, nothing of the repair is
  // left, and once there is room it is repaired.
  void fullCard() {
    MURVEL_NEED_CARD_IMAGE(CardImage::ExFat);
    CardImage card(CardImage::ExFat, 16);
    QVERIFY2(card.Mount(), qPrintable(card.Error()));
    const QString root = card.Path();
    QVERIFY(WriteFile(root + "/1CD/Song.mp3", m_high));
    // Fill the card but for less than the new file needs.
    {
      QFile filler(root + "/filler.bin");
      QVERIFY(filler.open(QIODevice::WriteOnly));
      const QByteArray block(64 * 1024, 'f');
      while (filler.write(block) == block.size()) continue;
      filler.close();
    }
    const auto before = Snapshot(root);
    QTemporaryDir tmp;

    const CliRun run = RunCli({root}, tmp.path());
    QVERIFY(run.normalExit);
    QCOMPARE(run.exitCode, 1);
    const QStringList failed = run.out.filter("Could not re-encode file! Song.mp3 (");
    QCOMPARE(failed.size(), 1);
    QVERIFY2(failed[0].contains(QString::fromLocal8Bit(strerror(ENOSPC))), qPrintable(failed[0]));
    QCOMPARE(Snapshot(root), before);
    QCOMPARE(Entries(tmp.path()), QStringList());

    QVERIFY(QFile::remove(root + "/filler.bin"));
    QCOMPARE(RunCli({root}, tmp.path()).exitCode, 0);
    QVERIFY(ConformsWhole(root + "/1CD/Song.mp3", m_high));
  }

  // A card pulled from its reader mid-run (its FUSE daemon killed): one alert and nothing after
  // it, no line or report per song, the songs not checked counted, exit 1. Put back (its file
  // system repaired), one more run leaves every song whole and nothing of the repairs behind.
  void pulledCard_data() { BothKinds(); }

  void pulledCard() {
    QFETCH(int, kind);
    MURVEL_NEED_CARD_IMAGE(CardImage::Kind(kind));
    CardImage card(CardImage::Kind(kind), 64);
    QVERIFY2(card.Mount(), qPrintable(card.Error()));
    const QString root = card.Path();
    const QByteArray high = MakeMp3(Format(48000, STEREO, 192, 3.0));
    QMap<QString, QByteArray> songs;
    for (int cd = 1; cd <= 3; ++cd)
      for (int i = 1; i <= 6; ++i)
        songs.insert(QStringLiteral("%1CD/%2 song.mp3").arg(cd).arg(i, 2, 10, QChar(u'0')), i % 3 ? high : m_good);
    for (auto it = songs.begin(); it != songs.end(); ++it) QVERIFY(WriteFile(root + '/' + it.key(), it.value()));
    QTemporaryDir tmp;

    QProcess process;
    Start(process, {"--jobs", "2", root}, tmp.path());
    CliRun run;
    while (run.rawOut.count("checking ") < 4 && process.waitForReadyRead(60000))
      run.rawOut += process.readAllStandardOutput();
    QVERIFY2(card.Pull(), qPrintable(card.Error()));
    QVERIFY(process.waitForFinished(60000));
    Collect(process, run);
    QVERIFY(run.normalExit);
    QCOMPARE(run.exitCode, 1);
    const QString alert = QStringLiteral("The card was removed! The check stopped.");
    QVERIFY2(run.out.filter("The card") == QStringList{alert}, qPrintable(run.out.join('\n')));
    QCOMPARE(run.out.last(), alert);
    QCOMPARE(run.out.filter("Could not"), QStringList());
    QCOMPARE(run.err, QStringList());
    static const QRegularExpression summary(
        QStringLiteral("^Card removed: (\\d+) of 18 songs: .*, (\\d+) not checked$"));
    const QRegularExpressionMatch counts = summary.match(run.summary);
    QVERIFY2(counts.hasMatch(), qPrintable(run.summary));
    QCOMPARE(counts.captured(1).toInt() + counts.captured(2).toInt(), 18);
    QVERIFY(counts.captured(1).toInt() < run.out.filter("checking ").size() + 1);

    QVERIFY2(card.PutBack(), qPrintable(card.Error()));
    const CliRun again = RunCli({root}, tmp.path());
    QVERIFY2(again.exitCode == 0, qPrintable(again.out.join('\n')));
    QStringList expected = songs.keys();
    for (auto it = songs.begin(); it != songs.end(); ++it) {
      if (it.value() == m_good) QCOMPARE(ReadFile(root + '/' + it.key()), m_good);
      else QVERIFY2(ConformsWhole(root + '/' + it.key(), it.value()), qPrintable(it.key()));
    }
    expected += QStringList{"1CD", "2CD", "3CD"};
    expected.sort();
    // fsck.vfat keeps the clusters the pull left without a file as files of its own.
    static const QRegularExpression salvaged(QStringLiteral("^FSCK\\d{4}\\.REC$"));
    QStringList found = Snapshot(root).keys();
    found.removeIf([](const QString& name) { return salvaged.match(name).hasMatch(); });
    found.sort();
    QCOMPARE(found, expected);
  }

  // A nearly full card repairs the same songs, with the same log and exit code, whatever the
  // number of songs repaired side by side: each new file is twice its song's size, and only
  // some of them fit.
  void fullCardEveryN() {
    MURVEL_NEED_CARD_IMAGE(CardImage::ExFat);
    const QByteArray low = MakeMp3(Format(22050, MONO, 32, 8.0));
    QMap<int, CliRun> runs;
    QMap<int, QStringList> repaired;
    for (const int jobs : {1, 2}) {
      CardImage card(CardImage::ExFat, 16);
      QVERIFY2(card.Mount(), qPrintable(card.Error()));
      const QString root = card.Path();
      QStringList names;
      for (int i = 1; i <= 8; ++i) {
        names << QStringLiteral("1CD/%1 low.mp3").arg(i);
        QVERIFY(WriteFile(root + '/' + names.last(), low));
      }
      // A new file takes twice its song's room beside it, and once it replaces the song, the
      // song's room more: five fit, the sixth has a song's room less than it needs.
      const qint64 left = 2 * low.size() + 4 * low.size() + low.size() / 2;
      QStorageInfo storage(root);
      QVERIFY(storage.bytesAvailable() > left);
      QVERIFY(WriteFile(root + "/filler.bin", QByteArray(storage.bytesAvailable() - left, 'f')));
      QTemporaryDir tmp;
      runs[jobs] = RunCli({"--jobs", QString::number(jobs), root}, tmp.path());
      QVERIFY(runs[jobs].normalExit);
      for (const QString& name : names)
        if (ReadFile(root + '/' + name) != low) {
          QVERIFY2(ConformsWhole(root + '/' + name, low), qPrintable(name));
          repaired[jobs] << name;
        }
    }
    QVERIFY2(!repaired[1].isEmpty() && repaired[1].size() < 8, qPrintable(repaired[1].join(", ")));
    QVERIFY(!runs[1].out.filter(QString::fromLocal8Bit(strerror(ENOSPC))).isEmpty());
    QCOMPARE(repaired[2], repaired[1]);
    QCOMPARE(runs[2].out, runs[1].out);
    QCOMPARE(runs[2].summary, runs[1].summary);
    QCOMPARE(runs[2].exitCode, runs[1].exitCode);
  }

  // A card mounted read-only: said once, up front; every song still checked, none touched.
  void readOnlyCard_data() { BothKinds(); }

  void readOnlyCard() {
    QFETCH(int, kind);
    MURVEL_NEED_CARD_IMAGE(CardImage::Kind(kind));
    CardImage card(CardImage::Kind(kind), 32);
    QVERIFY2(card.Mount(), qPrintable(card.Error()));
    const QString root = card.Path();
    QVERIFY(WriteFile(root + "/1CD/Song.mp3", m_high));
    QVERIFY(WriteFile(root + "/1CD/good.mp3", m_good));
    QVERIFY2(card.RemountReadOnly(), qPrintable(card.Error()));
    const auto before = Snapshot(root);

    const CliRun run = RunCli({root});
    QVERIFY(run.normalExit);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.out.value(0), QStringLiteral("The card is read-only! Faulty files are only reported, not repaired."));
    QVERIFY(run.out.contains("samplerate TOO HIGH!"));
    QVERIFY(run.out.contains("checking good.mp3"));
    QCOMPARE(run.out.filter("Could not"), QStringList());
    QCOMPARE(run.out.last(), QStringLiteral("Check finished!"));
    QCOMPARE(Snapshot(root), before);
  }

  // One run per card through FUSE too: a second run refuses while the first repairs, and on
  // the card mounted read-only while another holds it. The lock is the kernel's, on the card's
  // root folder, whatever the card's driver makes of locks.
  void secondRunRefuses_data() { BothKinds(); }

  void secondRunRefuses() {
    QFETCH(int, kind);
    MURVEL_NEED_CARD_IMAGE(CardImage::Kind(kind));
    CardImage card(CardImage::Kind(kind), 32);
    QVERIFY2(card.Mount(), qPrintable(card.Error()));
    const QString root = card.Path();
    const QByteArray longHigh = MakeMp3(Format(48000, STEREO, 192, 20.0));
    QVERIFY(WriteFile(root + "/1CD/Song.mp3", longHigh));
    const QString refusal = QStringLiteral("Another check is running on this card!");
    {
      HeldCli first({"--jobs", "1", root}, [&] { return QFileInfo::exists(root + "/1CD/Song.mp3.murvel-new"); });
      QVERIFY2(first.Held(), "the repair was over before the second run");
      const auto before = Snapshot(root);
      const CliRun second = RunCli({root});
      QCOMPARE(second.exitCode, 1);
      QCOMPARE(second.out, QStringList{refusal});
      QCOMPARE(Snapshot(root), before);
      QCOMPARE(first.Resume().exitCode, 0);
    }
    QVERIFY(ConformsWhole(root + "/1CD/Song.mp3", longHigh));

    QVERIFY2(card.RemountReadOnly(), qPrintable(card.Error()));
    CardLock held;
    QVERIFY(held.Take(QFile::encodeName(root)));
    const CliRun refused = RunCli({"--dry-run", root});
    QCOMPARE(refused.exitCode, 1);
    QCOMPARE(refused.out, QStringList{refusal});
    held.Release();
    const CliRun free = RunCli({"--dry-run", root});
    QCOMPARE(free.exitCode, 0);
    QCOMPARE(free.summary, QStringLiteral("1 song checked: 0 need repair"));
  }
};

QTEST_GUILESS_MAIN(TestCardFs)
#include "tst_cardfs.moc"
