// SPDX-License-Identifier: GPL-3.0-or-later
// The re-encoding end to end: real files on a real file system, the real decoder and encoder,
// the probe and the repair driven on a worker thread while this thread answers as the window.

#include "check/Replacement.h"
#include "fixtures/Access.h"
#include "fixtures/Fixtures.h"
#include "platform/Faults.h"
#include "platform/Messages.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace Fixtures;

namespace {

// What the window was told, in order; a request counts as an entry of its own.
struct Event {
  int message = 0;
  QString text;
  int value = 0;
};

struct Outcome {
  CheckResult probe = CHECK_UNREADABLE;
  CheckResult verdict = CHECK_OK;
  QString message;
  bool reencoded = false;
  CheckResult result = CHECK_OK;
  QString failure;
  std::vector<Event> events;

  QStringList FileStatuses() const {
    QStringList texts;
    for (const Event& e : events)
      if (e.message == WM_FILE_STATUS) texts << e.text;
    return texts;
  }
  QStringList LogLines() const {
    QStringList texts;
    for (const Event& e : events)
      if (e.message == WM_CHECK_LOG) texts << e.text;
    return texts;
  }
  int Count(int kind) const {
    return int(std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.message == kind; }));
  }
};

// Every entry of a folder with its bytes: the card as the user would find it.
using Listing = QMap<QString, QByteArray>;
Listing ListFolder(const QString& folder) {
  Listing entries;
  const auto filter = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;
  for (const QFileInfo& info : QDir(folder).entryInfoList(filter))
    entries.insert(info.fileName(), info.isDir() ? QByteArray("<folder>") : ReadFile(info.filePath()));
  return entries;
}

void VerifySameListing(const QString& folder, const Listing& before) {
  const Listing after = ListFolder(folder);
  QCOMPARE(after.keys(), before.keys());
  for (auto it = before.begin(); it != before.end(); ++it)
    QVERIFY2(after.value(it.key()) == it.value(), qPrintable(it.key() + QStringLiteral(" changed")));
}

