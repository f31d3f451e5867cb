// SPDX-License-Identifier: GPL-3.0-or-later
// The probe and the verdict on real files: generated MP3 and Layer II files, the MPEG
// conformance streams, and files that are short, foreign, huge or cannot be opened at all.
// The probe runs on a worker thread while this thread answers its requests, as in a run.

#include "fixtures/Access.h"
#include "fixtures/Fixtures.h"
#include "platform/Messages.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QThread>
#include <QtTest>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

using namespace Fixtures;

Q_DECLARE_METATYPE(CheckResult)

namespace {

struct Report {
  int message = 0;
  QString text;
  bool onReceiverThread = false;
};

// The window side: a plain object on this thread that takes the repair's events.
struct Window {
  QObject object;
  QList<Report> reports;
  std::shared_ptr<MessageTarget> target = MessageTarget::For(&object, [this](const RunEvent& e) {
    reports.append({e.message, e.text, QThread::currentThread() == object.thread()});
  });
};

// A repair worker's probe, reporting to a window, and probing on a worker thread.
struct Probing {
  Window window;
  SongRepair repair;
  SongProbe& probe = repair.Probe();

  Probing() { repair.ReportTo(window.target); }

  mpg123_frameinfo& FrameInfo() { return ProbeAccess::Facts(probe).frameInfo; }
  const File& SourceFile() const { return probe.Source(); }
  const mpg123_handle* Decoder() const { return ProbeAccess::Decoder(probe); }

  CheckResult Probe(const QString& path) { return ProbeBytes(QFile::encodeName(path)); }

