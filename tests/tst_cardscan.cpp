// SPDX-License-Identifier: GPL-3.0-or-later
// The card scan and the folder check, seen through the events a real run posts: real
// folders, real MP3 files, the real worker thread and a receiver on this thread.

#include "check/CheckJob.h"
#include "cli/QuietLog.h"
#include "fixtures/Access.h"
#include "fixtures/Fixtures.h"
#include "platform/Faults.h"
#include "platform/File.h"
#include "platform/FileFind.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

using namespace Fixtures;

namespace {

struct Event {
  int message = 0;
  QString text;
  int value = 0;
  bool operator==(const Event&) const = default;
};

char* toString(const Event& e) {
  return QTest::toString(
      QStringLiteral("(0x%1, \"%2\", %3)").arg(QString::number(e.message, 16), e.text, QString::number(e.value)));
}

Event Log(const QString& text) {
  return {WM_CHECK_LOG, text, 0};
}
Event Alert(const QString& text) {
  return {WM_CHECK_ALERT, text, 0};
}
Event Status(const QString& text) {
  return {WM_CHECK_STATUS, text, 0};
}
Event Progress(int value) {
  return {WM_CHECK_PROGRESS, QString(), value};
}

QString CdLine(int digit) {
  return QStringLiteral("Checking CD Folder Nr. %1").arg(digit);
}

QString TwoFolders(const QString& first, const QString& second) {
  return QStringLiteral("WARNING! Two folders start with the same number! ") + first + " and " + second;
}

// One check run, heard by a front end on this thread that records every call.
class Run : public QObject, public CheckListener {
public:
  explicit Run(const QByteArray& root) {
    job.rootPath = root;
    job.SetListener(this, this);
  }

  // Starts the worker and keeps answering it until the run's end is heard; false if it never
  // ended, or if anything came after the end.
  bool Execute() {
    if (!job.StartWorker()) return false;
    if (!QTest::qWaitFor([this] { return finished > 0; }, 120000)) return false;
    job.Wait();
    QCoreApplication::sendPostedEvents();
    return finished == 1 && !heardAfterEnd && !job.IsBusy();
  }

  QStringList Texts(int message) const {
    QStringList texts;
    for (const Event& e : events)
      if (e.message == message) texts << e.text;
    return texts;
  }
  QString LastText(int message) const {
    const QStringList texts = Texts(message);
    return texts.value(texts.size() - 1);
  }
  // Log lines and alerts in the order they came, alerts marked.
  QStringList Timeline() const {
    QStringList lines;
    for (const Event& e : events) {
      if (e.message == WM_CHECK_LOG) lines << e.text;
      if (e.message == WM_CHECK_ALERT) lines << "alert: " + e.text;
    }
    return lines;
  }

  CheckJob job;
  QList<Event> events;
  QList<RunEvent> logLines;  // the log lines, with their kinds and subjects
  QList<RunEvent> songs;     // what became of each song (WM_SONG_DONE)
  QStringList reports;       // file-error reports the probe asked to show
  std::function<void(const RunEvent&)> onEvent;
  int finished = 0;
  CheckSummary summary;

private:
  void Record(int message, const QString& text, int value = 0) {
    heardAfterEnd |= finished > 0;
    events << Event{message, text, value};
  }
  void OnRunEvent(const RunEvent& event) override {
    if (event.message == WM_CHECK_LOG) logLines << event;
    if (event.message == WM_FILE_ERROR) reports << event.text;
    else if (event.message == WM_SONG_DONE) songs << event;
    else Record(event.message, event.text, event.value);
    if (onEvent) onEvent(event);
  }
  void OnCheckFinished(const CheckSummary& finalSummary) override {
    ++finished;
    summary = finalSummary;
  }

  bool heardAfterEnd = false;
};

QByteArray ReadBytes(const QByteArray& path) {
  File file;
  if (!file.OpenRead(path)) return {};
  QByteArray bytes(qsizetype(file.Length()), '\0');
  return file.Read(bytes.data(), std::size_t(bytes.size())) == bytes.size() ? bytes : QByteArray();
}

// A folder below `base` whose "folder/*.*" pattern is exactly `units` UTF-16 units long.
QString FolderWithPatternLength(const QString& base, qsizetype units, QChar pad) {
  QString path = base;
  qsizetype left = units - 4 - base.size();
  while (left > 0) {
    qsizetype n = std::min<qsizetype>(left - 1, 80);  // one separator and a name per level
    if (left - n - 1 == 1) --n;                       // never leave a lone separator
    path += '/' + QString(n, pad);
    left -= n + 1;
  }
  return path;
}

}  // namespace

class TestCardScan : public QObject {
  Q_OBJECT

  QByteArray m_good;  // 44100 Hz joint stereo 128 kbit/s
  QByteArray m_low;   // 22050 Hz mono: "samplerate TOO LOW!"
  std::unique_ptr<QTemporaryDir> m_dir;
  QString m_root;

  bool Put(const QString& relative, const QByteArray& bytes) { return WriteFile(m_root + '/' + relative, bytes); }
  bool Folder(const QString& relative) { return QDir().mkpath(m_root + '/' + relative); }
  QByteArray Root() const { return QFile::encodeName(m_root); }

private slots:
  void initTestCase() {
    m_good = MakeMp3({});
    m_low = MakeMp3(Format(22050, MONO, 32));
    QVERIFY(!m_good.isEmpty() && !m_low.isEmpty());
  }

  void init() {
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_root = m_dir->path() + "/card";
    QVERIFY(QDir().mkpath(m_root));
  }

  void cleanup() { m_dir.reset(); }

