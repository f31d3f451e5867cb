// SPDX-License-Identifier: GPL-3.0-or-later
// murvel-cli on large cards: ten thousand files counted and checked, and a hundred repairs in
// one run, with a peak memory that does not grow with the number of files for a given number of
// workers; a song with a huge cover picture in bounded memory. Under the sanitizers a leak makes
// murvel-cli exit non-zero, which fails the repair run.

#include "fixtures/Fixtures.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

using namespace Fixtures;

namespace {

constexpr int FilesPerFolder = 50;
constexpr long SlackKb = 2048;  // what the C library's allocator may keep on top, whatever the count
// Both runs of a comparison repair with this many workers, whatever the machine's cores: each
// worker that has repaired a song keeps its own allocator arena (about 0.6 MiB), so a run of ten
// songs that cannot keep fifteen workers busy would peak lower than a run of a hundred that can.
// Two workers are both busy within ten songs, and one idle would still fall within the slack.
constexpr int Workers = 2;

struct MeasuredRun {
  bool exited = false;
  int exitCode = -1;
  long peakKb = 0;  // murvel-cli's largest resident set
  QStringList out;
  QByteArray err;
};

MeasuredRun RunMeasured(const QStringList& arguments, const QString& scratch) {
  MeasuredRun run;
  const QString peakFile = scratch + "/peak.txt";
  QProcess process;
  process.start(QStringLiteral(MEASURE_PEAK), QStringList{peakFile, QStringLiteral(MURVEL_CLI)} + arguments);
  if (!process.waitForFinished(300000)) return run;
  run.exited = process.exitStatus() == QProcess::NormalExit;
  run.exitCode = process.exitCode();
  run.peakKb = ReadFile(peakFile).trimmed().toLong();
  run.out = QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
  run.err = process.readAllStandardError();
  return run;
}

// `count` copies of one file, fifty to a folder, the folders spread over CD folders 1 to 4.
bool MakeCard(const QString& root, int count, const QByteArray& bytes) {
  for (int i = 0; i < count; ++i) {
    const int folder = i / FilesPerFolder;
    const QString path = QStringLiteral("%1/%2CD/f%3/s%4.mp3")
                             .arg(root)
                             .arg(folder % 4 + 1)
                             .arg(folder, 3, 10, QChar('0'))
                             .arg(i % FilesPerFolder, 2, 10, QChar('0'));
    if (!WriteFile(path, bytes)) return false;
  }
  return true;
}

qsizetype CountStarting(const QStringList& lines, const QString& start) {
  qsizetype n = 0;
  for (const QString& line : lines) n += line.startsWith(start) ? 1 : 0;
  return n;
}

}  // namespace

class TestLoad : public QObject {
  Q_OBJECT

  // Runs murvel-cli over a fresh card of `count` files and checks its output and the card.
  void CheckCard(int count, const QByteArray& bytes, bool repair, long* peakKb) {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = dir.path() + "/card";
    QVERIFY(MakeCard(root, count, bytes));

    const QStringList jobs{"--jobs", QString::number(Workers)};
    const MeasuredRun run =
        RunMeasured(jobs + (repair ? QStringList{root} : QStringList{"--dry-run", root}), dir.path());
    QVERIFY(run.exited);
    // Nothing on standard error but the summary.
    const QString summary = repair ? QStringLiteral("%1 songs checked: %1 repaired\n").arg(count)
                                   : QStringLiteral("%1 songs checked: 0 need repair\n").arg(count);
    QCOMPARE(QString::fromUtf8(run.err.left(2000)), summary);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(CountStarting(run.out, "checking "), qsizetype(count));
    QCOMPARE(CountStarting(run.out, "samplerate TOO LOW!"), qsizetype(repair ? count : 0));
    QCOMPARE(run.out.value(run.out.size() - 1), QStringLiteral("Check finished!"));
    QCOMPARE(run.out.size(), (repair ? 2 : 1) * count + 7);

    qsizetype files = 0;
    for (QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories); it.hasNext(); ++files) {
      const QString path = it.next();
      if (repair) QVERIFY2(Conforms(path), qPrintable(path));
      else QCOMPARE(ReadFile(path), bytes);
    }
    QCOMPARE(files, qsizetype(count));  // nothing left beside the files, no ".old"
    QVERIFY(run.peakKb > 0);
    *peakKb = run.peakKb;
  }