  CheckResult ProbeBytes(const QByteArray& path) {
    CheckResult result = CHECK_OK;
    QEventLoop loop;
    std::thread worker([&] {
      result = probe.Probe(path).kind;
      QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
    return result;
  }

  QString Verdict(CheckResult* code) const {
    const Result verdict = probe.Verdict();
    *code = verdict.kind;
    return verdict.cause;
  }
};

// Bit rates of the frames of an MPEG-1 Layer III stream at 44100 Hz, read from their headers.
std::vector<int> FrameBitrates(const QByteArray& bytes) {
  static const int kbps[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  std::vector<int> rates;
  for (qsizetype at = 0; at + 4 <= bytes.size();) {
    const uchar second = uchar(bytes[at + 1]), third = uchar(bytes[at + 2]);
    if (uchar(bytes[at]) != 0xff || (second & 0xfe) != 0xfa || kbps[third >> 4] == 0) break;
    rates.push_back(kbps[third >> 4]);
    at += 144000 * rates.back() / 44100 + ((third >> 1) & 1);
  }
  return rates;
}

QByteArray Cut(const QByteArray& bytes, int size) {
  return bytes.size() >= size ? bytes.left(size) : QByteArray();
}

// Each stream of the MPEG conformance set with what its first header implies (see the
// README beside the streams).
struct Stream {
  const char* name;
  CheckResult probe;
  long rate;  // rate, bitrate and verdict of a readable stream only
  int bitrate;
  CheckResult verdict;
};

constexpr CheckResult Unreadable = CHECK_UNREADABLE;

const Stream ConformanceStreams[] = {
    // One frame each: the decoder wants a second header before it reports the first.
    {"ILL2_center2.bit", Unreadable, 0, 0, CHECK_OK},
    {"ILL2_dual.bit", Unreadable, 0, 0, CHECK_OK},
    {"ILL2_dynx22.bit", Unreadable, 0, 0, CHECK_OK},
    {"ILL2_dynx31.bit", Unreadable, 0, 0, CHECK_OK},
    {"ILL2_dynx32.bit", Unreadable, 0, 0, CHECK_OK},
    {"ILL2_ext_switching.bit", CHECK_OK, 48000, 384, CHECK_HIGH_BITRATE},
    {"ILL2_layer1.bit", CHECK_OK, 44100, 384, CHECK_HIGH_BITRATE},
    {"ILL2_layer3.bit", CHECK_OK, 48000, 320, CHECK_RATE_HIGH},
    {"ILL2_mono.bit", Unreadable, 0, 0, CHECK_OK},  // 576 bytes
    {"ILL2_multilingual.bit", Unreadable, 0, 0, CHECK_OK},
    {"ILL2_overalloc1.bit", Unreadable, 0, 0, CHECK_OK},  // 480 bytes
    {"ILL2_overalloc2.bit", Unreadable, 0, 0, CHECK_OK},  // one frame and 145 bytes after it
    {"ILL2_prediction.bit", Unreadable, 0, 0, CHECK_OK},
    {"ILL2_samples.bit", Unreadable, 0, 0, CHECK_OK},
    {"ILL2_scf63.bit", Unreadable, 0, 0, CHECK_OK},
    {"ILL2_tca21.bit", Unreadable, 0, 0, CHECK_OK},
    {"ILL2_tca30.bit", Unreadable, 0, 0, CHECK_OK},
    {"ILL2_tca30_PC.bit", Unreadable, 0, 0, CHECK_OK},
    {"ILL2_tca31_PC.bit", Unreadable, 0, 0, CHECK_OK},
    {"ILL2_tca31_mtx0.bit", Unreadable, 0, 0, CHECK_OK},
    {"ILL2_tca31_mtx2.bit", Unreadable, 0, 0, CHECK_OK},
    {"ILL2_tca32_PC.bit", Unreadable, 0, 0, CHECK_OK},
    {"ILL2_wrongcrc.bit", Unreadable, 0, 0, CHECK_OK},
    {"ILL4_ext_id1.bit", Unreadable, 0, 0, CHECK_OK},
    {"ILL4_sync.bit", Unreadable, 0, 0, CHECK_OK},
    {"ILL4_wrong_length1.bit", Unreadable, 0, 0, CHECK_OK},
    {"ILL4_wrong_length2.bit", Unreadable, 0, 0, CHECK_OK},
    {"ILL4_wrongcrc.bit", Unreadable, 0, 0, CHECK_OK},
    {"M2L3_bitrate_16_all.bit", CHECK_OK, 16000, 8, CHECK_RATE_LOW},
    {"M2L3_bitrate_22_all.bit", CHECK_OK, 22050, 8, CHECK_RATE_LOW},
    {"M2L3_bitrate_24_all.bit", CHECK_OK, 24000, 8, CHECK_RATE_LOW},
    {"M2L3_compl24.bit", CHECK_OK, 24000, 128, CHECK_RATE_LOW},
    {"M2L3_noise.bit", CHECK_OK, 22050, 96, CHECK_RATE_LOW},
    {"MEANDR90.mp3", CHECK_OK, 48000, 320, CHECK_RATE_HIGH},
    {"l1-fl1.bit", CHECK_OK, 32000, 384, CHECK_HIGH_BITRATE},
    {"l1-fl2.bit", CHECK_OK, 44100, 384, CHECK_HIGH_BITRATE},
    {"l1-fl3.bit", CHECK_OK, 48000, 384, CHECK_HIGH_BITRATE},
    {"l1-fl4.bit", CHECK_OK, 32000, 32, CHECK_RATE_LOW},
    {"l1-fl5.bit", CHECK_OK, 48000, 448, CHECK_HIGH_BITRATE},
    {"l1-fl6.bit", CHECK_OK, 44100, 384, CHECK_HIGH_BITRATE},
    {"l1-fl7.bit", CHECK_OK, 44100, 384, CHECK_HIGH_BITRATE},
    {"l1-fl8.bit", CHECK_OK, 44100, 384, CHECK_HIGH_BITRATE},
    {"l2-fl10.bit", CHECK_OK, 32000, 192, CHECK_RATE_LOW},
    {"l2-fl11.bit", CHECK_OK, 44100, 192, CHECK_BAD_LAYER},
    {"l2-fl12.bit", CHECK_OK, 48000, 192, CHECK_RATE_HIGH},
    {"l2-fl13.bit", CHECK_OK, 32000, 32, CHECK_RATE_LOW},
    {"l2-fl14.bit", CHECK_OK, 48000, 384, CHECK_HIGH_BITRATE},
    {"l2-fl15.bit", CHECK_OK, 48000, 384, CHECK_HIGH_BITRATE},
    {"l2-fl16.bit", CHECK_OK, 48000, 256, CHECK_RATE_HIGH},
    // Free format: the bit rate from the first frame's length (576 and 864 bytes).
    // Layer I and II: the decoder skips the first frame and reports the second (joint stereo).
    {"l2-nonstandard-fl1_fl2_ff.bit", CHECK_OK, 32000, 384, CHECK_HIGH_BITRATE},
    {"l2-nonstandard-free_format.bit", CHECK_OK, 32000, 192, CHECK_RATE_LOW},
    {"l2-nonstandard-test32-size.bit", CHECK_OK, 24000, 128, CHECK_RATE_LOW},
    {"l2-test32.bit", CHECK_OK, 24000, 128, CHECK_RATE_LOW},
    {"l3-compl-cut.mp3", Unreadable, 0, 0, CHECK_OK},  // 192 bytes
    {"l3-compl.bit", CHECK_OK, 48000, 64, CHECK_RATE_HIGH},
    {"l3-he_32khz.bit", CHECK_OK, 32000, 32, CHECK_RATE_LOW},
    {"l3-he_44khz.bit", CHECK_OK, 44100, 32, CHECK_BAD_MODE},
    {"l3-he_48khz.bit", CHECK_OK, 48000, 32, CHECK_RATE_HIGH},
    {"l3-he_free.bit", CHECK_OK, 44100, 120, CHECK_FREE_FORMAT},
    {"l3-he_mode.bit", CHECK_OK, 44100, 128, CHECK_BAD_MODE},  // mono first, other modes later
    {"l3-hecommon.bit", CHECK_OK, 44100, 128, CHECK_OK},
    {"l3-nonstandard-apetag.bit", Unreadable, 0, 0, CHECK_OK},  // 274 bytes
    // Fuzzed garbage: spurious MPEG-2.5 free-format syncs that follow each other.
    {"l3-nonstandard-big-iscf.bit", CHECK_OK, 12000, 4, CHECK_RATE_LOW},
    {"l3-nonstandard-compl-sideinfo-bigvalues.bit", CHECK_OK, 48000, 64, CHECK_RATE_HIGH},
    {"l3-nonstandard-compl-sideinfo-blocktype.bit", CHECK_OK, 48000, 64, CHECK_RATE_HIGH},
    {"l3-nonstandard-compl-sideinfo-size.bit", CHECK_OK, 48000, 64, CHECK_RATE_HIGH},
    {"l3-nonstandard-he_44_48khz.bit", CHECK_OK, 44100, 32, CHECK_BAD_MODE},
    {"l3-nonstandard-id3v1-apetag.bit", Unreadable, 0, 0, CHECK_OK},   // 402 bytes
    {"l3-nonstandard-id3v1.bit", Unreadable, 0, 0, CHECK_OK},          // 320 bytes
    {"l3-nonstandard-id3v2-only.bit", Unreadable, 0, 0, CHECK_OK},     // a tag and no frame
    {"l3-nonstandard-id3v2.bit", Unreadable, 0, 0, CHECK_OK},          // a tag and one frame
    {"l3-nonstandard-sideinfo-size.bit", Unreadable, 0, 0, CHECK_OK},  // 100 bytes
    {"l3-nonstandard-sin1k0db_lame_vbrtag.bit", CHECK_OK, 44100, 128, CHECK_OK},
    {"l3-nonstandard-small.bit", Unreadable, 0, 0, CHECK_OK},             // 5 bytes
    {"l3-nonstandard-vbrtag-corrupted.bit", Unreadable, 0, 0, CHECK_OK},  // 417 bytes each
    {"l3-nonstandard-vbrtag-empty.bit", Unreadable, 0, 0, CHECK_OK},
    {"l3-nonstandard-vbrtag-noframes.bit", Unreadable, 0, 0, CHECK_OK},
    {"l3-nonstandard-vbrtag-only.bit", Unreadable, 0, 0, CHECK_OK},
    {"l3-nonstandard-vbrtag-oob-read.bit", Unreadable, 0, 0, CHECK_OK},  // 104 bytes
    {"l3-si.bit", CHECK_OK, 44100, 64, CHECK_BAD_MODE},
    {"l3-si_block.bit", CHECK_OK, 44100, 64, CHECK_BAD_MODE},
    {"l3-si_huff.bit", CHECK_OK, 44100, 64, CHECK_BAD_MODE},
    {"l3-sin1k0db.bit", CHECK_OK, 44100, 128, CHECK_OK},  // 215 bytes of junk before the first frame
    {"l3-test45.bit", CHECK_OK, 22050, 160, CHECK_RATE_LOW},
    {"l3-test46.bit", CHECK_OK, 22050, 160, CHECK_RATE_LOW},
};

QByteArray LittleEndian(std::uint32_t v) {
  const char bytes[4] = {char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff), char(v >> 24)};
  return QByteArray(bytes, 4);
}
QByteArray Syncsafe(std::uint32_t v) {
  const char bytes[4] = {char(v >> 21 & 0x7f), char(v >> 14 & 0x7f), char(v >> 7 & 0x7f), char(v & 0x7f)};
  return QByteArray(bytes, 4);
}

// Tags as they stand at a file's end, byte by byte.
QByteArray Id3v1(const QByteArray& title) {
  return "TAG" + title.leftJustified(30, '\0', true) + QByteArray(94, '\0') + '\xff';
}
QByteArray Ape(const QByteArray& title, bool header) {
  const QByteArray item = LittleEndian(std::uint32_t(title.size())) + LittleEndian(0) + "Title" + '\0' + title;
  const auto part = [&](std::uint32_t flags) {
    return "APETAGEX" + LittleEndian(2000) + LittleEndian(std::uint32_t(item.size() + 32)) + LittleEndian(1) +
           LittleEndian(flags | (header ? 0x80000000u : 0)) + QByteArray(8, '\0');
  };
  return (header ? part(0x20000000u) : QByteArray()) + item + part(0);
}
// An ID3v2.4 tag with a footer, as taggers append it after the audio.
QByteArray Id3v24WithFooter(const QByteArray& title) {
  const QByteArray frame = "TIT2" + Syncsafe(std::uint32_t(title.size() + 1)) + QByteArray(2, '\0') + '\x03' + title;
  const QByteArray head = QByteArray("\x04\x00\x10", 3) + Syncsafe(std::uint32_t(frame.size()));
  return "ID3" + head + frame + "3DI" + head;
}
QByteArray Lyrics3v2(const QByteArray& lyrics) {
  const QByteArray field = "LYR" + QByteArray::number(lyrics.size()).rightJustified(5, '0') + lyrics;
  return "LYRICSBEGIN" + field + QByteArray::number(field.size() + 11).rightJustified(6, '0') + "LYRICS200";
}
QByteArray Lyrics3v1(const QByteArray& lyrics) {
  return "LYRICSBEGIN" + lyrics + "LYRICSEND";
}

// An ID3v2.2 tag of `frames` whose size field says `short` bytes less than it holds.
QByteArray Id3v22(const QByteArray& frames, int shortBy = 0) {
  return QByteArray("ID3\x02\x00\x00", 6) + Syncsafe(std::uint32_t(frames.size() - shortBy)) + frames;
}
QByteArray Id3v22Frame(const char* id, const QByteArray& body) {
  const int n = int(body.size());
  return id + QByteArray(1, char(n >> 16)) + char(n >> 8 & 0xff) + char(n & 0xff) + body;
}

}  // namespace

class TestProbe : public QObject {
  Q_OBJECT

