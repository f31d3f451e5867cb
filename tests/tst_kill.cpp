// SPDX-License-Identifier: GPL-3.0-or-later
// murvel-cli killed with SIGKILL at random moments while it repairs a card: after every kill
// each song's bytes are still on the card, under its own name, as the complete new file or as
// the original's copy, and one more run over the same card leaves every song under its own name, repaired to the exact
// bytes of an uninterrupted run, with nothing of the interrupted one left.

#include "check/Replacement.h"
#include "fixtures/CardImage.h"
#include "fixtures/Cli.h"
#include "fixtures/Fixtures.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <optional>

#include <signal.h>

using namespace Fixtures;

namespace {

// One faulty song of the card.
struct Song {
  QString path;  // below the card's root
  QByteArray source;
  QByteArray earlier;          // a backup that an earlier run left at path.old; empty for none
  QByteArray repaired;         // the new file of an uninterrupted run: the encoder is deterministic
  QByteArray sealed = {};      // that file as it lies under its scratch names once complete
  QByteArray sealedCopy = {};  // the original's copy, once complete

  QString Name() const { return QFileInfo(path).fileName(); }
};

// A song's repair as the files on the card show it.
enum class Stage { Untouched, Encoding, Copying, Overwriting, Finishing, Repaired };

// Microseconds from the start of an uninterrupted run to the end of each step of a song's
// repair (songs may be repaired side by side).
struct Timeline {
  qint64 decoded = -1;   // the new file has been started beside the song
  qint64 written = -1;   // the new file is complete
  qint64 marked = -1;    // the new file has its done name: the song is being overwritten
  qint64 finished = -1;  // the done name is gone
};

// The ranges the kill moments are drawn from, in turn.
enum Range { Decoding, Encoding, Marking, Overwriting, AnyMoment, RangeCount };

// A song's own file, its new file while written and once complete, the original's copy, its
// backup, and the scratch name older versions gave an earlier backup (never made now).
QStringList FilesOf(const QString& path) {
  return {path,          path + ".murvel-new", path + ".murvel-done", path + ".murvel-old",
          path + ".old", path + ".old.earlier"};
}

std::optional<QByteArray> Content(const QString& path) {
  if (!QFileInfo(path).isFile()) return std::nullopt;
  return ReadFile(path);
}

qint64 SizeOf(const QString& path) {
  const QFileInfo info(path);
  return info.exists() ? info.size() : -1;
}

// The files of a song, and the stage they show; nullopt where they show none: a loss, or
// something the run must never leave.
std::optional<Stage> StageOf(const Song& song, const QString& card, bool keep) {
  const QStringList files = FilesOf(card + '/' + song.path);
  const auto name = Content(files[0]), fresh = Content(files[1]), done = Content(files[2]), copy = Content(files[3]),
             old = Content(files[4]);
  const std::optional<QByteArray> oldAtStart =
      song.earlier.isEmpty() ? std::nullopt : std::optional<QByteArray>(song.earlier);
  if (!name || Content(files[5])) return std::nullopt;
  if (!done) {
    if (name == song.source && old == oldAtStart) {
      if (!fresh) return copy ? std::nullopt : std::optional(Stage::Untouched);
      if (!copy) return Stage::Encoding;
      // The copy is made once the new file is complete.
      return keep && fresh == song.sealed && (song.source.startsWith(*copy) || copy == song.sealedCopy)
                 ? std::optional(Stage::Copying)
                 : std::nullopt;
    }
    if (name != song.repaired || fresh || copy) return std::nullopt;
    return old == (keep ? std::optional(song.source) : std::nullopt) ? std::optional(Stage::Repaired) : std::nullopt;
  }
  // Marked complete: the new file, and a kept original's copy, are whole; the song may hold
  // anything between the original and the new bytes.
  if (done != song.sealed || fresh) return std::nullopt;
  const bool earlierOrGone = old == oldAtStart || !old;
  // The backup is written from the copy once the song holds the new bytes.
  const bool backupUnderWay = old && song.source.startsWith(*old) && name == song.repaired;
  if (keep ? !((copy == song.sealedCopy && (earlierOrGone || backupUnderWay)) || (!copy && old == song.source))
           : (copy || !earlierOrGone))
    return std::nullopt;
  return name == song.repaired ? Stage::Finishing : Stage::Overwriting;
}

const char* StageName(Stage stage) {
  switch (stage) {
    case Stage::Untouched: return "untouched";
    case Stage::Encoding: return "new file being written";
    case Stage::Copying: return "new file complete, original being copied";
    case Stage::Overwriting: return "new file marked complete, song being overwritten";
    case Stage::Finishing: return "song overwritten, new file not yet removed";
    case Stage::Repaired: return "repaired";
  }
  return "";
}

}  // namespace