private slots:
  // The peak memory of a run over many files is that of a run over few, give or take a
  // fixed slack: nothing is kept per file.
  void peakMemoryDoesNotGrow_data() {
    QTest::addColumn<int>("few");
    QTest::addColumn<int>("many");
    QTest::addColumn<bool>("repair");
    QTest::newRow("ten thousand conforming files, 200 folders, dry run") << 1000 << 10000 << false;
    QTest::newRow("a hundred repairs") << 10 << 100 << true;
  }

  void peakMemoryDoesNotGrow() {
    QFETCH(int, few);
    QFETCH(int, many);
    QFETCH(bool, repair);
    // A short file: the run's work is per file, not per second of audio.
    const QByteArray bytes = MakeMp3(repair ? Format(22050, MONO, 32, 0.3) : Format(44100, JOINT_STEREO, 128, 0.05));
    QVERIFY(bytes.size() >= 600);

    long fewKb = 0, manyKb = 0;
    CheckCard(few, bytes, repair, &fewKb);
    if (QTest::currentTestFailed()) return;
    CheckCard(many, bytes, repair, &manyKb);
    if (QTest::currentTestFailed()) return;
    qInfo("peak resident set with %d workers: %ld KiB for %d files, %ld KiB for %d files", Workers, fewKb, few, manyKb,
          many);
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("the address sanitizer holds freed memory back in quarantine: the peak grows with the work done");
#endif
    QVERIFY2(manyKb <= fewKb + SlackKb,
             qPrintable(QStringLiteral("with %1 workers: %2 KiB for %3 files, %4 KiB for %5 files")
                            .arg(Workers)
                            .arg(manyKb)
                            .arg(many)
                            .arg(fewKb)
                            .arg(few)));
  }

  // A song of another kind holding a huge picture (an M4A with an 8192 x 8192 PNG as its cover)
  // is checked and repaired in bounded memory: only its audio is ever decoded. The cover comes
  // along as it is.
  void hugePictureIsNotDecoded() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString png = dir.filePath("cover.png");
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "color=c=red:s=8192x8192", "-frames:v", "1", png});
    QVERIFY(ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0);
    const QByteArray m4a = MakeWithFfmpeg({"-i", png, "-map", "0:a", "-map", "1:v", "-ac", "2", "-c:a", "aac", "-c:v",
                                           "copy", "-disposition:v:0", "attached_pic", "-f", "ipod"},
                                          2.0, 44100);
    QVERIFY(m4a.size() > 100000);
    const QString root = dir.path() + "/card";
    QVERIFY(WriteFile(root + "/1CD/song.mp3", m4a));
    for (const QStringList& options : {QStringList{"--dry-run"}, QStringList{}}) {
      const MeasuredRun run = RunMeasured(QStringList{"--jobs", "1"} + options + QStringList{root}, dir.path());
      QVERIFY(run.exited);
      QVERIFY2(run.out.contains("not MP3 but MP4/M4A audio!"), qPrintable(run.out.join('\n')));
      QCOMPARE(run.exitCode, options.isEmpty() ? 0 : 1);
      qInfo("peak resident set %s: %ld KiB", options.isEmpty() ? "repairing" : "checking", run.peakKb);
#if !defined(__SANITIZE_ADDRESS__)
      QVERIFY2(run.peakKb > 0 && run.peakKb < 64 * 1024, qPrintable(QString::number(run.peakKb)));
#endif
    }
    QVERIFY(Conforms(root + "/1CD/song.mp3"));
    TagLib::MPEG::File repaired(QFile::encodeName(root + "/1CD/song.mp3").constData(), false);
    QVERIFY(repaired.hasID3v2Tag());
    const TagLib::ID3v2::FrameList pictures = repaired.ID3v2Tag()->frameList("APIC");
    QCOMPARE(pictures.size(), 1u);
    const auto* picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(pictures.front());
    QVERIFY(picture);
    QCOMPARE(QByteArray(picture->picture().data(), int(picture->picture().size())), ReadFile(png));
  }
};

QTEST_GUILESS_MAIN(TestLoad)
#include "tst_load.moc"