// What a re-encoding leaves in the temporary folder: it must be nothing.
QStringList TempFolderEntries() {
  return QDir(QDir::tempPath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

// A 48 kHz file: too high a sample rate, so it is always re-encoded.
QByteArray Faulty(double seconds = 0.5) {
  return MakeMp3(Format(48000, STEREO, 192, seconds));
}

// The bit rates an MPEG-1 Layer III frame can name.
bool IsLegalBitrate(int kbps) {
  const QList<int> legal{32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  return legal.contains(kbps);
}

// Length in bytes of the MPEG-2 Layer III frame whose header starts at `at`, -1 if none does.
int Mpeg2Layer3FrameLength(const QByteArray& bytes, qsizetype at) {
  if (at + 4 > bytes.size() || uchar(bytes[at]) != 0xff || (uchar(bytes[at + 1]) & 0xfe) != 0xf2) return -1;
  static const int kbps[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
  static const int rates[] = {22050, 24000, 16000, 0};
  const int b = kbps[uchar(bytes[at + 2]) >> 4], r = rates[(uchar(bytes[at + 2]) >> 2) & 3];
  if (b == 0 || r == 0) return -1;
  return 72 * b * 1000 / r + ((uchar(bytes[at + 2]) >> 1) & 1);
}

// The legal bit rates next to `kbps`, below and above (the same one when it is legal).
std::pair<int, int> LegalAround(double kbps) {
  const QList<int> legal{32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  int below = legal.first(), above = legal.last();
  for (int b : legal) {
    if (b <= kbps) below = b;
    if (b >= kbps && above == legal.last()) above = b;
  }
  return {below, above};
}

// Where the frames of an MPEG-1 Layer III stream without tags start, header to header.
QList<qsizetype> Mpeg1Frames(const QByteArray& bytes) {
  static const int kbps[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  static const int rates[] = {44100, 48000, 32000, 0};
  QList<qsizetype> frames;
  for (qsizetype at = 0; at + 4 <= bytes.size() && uchar(bytes[at]) == 0xff && (uchar(bytes[at + 1]) & 0xfe) == 0xfa;) {
    const int b = kbps[uchar(bytes[at + 2]) >> 4], r = rates[(uchar(bytes[at + 2]) >> 2) & 3];
    if (b == 0 || r == 0) break;
    frames << at;
    at += 144 * b * 1000 / r + ((uchar(bytes[at + 2]) >> 1) & 1);
  }
  return frames;
}

// The seconds of an MPEG-1 Layer III song at `rate` Hz that the `length` bytes at `at` take:
// those of every frame they touch.
double Taken(const QByteArray& song, qsizetype at, qsizetype length, int rate) {
  const QList<qsizetype> frames = Mpeg1Frames(song);
  int touched = 0;
  for (qsizetype i = 0; i < frames.size(); ++i)
    touched += frames[i] < at + length && (i + 1 < frames.size() ? frames[i + 1] : song.size()) > at;
  return touched * 1152.0 / rate;
}

// The largest magnitude of a signal.
float PeakOf(const std::vector<float>& samples) {
  float peak = 0;
  for (float x : samples) peak = std::max(peak, std::abs(x));
  return peak;
}

// A stream frame by frame as a strict player meets it, past damage: the seconds it decodes to,
// each stretch at its own rate, and how many of its frames are 44100 Hz joint-stereo Layer III
// at 320 kbit/s or less.
struct FrameWalk {
  int frames = 0, conforming = 0;
  double seconds = 0;
};
FrameWalk WalkFrames(const QString& path) {
  FrameWalk walk;
  mpg123_handle* mh = mpg123_new(nullptr, nullptr);
  mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
  mpg123_param(mh, MPG123_RESYNC_LIMIT, -1, 0.0);
  mpg123_format_none(mh);
  const long* rates = nullptr;
  size_t rateCount = 0;
  mpg123_rates(&rates, &rateCount);
  for (size_t i = 0; i < rateCount; ++i) mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
  long rate = 0;
  int channels = 0, encoding = 0;
  for (int result = mpg123_open(mh, QFile::encodeName(path).constData()); result == MPG123_OK;) {
    off_t number = 0;
    unsigned char* audio = nullptr;
    size_t done = 0;
    result = mpg123_decode_frame(mh, &number, &audio, &done);
    if (result == MPG123_NEW_FORMAT) {
      mpg123_getformat(mh, &rate, &channels, &encoding);
      result = MPG123_OK;
      continue;
    }
    mpg123_frameinfo info{};
    if (result != MPG123_OK || mpg123_info(mh, &info) != MPG123_OK) break;
    ++walk.frames;
    walk.conforming += info.rate == 44100 && info.mode == MPG123_M_JOINT && info.layer == 3 && info.bitrate <= 320;
    walk.seconds += double(done) / double(rate * channels * 2);
  }
  mpg123_delete(mh);
  return walk;
}

// An MPEG-1 48 kHz stream headed by a VBRI frame as Fraunhofer's encoder writes it: a frame
// of silence at 32 kbit/s, its header at byte 36 with the stream's bytes and frames.
QByteArray WithVbriHeader(const QByteArray& stream, quint32 frames) {
  QByteArray frame(96, '\0');
  frame[0] = char(0xff);
  frame[1] = char(0xfb);
  frame[2] = char(0x14);  // 32 kbit/s, 48000 Hz
  const auto put32 = [&](int at, quint32 value) {
    for (int i = 0; i < 4; ++i) frame[at + i] = char((value >> (24 - 8 * i)) & 0xff);
  };
  frame.replace(36, 4, "VBRI");
  frame[41] = 1;   // version
  frame[45] = 75;  // quality
  put32(46, quint32(stream.size() + frame.size()));
  put32(50, frames + 1);
  frame[57] = 1;  // table scale; the table itself is empty
  frame[59] = 2;  // bytes per table entry
  return frame + stream;
}

// A front cover in the file's own kind of tag, told by its name's extension; false for a kind
// that carries none (RIFF INFO) or keeps its pictures in an ID3v2 tag.
bool AddCover(const QString& path, const QByteArray& png) {
  const QByteArray name = QFile::encodeName(path);
  const TagLib::ByteVector data(png.constData(), unsigned(png.size()));
  const auto picture = [&] {
    auto* p = new TagLib::FLAC::Picture;
    p->setType(TagLib::FLAC::Picture::FrontCover);
    p->setMimeType("image/png");
    p->setDescription("Front");
    p->setData(data);
    return p;
  };
  if (path.endsWith(".m4a")) {
    TagLib::MP4::File file(name.constData());
    file.tag()->setItem("covr",
                        TagLib::MP4::CoverArtList().append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::PNG, data)));
    return file.save();
  }
  if (path.endsWith(".flac")) {
    TagLib::FLAC::File file(name.constData());
    file.addPicture(picture());
    return file.save();
  }
  if (path.endsWith(".ogg")) {
    TagLib::Ogg::Vorbis::File file(name.constData());
    file.tag()->addPicture(picture());
    return file.save();
  }
  if (path.endsWith(".opus")) {
    TagLib::Ogg::Opus::File file(name.constData());
    file.tag()->addPicture(picture());
    return file.save();
  }
  return false;
}

// The texts a player shows of a song, as TagLib reads them from the file's kind of tag (told by
// the name's extension); a Xiph comment's DESCRIPTION is its comment.
QMap<QString, QString> SongTexts(const QString& path) {
  const TagLib::FileRef file(QFile::encodeName(path).constData(), false);
  if (file.isNull()) return {};
  const TagLib::PropertyMap properties = file.file()->properties();
  QMap<QString, QString> texts;
  for (const char* key :
       {"TITLE", "ARTIST", "ALBUM", "TRACKNUMBER", "DISCNUMBER", "DATE", "GENRE", "COMMENT", "LYRICS"})
    if (properties.contains(key)) texts[key] = QString::fromStdWString(properties[key].toString("\n").toWString());
  if (!texts.contains("COMMENT") && properties.contains("DESCRIPTION"))
    texts["COMMENT"] = QString::fromStdWString(properties["DESCRIPTION"].toString("\n").toWString());
  return texts;
}

// An ID3v2 frame as it stands in a tag of `version` (3: plain sizes, 4: syncsafe ones).
QByteArray RawFrame(const QByteArray& id, const QByteArray& body, int version) {
  const auto size = quint32(body.size());
  const quint32 field = version == 4 ? (size & 0x7f) | (size & 0x3f80) << 1 | (size & 0x1fc000) << 2 : size;
  QByteArray frame = id;
  for (int shift : {24, 16, 8, 0}) frame += char(field >> shift & 0xff);
  return frame + QByteArray(2, '\0') + body;
}

// An ID3v2 tag of `version` holding these frames, and some padding.
QByteArray RawTag(const QByteArrayList& frames, int version) {
  const QByteArray body = frames.join() + QByteArray(64, '\0');
  const auto size = quint32(body.size());
  QByteArray tag("ID3");
  tag += char(version);
  tag += QByteArray(2, '\0');
  for (int shift : {21, 14, 7, 0}) tag += char(size >> shift & 0x7f);
  return tag + body;
}

// A text frame's body: Latin-1.
QByteArray Text(const char* text) {
  return QByteArray(1, '\0') + text;
}

// A relative volume frame's body: its identification, then the master volume's gain and peak.
QByteArray Rva2(const char* identification, double gain, int peakBits, quint32 peak) {
  QByteArray body = QByteArray(identification) + '\0' + char(1);  // 1: the master volume
  const auto adjustment = qint16(std::lround(gain * 512));
  body += char(quint16(adjustment) >> 8);
  body += char(quint16(adjustment) & 0xff);
  body += char(peakBits);
  for (int byte = (peakBits + 7) / 8 - 1; byte >= 0; --byte) body += char(peak >> (8 * byte) & 0xff);
  return body;
}

// A 1000 Hz tone of `peak` times full scale, 24000 Hz mono MPEG-2 at 64 kbit/s, as LAME encodes
// float samples: it decodes louder than full scale.
QByteArray LoudMpeg2(float peak, double seconds) {
  lame_global_flags* lame = lame_init();
  lame_set_in_samplerate(lame, 24000);
  lame_set_out_samplerate(lame, 24000);
  lame_set_num_channels(lame, 1);
  lame_set_mode(lame, MONO);
  lame_set_brate(lame, 64);
  lame_set_bWriteVbrTag(lame, 0);
  QByteArray mp3;
  if (lame_init_params(lame) >= 0) {
    std::vector<float> tone(std::size_t(seconds * 24000));
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = peak * float(std::sin(2 * M_PI * 1000 * double(i) / 24000));
    std::vector<unsigned char> out(tone.size() * 2 + 7200);
    int n = lame_encode_buffer_ieee_float(lame, tone.data(), nullptr, int(tone.size()), out.data(), int(out.size()));
    if (n >= 0) mp3.append(reinterpret_cast<const char*>(out.data()), n);
    n = lame_encode_flush(lame, out.data(), int(out.size()));
    if (n >= 0) mp3.append(reinterpret_cast<const char*>(out.data()), n);
  }
  lame_close(lame);
  return mp3;
}

// A file decoded as floats, unclipped, its channels mixed; its rate in `rate`.
std::vector<float> DecodeFloat(const QString& path, long* rate) {
  std::vector<float> samples;
  mpg123_handle* mh = mpg123_new(nullptr, nullptr);
  mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
  mpg123_format_none(mh);
  const long* rates = nullptr;
  size_t rateCount = 0;
  mpg123_rates(&rates, &rateCount);
  for (size_t i = 0; i < rateCount; ++i) mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
  int channels = 1, encoding = 0;
  if (mpg123_open(mh, QFile::encodeName(path).constData()) == MPG123_OK &&
      mpg123_getformat(mh, rate, &channels, &encoding) == MPG123_OK) {
    float buffer[4096];
    size_t done = 0;
    int result;
    do {
      result = mpg123_read(mh, buffer, sizeof buffer, &done);
      for (size_t i = 0; i + std::size_t(channels) <= done / sizeof(float); i += std::size_t(channels))
        samples.push_back(channels == 1 ? buffer[i] : (buffer[i] + buffer[i + 1]) / 2);
    } while (result == MPG123_OK);
  }
  mpg123_delete(mh);
  return samples;
}

// The level, in dB against full scale, of what a signal holds above `hertz`: its energy in
// those bins of a Hann-windowed DFT, over a few windows from its middle.
double LevelAbove(const std::vector<float>& x, long rate, double hertz) {
  constexpr std::size_t N = 2048;
  double energy = 0, windows = 0;
  for (std::size_t start = x.size() / 4; start + N <= x.size() * 3 / 4 && windows < 6; start += x.size() / 10) {
    const std::size_t first = std::size_t(hertz * N / double(rate));
    for (std::size_t k = first; k < N / 2; ++k) {
      double re = 0, im = 0;
      for (std::size_t n = 0; n < N; ++n) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * double(n) / N), v = w * x[start + n];
        re += v * std::cos(2 * M_PI * double(k * n) / N);
        im -= v * std::sin(2 * M_PI * double(k * n) / N);
      }
      energy += (re * re + im * im) / (N * N / 16.0);  // a full-scale sine in one bin: 1
    }
    ++windows;
  }
  return 10 * std::log10(energy / std::max(windows, 1.0) + 1e-30);
}

// Puts a process limit back when the test leaves, also after a failed check.
class LimitGuard {
public:
  using Resource = decltype(RLIMIT_FSIZE);
  explicit LimitGuard(Resource resource) : m_resource(resource) { getrlimit(m_resource, &m_saved); }
  ~LimitGuard() { setrlimit(m_resource, &m_saved); }
  LimitGuard(const LimitGuard&) = delete;
  LimitGuard& operator=(const LimitGuard&) = delete;
  bool Set(rlim_t soft) {
    rlimit limit = m_saved;
    limit.rlim_cur = soft;
    return setrlimit(m_resource, &limit) == 0;
  }

private:
  Resource m_resource;
  rlimit m_saved{};
};

}  // namespace

class TestReencode : public QObject {
  Q_OBJECT

  QTemporaryDir m_root;
  int m_folders = 0;
  QObject m_window;  // receives the events on this thread, as the window does
  SongRepair m_repair;
  SongProbe& m_probe = m_repair.Probe();
  std::vector<Event> m_events;
  std::atomic<bool> m_keepOriginals{false};
  std::function<void(const Event&)> m_onEvent;  // sees every event as it arrives

  std::shared_ptr<MessageTarget> Target() {
    return MessageTarget::For(&m_window, [this](const RunEvent& e) {
      const Event event{e.message, e.text, e.value};
      m_events.push_back(event);
      if (m_onEvent) m_onEvent(event);
    });
  }

  QString NewFolder() {
    const QString folder = m_root.filePath(QString::number(++m_folders));
    return QDir().mkpath(folder) ? folder : QString();
  }

  QString Place(const QString& folder, const QString& name, const QByteArray& bytes) {
    const QString path = folder + '/' + name;
    return !bytes.isEmpty() && WriteFile(path, bytes) ? path : QString();
  }

  // One file as the folder check handles it: probe, verdict, re-encoding when a rule is
  // broken, release; on a worker thread while this thread delivers the events. `beforeVerdict`
  // sees the probe after it probed.
  Outcome Check(const QString& path, const std::function<void(SongProbe&)>& beforeVerdict = {}) {
    m_events.clear();
    Outcome out;
    QEventLoop loop;
    std::thread worker([&] {
      out.probe = m_probe.Probe(QFile::encodeName(path)).kind;
      if (out.probe == CHECK_OK) {
        if (beforeVerdict) beforeVerdict(m_probe);
        const Result verdict = m_probe.Verdict();
        out.verdict = verdict.kind;
        out.message = verdict.cause;
        if (out.verdict != CHECK_OK) {
          out.reencoded = true;
          const Result reencoded = m_repair.Reencode(&m_keepOriginals);
          out.result = reencoded.kind;
          out.failure = reencoded.cause;
        }
      }
      m_probe.Release();
      // Queued behind every event the worker posted.
      QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
    out.events = std::move(m_events);
    m_events.clear();
    return out;
  }

  // A whole run of a job over `root`, its events; `before` runs just before the worker starts.
  std::vector<Event> RunJob(const QString& root, const std::function<void()>& before = {}) {
    CheckJob job;
    JobAccess::ReportTo(job, Target());
    job.keepOriginals = m_keepOriginals.load();
    job.rootPath = QFile::encodeName(root);
    QEventLoop loop;
    m_events.clear();
    m_onEvent = [&](const Event& e) {
      if (e.message == WM_CHECK_LOG && e.text == QStringLiteral("Check finished!")) loop.quit();
    };
    if (before) before();
    if (!job.StartWorker()) return {};
    loop.exec();
    job.Wait();
    QCoreApplication::sendPostedEvents();
    Faults::Disarm();
    m_onEvent = nullptr;
    return std::exchange(m_events, {});
  }

  static QStringList Logged(const std::vector<Event>& events) {
    QStringList lines;
    for (const Event& e : events)
      if (e.message == WM_CHECK_LOG) lines << e.text;
    return lines;
  }

  // The probe and the verdict of a file, as the next run would see it.
  CheckResult Judge(const QString& path) {
    CheckResult result = m_probe.Probe(QFile::encodeName(path)).kind;
    if (result == CHECK_OK) result = m_probe.Verdict().kind;
    m_probe.Release();
    return result;
  }

  // A re-encoded file keeps the player's rules and still holds the song.
  void VerifyRepaired(const QString& path, const Decoded& source, double toneHz = 440.0) {
    const Decoded d = Decode(path);
    QVERIFY(d.ok);
    QCOMPARE(d.rate, 44100L);
    QCOMPARE(d.channels, 2);
    QCOMPARE(d.mode, int(MPG123_M_JOINT));
    QCOMPARE(Judge(path), CHECK_OK);
    // The new file's LAME header takes the encoder's delay and padding away again: the song
    // keeps its length, the source's own delay included.
    QVERIFY2(std::abs(d.seconds() - source.seconds()) < 0.002,
             qPrintable(QStringLiteral("%1 s from %2 s").arg(d.seconds()).arg(source.seconds())));
    const double tone = d.toneLevel(toneHz), elsewhere = d.toneLevel(toneHz * 2.8);
    QVERIFY2(tone > 0.05 && elsewhere < tone / 20, qPrintable(QStringLiteral("%1 vs %2").arg(tone).arg(elsewhere)));
  }

  // A failed re-encoding says why, and the per-file status is cleared.
  void VerifyReportedFailure(const Outcome& out) {
    QVERIFY(out.reencoded);
    QCOMPARE(out.result, CHECK_REENCODE_FAILED);
    QVERIFY(!out.failure.isEmpty());
    QVERIFY(!out.FileStatuses().isEmpty());
    QCOMPARE(out.FileStatuses().last(), QString());
  }

  // After a failed re-encoding the card is as it was, and the window was told.
  void VerifyFailedCleanly(const Outcome& out, const QString& folder, const Listing& before) {
    VerifyReportedFailure(out);
    if (QTest::currentTestFailed()) return;
    VerifySameListing(folder, before);
  }

  // One file with a process limit lowered (a negative limit: the lowest free file descriptor
  // at that moment), at the start or as the original is set aside; put back before anything
  // else runs.
  Outcome CheckWithLimit(const QString& path, LimitGuard::Resource resource, qint64 limit, bool atSetAside,
                         bool* limited) {
    *limited = false;
    Outcome out;
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    {
      LimitGuard guard(resource);
      const auto lower = [&] {
        rlim_t soft = rlim_t(limit);
        if (limit < 0) {
          const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          ::close(lowest);
          soft = rlim_t(lowest);
        }
        *limited = guard.Set(soft);
      };
      if (atSetAside) Faults::Call(FaultPoint::SetAside, lower);
      else lower();
      out = Check(path);
      Faults::Disarm();
    }
    std::signal(SIGXFSZ, previous);
    return out;
  }

private slots:
  void initTestCase() {
    QVERIFY(m_root.isValid());
    // Tests that look at the temporary folder must not share it with other programs.
    QVERIFY(QDir::tempPath() != QStringLiteral("/tmp"));
    m_repair.ReportTo(Target());
  }

  void cleanup() {
    Faults::Disarm();
    m_keepOriginals = false;
    m_onEvent = {};
  }

  void requestedBitrate_data() {
    QTest::addColumn<int>("source");
    QTest::addColumn<int>("requested");
    QTest::newRow("32") << 32 << 64;
    QTest::newRow("63") << 63 << 64;
    QTest::newRow("64") << 64 << 64;
    QTest::newRow("128") << 128 << 128;
    QTest::newRow("319") << 319 << 319;
    QTest::newRow("320") << 320 << 256;
    QTest::newRow("384") << 384 << 256;
  }

  void requestedBitrate() {
    QFETCH(int, source);
    QFETCH(int, requested);
    QCOMPARE(RequestedBitrate(source), requested);
  }

  void faultyFilesAreRepaired_data() {
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<int>("verdict");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("bitrate");  // what the encoder reports, in the status text and the new frames

    const auto row = [](const char* name, const QByteArray& bytes, CheckResult verdict, const char* message, int rate,
                        int bitrate) {
      QTest::newRow(name) << bytes << int(verdict) << QString::fromLatin1(message) << rate << bitrate;
    };
    row("48000 stereo 192", MakeMp3(Format(48000, STEREO, 192)), CHECK_RATE_HIGH, "samplerate TOO HIGH!", 48000, 192);
    row("48000 joint 320", MakeMp3(Format(48000, JOINT_STEREO, 320)), CHECK_RATE_HIGH, "samplerate TOO HIGH!", 48000,
        256);
    row("32000 mono 32", MakeMp3(Format(32000, MONO, 32)), CHECK_RATE_LOW, "samplerate TOO LOW!", 32000, 64);
    row("22050 mono 32", MakeMp3(Format(22050, MONO, 32)), CHECK_RATE_LOW, "samplerate TOO LOW!", 22050, 64);
    row("44100 mono 128", MakeMp3(Format(44100, MONO, 128)), CHECK_BAD_MODE, "invalid channel mode!", 44100, 128);
    row("44100 dual channel 128", MakeMp3(Format(44100, DUAL_CHANNEL, 128)), CHECK_BAD_MODE, "invalid channel mode!",
        44100, 128);
    row("Layer II 384", MakeLayer2(1.0, 384), CHECK_HIGH_BITRATE, "High Bitrate", 44100, 256);
  }

  void faultyFilesAreRepaired() {
    QFETCH(QByteArray, source);
    QFETCH(int, verdict);
    QFETCH(QString, message);
    QFETCH(int, rate);
    QFETCH(int, bitrate);
    const QString folder = NewFolder();
    const QString path = Place(folder, QStringLiteral("Song.mp3"), source);
    QVERIFY(!path.isEmpty());
    const Decoded original = Decode(path);
    QVERIFY(original.ok);

    const Outcome out = Check(path);
    QCOMPARE(out.probe, CHECK_OK);
    QCOMPARE(int(out.verdict), verdict);
    QCOMPARE(out.message, message);
    QCOMPARE(out.result, CHECK_OK);
    QVERIFY2(out.failure.isEmpty(), qPrintable(out.failure));
    QVERIFY(out.FileStatuses().contains(
        QStringLiteral("resampling Song.mp3 from %1Hz to 44100Hz @ %2kBit/s").arg(rate).arg(bitrate)));

    QCOMPARE(ListFolder(folder).keys(), QStringList{QStringLiteral("Song.mp3")});
    VerifyRepaired(path, original);
    QCOMPARE(Decode(path).bitrate, bitrate);
  }

  // A bit rate that no frame can carry: the text names what the encoder settled on.
  void statusNamesTheEncodersBitrate() {
    const QString path = Place(NewFolder(), QStringLiteral("Song.mp3"), Faulty());
    const Outcome out = Check(path, [](SongProbe& probe) { ProbeAccess::Facts(probe).frameInfo.bitrate = 319; });
    QCOMPARE(out.result, CHECK_OK);

    const QStringList statuses = out.FileStatuses();
    const QStringList resampling = statuses.filter(QStringLiteral("resampling "));
    QCOMPARE(resampling.size(), 1);
    const QRegularExpression format(QStringLiteral("^resampling Song\\.mp3 from 48000Hz to 44100Hz @ (\\d+)kBit/s$"));
    const QRegularExpressionMatch match = format.match(resampling.first());
    QVERIFY2(match.hasMatch(), qPrintable(resampling.first()));
    const int reported = match.captured(1).toInt();
    QVERIFY2(IsLegalBitrate(reported), qPrintable(resampling.first()));
    QCOMPARE(Decode(path).bitrate, reported);
  }

  void tagsAreCarriedOver_data() {
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("artist");
    QTest::addColumn<QString>("album");
    QTest::addColumn<QString>("expectedTitle");
    QTest::newRow("ASCII") << "Song.mp3"
                           << "Ace of Spades"
                           << "Motorhead"
                           << "Ace of Spades"
                           << "Ace of Spades";
    QTest::newRow("Latin-1") << "Song.mp3"
                             << "Überkill"
                             << "Motörhead"
                             << "Överkill"
                             << "Überkill";
    QTest::newRow("beyond Latin-1") << "Song.mp3"
                                    << "Романс"
                                    << "Сплин"
                                    << "Гранатовый альбом"
                                    << "Романс";
    QTest::newRow("mixed") << "Song.mp3"
                           << "Café"
                           << "Сплин"
                           << "Ace"
                           << "Café";
    QTest::newRow("no title") << "Song.mp3"
                              << ""
                              << "Motörhead"
                              << "Overkill"
                              << "Song.mp3";
    QTest::newRow("no title, Latin-1 file name") << "Café Noir.mp3"
                                                 << ""
                                                 << "Artist"
                                                 << "Album"
                                                 << "Café Noir.mp3";
    // The tag keeps the real name; only what is shown of it is escaped.
    QTest::newRow("no title, file name with a tab") << "Tab\tSong.mp3"
                                                    << ""
                                                    << "Artist"
                                                    << "Album"
                                                    << "Tab\tSong.mp3";
    QTest::newRow("no title, file name beyond Latin-1") << "Сплин - Романс.mp3"
                                                        << ""
                                                        << "Сплин"
                                                        << "Альбом"
                                                        << "Сплин - Романс.mp3";
  }

  void tagsAreCarriedOver() {
    QFETCH(QString, fileName);
    QFETCH(QString, title);
    QFETCH(QString, artist);
    QFETCH(QString, album);
    QFETCH(QString, expectedTitle);
    Mp3Format format = Format(48000, STEREO, 192, 0.5);
    format.title = title;
    format.artist = artist;
    format.album = album;
    const QString path = Place(NewFolder(), fileName, MakeMp3(format));

    const Outcome out = Check(path);
    QCOMPARE(out.result, CHECK_OK);
    const Tags tags = ReadTags(path);
    QVERIFY(tags.hasV2);
    QCOMPARE(tags.title, expectedTitle);
    QCOMPARE(tags.artist, artist);
    QCOMPARE(tags.album, album);
  }

  // The encoder of one file must not hand its tags on to the next.
  void untaggedFileAfterTaggedOneGetsNoTags() {
    const QString folder = NewFolder();
    Mp3Format tagged = Format(48000, STEREO, 192, 0.5);
    tagged.title = QStringLiteral("Romance");
    tagged.artist = QStringLiteral("Artist");
    tagged.album = QStringLiteral("Album");
    tagged.id3v1 = true;
    tagged.v1Title = "Romance";
    const QString first = Place(folder, QStringLiteral("Tagged.mp3"), MakeMp3(tagged));
    const QString second = Place(folder, QStringLiteral("Plain.mp3"), Faulty());
    QCOMPARE(Check(first).result, CHECK_OK);
    QCOMPARE(ReadTags(first).title, tagged.title);

    QCOMPARE(Check(second).result, CHECK_OK);
    const Tags tags = ReadTags(second);
    QVERIFY(!tags.any);
    QCOMPARE(tags.title, QString());
    QCOMPARE(tags.artist, QString());
    QCOMPARE(tags.album, QString());
  }

  void id3v1FieldsAreCarriedOver_data() {
    QTest::addColumn<QByteArray>("v1Title");
    QTest::addColumn<QByteArray>("v1Artist");
    QTest::addColumn<QByteArray>("expectedTitle");  // bytes, as an ID3v1 field holds them
    // Thirty bytes with no zero among them, one of them beyond ASCII.
    QTest::newRow("title of 30 bytes") << QByteArray("Caf\xe9 at the end of the street!") << QByteArray("Artist")
                                       << QByteArray("Caf\xe9 at the end of the street!");
    QTest::newRow("empty title") << QByteArray() << QByteArray("Mot\xf6rhead") << QByteArray("Song.mp3");
  }

  void id3v1FieldsAreCarriedOver() {
    QFETCH(QByteArray, v1Title);
    QFETCH(QByteArray, v1Artist);
    QFETCH(QByteArray, expectedTitle);
    QVERIFY(v1Title.isEmpty() || v1Title.size() == 30);
    Mp3Format format = Format(48000, STEREO, 192, 0.5);
    format.id3v1 = true;
    format.v1Title = v1Title;
    format.v1Artist = v1Artist;
    format.v1Album = "Album";
    const QString path = Place(NewFolder(), QStringLiteral("Song.mp3"), MakeMp3(format));

    QCOMPARE(Check(path).result, CHECK_OK);
    const Tags tags = ReadTags(path);
    QCOMPARE(tags.title, QString::fromLatin1(expectedTitle));
    QCOMPARE(tags.artist, QString::fromLatin1(v1Artist));
    QCOMPARE(tags.album, QStringLiteral("Album"));
    // The encoder's own ID3v1 tag at the end holds the very bytes.
    const QByteArray v1 = ReadFile(path).right(128);
    QVERIFY(v1.startsWith("TAG"));
    QCOMPARE(v1.mid(3, 30).left(expectedTitle.size()), expectedTitle);
  }

  // Year, comment, track and genre of the new ID3v1 tag, bytes 93 to 127: as the source's
  // ID3v1 tag held them, byte for byte, or else taken from its ID3v2 tag.
  void id3v1KeepsYearCommentTrackGenre_data() {
    QTest::addColumn<QStringList>("v2");       // KEY=VALUE texts of an ID3v2.3 tag; none: no tag
    QTest::addColumn<QByteArray>("v1");        // the source ID3v1 tag's last 35 bytes; none: no tag
    QTest::addColumn<QByteArray>("expected");  // the new file's
    // Year, the comment with an ID3v1.1 track in its last two bytes where there is one, genre.
    const auto fields = [](const QByteArray& year, const QByteArray& comment, int track, int genre) {
      QByteArray bytes = year.leftJustified(4, '\0', true) + comment.leftJustified(track ? 28 : 30, '\0', true);
      if (track) bytes += QByteArray(1, '\0') + char(track);
      return bytes + char(genre);
    };
    const QByteArray v11 = fields("1979", "A comment", 3, 17);
    QTest::newRow("ID3v1.1 only") << QStringList() << v11 << v11;
    // Kept as it stood, though TagLib would read no year and cut the comment to 28 bytes.
    const QByteArray v10 = fields("197?", "Thirty bytes of comment, full", 0, 200);
    QTest::newRow("ID3v1.0 only, 30-byte comment, odd year, genre beyond the list") << QStringList() << v10 << v10;
    QTest::newRow("ID3v2 only") << QStringList{"DATE=1999-05-01", "COMMENT=Live at home", "TRACKNUMBER=3/12",
                                               "GENRE=Hard Rock"}
                                << QByteArray() << fields("1999", "Live at home", 3, 79);
    QTest::newRow("ID3v2 only: a genre without a number, a track past 255, a comment beyond Latin-1")
        << QStringList{"DATE=2001", "COMMENT=Романс", "TRACKNUMBER=300", "GENRE=Vaporwave"} << QByteArray()
        << fields("2001", "", 0, 255);
    QTest::newRow("ID3v2 only: nothing but a title") << QStringList() << QByteArray() << fields("", "", 0, 255);
    QTest::newRow("both: ID3v1 wins") << QStringList{"DATE=2005", "COMMENT=From ID3v2", "TRACKNUMBER=5", "GENRE=Pop"}
                                      << v11 << v11;
  }

  void id3v1KeepsYearCommentTrackGenre() {
    QFETCH(QStringList, v2);
    QFETCH(QByteArray, v1);
    QFETCH(QByteArray, expected);
    const QString path = Place(NewFolder(), QStringLiteral("Song.mp3"), MakeMp3(Format(48000, STEREO, 192, 0.5)));
    {
      TagLib::MPEG::File file(QFile::encodeName(path).constData(), false);
      TagLib::PropertyMap texts;
      texts.insert("TITLE", TagLib::String("Title"));
      for (const QString& text : v2)
        texts.insert(text.section('=', 0, 0).toStdString(),
                     TagLib::String(text.section('=', 1).toStdString(), TagLib::String::UTF8));
      file.ID3v2Tag(true)->setProperties(texts);
      QVERIFY(file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v3));
    }
    if (!v1.isEmpty()) {
      QByteArray tag = "TAG" + QByteArray("Title").leftJustified(30, '\0') + QByteArray(60, '\0') + v1;
      QCOMPARE(tag.size(), 128);
      QVERIFY(WriteFile(path, ReadFile(path) + tag));
    }

    QCOMPARE(Check(path).result, CHECK_OK);
    const QByteArray tag = ReadFile(path).right(128);
    QVERIFY(tag.startsWith("TAG"));
    QCOMPARE(tag.mid(3, 30), QByteArray("Title").leftJustified(30, '\0'));
    QCOMPARE(tag.mid(93), expected);
  }

  // Every tag a tag editor shows survives, frame by frame, read back with TagLib; what
  // described the old stream (its length, encoder, event times, gapless figures) does not.
  void everyTagIsCarriedOver_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("tagged");
    QTest::newRow("ID3v2.3") << int(TagKind::Id3v23) << true;
    QTest::newRow("ID3v2.2") << int(TagKind::Id3v22) << true;
    QTest::newRow("ID3v2.4, UTF-8") << int(TagKind::Id3v24) << true;
    QTest::newRow("ID3v1 only") << int(TagKind::Id3v1) << true;
    QTest::newRow("APEv2 only") << int(TagKind::Ape) << true;
    QTest::newRow("no tag") << int(TagKind::Id3v23) << false;
  }

  void everyTagIsCarriedOver() {
    QFETCH(int, kind);
    QFETCH(bool, tagged);
    const auto tagKind = TagKind(kind);
    const QByteArray audio = MakeMp3(Format(48000, STEREO, 192, 0.5));
    const QByteArray source = tagged ? WithFullTag(audio, tagKind) : audio;
    QVERIFY(!source.isEmpty());
    const QString folder = NewFolder();
    const QString sourcePath = Place(folder, QStringLiteral("Source.bin"), source);
    const QString path = Place(folder, QStringLiteral("Song.mp3"), source);
    const QStringList before = Id3v2Frames(sourcePath);
    const QMap<QString, QString> sourceTexts = TagTexts(sourcePath, tagKind);
    if (tagged) QVERIFY(sourceTexts.size() >= 7);

    const Outcome out = Check(path);
    QCOMPARE(out.result, CHECK_OK);
    QVERIFY2(out.failure.isEmpty(), qPrintable(out.failure));
    QCOMPARE(Judge(path), CHECK_OK);
    const QByteArray repaired = ReadFile(path);
    QVERIFY(!Check(path).reencoded);  // a second run leaves it alone
    QCOMPARE(ReadFile(path), repaired);

    QStringList after = Id3v2Frames(path);
    const QMap<QString, QString> v1 = TagTexts(path, TagKind::Id3v1);
    if (!tagged) {
      QCOMPARE(after, QStringList());
      QVERIFY(v1.isEmpty());
      return;
    }
    // The new encoder names itself, as LAME does.
    const QStringList encoder = after.filter(QRegularExpression(QStringLiteral("^TSSE LAME ")));
    QCOMPARE(encoder.size(), 1);
    after.removeAll(encoder.first());
    if (tagKind == TagKind::Id3v1 || tagKind == TagKind::Ape) {
      // Every text as an ID3v2 frame; MP3Gain's record of the old frames' gains stays behind.
      QMap<QString, QString> texts = TagTexts(path, TagKind::Id3v23);
      texts.remove(QStringLiteral("ENCODING"));  // the encoder's name
      for (auto it = sourceTexts.begin(); it != sourceTexts.end(); ++it)
        if (!it.key().startsWith(QStringLiteral("MP3GAIN_")))
          QVERIFY2(texts.value(it.key()) == it.value(), qPrintable(it.key() + ": " + texts.value(it.key())));
      QCOMPARE(texts.size(), sourceTexts.size() - int(sourceTexts.contains(QStringLiteral("MP3GAIN_MINMAX"))));
    } else {
      QStringList expected;
      for (QString frame : before) {
        static const QRegularExpression oldStream(QStringLiteral("^(TLEN|TSSE|ETCO|MLLT) |^COMM eng \"iTunSMPB\""));
        if (oldStream.match(frame).hasMatch()) continue;
        // ID3v2.3 has no mood frame: a user-defined text under the name tag editors show.
        frame.replace(QRegularExpression(QStringLiteral("^TMOO ")), QStringLiteral("TXXX MOOD|"));
        expected << frame;
      }
      expected.sort();
      QCOMPARE(after, expected);
      QVERIFY(after.filter(QRegularExpression(QStringLiteral("^APIC "))).size() == 2);
    }
    // The ID3v1 tag holds title, artist and album where they fit Latin-1.
    const QString title = TagTexts(path, TagKind::Id3v23).value(QStringLiteral("TITLE"));
    const bool latin1 = std::all_of(title.begin(), title.end(), [](QChar c) { return c.unicode() <= 0xff; });
    QCOMPARE(v1.value(QStringLiteral("TITLE")), latin1 ? title : QString());
    QCOMPARE(v1.value(QStringLiteral("ARTIST")), QStringLiteral("Motörhead"));
  }

  // The new tag is ID3v2.3, its texts Latin-1 where they fit and UTF-16 where they do not.
  void newTagIsId3v23WithLatin1OrUtf16() {
    const QString path = Place(NewFolder(), QStringLiteral("Song.mp3"),
                               WithFullTag(MakeMp3(Format(48000, STEREO, 192, 0.5)), TagKind::Id3v24));
    QCOMPARE(Check(path).result, CHECK_OK);
    const QByteArray bytes = ReadFile(path);
    QVERIFY(bytes.startsWith(QByteArray("ID3\x03\0", 5)));
    // Each text frame's encoding byte follows its 10-byte header.
    const auto encodingOf = [&](const char* id) {
      const qsizetype at = bytes.indexOf(id);
      return at < 0 ? -1 : int(bytes[at + 10]);
    };
    QCOMPARE(encodingOf("TPE1"), 0);  // Motörhead
    QCOMPARE(encodingOf("TIT2"), 1);  // Романс
    QCOMPARE(encodingOf("TCOM"), 1);
    QCOMPARE(encodingOf("TRCK"), 0);
  }

  // The card fills up with the new file's tag, a large picture in front of little audio.
  void cardFullWithTheTag() {
    Mp3Format format = Format(48000, STEREO, 192, 0.2);
    format.title = QStringLiteral("Title");
    format.pictureBytes = 200 * 1024;
    const QString folder = NewFolder();
    const QString path = Place(folder, QStringLiteral("Song.mp3"), MakeMp3(format));
    const Listing before = ListFolder(folder);
    bool limited = false;
    const Outcome out = CheckWithLimit(path, RLIMIT_FSIZE, 100 * 1024, false, &limited);  // the PCM fits
    QVERIFY(limited);
    VerifyFailedCleanly(out, folder, before);
    QVERIFY2(out.failure.contains(QStringLiteral("new file")), qPrintable(out.failure));
    QCOMPARE(Check(path).result, CHECK_OK);
    QCOMPARE(ReadTags(path).title, QStringLiteral("Title"));
  }

  // A source with a LAME header decodes to exactly its length, and so does its repair, from
  // the first sample on: no silence in front, nothing cut at the end.
  void repairKeepsTheLength_data() {
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("mode");
    QTest::addColumn<double>("seconds");
    QTest::newRow("48000 stereo, 10 s") << 48000 << int(STEREO) << 10.0;
    QTest::newRow("22050 mono") << 22050 << int(MONO) << 3.0;
    QTest::newRow("32000 joint stereo") << 32000 << int(JOINT_STEREO) << 3.0;
  }

  void repairKeepsTheLength() {
    QFETCH(int, rate);
    QFETCH(int, mode);
    QFETCH(double, seconds);
    Mp3Format format = Format(rate, MPEG_mode(mode), 128, seconds);
    format.lameHeader = true;
    const QString path = Place(NewFolder(), QStringLiteral("Song.mp3"), MakeMp3(format));
    const Decoded source = Decode(path);
    QCOMPARE(source.frames(), qint64(std::lround(seconds * rate)));

    const Outcome out = Check(path);
    QCOMPARE(out.result, CHECK_OK);
    const Decoded d = Decode(path);
    QCOMPARE(d.rate, 44100L);
    QVERIFY2(std::abs(d.frames() - std::lround(seconds * 44100)) <= 88, qPrintable(QString::number(d.frames())));
    QCOMPARE(Decode(path).bitrate, 128);  // a constant bit rate stays as it was
    // The tone (12000 at its peak) is there within the first 2 ms.
    short loudest = 0;
    for (qint64 i = 0; i < 88; ++i) loudest = std::max(loudest, short(std::abs(d.pcm[std::size_t(i * d.channels)])));
    QVERIFY2(loudest > 6000, qPrintable(QString::number(loudest)));
  }

  // A source that decodes louder than full scale keeps its peaks: no clipping, whose bursts
  // would show above 8 kHz where the source has nothing.
  void loudSourceIsNotClipped() {
    const QString path = Place(NewFolder(), QStringLiteral("Loud.mp3"), LoudMpeg2(1.43F, 2.0));
    long sourceRate = 0, repairRate = 0;
    const std::vector<float> source = DecodeFloat(path, &sourceRate);
    QVERIFY(source.size() > 24000);
    const float sourcePeak = *std::max_element(source.begin(), source.end());
    QVERIFY2(sourcePeak > 1.3F, qPrintable(QString::number(sourcePeak)));
    const double sourceHigh = LevelAbove(source, sourceRate, 8000);

    QCOMPARE(Check(path).result, CHECK_OK);
    const std::vector<float> repair = DecodeFloat(path, &repairRate);
    QCOMPARE(repairRate, 44100L);
    const float peak = *std::max_element(repair.begin(), repair.end());
    QVERIFY2(std::abs(peak - sourcePeak) < 0.1F, qPrintable(QStringLiteral("%1 from %2").arg(peak).arg(sourcePeak)));
    const double high = LevelAbove(repair, repairRate, 8000);
    QVERIFY2(high < std::max(sourceHigh + 10, -80.0),
             qPrintable(QStringLiteral("%1 dB above 8 kHz, the source %2 dB").arg(high).arg(sourceHigh)));
  }

  // A variable bit rate source with a quiet start: its first frame says 32 kbit/s, the stream
  // has far more. The encoder is asked for its average, however the stream tells it.
  void variableBitrateGetsTheAverage_data() {
    QTest::addColumn<QString>("header");
    QTest::newRow("Xing") << "Xing";
    QTest::newRow("VBRI") << "VBRI";
    QTest::newRow("none") << "none";
  }

  void variableBitrateGetsTheAverage() {
    QFETCH(QString, header);
    Mp3Format format = Format(48000, JOINT_STEREO, 0, 3.0);
    format.vbr = true;
    format.xingHeader = header == QStringLiteral("Xing");
    format.quietStart = 1.0;
    format.toneHz = 3000;
    QByteArray audio = MakeMp3(format);
    const QString folder = NewFolder();
    const Decoded plain = Decode(Place(folder, QStringLiteral("plain.bin"), audio));
    if (header == QStringLiteral("VBRI")) audio = WithVbriHeader(audio, quint32(plain.frames() / 1152));
    const double average = double(audio.size()) * 8 / plain.seconds() / 1000;
    // The tags in front do not count.
    const QString path = Place(folder, QStringLiteral("Song.mp3"), WithFullTag(audio, TagKind::Id3v23));
    SongProbe probe;
    QCOMPARE(probe.Probe(QFile::encodeName(path)).kind, CHECK_OK);
    const int first = probe.Facts().frameInfo.bitrate;
    probe.Release();

    const Outcome out = Check(path);
    QCOMPARE(out.result, CHECK_OK);
    const QStringList status = out.FileStatuses().filter(QStringLiteral("resampling"));
    QCOMPARE(status.size(), 1);
    const int requested = status.first().section('@', 1).remove(QStringLiteral("kBit/s")).trimmed().toInt();
    const auto [below, above] = LegalAround(average);
    QVERIFY2(requested == below || requested == above,
             qPrintable(QStringLiteral("%1 kbit/s for an average of %2, the first frame %3")
                            .arg(requested)
                            .arg(average)
                            .arg(first)));
    QVERIFY2(below > 2 * first, qPrintable(QStringLiteral("average %1, first frame %2").arg(average).arg(first)));
  }

  // The setting as it stands when the original is set aside decides, also when it changed
  // while the song was decoded and encoded.
  void keepOriginals_data() {
    QTest::addColumn<bool>("keep");
    QTest::addColumn<bool>("earlierBackup");
    QTest::addColumn<bool>("changedDuringRepair");
    QTest::newRow("kept") << true << false << false;
    QTest::newRow("removed") << false << false << false;
    QTest::newRow("kept, over an earlier backup") << true << true << false;
    QTest::newRow("removed, with an earlier backup") << false << true << false;
    QTest::newRow("ticked during the repair") << true << false << true;
    QTest::newRow("cleared during the repair") << false << false << true;
  }

  void keepOriginals() {
    QFETCH(bool, keep);
    QFETCH(bool, earlierBackup);
    QFETCH(bool, changedDuringRepair);
    const QString folder = NewFolder();
    const QByteArray source = Faulty();
    const QString path = Place(folder, QStringLiteral("Song.mp3"), source);
    if (earlierBackup) QVERIFY(WriteFile(path + QStringLiteral(".old"), "left by an earlier run"));
    m_keepOriginals = changedDuringRepair ? !keep : keep;
    if (changedDuringRepair) Faults::Call(FaultPoint::SetAside, [this, keep] { m_keepOriginals = keep; });

    const Outcome out = Check(path);
    QCOMPARE(out.result, CHECK_OK);
    const Listing after = ListFolder(folder);
    QStringList expected{QStringLiteral("Song.mp3")};
    if (keep) expected << QStringLiteral("Song.mp3.old");
    QCOMPARE(after.keys(), expected);
    if (keep) QVERIFY(after.value(QStringLiteral("Song.mp3.old")) == source);
    QVERIFY(after.value(QStringLiteral("Song.mp3")) != source);
    QCOMPARE(Judge(path), CHECK_OK);
  }

  // A repair without a keep-originals setting keeps the original; a window that is gone hears
  // nothing of the repair, which goes on all the same.
  void withoutASettingTheOriginalIsKept() {
    const QString folder = NewFolder();
    const QByteArray source = Faulty();
    const QString path = Place(folder, QStringLiteral("Song.mp3"), source);
    auto window = std::make_unique<QObject>();
    bool asked = false;
    SongRepair repair;
    repair.ReportTo(MessageTarget::For(window.get(), [&](const RunEvent&) { asked = true; }));
    window.reset();

    QCOMPARE(repair.Probe().Probe(QFile::encodeName(path)).kind, CHECK_OK);
    QCOMPARE(repair.Probe().Verdict().kind, CHECK_RATE_HIGH);
    QCOMPARE(repair.Reencode(nullptr).kind, CHECK_OK);
    repair.Probe().Release();
    QCoreApplication::sendPostedEvents();
    QVERIFY(!asked);
    const Listing after = ListFolder(folder);
    QCOMPARE(after.keys(), (QStringList{QStringLiteral("Song.mp3"), QStringLiteral("Song.mp3.old")}));
    QVERIFY(after.value(QStringLiteral("Song.mp3.old")) == source);
    QCOMPARE(Judge(path), CHECK_OK);
  }

  // What the window sees of one re-encoding, event by event.
  void eventsOfOneReencoding() {
    const QByteArray source = Faulty(1.0);
    const QString path = Place(NewFolder(), QStringLiteral("Song.mp3"), source);
    const Decoded decoded = Decode(path);
    QVERIFY(decoded.ok);
    const Outcome out = Check(path);
    QCOMPARE(out.result, CHECK_OK);
    const std::vector<Event>& e = out.events;

    std::size_t i = 0;
    const auto at = [&](int message) { return i < e.size() && e[i].message == message; };
    QVERIFY(at(WM_FILE_STATUS) && e[i].text == QStringLiteral("decoding file..."));
    ++i;
    QVERIFY(at(WM_FILE_PROGRESS) && e[i].value == 0);
    ++i;
    // The walk over the song, then the decoding straight into the encoder: each a value only
    // where it changes, rising with the source read, to 1000.
    const auto rising = [&] {
      int last = 0, steps = 0;
      for (; at(WM_FILE_PROGRESS) && e[i].value != 0; ++i, ++steps) {
        if (e[i].value <= last || e[i].value > 1000) return -1;
        last = e[i].value;
      }
      return last == 1000 ? steps : -1;
    };
    const int walked = rising();
    QVERIFY2(walked >= int(source.size() / 4096), qPrintable(QString::number(walked)));
    QVERIFY(at(WM_FILE_PROGRESS) && e[i].value == 0);
    ++i;
    QVERIFY(at(WM_FILE_STATUS));
    QCOMPARE(e[i].text, QStringLiteral("resampling Song.mp3 from 48000Hz to 44100Hz @ 192kBit/s"));
    ++i;
    const int encoded = rising();
    QCOMPARE(encoded, walked);
    QVERIFY(at(WM_FILE_STATUS) && e[i].text.isEmpty());
    ++i;
    QCOMPARE(i, e.size());  // the progress stays at its last value
  }

  // Nothing of a longer song reaches a shorter one, and nothing goes to the temporary folder,
  // after success or failure.
  void oneRepairLeavesNothingForTheNext() {
    const QString folder = NewFolder();
    const QString longer = Place(folder, QStringLiteral("Long.mp3"), Faulty(2.0));
    const QString shorter = Place(folder, QStringLiteral("Short.mp3"), Faulty(0.5));
    const Decoded shortSource = Decode(shorter);
    QVERIFY(shortSource.ok);
    const QStringList before = TempFolderEntries();  // the test's own folders

    QCOMPARE(Check(longer).result, CHECK_OK);
    QCOMPARE(TempFolderEntries(), before);
    Faults::Arm(FaultPoint::Write, "/Song.mp3.murvel-new");
    QCOMPARE(Check(Place(folder, QStringLiteral("Song.mp3"), Faulty())).result, CHECK_REENCODE_FAILED);
    Faults::Disarm();
    QCOMPARE(TempFolderEntries(), before);
    QCOMPARE(Check(shorter).result, CHECK_OK);
    VerifyRepaired(shorter, shortSource);
    QCOMPARE(TempFolderEntries(), before);
  }

  // Every point where the re-encoding can fail, made to fail through the test seam where
  // the file system or the encoder cannot be made to fail for real.
  void failureLeavesTheCardAsItWas_data() {
    QTest::addColumn<int>("point");
    QTest::addColumn<QByteArray>("suffix");
    QTest::addColumn<int>("skip");
    QTest::addColumn<bool>("earlierBackup");
    QTest::addColumn<bool>("keep");
    QTest::addColumn<double>("seconds");
    const auto row = [](const char* name, FaultPoint point, const char* suffix, int skip = 0, bool earlier = false,
                        bool keep = false, double seconds = 0.5) {
      QTest::newRow(name) << int(point) << QByteArray(suffix) << skip << earlier << keep << seconds;
    };
    row("seek in the source", FaultPoint::Seek, "/Song.mp3");
    row("read of the source", FaultPoint::Read, "/Song.mp3");
    row("later read of the source", FaultPoint::Read, "/Song.mp3", 3);
    row("encoder init", FaultPoint::EncoderInit, "");
    row("encoder settings", FaultPoint::EncoderParams, "");
    row("first write of the new file", FaultPoint::Write, "/Song.mp3.murvel-new");
    // The new file is written in large pieces: a song of 8 s takes two, then its LAME header.
    row("later write of the new file", FaultPoint::Write, "/Song.mp3.murvel-new", 1, false, false, 8.0);
    row("later write of the new file, with an earlier backup", FaultPoint::Write, "/Song.mp3.murvel-new", 1, true,
        false, 8.0);
    row("write of the new file's LAME header", FaultPoint::Write, "/Song.mp3.murvel-new", 2, false, false, 8.0);
    row("encode call", FaultPoint::Encode, "");
    row("later encode call", FaultPoint::Encode, "", 10);
    row("encoder flush", FaultPoint::EncoderFlush, "");
    row("seek to the new file's LAME header", FaultPoint::Seek, "/Song.mp3.murvel-new", 0, false, false, 8.0);
    row("flush of the new file", FaultPoint::Flush, "/Song.mp3.murvel-new");
    row("close of the new file", FaultPoint::Close, "/Song.mp3.murvel-new");
    row("write of the original's copy", FaultPoint::Write, "/Song.mp3.murvel-old", 0, false, true);
    row("write of the original's copy, over an earlier backup", FaultPoint::Write, "/Song.mp3.murvel-old", 0, true,
        true);
    row("flush of the original's copy", FaultPoint::Flush, "/Song.mp3.murvel-old", 0, false, true);
    row("close of the source", FaultPoint::Close, "/Song.mp3");
    row("close of the source, original kept", FaultPoint::Close, "/Song.mp3", 0, true, true);
    row("marking the new file complete", FaultPoint::Rename, "/Song.mp3.murvel-new");
    row("marking the new file complete, original kept", FaultPoint::Rename, "/Song.mp3.murvel-new", 0, true, true);
  }

  void failureLeavesTheCardAsItWas() {
    QFETCH(int, point);
    QFETCH(QByteArray, suffix);
    QFETCH(int, skip);
    QFETCH(bool, earlierBackup);
    QFETCH(bool, keep);
    QFETCH(double, seconds);
    const QString folder = NewFolder();
    const QByteArray source = Faulty(seconds);
    const QString path = Place(folder, QStringLiteral("Song.mp3"), source);
    if (earlierBackup) QVERIFY(WriteFile(path + QStringLiteral(".old"), "left by an earlier run"));
    const Listing before = ListFolder(folder);
    m_keepOriginals = keep;

    // Armed once the probe is done, so only the re-encoding's own operations count.
    const Outcome out = Check(path, [&](SongProbe&) { Faults::Arm(FaultPoint(point), suffix, skip); });
    Faults::Disarm();
    VerifyReportedFailure(out);
    QCOMPARE(ReadFile(path), source);
    VerifySameListing(folder, before);
    if (QTest::currentTestFailed()) return;

    // Nothing is left held: the next re-encoding of the same file works.
    QCOMPARE(Check(path).result, CHECK_OK);
    QCOMPARE(Judge(path), CHECK_OK);
  }

  // What the song becomes under the repair, at the moment its original is set aside or just
  // after it was written over: another program's hand leaves it as that program made it, and
  // a card that holds other bytes than were written fails the repair with the new file kept.
  void songNotAsWrittenIsNeverRepaired_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("cause");
    QTest::addColumn<bool>("keep");
    QTest::newRow("written to in place") << "append"
                                         << "changed while it was repaired" << false;
    QTest::newRow("written to in place, original kept") << "append"
                                                        << "changed while it was repaired" << true;
    QTest::newRow("replaced under its name") << "replace"
                                             << "changed while it was repaired" << false;
    QTest::newRow("given a second name") << "link"
                                         << "has another link" << false;
    QTest::newRow("the card loses a write") << "lose"
                                            << "what the card holds differs" << true;
  }

  void songNotAsWrittenIsNeverRepaired() {
    QFETCH(QString, change);
    QFETCH(QString, cause);
    QFETCH(bool, keep);
    const QString folder = NewFolder();
    const QByteArray source = Faulty(), theirs = Faulty(0.3);
    const QString path = Place(folder, QStringLiteral("Song.mp3"), source);
    m_keepOriginals = keep;
    QByteArray lost;
    if (change == QLatin1String("lose")) {
      Faults::Call(FaultPoint::ReadBack, [&] {
        QFile song(path);
        lost = ReadFile(path);
        if (song.open(QIODevice::ReadWrite)) song.resize(song.size() / 2);
      });
    } else {
      Faults::Call(FaultPoint::SetAside, [&] {
        if (change == QLatin1String("append")) {
          QFile song(path);
          if (song.open(QIODevice::Append)) song.write("!");
        } else if (change == QLatin1String("replace")) {
          if (WriteFile(path + ".theirs", theirs)) ::rename(qPrintable(path + ".theirs"), qPrintable(path));
        } else {
          ::link(qPrintable(path), qPrintable(folder + "/elsewhere.mp3"));
        }
      });
    }
    const Outcome out = Check(path);
    Faults::Disarm();
    QVERIFY(out.reencoded);
    QVERIFY2(out.failure.contains(cause), qPrintable(out.failure));
    const QStringList left = QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    if (change == QLatin1String("lose")) {
      // The new file stays, proven whole, for the next run, which puts the song right.
      QCOMPARE(out.result, CHECK_WRITE_FAILED);
      QVERIFY2(out.failure.contains("the next run finishes the repair from Song.mp3.murvel-done"),
               qPrintable(out.failure));
      QCOMPARE(left, (QStringList{"Song.mp3", "Song.mp3.murvel-done", "Song.mp3.murvel-old"}));
      const Replacement::Recovery recovery = Replacement(QFile::encodeName(path), &m_keepOriginals).Recover(false);
      QVERIFY(recovery.found);
      QVERIFY2(recovery.result.Ok(), qPrintable(recovery.result.cause));
      QCOMPARE(ReadFile(path), lost);
      QCOMPARE(ReadFile(path + ".old"), source);
      return;
    }
    QCOMPARE(out.result, CHECK_REENCODE_FAILED);
    if (change == QLatin1String("append")) QCOMPARE(ReadFile(path), source + '!');
    if (change == QLatin1String("replace")) QCOMPARE(ReadFile(path), theirs);
    if (change == QLatin1String("link")) QCOMPARE(ReadFile(folder + "/elsewhere.mp3"), source);
    QStringList expected{"Song.mp3"};
    if (change == QLatin1String("link")) expected << "elsewhere.mp3";
    QCOMPARE(left, expected);
  }

  // A repair given up before the new file was marked complete, whose new file cannot be
  // removed: the cause says so, the song stays as it was, and the next run removes the new file.
  void unremovableNewFileIsToldAndLeftForTheNextRun() {
    const QString folder = NewFolder();
    const QByteArray source = Faulty();
    const QString path = Place(folder, QStringLiteral("Song.mp3"), source);
    // The kept original's name is taken by a folder: the repair stops as the original is set aside.
    QVERIFY(QDir(folder).mkdir(QStringLiteral("Song.mp3.old")));
    m_keepOriginals = true;
    Faults::Call(FaultPoint::SetAside, [] { Faults::Arm(FaultPoint::Remove, "/Song.mp3.murvel-new"); });
    const Outcome out = Check(path);
    Faults::Disarm();
    QCOMPARE(out.result, CHECK_REENCODE_FAILED);
    QCOMPARE(out.failure, QStringLiteral("cannot keep the original as Song.mp3.old: Not a regular file; the "
                                         "unfinished new file could not be removed"));
    QCOMPARE(ReadFile(path), source);
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name),
             (QStringList{"Song.mp3", "Song.mp3.murvel-new"}));
    const Replacement::Recovery recovery = Replacement(QFile::encodeName(path), &m_keepOriginals).Recover(false);
    QVERIFY(recovery.found);
    QVERIFY2(recovery.result.Ok(), qPrintable(recovery.result.cause));
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name), QStringList{"Song.mp3"});
    QCOMPARE(ReadFile(path), source);
  }

  // Real faults from a lowered process limit: a full card (file size) or no file
  // descriptor left. Lowered at the start, or as the original is set aside.
  void realFaultsLeaveTheCardAsItWas_data() {
    QTest::addColumn<int>("resource");
    QTest::addColumn<qint64>("limit");  // -1: the lowest free file descriptor at that moment
    QTest::addColumn<bool>("atSetAside");
    QTest::addColumn<QString>("cause");
    QTest::newRow("card full while encoding") << int(RLIMIT_FSIZE) << qint64(4096) << false << "the new file";
  }

  void realFaultsLeaveTheCardAsItWas() {
    QFETCH(int, resource);
    QFETCH(qint64, limit);
    QFETCH(bool, atSetAside);
    QFETCH(QString, cause);
    const QString folder = NewFolder();
    const QString path = Place(folder, QStringLiteral("Song.mp3"), Faulty());
    const Listing before = ListFolder(folder);

    bool limited = false;
    const Outcome out = CheckWithLimit(path, LimitGuard::Resource(resource), limit, atSetAside, &limited);
    QVERIFY(limited);
    VerifyFailedCleanly(out, folder, before);
    QVERIFY2(out.failure.contains(cause), qPrintable(out.failure));
    QCOMPARE(Check(path).result, CHECK_OK);
  }

  // A file that turns up at the backup path while the song is repaired is never replaced: a
  // kept original then waits under its scratch name, with the complete new file, for the next
  // run, and the log says so.
  void backupPathTakenMeanwhile() {
    for (bool keep : {false, true}) {
      const QString folder = NewFolder();
      const QByteArray source = Faulty();
      const QString path = Place(folder, QStringLiteral("Song.mp3"), source);
      const QString backup = path + QStringLiteral(".old");
      m_keepOriginals = keep;
      Faults::Call(FaultPoint::SetAside, [&] { WriteFile(backup, "turned up meanwhile"); });
      const Outcome out = Check(path);
      QCOMPARE(out.result, CHECK_OK);
      QCOMPARE(Judge(path), CHECK_OK);
      QCOMPARE(ReadFile(backup), QByteArray("turned up meanwhile"));
      QStringList expected{QStringLiteral("Song.mp3"), QStringLiteral("Song.mp3.old")};
      QStringList logged;
      for (const Event& e : out.events)
        if (e.message == WM_CHECK_LOG) logged << e.text;
      if (keep) {
        expected << QStringLiteral("Song.mp3.murvel-done") << QStringLiteral("Song.mp3.murvel-old");
        QCOMPARE(ReadFile(path + QStringLiteral(".murvel-old")), SealedCopy(source, "Song.mp3"));
        QCOMPARE(logged, QStringList{"Could not keep backup! Song.mp3.old (" +
                                     QString::fromLocal8Bit(std::strerror(EEXIST)) + ")"});
      } else {
        QCOMPARE(logged, QStringList());
      }
      expected.sort();
      QCOMPARE(ListFolder(folder).keys(), expected);
    }
  }

  // A file of someone else's under a scratch name is never replaced: the repair fails and
  // the card is as it was.
  void scratchNameTaken_data() {
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<bool>("keep");
    QTest::newRow("the new file's") << ".murvel-new" << false;
    QTest::newRow("the complete new file's") << ".murvel-done" << false;
    QTest::newRow("the original's copy's") << ".murvel-old" << true;
  }

  void scratchNameTaken() {
    QFETCH(QString, suffix);
    QFETCH(bool, keep);
    const QString folder = NewFolder();
    const QString path = Place(folder, QStringLiteral("Song.mp3"), Faulty());
    QVERIFY(WriteFile(path + QStringLiteral(".old"), "left by an earlier run"));
    QVERIFY(WriteFile(path + suffix, "someone else's"));
    m_keepOriginals = keep;
    const Listing before = ListFolder(folder);
    VerifyFailedCleanly(Check(path), folder, before);
  }

  // A folder where the backup would go stays the user's: a repair that keeps the original
  // fails before it changes anything; one that does not need the name goes ahead.
  void folderInTheWayOfTheBackup() {
    const QString folder = NewFolder();
    const QString path = Place(folder, QStringLiteral("Song.mp3"), Faulty());
    QVERIFY(WriteFile(path + QStringLiteral(".old/inside.txt"), "a folder of the user's"));
    const Listing before = ListFolder(folder);
    const QByteArray inside = ReadFile(path + QStringLiteral(".old/inside.txt"));
    m_keepOriginals = true;
    VerifyFailedCleanly(Check(path), folder, before);
    m_keepOriginals = false;
    QCOMPARE(Check(path).result, CHECK_OK);
    QCOMPARE(Judge(path), CHECK_OK);
    QCOMPARE(ReadFile(path + QStringLiteral(".old/inside.txt")), inside);
  }

  // The transcoder alone, on a song in a plain folder: it makes the complete new file in the file
  // it is given, the very bytes a repair puts on the card, and touches nothing beside the song.
  void transcoderInAPlainFolder_data() {
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<bool>("mpeg");
    QTest::newRow("MP3, ID3v2.3 tag") << WithFullTag(Faulty(1.0), TagKind::Id3v23) << true;
    QTest::newRow("FLAC, Vorbis comments")
        << MakeWithFfmpeg({"-c:a", "flac", "-f", "flac"}, 1.0, 48000, FullFfmpegTags()) << false;
  }

  void transcoderInAPlainFolder() {
    QFETCH(QByteArray, source);
    QFETCH(bool, mpeg);
    const QString folder = NewFolder();
    const QString path = Place(folder, QStringLiteral("Song.mp3"), source);
    const QString made = NewFolder() + QStringLiteral("/made");
    SongProbe probe;
    QCOMPARE(probe.Probe(QFile::encodeName(path)).kind, CHECK_OK);
    Transcoder transcoder;
    File target;
    QVERIFY(target.CreateNew(QFile::encodeName(made)));
    const Result started = transcoder.Start(probe.Source(), probe.Facts());
    QVERIFY2(started.Ok(), qPrintable(started.cause));
    const Result written = transcoder.WriteTo(target);
    QVERIFY2(written.Ok(), qPrintable(written.cause));
    QVERIFY(target.Close());
    probe.Release();
    QCOMPARE(ListFolder(folder), (Listing{{QStringLiteral("Song.mp3"), source}}));
    VerifyRepaired(made, mpeg ? Decode(path) : DecodeWithFfmpeg(path));
    QCOMPARE(ReadTags(made).title, mpeg ? ReadTags(path).title : FullFfmpegTags().value("title"));

    QCOMPARE(Check(path).result, CHECK_OK);
    QCOMPARE(ReadFile(path), ReadFile(made));
  }

  // The per-file bar of a long song: each phase starts at 0 and posts a value only when it
  // changes, at most 1,001 of them, however many pieces the song is read in (over 1,001 here).
  void progressOfALongSong_data() {
    QTest::addColumn<QByteArray>("song");
    QTest::addColumn<int>("phases");  // of the bar, the last one reading the song
    // 105 s of MPEG audio in 4.2 MB: its frames walked, the encoder then refused.
    const QByteArray piece = MakeMp3(Format(48000, STEREO, 320, 5.0));
    QTest::newRow("MPEG, walked") << piece.repeated(21) << 1;
    // 3 s of 192 kHz float samples in 4.6 MB, read whole: no walk, then the encoding.
    QTest::newRow("WAVE, repaired") << MakeWithFfmpeg({"-ac", "2", "-c:a", "pcm_f32le", "-f", "wav"}, 3.0, 192000) << 2;
  }

  void progressOfALongSong() {
    QFETCH(QByteArray, song);
    QFETCH(int, phases);
    QVERIFY(song.size() > 4 * 1024 * 1024);
    const QString path = Place(NewFolder(), QStringLiteral("Song.mp3"), song);
    const Outcome out = Check(path, [&](SongProbe&) {
      if (phases == 1) Faults::Arm(FaultPoint::EncoderInit);
    });
    QCOMPARE(out.result, phases == 1 ? CHECK_REENCODE_FAILED : CHECK_OK);
    QList<QList<int>> seen;
    for (const Event& e : out.events) {
      if (e.message != WM_FILE_PROGRESS) continue;
      if (e.value == 0) seen.append(QList<int>());
      QVERIFY(!seen.isEmpty());
      seen.last().append(e.value);
    }
    QCOMPARE(seen.size(), phases);
    for (qsizetype phase = 0; phase < seen.size(); ++phase) {
      const QList<int>& values = seen[phase];
      QVERIFY2(values.size() <= 1001, qPrintable(QString::number(values.size())));
      QVERIFY(std::is_sorted(values.cbegin(), values.cend()));
      QCOMPARE(std::adjacent_find(values.cbegin(), values.cend()), values.cend());
      // A phase that reads the song reads it to its end.
      if (values.size() > 1) QCOMPARE(values.last(), 1000);
    }
    QVERIFY(seen.last().size() > 1);
  }

  // A repair needs nothing of the temporary folder: it may be missing, or a read-only tmpfs
  // with no room at all.
  void temporaryFolderIsNotNeeded() {
    QTemporaryDir small;
    const QByteArray at = QFile::encodeName(small.path());
    const bool mounted = geteuid() == 0 && ::mount("tmpfs", at.constData(), "tmpfs", MS_RDONLY, "size=4k") == 0;
    for (const QString& temporary : {m_root.filePath(QStringLiteral("no such folder")), small.path()}) {
      if (temporary == small.path() && !mounted) {
        qInfo("no small tmpfs (it needs root): the repair is tried with a missing temporary folder only");
        continue;
      }
      const QString path = Place(NewFolder(), QStringLiteral("Song.mp3"), Faulty(2.0));
      const Decoded source = Decode(path);
      const QByteArray saved = qgetenv("TMPDIR");
      qputenv("TMPDIR", QFile::encodeName(temporary));
      const Outcome out = Check(path);
      qputenv("TMPDIR", saved);
      QCOMPARE(out.result, CHECK_OK);
      VerifyRepaired(path, source);
    }
    if (mounted) {
      QCOMPARE(QDir(small.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
      ::umount(at.constData());
    }
  }

  // The new file's scratch name taken by a folder: nothing of it is touched.
  void folderInTheWayOfTheNewFile() {
    const QString folder = NewFolder();
    const QString path = Place(folder, QStringLiteral("Song.mp3"), Faulty());
    QVERIFY(WriteFile(path + QStringLiteral(".murvel-new/inside.txt"), "a folder of the user's"));
    const Listing before = ListFolder(folder);
    const Outcome out = Check(path);
    VerifyFailedCleanly(out, folder, before);
    QVERIFY2(out.failure.contains(QStringLiteral("cannot create the new file")), qPrintable(out.failure));
    QCOMPARE(ReadFile(path + QStringLiteral(".murvel-new/inside.txt")), QByteArray("a folder of the user's"));
  }

  // A stream with no audio to decode cannot be re-encoded: the file stays exactly as it is.
  void undecodableStreamsStay_data() {
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<int>("verdict");
    QTest::addColumn<QString>("cause");

    // A tagged variable-bit-rate file at 22050 Hz cut short after its first audio frame: the
    // decoder drops the encoder's delay announced in the Info frame, which is longer than
    // that one frame, so not one sample comes out.
    Mp3Format format = Format(22050, MONO, 0);
    format.vbr = true;
    format.title = QStringLiteral("A song that was cut short while it was being copied to the card");
    format.artist = QStringLiteral("Its artist");
    const QByteArray whole = MakeMp3(format);
    const qsizetype info = whole.indexOf("\xff\xf3");
    const int infoLength = Mpeg2Layer3FrameLength(whole, info);
    const int audioLength = infoLength > 0 ? Mpeg2Layer3FrameLength(whole, info + infoLength) : -1;
    QByteArray cut;
    if (audioLength > 0) cut = whole.left(info + infoLength + audioLength + 8);
    QTest::newRow("truncated, no audio") << cut << int(CHECK_RATE_LOW) << "no audio could be decoded";
  }

  void undecodableStreamsStay() {
    QFETCH(QByteArray, source);
    QFETCH(int, verdict);
    QFETCH(QString, cause);
    QVERIFY(source.size() >= 600);
    const QString folder = NewFolder();
    const QString path = Place(folder, QStringLiteral("Song.mp3"), source);
    const Listing before = ListFolder(folder);
    const Outcome out = Check(path);
    QCOMPARE(out.probe, CHECK_OK);
    QCOMPARE(int(out.verdict), verdict);
    VerifyFailedCleanly(out, folder, before);
    QCOMPARE(out.failure, cause);
  }

  // Damaged streams and streams whose format changes: the repair keeps every second that
  // decodes, each stretch converted to 44100 Hz stereo, and names the damage it skipped.
  void wholeSongIsRepaired_data() {
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<bool>("firstFramePasses");  // judged by its first frame alone, it would stay
    QTest::addColumn<QString>("damage");         // a pattern of the log line; empty: none
    QTest::addColumn<QByteArray>("clean");       // the song before its damage, if any
    QTest::addColumn<double>("taken");           // seconds of the frames that the damage touched
    QTest::addColumn<int>("inserted");           // bytes of damage put between the song's bytes

    const QByteArray song = Faulty(3.0);  // 48 kHz, 576 bytes a frame
    const QByteArray at44 = MakeMp3(Format(44100, JOINT_STEREO, 192, 1.0));
    const QByteArray at48 = MakeMp3(Format(48000, STEREO, 192, 1.0));
    const QList<qsizetype> frames = Mpeg1Frames(song), frames44 = Mpeg1Frames(at44);
    QVERIFY(frames.size() > 100 && frames44.size() > 20);
    const qsizetype middle = song.size() / 2;
    QByteArray noise(16384, '\0');
    QRandomGenerator(21).fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
    QByteArray badSector = song, flipped = song;
    badSector.replace(middle, noise.size(), noise);
    flipped[frames[30] + 2] = char(flipped[frames[30] + 2] ^ 0x04);  // 44100 Hz
    flipped[frames[60] + 2] = char(flipped[frames[60] + 2] ^ 0x08);  // another bit rate
    flipped[frames[90] + 2] = char(flipped[frames[90] + 2] ^ 0x10);
    const QByteArray threeFrames44 =
        song.left(frames[60]) + at44.mid(frames44[10], frames44[13] - frames44[10]) + song.mid(frames[60]);
    const QString one = QStringLiteral("^Damaged stretch skipped! Song\\.mp3 \\(\\d\\.\\d\\d s at 0:0\\d\\)$");
    const QString several =
        QStringLiteral("^Damaged stretches skipped! Song\\.mp3 \\((\\d\\.\\d\\d s at 0:0\\d(, )?){3}\\)$");

    const auto whole = [](const char* name, const QByteArray& source, bool firstFramePasses) {
      QTest::newRow(name) << source << firstFramePasses << QString() << QByteArray() << 0.0 << 0;
    };
    const auto damaged = [](const char* name, const QByteArray& source, const QString& damage, const QByteArray& clean,
                            double taken, int inserted = 0, bool firstFramePasses = false) {
      QTest::newRow(name) << source << firstFramePasses << damage << clean << taken << inserted;
    };

    whole("44.1 kHz, then 48 kHz", at44 + at48, true);
    whole("48 kHz, then 44.1 kHz", at48 + at44, false);
    whole("stereo, then mono", at44 + MakeMp3(Format(44100, MONO, 128, 1.0)), true);
    whole("three 44.1 kHz frames in a 48 kHz song", threeFrames44, false);
    // 44100 Hz mono for its first 410 frames, then 48000 Hz.
    whole("conformance: 44.1 kHz, then 48 kHz, mono",
          ReadFile(Conformance(QStringLiteral("l3-nonstandard-he_44_48khz.bit"))), false);
    // Mono first, dual channel and stereo later.
    whole("conformance: mono, then stereo", ReadFile(Conformance(QStringLiteral("l3-he_mode.bit"))), false);
    // Free-format Layer I: three frames at 32 kHz, then 44.1 kHz.
    whole("conformance: free format, 32 kHz, then 44.1 kHz",
          ReadFile(Conformance(QStringLiteral("l2-nonstandard-fl1_fl2_ff.bit"))), false);
    damaged("16 KiB bad sector", badSector, one, song, Taken(song, middle, noise.size(), 48000));
    damaged("header bits flipped in three frames", flipped, several, song, 3 * 1152.0 / 48000);
    damaged("random bytes in the middle", song.left(middle) + noise.left(2000) + song.mid(middle), one, song,
            Taken(song, middle, 1, 48000), 2000);
    damaged("zeros in the middle", song.left(middle) + QByteArray(8000, '\0') + song.mid(middle), one, song,
            Taken(song, middle, 1, 48000), 8000);
    whole("zeros after the last frame", song + QByteArray(3000, '\0'), false);
    // Two songs end to end, the second with a tag and junk before its first frame.
    const QByteArray tag("ID3\x03\x00\x00\x00\x00\x00\x0a\0\0\0\0\0\0\0\0\0\0", 20);
    whole("another song after a tag and junk", at48 + tag + noise.left(300) + at44, false);

    // Stretches of a sector's size in pure tones, where the song's own data hold false headers
    // of other streams, and in a richer song.
    struct Stretch {
      const char* name;
      double toneHz;
      int rate, bitrate;
      char fill;  // 'r' for noise
      double at;  // of the song's length
    };
    for (const Stretch& s : {
             Stretch{"1000 Hz at 48 kHz, zeros", 1000, 48000, 128, '\0', 0.3},
             Stretch{"750 Hz at 48 kHz, 0xFF bytes", 750, 48000, 128, '\xff', 0.5},
             Stretch{"3000 Hz at 48 kHz, noise", 3000, 48000, 320, 'r', 0.3},
             Stretch{"1000 Hz at 44.1 kHz, 0xFF bytes", 1000, 44100, 128, '\xff', 0.3},
             Stretch{"750 Hz at 44.1 kHz, zeros", 750, 44100, 96, '\0', 0.5},
             Stretch{"rich song at 44.1 kHz, 0xFF bytes", 0, 44100, 192, '\xff', 0.4},
             Stretch{"rich song at 48 kHz, noise", 0, 48000, 192, 'r', 0.5},
         }) {
      Mp3Format format = Format(s.rate, JOINT_STEREO, s.bitrate, 4.0);
      format.pureTone = s.toneHz > 0;
      format.toneHz = s.toneHz > 0 ? s.toneHz : 440.0;
      const QByteArray clean = MakeMp3(format);
      const qsizetype at = qsizetype(double(clean.size()) * s.at);
      QByteArray source = clean;
      source.replace(at, noise.size(), s.fill == 'r' ? noise : QByteArray(noise.size(), s.fill));
      damaged(s.name, source, one, clean, Taken(clean, at, noise.size(), s.rate), 0, s.rate == 44100);
    }
  }

  void wholeSongIsRepaired() {
    QFETCH(QByteArray, source);
    QFETCH(bool, firstFramePasses);
    QFETCH(QString, damage);
    QFETCH(QByteArray, clean);
    QFETCH(double, taken);
    QFETCH(int, inserted);
    const QString folder = NewFolder();
    const QString path = Place(folder, QStringLiteral("Song.mp3"), source);
    const FrameWalk before = WalkFrames(path);
    QVERIFY(before.seconds > 0.02);

    const auto firstFrameFails = [&](SongProbe& probe) {
      if (firstFramePasses) ProbeAccess::Facts(probe).frameInfo.mode = MPG123_M_DUAL;
    };
    const Outcome out = Check(path, firstFrameFails);
    QVERIFY(out.verdict != CHECK_OK);
    QCOMPARE(out.result, CHECK_OK);
    QVERIFY2(out.failure.isEmpty(), qPrintable(out.failure));
    const QStringList logged = out.LogLines();
    if (damage.isEmpty()) QCOMPARE(logged, QStringList());
    else
      QVERIFY2(logged.size() == 1 && QRegularExpression(damage).match(logged.first()).hasMatch(),
               qPrintable(logged.join('|')));

    const Decoded d = Decode(path);
    QVERIFY(d.ok);
    QCOMPARE(d.rate, 44100L);
    QCOMPARE(d.channels, 2);
    QCOMPARE(d.layer, 3);
    const FrameWalk after = WalkFrames(path);
    QVERIFY(after.frames > 0);
    QCOMPARE(after.conforming, after.frames);
    if (clean.isEmpty()) {
      QVERIFY2(std::abs(after.seconds - before.seconds) < 0.002,
               qPrintable(QStringLiteral("%1 s from %2 s").arg(after.seconds).arg(before.seconds)));
    } else {
      // What the damage touched is left out, and beyond it only the frames whose bit reservoir
      // reaches into it and the one after them: all the song before it and after it is kept.
      const QString unharmed = Place(NewFolder(), QStringLiteral("Clean.mp3"), clean);
      const double songSeconds = WalkFrames(unharmed).seconds, lost = songSeconds - after.seconds;
      double said = 0;
      int stretches = 0;
      for (const QRegularExpressionMatch& m :
           QRegularExpression(QStringLiteral("(\\d+\\.\\d\\d) s at")).globalMatch(logged.first())) {
        said += m.captured(1).toDouble();
        ++stretches;
      }
      const double frame = 1152.0 / 44100;  // the longest here
      QVERIFY2(lost > taken - 0.002 && lost < taken + stretches * 3 * frame + 0.005,
               qPrintable(QStringLiteral("%1 s lost, %2 s damaged").arg(lost).arg(taken)));
      // The log says what was left out, and what the bytes put in would have held of the song.
      const double junk = inserted * songSeconds / double(clean.size());
      QVERIFY2(std::abs(said - junk - lost) < 0.03,
               qPrintable(QStringLiteral("%1 s said, %2 s lost").arg(said).arg(lost)));
      // Nothing decoded from the damage: the repair is no louder than the song.
      long rate = 0;
      const float peak = PeakOf(DecodeFloat(path, &rate)), songPeak = PeakOf(DecodeFloat(unharmed, &rate));
      QVERIFY2(peak < songPeak * 1.1F,
               qPrintable(QStringLiteral("a peak of %1, the song's %2").arg(peak).arg(songPeak)));
    }
    QCOMPARE(Judge(path), CHECK_OK);
    const QByteArray repaired = ReadFile(path);
    QVERIFY(!Check(path).reencoded);  // a second run leaves it alone
    QCOMPARE(ReadFile(path), repaired);
    // The same song repairs to the same bytes every time, resampled stretches included.
    const QString again = Place(NewFolder(), QStringLiteral("Song.mp3"), source);
    QVERIFY(Check(again, firstFrameFails).reencoded);
    QVERIFY(ReadFile(again) == repaired);
  }

  // Tags as the best reader reads them, read back from the new file frame by frame: iTunes'
  // ID3v2.2 IDs inside ID3v2.3 and 2.4 tags (which TagLib stops at, as at an empty frame) are
  // read as their own frames and the frames after them kept, one that has no frame of its own
  // left out; sort names
  // stay; a relative volume frame becomes the replay-gain texts ID3v2.3 can hold.
  void oddTagsAreRead_data() {
    QTest::addColumn<QByteArray>("tag");
    QTest::addColumn<QStringList>("frames");  // of the new tag, but its encoder
    QTest::addColumn<QByteArray>("audio");    // after the tag
    const QStringList itunes{"TALB Album", "TBPM 120",        "TCON Rock",        "TIT2 Title",      "TPE1 Artist",
                             "TRCK 3/12",  "TSOA Sort Album", "TSOP Sort Artist", "TSOT Sort Title", "TXXX MOOD|Calm"};
    const QByteArray mp3 = MakeMp3(Format(48000, STEREO, 192, 0.5));
    const QByteArray flac = MakeWithFfmpeg({"-ac", "2", "-c:a", "flac", "-f", "flac"}, 0.5, 48000);
    QVERIFY(!mp3.isEmpty() && !flac.isEmpty());
    for (int row : {3, 4, 5}) {
      const int version = std::min(row, 4);  // the last row: ID3v2.4 in front of a FLAC stream
      QTest::addRow("ID3v2.%d, ID3v2.2 IDs in the middle%s", version, row == 5 ? ", FLAC" : "")
          << RawTag({RawFrame("TST ", Text("Sort Title"), version), RawFrame("TIT2", Text("Title"), version),
                     RawFrame(QByteArray("TSA\0", 4), Text("Sort Album"), version),
                     RawFrame("TPE1", Text("Artist"), version), RawFrame("XYZ ", Text("no frame of its own"), version),
                     RawFrame("TALB", Text("Album"), version), RawFrame("TSP ", Text("Sort Artist"), version),
                     RawFrame("TBP ", Text("120"), version), RawFrame("TCON", Text("Rock"), version),
                     RawFrame("TPE2", QByteArray(), version), RawFrame("TRCK", Text("3/12"), version),
                     RawFrame("TXXX", Text("MOOD") + Text("Calm"), version)},
                    version)
          << itunes << (row == 5 ? flac : mp3);
    }
    QTest::newRow("ID3v2.4, replay gain in RVA2")
        << RawTag({RawFrame("TIT2", Text("Title"), 4), RawFrame("RVA2", Rva2("track", -6.5, 16, 0x4000), 4),
                   RawFrame("RVA2", Rva2("album", 1.25, 0, 0), 4)},
                  4)
        << QStringList{"TIT2 Title", "TXXX REPLAYGAIN_ALBUM_GAIN|+1.25 dB", "TXXX REPLAYGAIN_TRACK_GAIN|-6.50 dB",
                       "TXXX REPLAYGAIN_TRACK_PEAK|0.500000"}
        << mp3;
    QTest::newRow("ID3v2.4, RVA2 and the tag's own replay-gain texts")
        << RawTag({RawFrame("TIT2", Text("Title"), 4), RawFrame("RVA2", Rva2("track", -6.5, 16, 0x4000), 4),
                   RawFrame("TXXX", Text("replaygain_track_gain") + Text("-6.48 dB"), 4)},
                  4)
        << QStringList{"TIT2 Title", "TXXX REPLAYGAIN_TRACK_PEAK|0.500000", "TXXX replaygain_track_gain|-6.48 dB"}
        << mp3;
  }

  void oddTagsAreRead() {
    QFETCH(QByteArray, tag);
    QFETCH(QStringList, frames);
    QFETCH(QByteArray, audio);
    const QString path = Place(NewFolder(), QStringLiteral("Song.mp3"), tag + audio);
    const Outcome out = Check(path);
    QVERIFY2(out.result == CHECK_OK, qPrintable(out.failure));
    QStringList after = Id3v2Frames(path);
    after.removeIf([](const QString& frame) { return frame.startsWith(QStringLiteral("TSSE LAME ")); });
    QCOMPARE(after, frames);
    QCOMPARE(Judge(path), CHECK_OK);
  }

  // An M4A's free-form atoms become user-defined texts of their names; numbers of zero
  // ("disk (0,0)", "tmpo 0") become no frame.
  void mp4FreeFormAtomsAndZeroNumbers() {
    const QString folder = NewFolder();
    const QString m4a = Place(folder, QStringLiteral("song.m4a"),
                              MakeWithFfmpeg({"-ac", "2", "-c:a", "aac", "-f", "ipod"}, 1.0, 44100));
    QVERIFY(!m4a.isEmpty());
    {
      TagLib::MP4::File file(QFile::encodeName(m4a).constData());
      TagLib::MP4::Tag* tag = file.tag();
      tag->setTitle("Title");
      tag->setItem("----:com.apple.iTunes:CATALOGNUMBER", TagLib::StringList("CAT-001"));
      tag->setItem("----:com.apple.iTunes:Credits", TagLib::StringList("Written by Somebody"));
      tag->setItem("----:com.apple.iTunes:iTunSMPB", TagLib::StringList(" 00000000 00000840"));
      tag->setItem("disk", TagLib::MP4::Item(0, 0));
      tag->setItem("tmpo", TagLib::MP4::Item(0));
      tag->setItem("trkn", TagLib::MP4::Item(3, 0));
      QVERIFY(file.save());
    }
    const QString path = Place(folder, QStringLiteral("Song.mp3"), ReadFile(m4a));
    const Outcome out = Check(path);
    QVERIFY2(out.result == CHECK_OK, qPrintable(out.failure));
    QStringList after = Id3v2Frames(path);
    after.removeIf([](const QString& frame) { return frame.startsWith(QStringLiteral("TSSE LAME ")); });
    QCOMPARE(after,
             (QStringList{"TIT2 Title", "TRCK 3", "TXXX CATALOGNUMBER|CAT-001", "TXXX Credits|Written by Somebody"}));
  }

  // A song of another kind under an MP3 name, made by ffmpeg and tagged in its own kind of tag
  // (texts by ffmpeg, a cover by TagLib), is named by what it holds and repaired: every frame
  // of the new file keeps the rules, it is as long as the source decodes to, at the table's bit
  // rate for the source's average (lossless: 256), with the source's tags; the original is kept
  // byte for byte.
  void otherKindsBecomeMp3_data() {
    QTest::addColumn<QStringList>("encode");  // ffmpeg's options: channels, codec, container
    QTest::addColumn<int>("rate");
    QTest::addColumn<QString>("taggedAs");  // a name by which TagLib reads the source's own tags
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<int>("bitrate");  // of the new file; 0: a variable bit rate, not pinned down
    const QString verdict = QStringLiteral("not MP3 but %1 audio!");
    QTest::newRow("AAC ADTS, ID3v2 in front")
        << QStringList{"-ac", "2", "-c:a", "aac", "-b:a", "96k", "-f", "adts", "-write_id3v2", "1"} << 48000
        << "song.mp3" << verdict.arg("AAC") << 96;
    QTest::newRow("M4A AAC") << QStringList{"-ac", "2", "-c:a", "aac", "-b:a", "160k", "-f", "ipod"} << 44100
                             << "song.m4a" << verdict.arg("MP4/M4A") << 160;
    QTest::newRow("M4A ALAC") << QStringList{"-ac", "2", "-c:a", "alac", "-f", "ipod"} << 48000 << "song.m4a"
                              << verdict.arg("MP4/M4A") << 256;
    QTest::newRow("Ogg Vorbis") << QStringList{"-ac", "2", "-c:a", "libvorbis", "-f", "ogg"} << 44100 << "song.ogg"
                                << verdict.arg("Ogg Vorbis") << 0;
    QTest::newRow("Opus") << QStringList{"-ac", "2", "-c:a", "libopus", "-b:a", "96k", "-f", "ogg"} << 48000
                          << "song.opus" << verdict.arg("Opus") << 0;
    QTest::newRow("FLAC, 96 kHz") << QStringList{"-ac", "2", "-c:a", "flac", "-f", "flac"} << 96000 << "song.flac"
                                  << verdict.arg("FLAC") << 256;
    QTest::newRow("WAVE PCM, 22.05 kHz mono") << QStringList{"-ac", "1", "-c:a", "pcm_s16le", "-f", "wav"} << 22050
                                              << "song.wav" << verdict.arg("WAVE") << 256;
  }

  void otherKindsBecomeMp3() {
    QFETCH(QStringList, encode);
    QFETCH(int, rate);
    QFETCH(QString, taggedAs);
    QFETCH(QString, verdict);
    QFETCH(int, bitrate);
    const QString folder = NewFolder();
    const QString tagged = Place(folder, taggedAs, MakeWithFfmpeg(encode, 1.5, rate, FullFfmpegTags()));
    QVERIFY(!tagged.isEmpty());
    QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(300, 'p');
    const bool cover = AddCover(tagged, png);
    const QMap<QString, QString> texts = SongTexts(tagged);
    for (const char* key : {"TITLE", "ARTIST", "ALBUM", "TRACKNUMBER", "DATE", "GENRE", "COMMENT"})
      QVERIFY2(texts.contains(key), key);         // else the row would show nothing
    QVERIFY(texts.contains("LYRICS") || !cover);  // every kind here that holds a cover holds lyrics
    const QByteArray source = ReadFile(tagged);
    const QString path = Place(folder, QStringLiteral("Song.mp3"), source);
    m_keepOriginals = true;

    const Outcome out = Check(path);
    QCOMPARE(out.probe, CHECK_OK);
    QCOMPARE(out.message, verdict);
    QVERIFY2(out.result == CHECK_OK, qPrintable(out.failure));
    QCOMPARE(ReadFile(path + ".old"), source);
    const FrameWalk walk = WalkFrames(path);
    QVERIFY(walk.frames > 0);
    QCOMPARE(walk.conforming, walk.frames);
    const Decoded before = DecodeWithFfmpeg(tagged);
    QVERIFY(before.ok);
    VerifyRepaired(path, before);
    if (bitrate) QCOMPARE(Decode(path).bitrate, bitrate);
    QCOMPARE(SongTexts(path), texts);
    TagLib::MPEG::File repaired(QFile::encodeName(path).constData(), false);
    QVERIFY(repaired.hasID3v2Tag() && repaired.hasID3v1Tag());
    QCOMPARE(int(repaired.ID3v2Tag()->header()->majorVersion()), 3);
    const TagLib::ID3v2::FrameList pictures = repaired.ID3v2Tag()->frameList("APIC");
    QCOMPARE(pictures.size(), cover ? 1u : 0u);
    if (cover) {
      const auto* picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(pictures.front());
      QVERIFY(picture);
      QCOMPARE(picture->type(), TagLib::ID3v2::AttachedPictureFrame::FrontCover);
      QCOMPARE(QByteArray(picture->picture().data(), int(picture->picture().size())), png);
    }
    QCOMPARE(Judge(path), CHECK_OK);
  }

  // Damage in a song of another kind is skipped, and where the decoder meets it, named as in an
  // MP3 (FFmpeg's FLAC reader drops frames whose checksum fails before the decoder sees them). A
  // song cut short, wherever the cut falls (inside an ADTS frame's header too), repairs to the
  // audio that decodes, and the line says how much is missing where the file's header tells its
  // length or a page is cut short. An M4A cut off before its index cannot be read at all and stays as it is.
  void damagedOtherKinds_data() {
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<bool>("repaired");
    QTest::addColumn<double>("lost");  // seconds the line names; 0: no line, -1: a line, of any figure
    const QByteArray flac = MakeWithFfmpeg({"-ac", "2", "-c:a", "flac", "-f", "flac"}, 3.0, 44100);
    const QByteArray m4a = MakeWithFfmpeg({"-ac", "2", "-c:a", "aac", "-f", "ipod"}, 3.0, 44100);
    const QByteArray indexFirst =
        MakeWithFfmpeg({"-ac", "2", "-c:a", "aac", "-movflags", "+faststart", "-f", "ipod"}, 3.0, 44100);
    const QByteArray adts = MakeWithFfmpeg({"-ac", "2", "-c:a", "aac", "-b:a", "128k", "-f", "adts"}, 3.0, 44100);
    const QByteArray wave = MakeWithFfmpeg({"-ac", "2", "-c:a", "pcm_s16le", "-f", "wav"}, 3.0, 44100);
    QVERIFY(!flac.isEmpty() && !m4a.isEmpty() && !indexFirst.isEmpty() && !adts.isEmpty() && !wave.isEmpty());
    QByteArray noise(3000, '\0');
    QRandomGenerator(3).fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
    QTest::newRow("FLAC with a bad sector")
        << QByteArray(flac).replace(flac.size() / 2, noise.size(), noise) << true << 0.0;
    QTest::newRow("FLAC cut short") << flac.left(flac.size() / 2) << true << -1.0;
    QTest::newRow("M4A cut short") << m4a.left(m4a.size() / 2) << false << 0.0;
    QTest::newRow("M4A with its index in front, cut short") << indexFirst.left(indexFirst.size() / 2) << true << -1.0;
    // The ADTS frame at the middle of the song, cut three bytes into its header.
    qsizetype at = 0;
    while (at + 7 <= adts.size() && at < adts.size() / 2)
      at += (qsizetype(quint8(adts[at + 3]) & 3) << 11) | (qsizetype(quint8(adts[at + 4])) << 3) |
            (qsizetype(quint8(adts[at + 5])) >> 5);
    QTest::newRow("ADTS cut within a frame's header") << adts.left(at + 3) << true << -1.0;
    QTest::newRow("ADTS cut within a frame") << adts.left(adts.size() / 2) << true << -1.0;
    const QByteArray vorbis = MakeWithFfmpeg({"-ac", "2", "-c:a", "libvorbis", "-f", "ogg"}, 3.0, 44100);
    QVERIFY(!vorbis.isEmpty());
    QTest::newRow("Ogg Vorbis cut short") << vorbis.left(vorbis.size() * 3 / 4) << true << -1.0;
    // 44100 Hz stereo 16-bit: 176400 bytes a second, a whole second cut off.
    QTest::newRow("WAVE cut short") << wave.left(wave.size() - 176400) << true << 1.0;
  }

  void damagedOtherKinds() {
    QFETCH(QByteArray, source);
    QFETCH(bool, repaired);
    QFETCH(double, lost);
    const QString folder = NewFolder();
    const QString path = Place(folder, QStringLiteral("Song.mp3"), source);
    const QString copy = Place(folder, QStringLiteral("source.bin"), source);
    m_keepOriginals = true;
    const Outcome out = Check(path);
    if (!repaired) {
      QCOMPARE(out.probe, CHECK_UNREADABLE);
      QCOMPARE(ReadFile(path), source);
      return;
    }
    QVERIFY2(out.result == CHECK_OK, qPrintable(out.failure));
    const QStringList logged = out.LogLines();
    if (lost != 0) {
      static const QRegularExpression line(
          QStringLiteral("^Damaged stretch skipped! Song\\.mp3 \\((\\d+\\.\\d\\d) s at 0:0\\d\\)$"));
      const QRegularExpressionMatch match = logged.size() == 1 ? line.match(logged.first()) : QRegularExpressionMatch();
      QVERIFY2(match.hasMatch(), qPrintable(logged.join('|')));
      if (lost > 0) QVERIFY2(std::abs(match.captured(1).toDouble() - lost) < 0.02, qPrintable(logged.first()));
    }
    QCOMPARE(ReadFile(path + ".old"), source);
    const FrameWalk walk = WalkFrames(path);
    QVERIFY(walk.seconds > 1.0);
    QCOMPARE(walk.conforming, walk.frames);
    // Every second that decodes is kept: as long as what ffmpeg decodes of a song cut short, and
    // no shorter where ffmpeg also loses what comes after damage.
    const Decoded before = DecodeWithFfmpeg(copy);
    if (before.ok && lost != 0) VerifyRepaired(path, before);
    else if (before.ok) QVERIFY(Decode(path).seconds() > before.seconds());
  }

  // An earlier run's backup that cannot give way after a repair stays, named in a log line
  // with the cause; the repair itself is done. Made immutable for real as the original is set
  // aside, or refused by the test seam.
  void backupThatCannotBeRemoved_data() {
    QTest::addColumn<bool>("immutable");
    QTest::newRow("refused") << false;
    QTest::newRow("immutable") << true;
  }

  void backupThatCannotBeRemoved() {
    QFETCH(bool, immutable);
    const QString folder = NewFolder();
    const QByteArray source = Faulty();
    const QString path = Place(folder, QStringLiteral("Song.mp3"), source);
    const QString left = path + QStringLiteral(".old");
    QVERIFY(WriteFile(left, "left by an earlier run"));
    QString cause = QString::fromLocal8Bit(std::strerror(immutable ? EPERM : EIO));
    int refused = 0;
    const auto release = qScopeGuard([&] { SetImmutable(left, false); });
    if (immutable) Faults::Call(FaultPoint::SetAside, [&] { refused = SetImmutable(left, true); });
    else Faults::Arm(FaultPoint::Remove, "/Song.mp3.old");

    const Outcome out = Check(path);
    if (refused != 0)
      QSKIP(qPrintable("no immutable files here (root on a file system that has them): " +
                       QString::fromLocal8Bit(std::strerror(refused))));
    QCOMPARE(out.result, CHECK_OK);
    QVERIFY(ConformsWhole(path, source));
    const QStringList logged = out.LogLines();
    QCOMPARE(logged, QStringList{"Could not remove backup! Song.mp3.old (" + cause + ")"});
    QCOMPARE(ListFolder(folder).keys(), (QStringList{QStringLiteral("Song.mp3"), QStringLiteral("Song.mp3.old")}));
    QCOMPARE(ReadFile(left), QByteArray("left by an earlier run"));
  }

  // A new file longer than the song needs room beyond the song's end: a card without it fails
  // before any of the song's bytes change, and the card is as it was.
  void noRoomToGrowTheSong() {
    const QString folder = NewFolder();
    const QByteArray source = MakeMp3(Format(22050, MONO, 32, 1.0));  // repaired at twice the rate
    const QString path = Place(folder, QStringLiteral("Song.mp3"), source);
    const Listing before = ListFolder(folder);
    for (bool keep : {false, true}) {
      m_keepOriginals = keep;
      const Outcome out = Check(path, [](SongProbe&) { Faults::Arm(FaultPoint::Write, "/Song.mp3"); });
      Faults::Disarm();
      VerifyFailedCleanly(out, folder, before);
      QCOMPARE(ReadFile(path), source);
    }
  }

  // A failure once the song's own bytes are being replaced leaves the complete new file (and
  // the copy of a kept original) for the next run, which finishes the repair before it checks
  // the song; so also for names at the file system's limit, whose scratch names are shortened.
  void failedOverwriteIsFinishedByTheNextRun_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("point");
    QTest::addColumn<bool>("keep");
    const QString longName = QString(251, QChar('n')) + QStringLiteral(".mp3");
    QTest::newRow("truncate") << "Song.mp3" << int(FaultPoint::Truncate) << false;
    QTest::newRow("sync, original kept") << "Song.mp3" << int(FaultPoint::Flush) << true;
    QTest::newRow("255 bytes") << longName << int(FaultPoint::Flush) << false;
    QTest::newRow("255 bytes, original kept") << longName << int(FaultPoint::Flush) << true;
  }

  void failedOverwriteIsFinishedByTheNextRun() {
    QFETCH(QString, name);
    QFETCH(int, point);
    QFETCH(bool, keep);
    const QString root = NewFolder();
    const QByteArray source = MakeMp3(Format(48000, STEREO, 320, 0.5));  // repaired at 256 kbit/s: cut shorter
    const QString path = Place(root, "1CD/" + name, source);
    m_keepOriginals = keep;
    const std::vector<Event> first =
        RunJob(root, [&] { Faults::Arm(FaultPoint(point), "/" + QFile::encodeName(name)); });
    const QStringList failed = Logged(first).filter(QStringLiteral("Could not re-encode file!"));
    QCOMPARE(failed.size(), 1);
    QVERIFY2(failed[0].contains(QStringLiteral("; the next run finishes the repair from ")), qPrintable(failed[0]));
    QCOMPARE(ListFolder(root + "/1CD").size(), keep ? 3 : 2);  // the song, the new file, the copy

    const QStringList second = Logged(RunJob(root));
    QVERIFY2(second.contains("Interrupted repair put right! " + name), qPrintable(second.join('\n')));
    QCOMPARE(second.filter(QStringLiteral("Could not")), QStringList());
    QVERIFY(ConformsWhole(path, source));
    const Listing after = ListFolder(root + "/1CD");
    QCOMPARE(after.size(), keep ? 2 : 1);
    for (auto it = after.begin(); it != after.end(); ++it)
      if (it.key() != name) QCOMPARE(it.value(), source);
  }

  // Names of 240 to 255 bytes, the file system's limit: repaired, their originals kept or
  // dropped. Where a scratch or backup name would be too long, it is shortened and carries a
  // hash of the song's full name, so that two songs sharing a long prefix keep apart; a kept
  // original under a shortened name is named in the log.
  void namesAtTheLimit_data() {
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("keep");
    for (int length : {240, 245, 250, 252, 255})
      for (bool keep : {false, true}) QTest::addRow("%d bytes%s", length, keep ? ", kept" : "") << length << keep;
  }

  void namesAtTheLimit() {
    QFETCH(int, length);
    QFETCH(bool, keep);
    const QString folder = NewFolder();
    const QByteArray source = Faulty();
    // Two-byte letters count twice: the limit is in bytes.
    const QString prefix = QString(10, QChar(0xe9)) + QString(length - 25, QChar('n'));
    const QStringList names{prefix + QStringLiteral("a.mp3"), prefix + QStringLiteral("b.mp3")};
    QCOMPARE(QFile::encodeName(names[0]).size(), length);
    m_keepOriginals = keep;
    QStringList logged;
    for (const QString& name : names) {
      const Outcome out = Check(Place(folder, name, source));
      QCOMPARE(out.result, CHECK_OK);
      logged << Logged(out.events);
      QVERIFY(ConformsWhole(folder + '/' + name, source));
    }
    const Listing after = ListFolder(folder);
    QStringList backups = after.keys();
    for (const QString& name : names) backups.removeOne(name);
    QCOMPARE(backups.size(), keep ? 2 : 0);
    for (const QString& backup : backups) QCOMPARE(after.value(backup), source);
    const bool shortened = length + 4 > 255;
    if (keep && !shortened) QCOMPARE(backups, (QStringList{names[0] + ".old", names[1] + ".old"}));
    QStringList expected;
    if (keep && shortened) {
      QVERIFY(backups[0] != backups[1]);
      for (const QString& backup : backups) {
        QVERIFY2(QFile::encodeName(backup).size() <= 255 && backup.startsWith(prefix.left(100)) &&
                     QRegularExpression(QStringLiteral("~[0-9a-f]{12}\\.old$")).match(backup).hasMatch(),
                 qPrintable(backup));
      }
      for (const QString& backup : after.keys())
        if (backups.contains(backup)) expected << "Original kept under a shorter name! " + backup;
    }
    logged.sort();
    expected.sort();
    QCOMPARE(logged, expected);
  }

  // In a run, a failed re-encoding is one log line naming the file and the cause, and the
  // run goes on with the next file.
  void failedReencodingInARun() {
    const QString root = NewFolder();
    const QString failing = Place(root, QStringLiteral("1CD/A.mp3"), Faulty());
    const QString repaired = Place(root, QStringLiteral("1CD/B.mp3"), Faulty());
    const QByteArray failingBytes = ReadFile(failing);
    const Decoded repairedSource = Decode(repaired);

    CheckJob job;
    JobAccess::ReportTo(job, Target());
    job.rootPath = QFile::encodeName(root);
    QEventLoop loop;
    m_events.clear();
    m_onEvent = [&](const Event& e) {
      if (e.message == WM_CHECK_LOG && e.text == QStringLiteral("Check finished!")) loop.quit();
    };
    Faults::Arm(FaultPoint::Write, "/1CD/A.mp3.murvel-new");
    QVERIFY(job.StartWorker());
    loop.exec();
    job.Wait();
    QCoreApplication::sendPostedEvents();
    Faults::Disarm();
    const std::vector<Event> events = std::move(m_events);

    std::vector<std::size_t> failures;
    for (std::size_t i = 0; i < events.size(); ++i)
      if (events[i].message == WM_CHECK_LOG && events[i].text.startsWith(QStringLiteral("Could not re-encode file!")))
        failures.push_back(i);
    QCOMPARE(failures.size(), std::size_t(1));
    const QString line = events[failures[0]].text;
    QVERIFY2(line.startsWith(QStringLiteral("Could not re-encode file! A.mp3 (")) && line.endsWith(')') &&
                 line.size() > int(qstrlen("Could not re-encode file! A.mp3 ()")),
             qPrintable(line));
    // The per-file status was cleared before the line.
    std::size_t status = failures[0];
    while (status > 0 && events[status].message != WM_FILE_STATUS) --status;
    QCOMPARE(events[status].message, int(WM_FILE_STATUS));
    QCOMPARE(events[status].text, QString());

    QCOMPARE(ReadFile(failing), failingBytes);
    QCOMPARE(job.Summary().Unresolved(), 1);
    QCOMPARE(job.Summary().unrepaired, 1);
    QCOMPARE(job.Summary().repaired, 1);
    QCOMPARE(job.Summary().checkedFiles, 2);
    QCOMPARE(ListFolder(root + QStringLiteral("/1CD")).keys(),
             (QStringList{QStringLiteral("A.mp3"), QStringLiteral("B.mp3")}));
    VerifyRepaired(repaired, repairedSource);
  }
};

QTEST_GUILESS_MAIN(TestReencode)
#include "tst_reencode.moc"