class TestKill : public QObject {
  Q_OBJECT

  QList<Song> m_songs;
  QString m_goodPath = QStringLiteral("3Rock/good.mp3");  // conforms: never touched
  QByteArray m_good;
  std::vector<Timeline> m_timelines;
  qint64 m_runMicroseconds = 0;

  QStringList Arguments(const QString& card, bool keep) const {
    return keep ? QStringList{QStringLiteral("--keep-originals"), card} : QStringList{card};
  }

  // A fresh card at `card` with its temporary folder `tmp`.
  bool MakeCard(const QString& card, const QString& tmp) const {
    bool ok = QDir().mkpath(tmp) && WriteFile(card + '/' + m_goodPath, m_good);
    for (const Song& song : m_songs) {
      const QString path = card + '/' + song.path;
      ok = ok && WriteFile(path, song.source) && (song.earlier.isEmpty() || WriteFile(path + ".old", song.earlier));
    }
    return ok;
  }

  // Runs the program to its end on a fresh card, watching the files, to learn each song's
  // repaired bytes and the moments of its steps; the faster of the runs so far sets them.
  void Measure() {
    QTemporaryDir dir;
    const QString card = dir.filePath("card");
    QVERIFY(MakeCard(card, dir.filePath("tmp")));
    struct Sample {
      qint64 at;
      std::vector<qint64> sizes;  // of each song's file, its new file and its done name
    };
    std::vector<Sample> samples;
    QProcess process;
    QElapsedTimer clock;
    Start(process, Arguments(card, false), dir.filePath("tmp"));
    clock.start();
    // The last sample shows the card as the run left it.
    for (bool running = true; running;) {
      QVERIFY2(clock.elapsed() < 120000, "the uninterrupted run does not end");
      running = !process.waitForFinished(0);
      process.readAllStandardOutput();
      Sample sample{clock.nsecsElapsed() / 1000, {}};
      for (const Song& song : m_songs) {
        const QString path = card + '/' + song.path;
        sample.sizes.insert(sample.sizes.end(),
                            {SizeOf(path), SizeOf(path + ".murvel-new"), SizeOf(path + ".murvel-done")});
      }
      if (samples.empty() || sample.sizes != samples.back().sizes) samples.push_back(sample);
      if (running) QThread::usleep(100);
    }
    const qint64 runMicroseconds = clock.nsecsElapsed() / 1000;
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(ReadFile(card + '/' + m_goodPath), m_good);
    QCOMPARE(QDir(dir.filePath("tmp")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());

    std::vector<Timeline> timelines(std::size_t(m_songs.size()));
    for (qsizetype i = 0; i < m_songs.size(); ++i) {
      Song& song = m_songs[i];
      const QByteArray repaired = ReadFile(card + '/' + song.path);
      QVERIFY2(song.repaired.isEmpty() || repaired == song.repaired, "the same song was repaired differently");
      song.repaired = repaired;
      song.sealed = SealedNewFile(repaired, QFile::encodeName(song.Name()));
      song.sealedCopy = SealedCopy(song.source, QFile::encodeName(song.Name()));
      QVERIFY2(ConformsWhole(card + '/' + song.path, song.source), qPrintable(song.path));
      QVERIFY(!QFileInfo::exists(card + '/' + song.path + ".old"));
      // The moments are told apart by sizes.
      QVERIFY(song.repaired.size() != song.source.size());
      Timeline& t = timelines[std::size_t(i)];
      for (const Sample& s : samples) {
        const qint64 fresh = s.sizes[std::size_t(3 * i + 1)], done = s.sizes[std::size_t(3 * i + 2)];
        if (t.decoded < 0 && fresh >= 0) t.decoded = s.at;
        if (t.written < 0 && fresh == song.repaired.size()) t.written = s.at;
        if (t.marked < 0 && done >= 0) t.marked = s.at;
        // The new file is renamed to its done name at once: with neither left, the repair is done.
        if (t.decoded >= 0 && t.finished < 0 && fresh < 0 && done < 0) t.finished = s.at;
      }
      // A step too quick for a sample starts where the one before it ends.
      if (t.marked < 0) t.marked = t.finished;
      if (t.written < 0) t.written = t.marked;
      if (t.decoded < 0) t.decoded = t.written;
      QVERIFY2(0 <= t.decoded && t.decoded <= t.written && t.written <= t.marked && t.marked <= t.finished,
               qPrintable(QStringLiteral("%1: %2 %3 %4 %5")
                              .arg(song.path)
                              .arg(t.decoded)
                              .arg(t.written)
                              .arg(t.marked)
                              .arg(t.finished)));
      qInfo("%s: decoded after %lld us, written after %lld us, marked complete after %lld us, done after %lld us",
            qPrintable(song.path), t.decoded, t.written, t.marked, t.finished);
    }
    if (m_runMicroseconds == 0 || runMicroseconds < m_runMicroseconds) {
      m_runMicroseconds = runMicroseconds;
      m_timelines = timelines;
    }
  }

private slots:
  void initTestCase() {
    QVERIFY(QFileInfo(QStringLiteral(MURVEL_CLI)).isExecutable());
    // Each breaks another rule; each carries tags to be carried over.
    Mp3Format high = Format(48000, STEREO, 192, 1.5);
    Mp3Format low = Format(22050, MONO, 32, 2.0);
    Mp3Format dual = Format(44100, DUAL_CHANNEL, 128, 1.0);
    for (Mp3Format* format : {&high, &low, &dual}) {
      format->artist = QStringLiteral("The Killers of Time");
      format->album = QStringLiteral("Signals");
    }
    high.title = QStringLiteral("High");
    low.title = QStringLiteral("Low");
    dual.title = QStringLiteral("Dual");
    // Songs of other kinds, decoded by another decoder, go through the same steps.
    const QMap<QString, QString> tags{{"title", "Other"}, {"artist", "The Killers of Time"}};
    const QByteArray m4a = MakeWithFfmpeg({"-ac", "2", "-c:a", "aac", "-b:a", "128k", "-f", "ipod"}, 1.5, 48000, tags);
    const QByteArray flac = MakeWithFfmpeg({"-ac", "2", "-c:a", "flac", "-f", "flac"}, 1.0, 44100, tags);
    m_songs = {{QStringLiteral("1CD/high.mp3"), MakeMp3(high), {}, {}},
               {QStringLiteral("2Pop/low.mp3"), MakeMp3(low), {}, {}},
               {QStringLiteral("2Pop/live/dual.mp3"), MakeMp3(dual), "kept by an earlier run", {}},
               {QStringLiteral("1CD/m4a.mp3"), m4a, {}, {}},
               {QStringLiteral("2Pop/live/flac.mp3"), flac, "kept by an earlier run", {}}};
    m_good = MakeMp3(Format(44100, JOINT_STEREO, 128, 0.5));
    QVERIFY(!m_good.isEmpty());
    for (const Song& song : m_songs) QVERIFY(!song.source.isEmpty());
    // The first run also loads the program and its libraries from the disk.
    for (int run = 0; run < 2 && !QTest::currentTestFailed(); ++run) Measure();
  }

  void killedAtRandomMoments() {
    QRandomGenerator random = ReplayableRandom("MURVEL_KILL_SEED", "moments");

    constexpr int Runs = 40;
    QMap<QString, int> killedWhile, left;
    for (int run = 0; run < Runs; ++run) {
      // Every range with and without the keep-originals choice.
      const auto range = Range(run % RangeCount);
      const bool keep = (run / RangeCount) % 2 == 1;
      const int target = range == AnyMoment ? -1 : int(random.bounded(quint32(m_songs.size())));
      qint64 from = 0, to = m_runMicroseconds;
      if (target >= 0) {
        const Timeline& t = m_timelines[std::size_t(target)];
        const qint64 bounds[] = {0, t.decoded, t.written, t.marked, t.finished};
        from = bounds[range];
        to = bounds[range + 1];
      }
      const qint64 delay = from + qint64(random.bounded(quint32(std::max<qint64>(1, to - from))));
      const QString moment =
          QStringLiteral("run %1%2: %3 us after %4")
              .arg(run % 4 == 3 ? QStringLiteral("%1 (exFAT)").arg(run) : QString::number(run))
              .arg(keep ? " --keep-originals" : "")
              .arg(delay)
              .arg(target < 0 ? QStringLiteral("the start") : "the start, aimed at " + m_songs[target].Name());

      // Every fourth card is an exFAT image mounted through FUSE, as many users' cards are.
      const bool onImage = run % 4 == 3 && CardImage::Missing(CardImage::ExFat).isEmpty();
      if (run % 4 == 3 && !onImage) {
        if (qEnvironmentVariableIsSet("CI")) QFAIL(qPrintable(CardImage::Missing(CardImage::ExFat)));
        ++killedWhile["(not on an exFAT image: " + CardImage::Missing(CardImage::ExFat) + ")"];
      }
      CardImage image(CardImage::ExFat, 32);
      if (onImage) QVERIFY2(image.Mount(), qPrintable(image.Error()));
      QTemporaryDir dir;
      const QString card = onImage ? image.Path() : dir.filePath("card"), tmp = dir.filePath("tmp");
      QVERIFY(MakeCard(card, tmp));
      QProcess process;
      Start(process, Arguments(card, keep), tmp);
      QVERIFY(process.waitForStarted());
      QThread::usleep(quint64(delay));
      // Once the process is reaped its id may be another's: only a running one is killed.
      if (process.state() == QProcess::Running) ::kill(pid_t(process.processId()), SIGKILL);
      QVERIFY(process.waitForFinished(60000));

      // Every song at some stage of its repair: none lost, nothing else changed.
      QList<Stage> stages;
      for (const Song& song : m_songs) {
        const auto stage = StageOf(song, card, keep);
        QVERIFY2(stage, qPrintable(QStringLiteral("%1: %2 lost or damaged; the card holds %3")
                                       .arg(moment, song.path, QStringList(Snapshot(card).keys()).join(", "))));
        stages << *stage;
      }
      QCOMPARE(ReadFile(card + '/' + m_goodPath), m_good);
      QStringList expectedEntries{"1CD", "2Pop", "2Pop/live", "3Rock", m_goodPath};
      // The decoded audio has no name in the temporary folder: a kill leaves nothing there.
      QCOMPARE(QDir(tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
      for (const Song& song : m_songs)
        for (const QString& file : FilesOf(song.path))
          if (QFileInfo::exists(card + '/' + file)) expectedEntries << file;
      expectedEntries.sort();
      QCOMPARE(Snapshot(card).keys(), expectedEntries);

      const QString state = KillState(stages);
      QStringList songs;
      for (qsizetype i = 0; i < m_songs.size(); ++i) songs << m_songs[i].Name() + ' ' + StageName(stages[i]);
      qInfo("%s: %s (%s)", qPrintable(moment), qPrintable(state), qPrintable(songs.join(", ")));
      ++killedWhile[state];

      VerifySecondRun(card, tmp, keep, stages, moment, left);
      if (QTest::currentTestFailed()) return;
    }

    for (const auto& [title, tally] : {std::pair{"Kills by the state they left:", killedWhile},
                                       std::pair{"What the second runs left beside the repaired songs:", left}}) {
      qInfo("%s", title);
      for (auto it = tally.cbegin(); it != tally.cend(); ++it) qInfo("  %2d %s", it.value(), qPrintable(it.key()));
    }
    QVERIFY2(killedWhile.value("encoding") > 0, "no kill came while a new file was written");
  }

private:
  // The step of the run that a kill cut short, from the songs' stages.
  static QString KillState(const QList<Stage>& stages) {
    for (Stage s : stages) {
      if (s == Stage::Encoding) return QStringLiteral("encoding");
      if (s == Stage::Copying) return QStringLiteral("copying the original");
      if (s == Stage::Overwriting) return QStringLiteral("overwriting the song");
      if (s == Stage::Finishing) return QStringLiteral("finishing");
    }
    if (stages.count(Stage::Repaired) == stages.size()) return QStringLiteral("after the last song");
    return QStringLiteral("decoding, or between songs");
  }

  // The same command again, to its end: it puts right what the kill left and repairs the
  // rest, so that every song is under its own name, repaired to the exact bytes, with no
  // scratch file left, and the original as the backup where it is kept. A check that only looks
  // before it, and the run itself, count each song once.
  void VerifySecondRun(const QString& card, const QString& tmp, bool keep, const QList<Stage>& stages,
                       const QString& moment, QMap<QString, int>& left) {
    const qsizetype songs = m_songs.size() + 1, unfinished = songs - 1 - stages.count(Stage::Repaired);
    const CliRun look = RunCli({QStringLiteral("--dry-run"), card}, tmp);
    QCOMPARE(look.summary, QStringLiteral("%1 songs checked: %2 %3")
                               .arg(songs)
                               .arg(unfinished)
                               .arg(unfinished == 1 ? "needs repair" : "need repair"));
    const CliRun run = RunCli(Arguments(card, keep), tmp);
    QVERIFY2(run.normalExit, qPrintable(moment));
    QCOMPARE(run.out.value(run.out.size() - 1), QStringLiteral("Check finished!"));
    QVERIFY2(run.out.filter("Could not").isEmpty(), qPrintable(run.out.join('\n')));
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.summary, QStringLiteral("%1 songs checked: %2 repaired").arg(songs).arg(unfinished));
    QCOMPARE(ReadFile(card + '/' + m_goodPath), m_good);
    QCOMPARE(QDir(tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());

    for (qsizetype i = 0; i < m_songs.size(); ++i) {
      const Song& song = m_songs[i];
      const QStringList files = FilesOf(card + '/' + song.path);
      const QString where = moment + ", second run: " + song.path + " " + StageName(stages[i]);
      QVERIFY2(Content(files[0]) == song.repaired, qPrintable(where));
      for (int scratch : {1, 2, 3, 5}) QVERIFY2(!QFileInfo::exists(files[scratch]), qPrintable(where));
      QVERIFY2(Content(files[4]) == (keep ? std::optional(song.source) : std::nullopt), qPrintable(where));
      const bool putRight = run.out.contains("Interrupted repair put right! " + song.Name());
      const bool scratchLeft = stages[i] != Stage::Untouched && stages[i] != Stage::Repaired;
      QVERIFY2(putRight == scratchLeft, qPrintable(where + "\n" + run.out.join('\n')));
      if (putRight) ++left[QStringLiteral("put right: ") + StageName(stages[i])];
    }
  }
};

QTEST_GUILESS_MAIN(TestKill)
#include "tst_kill.moc"