  void isMp3Name_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("passes");
    QTest::newRow("song.mp3") << QByteArray("song.mp3") << true;
    QTest::newRow("SONG.MP3") << QByteArray("SONG.MP3") << true;
    QTest::newRow("Song.Mp3") << QByteArray("Song.Mp3") << true;
    QTest::newRow(".mp3") << QByteArray(".mp3") << true;
    QTest::newRow("song.mp3.old") << QByteArray("song.mp3.old") << false;
    QTest::newRow("song.mp") << QByteArray("song.mp") << false;
    QTest::newRow("mp3") << QByteArray("mp3") << false;
    QTest::newRow("song_mp3") << QByteArray("song_mp3") << false;
    QTest::newRow("song.mp4") << QByteArray("song.mp4") << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("not UTF-8 before .mp3") << QByteArray("\xff\xfe.mp3") << true;
  }

  void isMp3Name() {
    QFETCH(QByteArray, name);
    QFETCH(bool, passes);
    QCOMPARE(IsMp3Name(name), passes);
  }

  void fileFindMasks_data() {
    QTest::addColumn<QByteArray>("mask");
    QTest::addColumn<QStringList>("expected");
    const QStringList all{".",        "..",       "1CD",          "10Hits", "1info.txt", "README",
                          "song.mp3", "Song.MP3", "song.mp3.old", "abc",    "a.b.c",     "21CD"};
    QTest::newRow("*.* matches every name, with or without a dot") << QByteArray("*.*") << all;
    QTest::newRow("digit first") << QByteArray("1*.*") << QStringList{"1CD", "10Hits", "1info.txt"};
    QTest::newRow("lower-case extension") << QByteArray("*.mp3") << QStringList{"song.mp3", "Song.MP3"};
    QTest::newRow("upper-case extension") << QByteArray("*.MP3") << QStringList{"song.mp3", "Song.MP3"};
    QTest::newRow("prefix and star") << QByteArray("S*") << QStringList{"song.mp3", "Song.MP3", "song.mp3.old"};
    QTest::newRow("whole name, other case") << QByteArray("readme") << QStringList{"README"};
    QTest::newRow("question mark") << QByteArray("a?c") << QStringList{"abc"};
    QTest::newRow("dot inside") << QByteArray("*.c") << QStringList{"a.b.c"};
    QTest::newRow("nothing matches") << QByteArray("x*.*") << QStringList{};
  }

  void fileFindMasks() {
    QFETCH(QByteArray, mask);
    QFETCH(QStringList, expected);
    for (const char* folder : {"1CD", "10Hits"}) QVERIFY(Folder(folder));
    for (const char* file : {"1info.txt", "README", "song.mp3", "Song.MP3", "song.mp3.old", "abc", "a.b.c", "21CD"})
      QVERIFY(Put(file, "x"));

    FileFind find;
    QCOMPARE(find.FindFile(Root() + '/' + mask), !expected.isEmpty());
    QList<QByteArray> names = Yielded(Root() + '/' + mask);
    QSet<QString> found;
    for (const QByteArray& name : names) found << QString::fromUtf8(name);
    QCOMPARE(qsizetype(found.size()), names.size());  // each entry once
    QCOMPARE(found, QSet<QString>(expected.begin(), expected.end()));
  }

  // The entries come as the file system lists them, not sorted.
  void fileFindKeepsFolderOrder() {
    for (int i = 0; i < 24; ++i) QVERIFY(Put(QStringLiteral("f%1.mp3").arg(i * 7919 % 1000), "x"));
    for (int i = 0; i < 6; ++i) QVERIFY(Put(QStringLiteral("n%1.txt").arg(i), "x"));

    QList<QByteArray> listed;
    DIR* dir = opendir(Root().constData());
    QVERIFY(dir);
    while (dirent* entry = readdir(dir)) listed << QByteArray(entry->d_name);
    closedir(dir);

    QCOMPARE(Yielded(Root() + "/*.*"), listed);
    QList<QByteArray> mp3s;
    for (const QByteArray& name : listed)
      if (name.endsWith(".mp3")) mp3s << name;
    QCOMPARE(Yielded(Root() + "/*.mp3"), mp3s);
  }

  void fileFindPatternLength_data() {
    QTest::addColumn<QChar>("pad");
    QTest::addColumn<int>("units");
    QTest::addColumn<bool>("found");
    QTest::newRow("259 ASCII") << QChar('x') << 259 << true;
    QTest::newRow("260 ASCII") << QChar('x') << 260 << false;
    QTest::newRow("300 ASCII") << QChar('x') << 300 << false;
    // Counted in UTF-16 units, not in bytes: these patterns are far longer in UTF-8.
    QTest::newRow("259 with two-byte letters") << QChar(0x00FC) << 259 << true;
    QTest::newRow("260 with two-byte letters") << QChar(0x00FC) << 260 << false;
    QTest::newRow("259 with three-byte letters") << QChar(0x20AC) << 259 << true;
  }

  void fileFindPatternLength() {
    QFETCH(QChar, pad);
    QFETCH(int, units);
    QFETCH(bool, found);
    const QString folder = FolderWithPatternLength(m_root, units, pad);
    QCOMPARE((folder + "/*.*").size(), qsizetype(units));
    QVERIFY(WriteFile(folder + "/a.mp3", "x"));

    FileFind find;
    QCOMPARE(find.FindFile(QFile::encodeName(folder + "/*.*")), found);
    QCOMPARE(Yielded(QFile::encodeName(folder + "/*.*")).contains("a.mp3"), found);
  }

  void fileFindRootWithSeparator() {
    for (const char* name : {"1CD", "2Pop", "x.mp3"}) QVERIFY(Put(name, "x"));
    QVERIFY(Folder("3Rock"));

    auto paths = [](const QByteArray& pattern) {
      QList<QByteArray> all;
      FileFind find;
      if (!find.FindFile(pattern)) return all;
      bool more;
      do {
        more = find.FindNextFile();
        all << find.GetFilePath();
      } while (more);
      return all;
    };
    const QList<QByteArray> plain = paths(Root() + "/*.*");
    QCOMPARE(plain.size(), 6);
    QCOMPARE(paths(Root() + "//*.*"), plain);
    QCOMPARE(paths(Root() + "///*.*"), plain);
    for (const QByteArray& path : plain) QVERIFY2(path.startsWith(Root() + '/') && !path.contains("//"), path);

    // The file system's root itself: "/" and its entries, never "//".
    const QList<QByteArray> top = paths("/*.*");
    QVERIFY(top.contains("/tmp") || top.contains("/usr"));
    for (const QByteArray& path : top) QVERIFY2(!path.startsWith("//"), path);
  }

  void fileFindDots() {
    QVERIFY(Folder("sub"));
    QVERIFY(Folder(".hidden"));
    QVERIFY(Put("...", "x"));
    QVERIFY(Put("song.mp3", "x"));

    QMap<QByteArray, QPair<bool, bool>> seen;  // name: (dots, folder)
    FileFind find;
    QVERIFY(find.FindFile(Root() + "/*.*"));
    bool more;
    do {
      more = find.FindNextFile();
      QCOMPARE(find.GetFilePath(), Root() + '/' + find.GetFileName());
      seen.insert(find.GetFileName(), {find.IsDots(), find.IsDirectory()});
    } while (more);
    QCOMPARE(seen.size(), 6);
    QCOMPARE(seen.value("."), qMakePair(true, true));
    QCOMPARE(seen.value(".."), qMakePair(true, true));
    QCOMPARE(seen.value("sub"), qMakePair(false, true));
    QCOMPARE(seen.value(".hidden"), qMakePair(false, true));
    QCOMPARE(seen.value("..."), qMakePair(false, false));
    QCOMPARE(seen.value("song.mp3"), qMakePair(false, false));
  }

  // Only the first entry per digit, MP3 names at any depth; missing CD folders still announced.
  void cdFoldersAtAnyDepth() {
    QVERIFY(Put("1CD/a.mp3", m_good));
    QVERIFY(Put("1CD/x/y/z/deep.MP3", m_good));
    QVERIFY(Put("1CD/album.mp3/inside.mp3", m_good));
    QVERIFY(Put("1CD/same.mp3", m_good));
    QVERIFY(Put("2Pop/sub/Loud.Mp3", m_good));
    QVERIFY(Put("2Pop/kept.mp3.old", m_good));
    QVERIFY(Put("2Pop/notes.txt", "notes"));
    QVERIFY(Put("3Rock/.mp3", m_good));
    QVERIFY(Put("3Rock/same.mp3", m_good));
    QVERIFY(Put("7Jazz/jazz.mp3", m_good));
    QVERIFY(Put("0Intro/intro.mp3", m_good));
    QVERIFY(Put("root.mp3", m_good));
    QVERIFY(Put("Music/music.mp3", m_good));

    Run run(Root());
    QVERIFY(run.Execute());

    const QSet<QPair<int, QString>> expected{{1, "a.mp3"},    {1, "deep.MP3"}, {1, "inside.mp3"}, {1, "same.mp3"},
                                             {2, "Loud.Mp3"}, {3, ".mp3"},     {3, "same.mp3"}};
    QCOMPARE(run.Texts(WM_CHECK_STATUS).value(0), QStringLiteral("0 of 7 files checked"));
    QCOMPARE(run.summary.totalFiles, 7);
    QCOMPARE(run.summary.checkedFiles, 7);
    QVERIFY(run.Texts(WM_CHECK_ALERT).isEmpty());
    QVERIFY(run.reports.isEmpty());
    QVERIFY(run.Texts(WM_FILE_STATUS).isEmpty());  // nothing was repaired

    // Each CD line once, in order; each file under the line of its own CD folder.
    const QStringList logs = run.Texts(WM_CHECK_LOG);
    QCOMPARE(logs.value(logs.size() - 1), QStringLiteral("Check finished!"));
    QList<QPair<int, QString>> checked;  // CD folder, file name
    int digit = 0;
    for (const QString& line : logs.mid(0, logs.size() - 1)) {
      if (line == CdLine(digit + 1)) {
        ++digit;
      } else {
        QVERIFY2(line.startsWith("checking "), qPrintable(line));
        checked << qMakePair(digit, line.mid(9));
      }
    }
    QCOMPARE(digit, 6);
    using Checked = QSet<QPair<int, QString>>;
    QCOMPARE(Checked(checked.begin(), checked.end()), expected);
    QCOMPARE(checked.size(), expected.size());
  }

  // Every log line says what it is and what it is about, and every song what became of it:
  // what a front end shows follows from these, never from the wording.
  // A song whose interrupted repair is put right is one song: one result, counted once in the
  // summary and in the overall state, whether the walk meets it under its name or not; a song
  // with a second hard link is a link only.
  void interruptedRepairCountsOnce_data() {
    QTest::addColumn<QString>("left");  // what the interrupted repair left
    QTest::addColumn<bool>("dryRun");
    QTest::addColumn<int>("outcome");  // of 1CD/Song.mp3; -1: none
    QTest::addColumn<QString>("summary");
    const auto row = [](const char* name, const char* left, bool dryRun, SongOutcome outcome, const char* summary) {
      QTest::newRow(name) << left << dryRun << int(outcome) << summary;
    };
    row("new file being written", "partial", false, SongOutcome::Repaired, "2 songs checked: 1 repaired");
    row("new file being written, dry run", "partial", true, SongOutcome::NeedsRepair,
        "2 songs checked: 1 needs repair");
    row("song set aside, dry run", "aside", true, SongOutcome::NeedsRepair, "2 songs checked: 1 needs repair");
    row("song set aside", "aside", false, SongOutcome::Repaired, "2 songs checked: 1 repaired");
    QTest::newRow("hard-linked song") << "linked" << false << -1 << "1 song checked: 0 repaired, 1 link left as it is";
  }

  void interruptedRepairCountsOnce() {
    QFETCH(QString, left);
    QFETCH(bool, dryRun);
    QFETCH(int, outcome);
    QFETCH(QString, summary);
    QVERIFY(Put("2Pop/good.mp3", m_good));
    if (left == "aside") {
      // As older versions left it: the song under its backup name, the new file beside it.
      QVERIFY(Put("1CD/Song.mp3.old", m_low));
      QVERIFY(Put("1CD/Song.mp3.murvel-new", m_good));
    } else {
      QVERIFY(Put("1CD/Song.mp3", m_low));
      QVERIFY(Put("1CD/Song.mp3.murvel-new", m_good.left(m_good.size() / 2)));
    }
    if (left == "linked")
      QCOMPARE(::link(QFile::encodeName(m_root + "/1CD/Song.mp3").constData(),
                      QFile::encodeName(m_dir->filePath("outside.mp3")).constData()),
               0);
    Run run(Root());
    run.job.dryRun = dryRun;
    QVERIFY(run.Execute());
    QMap<QString, int> outcomes;
    for (const RunEvent& e : std::as_const(run.songs)) outcomes.insert(QString::fromUtf8(e.subject), e.kind);
    QMap<QString, int> expected{{"2Pop/good.mp3", int(SongOutcome::Fine)}};
    if (outcome >= 0) expected.insert("1CD/Song.mp3", outcome);
    QCOMPARE(outcomes, expected);
    QCOMPARE(run.songs.size(), expected.size());
    QCOMPARE(run.summary.Text(), summary);
    const QString songs = QString::number(expected.size());
    QCOMPARE(run.LastText(WM_CHECK_STATUS), songs + " of " + songs + " files checked");
  }

  // Every log line of one run with its kind and subject, and what --quiet prints of them: the
  // same lines however they are worded, as it reads the kinds alone.
  void kindsOfOneRun() {
    QVERIFY(Put("1CD/Album A/song.mp3", m_good));
    QVERIFY(Put("2Pop/low.mp3", m_low));
    QVERIFY(Put("3Rock/junk.mp3", QByteArray(4000, 'j')));
    QVERIFY(Put("4Live/._meta.mp3", AppleDouble()));
    QVERIFY(QDir().mkpath(m_root + "/5Links"));
    QVERIFY(QFile::link(m_root + "/2Pop/low.mp3", m_root + "/5Links/link.mp3"));
    Run run(Root());
    run.job.removeMacosFiles = true;
    QVERIFY(run.Execute());

    struct Line {
      QString text;
      int kind;
      QByteArray subject;
      bool operator==(const Line&) const = default;
    };
    const QList<Line> expected{
        {CdLine(1), LINE_CD_FOLDER, ""},
        {"checking song.mp3", LINE_SONG, "1CD/Album A/song.mp3"},
        {CdLine(2), LINE_CD_FOLDER, ""},
        {"checking low.mp3", LINE_SONG, "2Pop/low.mp3"},
        {"samplerate TOO LOW!", LINE_VERDICT, "2Pop/low.mp3"},
        {CdLine(3), LINE_CD_FOLDER, ""},
        {"checking junk.mp3", LINE_SONG, "3Rock/junk.mp3"},
        {"Could not read file! junk.mp3", LINE_OUTCOME, "3Rock/junk.mp3"},
        {CdLine(4), LINE_CD_FOLDER, ""},
        {"checking ._meta.mp3", LINE_SONG, "4Live/._meta.mp3"},
        {"not a song: macOS metadata file ._meta.mp3", LINE_VERDICT, "4Live/._meta.mp3"},
        {"macOS metadata file removed! ._meta.mp3", LINE_ACTION, "4Live/._meta.mp3"},
        {CdLine(5), LINE_CD_FOLDER, ""},
        {"Linked song left as it is! link.mp3", LINE_LINK, "5Links/link.mp3"},
        {CdLine(6), LINE_CD_FOLDER, ""},
        {"Check finished!", LINE_END, ""},
    };
    QList<Line> lines;
    for (const RunEvent& e : std::as_const(run.logLines)) lines.append({e.text, e.kind, e.subject});
    QCOMPARE(lines, expected);

    // Every line reworded as "line N": --quiet picks the same ones.
    QStringList quiet, reworded;
    QuietLog asQuiet(true), rewordedAsQuiet(true);
    for (qsizetype i = 0; i < run.logLines.size(); ++i) {
      RunEvent e = run.logLines[i];
      quiet << asQuiet.Lines(e);
      e.text = QStringLiteral("line %1").arg(i);
      for (const QString& line : rewordedAsQuiet.Lines(e)) reworded << run.logLines[line.mid(5).toInt()].text;
    }
    QCOMPARE(quiet, (QStringList{"checking low.mp3", "samplerate TOO LOW!", "checking junk.mp3",
                                 "Could not read file! junk.mp3", "checking ._meta.mp3",
                                 "not a song: macOS metadata file ._meta.mp3",
                                 "macOS metadata file removed! ._meta.mp3", "Linked song left as it is! link.mp3"}));
    QCOMPARE(reworded, quiet);

    QMap<QString, int> outcomes;
    for (const RunEvent& e : std::as_const(run.songs)) outcomes.insert(QString::fromUtf8(e.subject), e.kind);
    const QMap<QString, int> songs{{"1CD/Album A/song.mp3", int(SongOutcome::Fine)},
                                   {"2Pop/low.mp3", int(SongOutcome::Repaired)},
                                   {"3Rock/junk.mp3", int(SongOutcome::Unreadable)},
                                   {"4Live/._meta.mp3", int(SongOutcome::MacosFileRemoved)}};
    QCOMPARE(outcomes, songs);
    QCOMPARE(run.songs.size(), 4);
  }

  // With three files, the overall values are 333, 666 and 1000: the whole event stream.
  void perMilleSequence() {
    QVERIFY(Put("1CD/a.mp3", m_good));
    QVERIFY(Put("2Pop/b.mp3", m_good));
    QVERIFY(Put("3Rock/c.mp3", m_good));

    Run run(Root());
    QVERIFY(run.Execute());
    const QList<Event> expected{Status("0 of 3 files checked"),
                                Progress(0),
                                Log(CdLine(1)),
                                Log("checking a.mp3"),
                                Status("1 of 3 files checked"),
                                Progress(333),
                                Log(CdLine(2)),
                                Log("checking b.mp3"),
                                Status("2 of 3 files checked"),
                                Progress(666),
                                Log(CdLine(3)),
                                Log("checking c.mp3"),
                                Status("3 of 3 files checked"),
                                Progress(1000),
                                Log(CdLine(4)),
                                Log(CdLine(5)),
                                Log(CdLine(6)),
                                Log("Check finished!")};
    QCOMPARE(run.events, expected);
    QCOMPARE(run.summary.Unresolved(), 0);
  }

  void unreadableThenGood_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("reported");  // the probe asks for a file-error report
    QTest::newRow("not MPEG audio") << "text" << false;
    QTest::newRow("shorter than a first frame") << "short" << false;
    QTest::newRow("dangling link") << "link" << true;
  }

  void unreadableThenGood() {
    QFETCH(QString, kind);
    QFETCH(bool, reported);
    const QString bad = m_root + "/1CD/bad.mp3";
    QVERIFY(Folder("1CD"));
    if (kind == "text") QVERIFY(WriteFile(bad, QByteArray(4000, 'x')));
    if (kind == "short") QVERIFY(WriteFile(bad, m_good.left(500)));
    if (kind == "link") QVERIFY(QFile::link(m_root + "/nowhere.mp3", bad));
    const QByteArray badBefore = ReadFile(bad);
    QVERIFY(Put("2Pop/good.mp3", m_low));

    Run run(Root());
    QVERIFY(run.Execute());
    const QString unreadable = kind == "short"
                                   ? QStringLiteral("Could not read file! bad.mp3 (the file is too short: 500 bytes)")
                                   : QStringLiteral("Could not read file! bad.mp3");
    const QStringList expected{
        CdLine(1), "checking bad.mp3", unreadable, CdLine(2), "checking good.mp3", "samplerate TOO LOW!",
        CdLine(3), CdLine(4),          CdLine(5),  CdLine(6), "Check finished!"};
    QCOMPARE(run.Timeline(), expected);
    QCOMPARE(run.Texts(WM_CHECK_STATUS),
             (QStringList{"0 of 2 files checked", "1 of 2 files checked", "2 of 2 files checked"}));
    QCOMPARE(run.reports.size(), reported ? 1 : 0);
    if (reported) QVERIFY2(run.reports.first().contains("bad.mp3"), qPrintable(run.reports.first()));
    QCOMPARE(run.summary.Unresolved(), 1);

    // The unreadable file is left as it was; the good one was judged and repaired.
    QCOMPARE(QFileInfo(bad).isSymLink(), kind == "link");
    QCOMPARE(ReadFile(bad), badBefore);
    QVERIFY(Conforms(QFile::encodeName(m_root + "/2Pop/good.mp3")));
    QCOMPARE(run.Texts(WM_FILE_STATUS).count(QStringLiteral("decoding file...")), 1);
  }

  // What a run did, as the front ends close it: the same with one worker or two; a check that
  // changes nothing counts what needs repair instead.
  void summary_data() {
    QTest::addColumn<int>("jobs");
    QTest::addColumn<bool>("dryRun");
    QTest::addColumn<QString>("text");
    const QString troubles = QStringLiteral("1 could not be read, 1 could not be repaired, 1 CD folder skipped");
    QTest::newRow("one worker") << 1 << false << "5 songs checked: 2 repaired, " + troubles;
    QTest::newRow("two workers") << 2 << false << "5 songs checked: 2 repaired, " + troubles;
    QTest::newRow("dry run") << 1 << true << "5 songs checked: 3 need repair, 1 could not be read, 1 CD folder skipped";
  }

  void summary() {
    QFETCH(int, jobs);
    QFETCH(bool, dryRun);
    QFETCH(QString, text);
    QVERIFY(Put("1CD/good.mp3", m_good));
    QVERIFY(Put("1CD/low.mp3", m_low));
    QVERIFY(Put("1CD/text.mp3", QByteArray(4000, 'x')));
    QVERIFY(Put("2Pop/fails.mp3", m_low));
    QVERIFY(Put("3Rock/low.mp3", m_low));
    QVERIFY(Put("3Rock Other/never.mp3", m_low));
    Faults::Arm(FaultPoint::Write, "/2Pop/fails.mp3.murvel-new");

    Run run(Root());
    run.job.jobs = jobs;
    run.job.dryRun = dryRun;
    QVERIFY(run.Execute());
    Faults::Disarm();
    const CheckSummary& summary = run.summary;
    QCOMPARE(summary.Text(), text);
    QCOMPARE(summary.totalFiles, 5);
    QCOMPARE(summary.checkedFiles, 5);
    QCOMPARE(summary.Unresolved(), dryRun ? 5 : 3);
    QVERIFY(!summary.stopped);
  }

  // Repair workers the system cannot start: fewer repair the same songs; with none, faulty
  // songs are only reported, and the run says why.
  void repairWorkersThatCannotStart_data() {
    QTest::addColumn<int>("started");  // of two repair workers
    QTest::newRow("none starts") << 0;
    QTest::newRow("one of two starts") << 1;
  }

  void repairWorkersThatCannotStart() {
    QFETCH(int, started);
    QVERIFY(Put("1CD/good.mp3", m_good));
    QVERIFY(Put("1CD/low.mp3", m_low));
    Run run(Root());
    run.job.jobs = 2;
    // The check's own worker starts; the repair workers after `started` do not.
    Faults::Arm(FaultPoint::ThreadStart, {}, 1 + started);
    QVERIFY(run.Execute());
    Faults::Disarm();
    const QString cannot = QStringLiteral(
        "Could not start the repairs! Faulty files are only reported, not repaired. (Resource temporarily "
        "unavailable)");
    QCOMPARE(run.Texts(WM_CHECK_ALERT), started ? QStringList() : QStringList{cannot});
    QCOMPARE(run.summary.Text(), started ? QStringLiteral("2 songs checked: 1 repaired")
                                         : QStringLiteral("2 songs checked: 1 needs repair"));
    QCOMPARE(ReadFile(m_root + "/1CD/low.mp3") == m_low, started == 0);
    QCOMPARE(run.Texts(WM_CHECK_LOG).last(), QStringLiteral("Check finished!"));
  }

  // A repair worker judges the song again: a song replaced since by a conforming file is left
  // alone and not counted as repaired; one that cannot be read again is not repaired.
  void secondProbe_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("line");
    QTest::newRow("conforming now") << m_good << int(JobAccess::SongOutcome::Fine) << QString();
    QTest::newRow("still faulty") << m_low << int(JobAccess::SongOutcome::Repaired) << QString();
    QTest::newRow("unreadable now") << QByteArray(4000, 'x') << int(JobAccess::SongOutcome::Unrepaired)
                                    << "Could not re-encode file! song.mp3 (the file could not be read again)";
  }

  void secondProbe() {
    QFETCH(QByteArray, content);
    QFETCH(int, outcome);
    QFETCH(QString, line);
    QVERIFY(Put("1CD/song.mp3", content));
    QObject window;
    QStringList lines;
    SongRepair repairer;
    repairer.ReportTo(MessageTarget::For(&window, [&](const RunEvent& e) {
      if (e.message == WM_CHECK_LOG) lines << e.text;
    }));
    QCOMPARE(int(JobAccess::RepairSong(repairer, Root() + "/1CD/song.mp3")), outcome);
    QCoreApplication::sendPostedEvents();
    QCOMPARE(lines, line.isEmpty() ? QStringList() : QStringList{line});
    QCOMPARE(ReadFile(m_root + "/1CD/song.mp3") == content, outcome != int(JobAccess::SongOutcome::Repaired));
  }

  void noFiles_data() {
    QTest::addColumn<QStringList>("files");  // relative paths; a path ending in "/" is a folder
    QTest::addColumn<QString>("rootName");
    QTest::newRow("empty card") << QStringList{} << "card";
    QTest::newRow("no such root") << QStringList{} << "missing";
    QTest::newRow("MP3 files outside CD folders")
        << QStringList{"song.mp3", "7Jazz/a.mp3", "0Intro/b.mp3", "Music/c.mp3"} << "card";
    QTest::newRow("CD folders without MP3 files")
        << QStringList{"1CD/", "2Pop/a.mp3.old", "3Rock/sub/notes.txt", "4Live/mp3"} << "card";
    QTest::newRow("a file is the only entry for its digit") << QStringList{"1song.mp3"} << "card";
  }

  void noFiles() {
    QFETCH(QStringList, files);
    QFETCH(QString, rootName);
    for (const QString& file : files) QVERIFY(file.endsWith('/') ? Folder(file) : Put(file, m_good));

    Run run(QFile::encodeName(m_dir->path() + '/' + rootName));
    QVERIFY(run.Execute());
    QCOMPARE(run.events, QList<Event>{Alert("No files found!")});
    QCOMPARE(run.summary.totalFiles, 0);
    QCOMPARE(run.summary.checkedFiles, 0);
  }

  // CD folder 1 is whatever the enumeration yields first; the alert names the first two.
  void sameDigit_data() {
    QTest::addColumn<QStringList>("entries");  // a name ending in "/" is a folder
    QTest::addColumn<bool>("rootWithSeparator");
    QTest::newRow("1CD and 10Hits") << QStringList{"1CD/", "10Hits/"} << false;
    QTest::newRow("root ending in /") << QStringList{"1CD/", "10Hits/"} << true;
    QTest::newRow("three entries") << QStringList{"1CD/", "10Hits/", "1Live/"} << false;
    QTest::newRow("1CD and 1info.txt") << QStringList{"1CD/", "1info.txt"} << false;
    QTest::newRow("format characters in names") << QStringList{"1%1 %s/", "1%2%i/"} << false;
  }

  void sameDigit() {
    QFETCH(QStringList, entries);
    QFETCH(bool, rootWithSeparator);
    for (QString entry : entries) {
      if (entry.endsWith('/')) {
        entry.chop(1);
        QVERIFY(Put(entry + "/in-" + entry + ".mp3", m_good));
      } else {
        QVERIFY(Put(entry, "not a folder"));
      }
    }
    VerifySameDigit(rootWithSeparator);
  }

  // A file yielded before the folder of the same number, made on this file system: of some
  // candidate names, one that the enumeration puts before (or after) the folder is kept.
  void fileBeforeFolder_data() {
    QTest::addColumn<bool>("fileFirst");
    QTest::newRow("file yielded first: no CD folder 1") << true;
    QTest::newRow("folder yielded first") << false;
  }

  void fileBeforeFolder() {
    QFETCH(bool, fileFirst);
    QVERIFY(Put("1CD/in-1CD.mp3", m_good));
    QStringList candidates{"1info.txt"};
    for (int i = 1; i < 16; ++i) candidates << QStringLiteral("1info%1.txt").arg(i);
    for (const QString& name : candidates) QVERIFY(Put(name, "info"));

    const QList<QByteArray> before = Yielded(Root() + "/1*.*");
    const qsizetype folderAt = before.indexOf("1CD");
    QByteArray kept;
    for (qsizetype i = 0; i < before.size() && kept.isEmpty(); ++i)
      if (i != folderAt && (i < folderAt) == fileFirst) kept = before[i];
    if (kept.isEmpty()) QSKIP("this file system yields no candidate in the wanted place");
    for (const QString& name : candidates)
      if (QFile::encodeName(name) != kept) QVERIFY(QFile::remove(m_root + '/' + name));
    const QList<QByteArray> order = Yielded(Root() + "/1*.*");
    QCOMPARE(order.size(), 2);
    if ((order.first() == kept) != fileFirst) QSKIP("the enumeration order changed with the removals");

    VerifySameDigit(false);
  }

  // A stop during CD folder 3 finishes the file under way; no folder 4, and the run ends.
  void stopDuringCdFolder3() {
    QVERIFY(Put("1CD/a.mp3", m_good));
    QVERIFY(Put("2Pop/b.mp3", m_good));
    for (const QString& folder : {QStringLiteral("3Rock"), QStringLiteral("3Other")}) {
      QVERIFY(Put(folder + "/f1.mp3", m_low));
      QVERIFY(Put(folder + "/f2.mp3", m_low));
      QVERIFY(Put(folder + "/sub/f3.mp3", m_low));
    }
    QVERIFY(Put("4Live/d.mp3", m_low));

    Run run(Root());
    // The walk meets no further song until this one's repair is done: the stop lands while a
    // file of folder 3 is under way.
    run.onEvent = [&run](const RunEvent& event) {
      if (event.text.startsWith(QStringLiteral("checking")) && run.Texts(WM_CHECK_LOG).contains(CdLine(3)))
        run.job.Stop();
    };
    QVERIFY(run.Execute());

    const QList<QByteArray> order = Yielded(Root() + "/3*.*");
    QCOMPARE(order.size(), 2);
    const QString first = DisplayPath(order[0]);
    const QString second = DisplayPath(order[1]);

    const QStringList timeline = run.Timeline();
    const qsizetype third = timeline.indexOf(CdLine(3));
    QVERIFY(third > 0);
    QCOMPARE(timeline.size(), third + 5);
    const QString file = timeline[third + 1];
    QVERIFY2(file.startsWith("checking f"), qPrintable(file));
    QCOMPARE(timeline[third + 2], QStringLiteral("samplerate TOO LOW!"));
    QCOMPARE(timeline[third + 3], "alert: " + TwoFolders(m_root + '/' + first, m_root + '/' + second));
    QCOMPARE(timeline[third + 4], QStringLiteral("Check finished!"));
    QCOMPARE(run.Texts(WM_FILE_STATUS).count(QStringLiteral("decoding file...")), 1);

    // The file under way was given up, or finished and counted where its new file was complete
    // before the stop; nothing else of the card was touched.
    QCOMPARE(run.events.value(run.events.size() - 1), Log("Check finished!"));
    QVERIFY(run.summary.stopped);
    const bool givenUp = run.summary.notChecked == 1;
    QCOMPARE(run.LastText(WM_CHECK_STATUS),
             givenUp ? QStringLiteral("2 of 6 files checked") : QStringLiteral("3 of 6 files checked"));
    QCOMPARE(run.summary.Text(),
             givenUp ? QStringLiteral("Stopped: 2 of 6 songs: 0 repaired, 1 CD folder skipped, 1 not checked")
                     : QStringLiteral("Stopped: 3 of 6 songs: 1 repaired, 1 CD folder skipped"));
    int repaired = 0;
    for (const QString& folder : {first, second})
      for (const char* name : {"f1.mp3", "f2.mp3", "sub/f3.mp3"}) {
        const QString path = m_root + '/' + folder + '/' + QLatin1String(name);
        if (ReadFile(path) != m_low) {
          ++repaired;
          QCOMPARE(folder, first);
          QCOMPARE("checking " + QFileInfo(path).fileName(), file);
          QVERIFY(Conforms(QFile::encodeName(path)));
        }
      }
    QCOMPARE(repaired, givenUp ? 0 : 1);
    QCOMPARE(ReadFile(m_root + "/4Live/d.mp3"), m_low);
  }

  // Links to folders are not followed, wherever they lead: back up, to the root, out of the card.
  void linkLoops() {
    QTemporaryDir outside;
    QVERIFY(WriteFile(outside.path() + "/e.mp3", m_good));
    QVERIFY(Put("1CD/a.mp3", m_good));
    QVERIFY(Put("1CD/sub/b.mp3", m_good));
    QVERIFY(Put("2Pop/c.mp3", m_good));
    QVERIFY(Put("root.mp3", m_good));
    QVERIFY(QFile::link(m_root + "/1CD", m_root + "/1CD/again"));
    QVERIFY(QFile::link("..", m_root + "/1CD/sub/up"));
    QVERIFY(QFile::link(m_root, m_root + "/1CD/sub/card"));
    QVERIFY(QFile::link(m_root + "/", m_root + "/1CD/card2"));
    QVERIFY(QFile::link(outside.path(), m_root + "/1CD/outside"));

    Run run(Root());
    QVERIFY(run.Execute());
    QStringList checked;
    for (const QString& line : run.Texts(WM_CHECK_LOG))
      if (line.startsWith("checking ")) checked << line.mid(9);
    QCOMPARE(QSet<QString>(checked.begin(), checked.end()), (QSet<QString>{"a.mp3", "b.mp3", "c.mp3"}));
    QCOMPARE(checked.size(), 3);
    QCOMPARE(run.summary.totalFiles, 3);
    QCOMPARE(run.LastText(WM_CHECK_STATUS), QStringLiteral("3 of 3 files checked"));
    QStringList links = run.Texts(WM_CHECK_LOG).filter("Linked ");
    links.sort();
    QStringList expected;
    for (const char* link : {"1CD/again", "1CD/card2", "1CD/outside", "1CD/sub/card", "1CD/sub/up"})
      expected << "Linked folder left as it is! " + m_root + '/' + QLatin1String(link);
    QCOMPARE(links, expected);
    QCOMPARE(run.summary.links, 5);
  }

  // Log lines take a file name as it stands: "%s", "%1" and "%i" are not formats.
  void formatCharactersInFileNames() {
    const QString odd = "%s%1%2 %i %% %n.mp3";
    QVERIFY(Put("1CD/" + odd, m_low));
    QVERIFY(Put("2Pop/%1.mp3", QByteArray(4000, 'x')));

    Run run(Root());
    QVERIFY(run.Execute());
    const QStringList expected{CdLine(1), "checking " + odd, "samplerate TOO LOW!",
                               CdLine(2), "checking %1.mp3", "Could not read file! %1.mp3",
                               CdLine(3), CdLine(4),         CdLine(5),
                               CdLine(6), "Check finished!"};
    QCOMPARE(run.Timeline(), expected);
    const QStringList fileStatus = run.Texts(WM_FILE_STATUS);
    QVERIFY(fileStatus.contains("resampling " + odd + " from 22050Hz to 44100Hz @ 64kBit/s"));
    QVERIFY(Conforms(QFile::encodeName(m_root + "/1CD/" + odd)));
  }

  // A name that is not UTF-8 is reached by its bytes and shown with replacement characters.
  void nameNotUtf8() {
    const QByteArray folder = Root() + "/1\xe9t\xe9";  // Latin-1 "1été"
    const QByteArray file = folder + "/\xff\xfe.mp3";
    QCOMPARE(::mkdir(folder.constData(), 0755), 0);
    // QTemporaryDir removes entries by their decoded names, which cannot reach these bytes.
    const auto removeByBytes = qScopeGuard([&] {
      for (const QByteArray& name : Yielded(folder + "/*.*"))
        if (name != "." && name != "..") ::unlink((folder + '/' + name).constData());
      ::rmdir(folder.constData());
    });
    {
      File out;
      QVERIFY(out.CreateWrite(file));
      QVERIFY(out.Write(m_low.constData(), std::size_t(m_low.size())));
      QVERIFY(out.Close());
    }

    Run run(Root());
    QVERIFY(run.Execute());
    const QString shown = QString(2, QChar::ReplacementCharacter) + ".mp3";
    const QStringList expected{CdLine(1), "checking " + shown, "samplerate TOO LOW!", CdLine(2), CdLine(3), CdLine(4),
                               CdLine(5), CdLine(6),           "Check finished!"};
    QCOMPARE(run.Timeline(), expected);
    QVERIFY(run.Texts(WM_FILE_STATUS).contains("resampling " + shown + " from 22050Hz to 44100Hz @ 64kBit/s"));
    QCOMPARE(run.summary.Unresolved(), 0);

    // Replaced at the same bytes by a conforming file; nothing else left in the folder.
    QVERIFY(Conforms(file));
    QVERIFY(ReadBytes(file) != m_low);
    QList<QByteArray> names = Yielded(folder + "/*.*");
    names.removeAll(".");
    names.removeAll("..");
    QCOMPARE(names, QList<QByteArray>{"\xff\xfe.mp3"});
  }

  // Folders whose search pattern reaches 260 characters, counted from the card root as "E:\",
  // are walked as empty, in both passes, and the checking pass names them. The root's own path
  // does not count: this one is far longer than three characters.
  void longPatternIsEmpty() {
    QVERIFY(Put("1CD/a.mp3", m_good));
    const qsizetype mountPoint = m_root.size() - 2;  // the root's path less "E:"
    QVERIFY(mountPoint > 20);
    const QString short259 = FolderWithPatternLength(m_root + "/1CD/p", 259 + mountPoint, 'x');
    const QString long260 = FolderWithPatternLength(m_root + "/1CD/q", 260 + mountPoint, 'x');
    QVERIFY(WriteFile(short259 + "/in259.mp3", m_good));
    QVERIFY(WriteFile(long260 + "/in260.mp3", m_good));

    Run run(Root());
    QVERIFY(run.Execute());
    QCOMPARE(run.summary.totalFiles, 2);
    QStringList checked;
    for (const QString& line : run.Texts(WM_CHECK_LOG))
      if (line.startsWith("checking ")) checked << line.mid(9);
    QCOMPARE(QSet<QString>(checked.begin(), checked.end()), (QSet<QString>{"a.mp3", "in259.mp3"}));
    QCOMPARE(checked.size(), 2);
    QCOMPARE(run.Texts(WM_CHECK_LOG).filter("Could not read folder! "),
             QStringList{"Could not read folder! " + long260 + " (" +
                         QString::fromLocal8Bit(std::strerror(ENAMETOOLONG)) + ")"});
    QCOMPARE(run.summary.Unresolved(), 1);
  }

private:
  // Runs the card of the same-digit cases and checks it against the enumeration's own order.
  void VerifySameDigit(bool rootWithSeparator) {
    QVERIFY(Put("2Pop/two.mp3", m_good));
    const QList<QByteArray> order = Yielded(Root() + "/1*.*");
    QVERIFY(order.size() >= 2);
    const QString first = DisplayPath(order[0]);
    const QString second = DisplayPath(order[1]);
    const bool firstIsFolder = QFileInfo(m_root + '/' + first).isDir();

    Run run(rootWithSeparator ? Root() + '/' : Root());
    QVERIFY(run.Execute());
    QStringList expected{CdLine(1)};
    if (firstIsFolder) expected << "checking in-" + first + ".mp3";
    expected << "alert: " + TwoFolders(m_root + '/' + first, m_root + '/' + second);
    expected << CdLine(2) << "checking two.mp3" << CdLine(3) << CdLine(4) << CdLine(5) << CdLine(6)
             << "Check finished!";
    QCOMPARE(run.Timeline(), expected);
    QCOMPARE(run.summary.totalFiles, firstIsFolder ? 2 : 1);
  }
};

QTEST_GUILESS_MAIN(TestCardScan)
#include "tst_cardscan.moc"