  QTemporaryDir m_dir;

  QString Write(const QString& name, const QByteArray& bytes) {
    const QString path = m_dir.filePath(name);
    return !bytes.isEmpty() && WriteFile(path, bytes) ? path : QString();
  }

  // A conforming file and a faulty one whose headers differ in every field the verdict reads.
  QString GoodFile() {
    static const QByteArray bytes = MakeMp3(Format(44100, JOINT_STEREO, 128));
    return Write(QStringLiteral("good.mp3"), bytes);
  }
  QString LowRateMonoFile() {
    static const QByteArray bytes = MakeMp3(Format(32000, MONO, 64));
    return Write(QStringLiteral("low-mono.mp3"), bytes);
  }
  QString TextFile() {
    QByteArray text;
    while (text.size() < 4000) text += "This is a note about the songs on this card, not a song.\n";
    return Write(QStringLiteral("notes.mp3"), text);
  }

private slots:
  void initTestCase() { QVERIFY(m_dir.isValid()); }

  void verdict_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<long>("rate");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("bitrate");
    QTest::addColumn<CheckResult>("code");
    QTest::addColumn<QString>("message");

    const auto lame = [](int rate, MPEG_mode mode, int bitrate) { return MakeMp3(Format(rate, mode, bitrate)); };
    const QString ok, high = QStringLiteral("High Bitrate"), low = QStringLiteral("samplerate TOO LOW!"),
                      tooHigh = QStringLiteral("samplerate TOO HIGH!"), mode = QStringLiteral("invalid channel mode!"),
                      layer = QStringLiteral("invalid MPEG layer!"), free = QStringLiteral("free format bitrate!");
    const auto freeFormat = [](int bitrate) {
      Mp3Format format = Format(44100, JOINT_STEREO, bitrate);
      format.freeFormat = true;
      return MakeMp3(format);
    };
    QTest::newRow("44100 joint stereo 320")
        << lame(44100, JOINT_STEREO, 320) << 44100L << int(MPG123_M_JOINT) << 320 << CHECK_OK << ok;
    QTest::newRow("44100 stereo 128") << lame(44100, STEREO, 128) << 44100L << int(MPG123_M_STEREO) << 128 << CHECK_OK
                                      << ok;
    // An MP3 player owes nothing to Layer II, nor to free format, at any bit rate.
    QTest::newRow("Layer II 44100 stereo 320")
        << MakeLayer2(1.0, 320) << 44100L << int(MPG123_M_STEREO) << 320 << CHECK_BAD_LAYER << layer;
    QTest::newRow("Layer II 44100 stereo 256")
        << MakeLayer2(1.0, 256) << 44100L << int(MPG123_M_STEREO) << 256 << CHECK_BAD_LAYER << layer;
    // The real bit rate of free format comes from the frames' length.
    QTest::newRow("free format 44100 joint stereo 256")
        << freeFormat(256) << 44100L << int(MPG123_M_JOINT) << 256 << CHECK_FREE_FORMAT << free;
    QTest::newRow("free format 44100 joint stereo 640")
        << freeFormat(640) << 44100L << int(MPG123_M_JOINT) << 640 << CHECK_HIGH_BITRATE << high;
    QTest::newRow("Layer II 44100 stereo 384")
        << MakeLayer2(1.0, 384) << 44100L << int(MPG123_M_STEREO) << 384 << CHECK_HIGH_BITRATE << high;
    QTest::newRow("48000 stereo 192") << lame(48000, STEREO, 192) << 48000L << int(MPG123_M_STEREO) << 192
                                      << CHECK_RATE_HIGH << tooHigh;
    QTest::newRow("48000 mono 64") << lame(48000, MONO, 64) << 48000L << int(MPG123_M_MONO) << 64 << CHECK_RATE_HIGH
                                   << tooHigh;
    QTest::newRow("32000 joint stereo 128")
        << lame(32000, JOINT_STEREO, 128) << 32000L << int(MPG123_M_JOINT) << 128 << CHECK_RATE_LOW << low;
    QTest::newRow("22050 stereo 64") << lame(22050, STEREO, 64) << 22050L << int(MPG123_M_STEREO) << 64
                                     << CHECK_RATE_LOW << low;
    QTest::newRow("22050 mono 32") << lame(22050, MONO, 32) << 22050L << int(MPG123_M_MONO) << 32 << CHECK_RATE_LOW
                                   << low;
    QTest::newRow("44100 mono 128") << lame(44100, MONO, 128) << 44100L << int(MPG123_M_MONO) << 128 << CHECK_BAD_MODE
                                    << mode;
    QTest::newRow("44100 dual channel 128")
        << lame(44100, DUAL_CHANNEL, 128) << 44100L << int(MPG123_M_DUAL) << 128 << CHECK_BAD_MODE << mode;
    // Breaks all three rules; only the bit rate is named.
    QTest::newRow("Layer II 48000 dual channel 384") << ReadFile(Conformance(QStringLiteral("l2-fl14.bit"))) << 48000L
                                                     << int(MPG123_M_DUAL) << 384 << CHECK_HIGH_BITRATE << high;
  }

  void verdict() {
    QFETCH(QByteArray, bytes);
    QFETCH(long, rate);
    QFETCH(int, mode);
    QFETCH(int, bitrate);
    QFETCH(CheckResult, code);
    QFETCH(QString, message);
    const QString path = Write(QTest::currentDataTag() + QStringLiteral(".mp3"), bytes);
    QVERIFY(!path.isEmpty());

    Probing p;
    QCOMPARE(p.Probe(path), CHECK_OK);
    QCOMPARE(p.FrameInfo().rate, rate);
    QCOMPARE(int(p.FrameInfo().mode), mode);
    QCOMPARE(p.FrameInfo().bitrate, bitrate);
    CheckResult verdict = CHECK_OK;
    QCOMPARE(p.Verdict(&verdict), message);
    QCOMPARE(verdict, code);
    QVERIFY(p.window.reports.isEmpty());
    // The file stays open for a re-encoding; the verdict has touched nothing.
    QVERIFY(p.SourceFile().IsOpen());
    QCOMPARE(ReadFile(path), bytes);
  }

  // A file named .mp3 that holds something else is named by what it is, by its first bytes,
  // even where a stretch of it looks like MPEG frames further in: audio of another kind that
  // decodes (PCM always does) by the verdict, else as the cause it cannot be read; an empty or
  // short file says so. MPEG audio after junk, or in a WAVE file's data, is found.
  void namedByWhatItIs_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<CheckResult>("code");
    QTest::addColumn<QString>("cause");  // or, for a file that passes the probe, the verdict
    const QByteArray mp3 = MakeMp3(Format(44100, JOINT_STEREO, 128, 2.0));
    QByteArray junk(20000, '\0');
    std::uint32_t seed = 7;
    for (char& c : junk) c = char((seed = seed * 1103515245u + 12345u) >> 24);
    // The MPEG frames 20 KB in stand for the decoder's false frames deep in other data.
    const auto other = [&](const QByteArray& head) { return head + junk + mp3; };
    const auto bytes = [](std::initializer_list<int> values) {
      QByteArray out;
      for (int v : values) out += char(v);
      return out;
    };
    const auto le32 = [&](std::uint32_t v) {
      return bytes({int(v & 0xff), int(v >> 8 & 0xff), int(v >> 16 & 0xff), int(v >> 24)});
    };
    const auto wave = [&](int format, const QByteArray& data) {
      const QByteArray fmt =
          bytes({format & 0xff, format >> 8, 2, 0}) + le32(44100) + le32(44100 * 4) + bytes({4, 0, 16, 0});
      const QByteArray chunks = "fmt " + le32(16) + fmt + "data" + le32(std::uint32_t(data.size())) + data;
      return "RIFF" + le32(std::uint32_t(chunks.size() + 4)) + "WAVE" + chunks;
    };
    const QByteArray id3v2 = QByteArray("ID3\x03\x00\x00\x00\x00\x08\x00", 10) + QByteArray(1024, '\0');
    const QByteArray oggPage = "OggS" + QByteArray(24, '\0');
    const QString none;
    QTest::newRow("AAC ADTS") << other(QByteArray("\xff\xf1\x50\x80\x2e\x7f\xfc", 7)) << CHECK_UNREADABLE
                              << "AAC audio, not MP3";
    QTest::newRow("AAC behind an ID3v2 tag")
        << id3v2 + other(QByteArray("\xff\xf1\x50\x80\x2e\x7f\xfc", 7)) << CHECK_UNREADABLE << "AAC audio, not MP3";
    static const char m4a[] =
        "\0\0\0\x1c"
        "ftypM4A \0\0\0\0M4A mp42isom";
    QTest::newRow("M4A") << other(QByteArray(m4a, sizeof m4a - 1)) << CHECK_UNREADABLE << "MP4/M4A audio, not MP3";
    QTest::newRow("WAVE PCM") << wave(1, junk + mp3) << CHECK_OK << "not MP3 but WAVE audio!";
    QTest::newRow("Ogg Vorbis") << other(oggPage + "\x01vorbis") << CHECK_UNREADABLE << "Ogg Vorbis audio, not MP3";
    QTest::newRow("Opus") << other(oggPage + "OpusHead") << CHECK_UNREADABLE << "Opus audio, not MP3";
    QTest::newRow("FLAC") << other("fLaC") << CHECK_UNREADABLE << "FLAC audio, not MP3";
    // macOS's metadata beside a song, by its magic alone: whatever follows, however short.
    QTest::newRow("AppleDouble") << AppleDouble() << CHECK_MACOS_FILE << "macOS metadata file";
    QTest::newRow("AppleDouble, then MP3") << other(AppleDouble(82)) << CHECK_MACOS_FILE << "macOS metadata file";
    QTest::newRow("AppleDouble of 82 bytes") << AppleDouble(82) << CHECK_MACOS_FILE << "macOS metadata file";
    QTest::newRow("AppleDouble's magic cut short")
        << AppleDouble(3) << CHECK_UNREADABLE << "the file is too short: 3 bytes";
    QTest::newRow("empty") << QByteArray() << CHECK_UNREADABLE << "the file is empty";
    QTest::newRow("300 bytes of MP3") << Cut(mp3, 300) << CHECK_UNREADABLE << "the file is too short: 300 bytes";
    QTest::newRow("junk, then MP3") << junk.left(3000) + mp3 << CHECK_OK << none;
    QTest::newRow("MP3 in a WAVE file") << wave(0x55, mp3) << CHECK_OK << none;
    QTest::newRow("MIDI") << other("MThd") << CHECK_UNREADABLE << "MIDI music, not MP3";
    QTest::newRow("far into other data") << junk + mp3 << CHECK_UNREADABLE << none;
  }

  void namedByWhatItIs() {
    QFETCH(QByteArray, bytes);
    QFETCH(CheckResult, code);
    QFETCH(QString, cause);
    const QString path = m_dir.filePath(QTest::currentDataTag() + QStringLiteral(".mp3"));
    QVERIFY(WriteFile(path, bytes));
    Probing p;
    const Result probed = p.probe.Probe(QFile::encodeName(path));
    QCOMPARE(probed.kind, code);
    if (code == CHECK_OK) {
      // `cause` is the verdict's text then: none for MPEG audio.
      QCOMPARE(p.FrameInfo().rate, 44100L);
      const Result verdict = p.probe.Verdict();
      QCOMPARE(verdict.kind, cause.isEmpty() ? CHECK_OK : CHECK_OTHER_FORMAT);
      QCOMPARE(verdict.cause, cause);
    } else {
      QCOMPARE(probed.cause, cause);
    }
    p.probe.Release();
  }

  void minimumLength_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<CheckResult>("code");
    // 599 bytes hold the same two headers as 600: only the length turns them away.
    QTest::newRow("599 bytes") << 599 << CHECK_UNREADABLE;
    // 600 bytes of a 128 kbit/s stream hold one whole frame (417 bytes) and the next header.
    QTest::newRow("600 bytes") << 600 << CHECK_OK;
  }

  void minimumLength() {
    QFETCH(int, size);
    QFETCH(CheckResult, code);
    const QString path = Write(QStringLiteral("cut-%1.mp3").arg(size), Cut(ReadFile(GoodFile()), size));
    QVERIFY(!path.isEmpty());
    QCOMPARE(QFileInfo(path).size(), qint64(size));

    Probing p;
    QCOMPARE(p.Probe(path), code);
    QVERIFY(p.window.reports.isEmpty());
    if (code == CHECK_OK) {
      // Opened and fed to the end: the header is this file's.
      QCOMPARE(p.SourceFile().Position(), quint64(size));
      QCOMPARE(p.FrameInfo().rate, 44100L);
      QCOMPARE(p.FrameInfo().bitrate, 128);
    } else {
      QVERIFY(!p.SourceFile().IsOpen());
    }
  }

  void noFrameAfterGoodFile() {
    const QString good = LowRateMonoFile(), text = TextFile();
    QVERIFY(!good.isEmpty() && !text.isEmpty());
    QVERIFY(QFileInfo(text).size() >= 600);

    Probing p;
    QCOMPARE(p.Probe(good), CHECK_OK);
    const mpg123_frameinfo before = p.FrameInfo();
    QCOMPARE(before.rate, 32000L);
    QCOMPARE(int(before.mode), int(MPG123_M_MONO));
    QCOMPARE(before.bitrate, 64);
    p.probe.Release();

    QCOMPARE(p.Probe(text), CHECK_UNREADABLE);
    QVERIFY(p.window.reports.isEmpty());
    QVERIFY(!p.SourceFile().IsOpen());
    // Nothing of the earlier file is left to be judged.
    QVERIFY(p.FrameInfo().rate != before.rate);
    QVERIFY(p.FrameInfo().mode != before.mode);
    QVERIFY(p.FrameInfo().bitrate != before.bitrate);
  }

  void largeId3v2Tag() {
    Mp3Format format = Format(48000, STEREO, 192);
    format.title = QStringLiteral("Cover");
    format.pictureBytes = 300 * 1024;
    const QByteArray bytes = MakeMp3(format);
    const QString path = Write(QStringLiteral("cover.mp3"), bytes);
    QVERIFY(!path.isEmpty());
    // The tag's size, from its syncsafe header, to see how far the probe read.
    QVERIFY(bytes.startsWith("ID3"));
    qint64 tagEnd = 10;
    for (int i = 6; i < 10; ++i) tagEnd += qint64(uchar(bytes[i]) & 0x7f) << (7 * (9 - i));
    QVERIFY(tagEnd > format.pictureBytes);

    Probing p;
    QCOMPARE(p.Probe(path), CHECK_OK);
    QCOMPARE(p.FrameInfo().rate, 48000L);
    QCOMPARE(int(p.FrameInfo().mode), int(MPG123_M_STEREO));
    QCOMPARE(p.FrameInfo().bitrate, 192);
    CheckResult verdict = CHECK_OK;
    QCOMPARE(p.Verdict(&verdict), QStringLiteral("samplerate TOO HIGH!"));
    const quint64 position = p.SourceFile().Position();
    QVERIFY2(position > quint64(tagEnd) && position <= quint64(tagEnd) + 8192, qPrintable(QString::number(position)));
  }

  void variableBitrate() {
    Mp3Format format = Format(44100, JOINT_STEREO, 0);
    format.vbr = true;
    const QByteArray bytes = MakeMp3(format);
    const QString path = Write(QStringLiteral("vbr.mp3"), bytes);
    QVERIFY(!path.isEmpty());
    // Frame 0 is LAME's Info frame; the audio starts with frame 1.
    const std::vector<int> rates = FrameBitrates(bytes);
    QVERIFY(rates.size() > 30);
    QVERIFY2(rates[1] != rates[0], "the Info frame must differ from the first audio frame");
    QVERIFY(*std::min_element(rates.begin() + 1, rates.end()) < *std::max_element(rates.begin() + 1, rates.end()));

    Probing p;
    QCOMPARE(p.Probe(path), CHECK_OK);
    QCOMPARE(p.FrameInfo().vbr, MPG123_VBR);
    QCOMPARE(p.FrameInfo().bitrate, rates[1]);
    CheckResult verdict = CHECK_RATE_LOW;
    QCOMPARE(p.Verdict(&verdict), QString());
    QCOMPARE(verdict, CHECK_OK);
  }

  void unopenable_data() {
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("error");
    const QByteArray dir = QFile::encodeName(m_dir.path());
    QTest::newRow("missing file") << dir + "/gone.mp3" << ENOENT;
    QTest::newRow("bare name without a folder") << QByteArray("no-such-song.mp3") << ENOENT;
    QTest::newRow("folder that is a file") << dir + "/notes.mp3/song.mp3" << ENOTDIR;
    QTest::newRow("name too long") << dir + '/' + QByteArray(300, 'x') + ".mp3" << ENAMETOOLONG;
    // A pipe would block the run for good if it were opened like a file.
    const QByteArray pipe = dir + "/pipe.mp3";
    QVERIFY(::mkfifo(pipe.constData(), 0600) == 0 || errno == EEXIST);
    QTest::newRow("named pipe") << pipe << FileError::NotAFile;
    QTest::newRow("folder") << dir << FileError::NotAFile;
  }

  void unopenable() {
    QFETCH(QByteArray, path);
    QFETCH(int, error);
    QVERIFY(!TextFile().isEmpty());  // the file in the way of "notes.mp3/song.mp3"

    Probing p;
    QCOMPARE(p.ProbeBytes(path), CHECK_UNREADABLE);
    QVERIFY(!p.SourceFile().IsOpen());
    // The failure is the caller's to report, once it knows the card is still there.
    QVERIFY(p.window.reports.isEmpty());
    QCOMPARE(p.probe.OpenFailure().errorCode, error);
    const QString report = p.probe.OpenFailure().Report();
    QVERIFY2(report.contains(DisplayPath(path)), qPrintable(report));
    QVERIFY2(report.contains(FileError{error, path}.Cause()), qPrintable(report));
    // The next probe that opens its file has no failure to tell.
    p.probe.Release();
    QCOMPARE(p.Probe(GoodFile()), CHECK_OK);
    QCOMPARE(p.probe.OpenFailure().errorCode, 0);
  }

  // The probe only reads: songs on a read-only mount (as root, whom no file mode holds back;
  // else files and a folder no one may write) are probed, judged and walked, and left as they were.
  void readOnlySong() {
    const QString folder = m_dir.filePath(QStringLiteral("read-only"));
    QVERIFY(QDir().mkpath(folder));
    const QString good = folder + QStringLiteral("/good.mp3"), faulty = folder + QStringLiteral("/faulty.mp3");
    QVERIFY(WriteFile(good, ReadFile(GoodFile())));
    QVERIFY(WriteFile(faulty, ReadFile(LowRateMonoFile())));
    const QByteArray at = QFile::encodeName(folder);
    bool mounted = false;
    if (geteuid() == 0) {
      mounted = ::mount(at.constData(), at.constData(), nullptr, MS_BIND, nullptr) == 0;
      if (mounted && ::mount(nullptr, at.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        ::umount(at.constData());
        mounted = false;
      }
      if (!mounted) QSKIP("no read-only bind mount here: it needs root with the right to mount");
    } else {
      QVERIFY(QFile::setPermissions(good, QFile::ReadOwner) && QFile::setPermissions(faulty, QFile::ReadOwner));
      QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    }
    const auto restore = qScopeGuard([&] {
      if (mounted) ::umount(at.constData());
      else QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    });
    struct stat before[2]{};
    QVERIFY(::stat(QFile::encodeName(good).constData(), &before[0]) == 0);
    QVERIFY(::stat(QFile::encodeName(faulty).constData(), &before[1]) == 0);
    // The folder is one that nothing may write.
    QCOMPARE(::open(QFile::encodeName(good).constData(), O_WRONLY | O_CLOEXEC), -1);

    Probing p;
    QCOMPARE(p.Probe(good), CHECK_OK);
    QCOMPARE(p.probe.Judge(true).kind, CHECK_OK);
    p.probe.Release();
    QCOMPARE(p.Probe(faulty), CHECK_OK);
    QCOMPARE(p.probe.Verdict().cause, QStringLiteral("samplerate TOO LOW!"));
    QCOMPARE(p.probe.WalkStream().cause, QStringLiteral("samplerate TOO LOW! (from 0:00)"));
    QVERIFY(p.probe.RepairRoom() > 0);
    p.probe.Release();

    struct stat after[2]{};
    QVERIFY(::stat(QFile::encodeName(good).constData(), &after[0]) == 0);
    QVERIFY(::stat(QFile::encodeName(faulty).constData(), &after[1]) == 0);
    for (int i = 0; i < 2; ++i) {
      QCOMPARE(after[i].st_mtim.tv_sec, before[i].st_mtim.tv_sec);
      QCOMPARE(after[i].st_mtim.tv_nsec, before[i].st_mtim.tv_nsec);
      QCOMPARE(after[i].st_ctim.tv_sec, before[i].st_ctim.tv_sec);
      QCOMPARE(after[i].st_ctim.tv_nsec, before[i].st_ctim.tv_nsec);
    }
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
             (QStringList{QStringLiteral("faulty.mp3"), QStringLiteral("good.mp3")}));
    QCOMPARE(ReadFile(good), ReadFile(GoodFile()));
    QCOMPARE(ReadFile(faulty), ReadFile(LowRateMonoFile()));
  }

  void busyWhileDecoderHeld() {
    const QString good = GoodFile();
    QVERIFY(!good.isEmpty());
    Probing p;
    QCOMPARE(p.Probe(good), CHECK_OK);
    const mpg123_handle* const held = p.Decoder();
    const quint64 position = p.SourceFile().Position();
    const mpg123_frameinfo info = p.FrameInfo();

    // A missing file would be reported if it were touched at all.
    QCOMPARE(p.Probe(m_dir.filePath(QStringLiteral("gone.mp3"))), CHECK_BUSY);
    QVERIFY(p.window.reports.isEmpty());
    QCOMPARE(p.Decoder(), held);
    QVERIFY(p.SourceFile().IsOpen());
    QCOMPARE(p.SourceFile().GetFilePath(), QFile::encodeName(good));
    QCOMPARE(p.SourceFile().Position(), position);
    QCOMPARE(std::memcmp(&p.FrameInfo(), &info, sizeof info), 0);
  }

  void releaseAfterEveryProbe_data() {
    QTest::addColumn<QString>("first");
    QTest::addColumn<CheckResult>("code");
    QTest::newRow("after a good file") << QStringLiteral("good.mp3") << CHECK_OK;
    QTest::newRow("after a text file") << QStringLiteral("notes.mp3") << CHECK_UNREADABLE;
    QTest::newRow("after a short file") << QStringLiteral("cut-599.mp3") << CHECK_UNREADABLE;
    QTest::newRow("after a missing file") << QStringLiteral("gone.mp3") << CHECK_UNREADABLE;
  }

  void releaseAfterEveryProbe() {
    QFETCH(QString, first);
    QFETCH(CheckResult, code);
    const QString good = GoodFile();
    QVERIFY(!good.isEmpty() && !TextFile().isEmpty());
    QVERIFY(!Write(QStringLiteral("cut-599.mp3"), Cut(ReadFile(good), 599)).isEmpty());

    Probing p;
    QCOMPARE(p.Probe(m_dir.filePath(first)), code);
    // Every probe leaves its decoder to the release, whatever the file was.
    QVERIFY(p.Decoder());
    QCOMPARE(p.Probe(good), CHECK_BUSY);
    p.probe.Release();
    QVERIFY(!p.Decoder());
    QVERIFY(!p.SourceFile().IsOpen());

    QCOMPARE(p.Probe(good), CHECK_OK);
    QCOMPARE(p.FrameInfo().rate, 44100L);
    QCOMPARE(p.FrameInfo().bitrate, 128);
    p.probe.Release();
    p.probe.Release();  // a second release finds nothing to give back
    QVERIFY(!p.Decoder());
    QCOMPARE(p.Probe(good), CHECK_OK);
  }

  void readsOnlyTheBeginning() {
    // Whole frames repeated: one valid stream of five megabytes.
    const QByteArray second = MakeMp3(Format(44100, JOINT_STEREO, 128));
    QVERIFY(!second.isEmpty());
    const QString path = Write(QStringLiteral("long.mp3"), second.repeated(5 * 1024 * 1024 / second.size() + 1));
    QVERIFY(!path.isEmpty());

    Probing p;
    QCOMPARE(p.Probe(path), CHECK_OK);
    QVERIFY(p.SourceFile().Length() > 5 * 1024 * 1024);
    QVERIFY2(p.SourceFile().Position() <= 4 * 2048, qPrintable(QString::number(p.SourceFile().Position())));
  }

  // The audio is found where it is, as the player's decoder finds it: its first frame is the first
  // header that three frames follow, whatever stands before it (junk, the rest of a tag whose size
  // is short), and both checks judge that frame; the thorough check ends the audio before the
  // tags at the end in any order. A song that breaks a rule is repaired whole, its tags kept.
  void audioFoundWhereItIs_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("quick");     // the verdict's text; empty: the song passes
    QTest::addColumn<QString>("thorough");  // the whole-stream check's
    QTest::addColumn<QString>("title");     // read back from the repaired song, if it is repaired
    QTest::addColumn<QByteArray>("audio");  // its stream alone, as long as the repair must be
    const QString ok, low = QStringLiteral("samplerate TOO LOW!"), high = QStringLiteral("samplerate TOO HIGH!");
    QByteArray junk(1026, '\0');
    std::uint32_t seed = 31;
    for (char& c : junk) c = char((seed = seed * 1103515245u + 12345u) >> 24);
    junk.replace('\xff', '\x7f');  // no sync of its own
    const QByteArray song = MakeMp3(Format(44100, JOINT_STEREO, 128, 2.0));
    Mp3Format titled = Format(44100, JOINT_STEREO, 128, 2.0);
    titled.title = QStringLiteral("Junk after me");
    const QByteArray tagged = MakeMp3(titled),
                     tag = tagged.left(qsizetype(Id3v2Size(reinterpret_cast<const uchar*>(tagged.constData()), 10)));
    titled.sampleRate = 48000;
    const QByteArray tagged48 = MakeMp3(titled), tag48 = tagged48.left(tag.size());

    // 374 bytes of junk before twelve frames at 192 kbit/s; in the junk two false free-format
    // Layer I headers 330 bytes apart, a frame of 330 kbit/s that nothing follows.
    QByteArray junk374 = junk.left(374);
    junk374.replace(10, 4, QByteArray("\xff\xff\x04\x00", 4));
    junk374.replace(340, 4, QByteArray("\xff\xff\x04\x00", 4));
    // Both checks pass the song, which stays as it is.
    const auto passes = [](const char* name, const QByteArray& bytes) {
      QTest::newRow(name) << bytes << QString() << QString() << QString() << QByteArray();
    };
    passes("374 bytes of junk before 192 kbit/s", junk374 + MakeMp3(Format(44100, STEREO, 192, 12 * 1152 / 44100.0)));
    passes("junk between tag and audio", tag + junk + tagged.mid(tag.size()));
    passes("20 bytes between tag and audio", tag + junk.left(20) + tagged.mid(tag.size()));
    QTest::newRow("junk between tag and 48 kHz audio")
        << tag48 + junk + tagged48.mid(tag48.size()) << high << high + " (from 0:00)" << titled.title
        << tagged48.mid(tag48.size());
    // A short 22050 Hz mono song whose ID3v2.2 tag says 324 bytes less than it holds; the rest
    // of the tag holds a picture with what looks like the header of a 320 kbit/s frame.
    const QByteArray frames =
        Id3v22Frame("TT2", QByteArray("\0Short tag", 10)) + Id3v22Frame("TP1", QByteArray("\0Someone", 8)) +
        Id3v22Frame("PIC",
                    QByteArray("\0PNG\x03\0", 6) + junk.left(60) + QByteArray("\xff\xfb\xe0\x44", 4) + junk.left(320));
    const QByteArray shortSong = MakeMp3(Format(22050, MONO, 24, 0.1));
    QTest::newRow("tag size short by 324 bytes")
        << Id3v22(frames, 324) + shortSong << low << low + " (from 0:00)" << QStringLiteral("Short tag") << shortSong;
    // Tags at the end, in the orders taggers leave them.
    passes("APEv2, then ID3v2.4 with a footer", song + Ape("Ape", false) + Id3v24WithFooter("Four"));
    passes("ID3v2.4 with a footer, then APEv2 with its header", song + Id3v24WithFooter("Four") + Ape("Ape", true));
    passes("ID3v2.4 with a footer, then ID3v1", song + Id3v24WithFooter("Four") + Id3v1("One"));
    passes("APEv2, Lyrics3 v2, ID3v1", song + Ape("Ape", true) + Lyrics3v2("Words") + Id3v1("One"));
    passes("Lyrics3 v1, ID3v1", song + Lyrics3v1("Words\r\nmore words") + Id3v1("One"));
    QTest::newRow("a footer without its header")
        << song + "3DI" + QByteArray("\x04\x00\x10\x00\x00\x00\x10", 7) << QString() << "damaged stream! (from 0:02)"
        << QString() << QByteArray();
  }

  void audioFoundWhereItIs() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, quick);
    QFETCH(QString, thorough);
    QFETCH(QString, title);
    QFETCH(QByteArray, audio);
    const QString path = Write(QTest::currentDataTag() + QStringLiteral(".mp3"), bytes);
    QVERIFY(!path.isEmpty());
    const auto check = [&](const QString& expectQuick, const QString& expectThorough) {
      Probing p;
      QCOMPARE(p.Probe(path), CHECK_OK);
      CheckResult code = CHECK_OK;
      QCOMPARE(p.Verdict(&code), expectQuick);
      QCOMPARE(p.probe.WalkStream().cause, expectThorough);
      if (!title.isEmpty() && !expectQuick.isEmpty()) QCOMPARE(p.repair.Reencode(nullptr).kind, CHECK_OK);
      p.probe.Release();
    };
    check(quick, thorough);
    if (QTest::currentTestFailed()) return;
    if (title.isEmpty()) {
      QCOMPARE(ReadFile(path), bytes);
      return;
    }
    // Repaired: every frame conforms, none of the song is lost, its tags read back.
    check(QString(), QString());
    QVERIFY(ConformsWhole(path, audio));
    QCOMPARE(ReadTags(path).title, title);
  }

  void conformance_data() {
    QTest::addColumn<CheckResult>("probe");
    QTest::addColumn<long>("rate");
    QTest::addColumn<int>("bitrate");
    QTest::addColumn<CheckResult>("verdict");
    for (const Stream& s : ConformanceStreams) QTest::newRow(s.name) << s.probe << s.rate << s.bitrate << s.verdict;
  }

  void conformance() {
    QFETCH(CheckResult, probe);
    QFETCH(long, rate);
    QFETCH(int, bitrate);
    QFETCH(CheckResult, verdict);
    const QString path = Conformance(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(QFileInfo(path).isFile());

    Probing p;
    const CheckResult result = p.Probe(path);
    QCOMPARE(result, probe);
    QVERIFY(p.window.reports.isEmpty());
    if (probe != CHECK_OK) {
      QVERIFY(!p.SourceFile().IsOpen());
      return;
    }
    QCOMPARE(p.FrameInfo().rate, rate);
    QCOMPARE(p.FrameInfo().bitrate, bitrate);
    QCOMPARE(p.probe.Verdict().kind, verdict);
    // The thorough check starts at the same first frame (after junk in l3-sin1k0db.bit).
    QCOMPARE(p.probe.WalkStream().kind, verdict);
  }

  // Every stream of the set has its row in the table.
  void conformanceTableComplete() {
    QStringList rows;
    for (const Stream& s : ConformanceStreams) rows.append(QString::fromLatin1(s.name));
    const QStringList streams =
        QDir(Conformance(QString()))
            .entryList({QStringLiteral("*.bit"), QStringLiteral("*.mp3")}, QDir::Files, QDir::Name);
    rows.sort();
    QCOMPARE(rows, streams);
  }
};

QTEST_GUILESS_MAIN(TestProbe)
#include "tst_probe.moc"
