// SPDX-License-Identifier: GPL-3.0-or-later
// The test files are what they claim: checked with the real decoder, not with the generator.

#include "fixtures/Fixtures.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <mpg123.h>

using namespace Fixtures;

namespace {

// An MPEG frame header opens with eleven set bits: all of the first byte and the top three of the
// second. The casts matter because plain char may be signed, and 0xff would then compare as -1.
// The size check keeps bytes[1] in range.
bool StartsWithFrameSync(const QByteArray& bytes) {
  return bytes.size() > 1 && uchar(bytes[0]) == 0xff && (uchar(bytes[1]) & 0xe0) == 0xe0;
}

// Decoded length is the encoded one give or take the encoder's delay and padding.
void VerifyLength(const Decoded& d, double seconds) {
  // A Layer III frame holds 1152 samples at 32000 Hz and above, 576 below. At 44100 Hz that is
  // about 26 ms, so the length may be off by up to 78 ms.
  const double frame = (d.rate >= 32000 ? 1152.0 : 576.0) / double(d.rate);
  QVERIFY2(std::abs(d.seconds() - seconds) < 3 * frame, qPrintable(QString::number(d.seconds())));
}

void VerifyTone(const Decoded& d, double hz) {
  // The second probe is no whole multiple of the tone, so harmonics don't land on it: for 440 Hz
  // it listens at 2332 Hz.
  const double tone = d.toneLevel(hz), elsewhere = d.toneLevel(hz * 5.3);
  QVERIFY2(tone > 0.1 && elsewhere < tone / 100, qPrintable(QStringLiteral("%1 vs %2").arg(tone).arg(elsewhere)));
}

}  // namespace

// Each test builds a file in memory, stores it in the shared temporary folder through Write, then
// reads it back with ReadTags, Decode or both. The tests use different file names and don't depend
// on each other's order.
class TestFixtures : public QObject {
  Q_OBJECT

  QTemporaryDir m_dir;

  // Returns a null path when the write fails.
  QString Write(const QString& name, const QByteArray& bytes) {
    const QString path = m_dir.filePath(name);
    return WriteFile(path, bytes) ? path : QString();
  }

private slots:
  void lameFiles_data() {
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("bitrate");  // 0: variable
    QTest::addColumn<int>("channels");
    // LAME and mpg123 number the channel modes in their own enums, so each row names both.
    QTest::addColumn<int>("frameMode");

    QTest::newRow("44100 joint stereo 128") << 44100 << int(JOINT_STEREO) << 128 << 2 << int(MPG123_M_JOINT);
    QTest::newRow("48000 stereo 192") << 48000 << int(STEREO) << 192 << 2 << int(MPG123_M_STEREO);
    QTest::newRow("22050 mono 32") << 22050 << int(MONO) << 32 << 1 << int(MPG123_M_MONO);
    // The lowest rate that VerifyLength counts with 1152 samples a frame.
    QTest::newRow("32000 mono 32") << 32000 << int(MONO) << 32 << 1 << int(MPG123_M_MONO);
    QTest::newRow("44100 dual channel 128") << 44100 << int(DUAL_CHANNEL) << 128 << 2 << int(MPG123_M_DUAL);
    QTest::newRow("44100 mono 128") << 44100 << int(MONO) << 128 << 1 << int(MPG123_M_MONO);
    QTest::newRow("44100 joint stereo VBR") << 44100 << int(JOINT_STEREO) << 0 << 2 << int(MPG123_M_JOINT);
  }

  void lameFiles() {
    QFETCH(int, rate);
    QFETCH(int, mode);
    QFETCH(int, bitrate);
    QFETCH(int, channels);
    QFETCH(int, frameMode);
    Mp3Format format;
    format.sampleRate = rate;
    format.mode = MPEG_mode(mode);
    format.bitrate = bitrate;
    format.vbr = bitrate == 0;
    const QByteArray bytes = MakeMp3(format);

    // No tag of LAME's own: the file starts with a frame, an Info frame only for VBR.
    QVERIFY(StartsWithFrameSync(bytes));
    // The marker sits just behind the first frame's side information, at byte 36 for MPEG-1
    // stereo, so the search stays near the start and away from later audio data.
    const QByteArray firstFrame = bytes.left(200);
    QCOMPARE(firstFrame.contains("Xing") || firstFrame.contains("Info"), format.vbr);
    // The row's name becomes the file name, so it must be unique and hold no slash.
    const QString path = Write(QTest::currentDataTag() + QStringLiteral(".mp3"), bytes);
    QVERIFY(!path.isEmpty());
    QVERIFY(!ReadTags(path).any);

    const Decoded d = Decode(path);
    QVERIFY(d.ok);
    QCOMPARE(d.rate, long(rate));
    QCOMPARE(d.channels, channels);
    QCOMPARE(d.layer, 3);
    QCOMPARE(d.mode, frameMode);
    if (format.vbr) {
      // The row's bitrate is 0 here, so only a range can be checked; 320 is the highest Layer III
      // bitrate.
      QVERIFY(d.bitrate > 0 && d.bitrate <= 320);
      // The decoder cut LAME's delay and padding as the Info frame told it to.
      QCOMPARE(d.frames(), qint64(rate * format.seconds));
    } else {
      QCOMPARE(d.bitrate, bitrate);
      VerifyLength(d, format.seconds);
    }
    VerifyTone(d, format.toneHz);
  }

  void id3v2Texts_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("artist");
    QTest::addColumn<QString>("album");
    QTest::newRow("Latin with umlaut") << "Ace of Spades"
                                       << "Motörhead"
                                       << "Ace of Spades";
    QTest::newRow("Cyrillic") << "Романс"
                              << "Сплин"
                              << "Гранатовый альбом";
  }

  void id3v2Texts() {
    QFETCH(QString, title);
    QFETCH(QString, artist);
    QFETCH(QString, album);
    Mp3Format format;
    format.title = title;
    format.artist = artist;
    format.album = album;
    const QByteArray bytes = MakeMp3(format);
    // The byte after "ID3" is the major version: ID3v2.3.
    QVERIFY(bytes.startsWith("ID3\x03"));
    const Tags tags = ReadTags(Write(QTest::currentDataTag() + QStringLiteral(".mp3"), bytes));
    QVERIFY(tags.any && tags.hasV2 && !tags.hasV1);
    QCOMPARE(tags.title, title);
    QCOMPARE(tags.artist, artist);
    QCOMPARE(tags.album, album);
  }

  void bigPictureStillDecodes() {
    Mp3Format format;
    format.title = QStringLiteral("Cover");
    format.pictureBytes = 300 * 1024;
    const QByteArray bytes = MakeMp3(format);
    QVERIFY(bytes.startsWith("ID3"));
    // The tag size is stored as four bytes of seven bits each, high bit clear, so a signed char
    // does no harm. Bytes 0, 18, 96, 0 would give 18 * 16384 + 96 * 128 = 307200.
    const int tagSize = (bytes[6] << 21) | (bytes[7] << 14) | (bytes[8] << 7) | bytes[9];
    QVERIFY(tagSize > format.pictureBytes);
    // The stored size leaves out the tag's own 10-byte header, hence the extra 10 to reach the
    // first frame.
    QVERIFY(StartsWithFrameSync(bytes.mid(10 + tagSize)));

    const QString path = Write(QStringLiteral("picture.mp3"), bytes);
    QCOMPARE(ReadTags(path).title, format.title);
    const Decoded d = Decode(path);
    QVERIFY(d.ok);
    // Rate, mode and bitrate were not set above, so these are Mp3Format's defaults.
    QCOMPARE(d.rate, 44100L);
    QCOMPARE(d.mode, int(MPG123_M_JOINT));
    QCOMPARE(d.bitrate, 128);
    VerifyLength(d, format.seconds);
    VerifyTone(d, format.toneHz);
  }

  void id3v1() {
    Mp3Format format;
    format.id3v1 = true;
    format.v1Title = "Thirty bytes of title, exactly";
    // Latin-1 for ö; the escape ends there because "r" is no hex digit.
    format.v1Artist = "Mot\xf6rhead";
    format.v1Album = "An album name that is longer than thirty bytes";
    // A full 30-byte field has no terminator, so the reader has to stop at the field's end.
    QCOMPARE(format.v1Title.size(), 30);
    const QByteArray bytes = MakeMp3(format);
    QVERIFY(StartsWithFrameSync(bytes));
    QVERIFY(bytes.right(128).startsWith("TAG"));

    const QString path = Write(QStringLiteral("v1.mp3"), bytes);
    const Tags tags = ReadTags(path);
    QVERIFY(tags.any && tags.hasV1 && !tags.hasV2);
    QCOMPARE(tags.title, QString::fromLatin1(format.v1Title));
    QCOMPARE(tags.artist, QStringLiteral("Motörhead"));
    // The field cuts the name to "An album name that is longer t".
    QCOMPARE(tags.album, QString::fromLatin1(format.v1Album.left(30)));
    const Decoded d = Decode(path);
    QVERIFY(d.ok);
    VerifyLength(d, format.seconds);
  }

  // The choice is made field by field: the title comes from ID3v2, while the artist, set only in
  // ID3v1, still gets through.
  void id3v2TextWinsOverId3v1() {
    Mp3Format format;
    format.title = QStringLiteral("Сплин");
    format.id3v1 = true;
    format.v1Title = "Splin";
    format.v1Artist = "Artist from v1";
    const Tags tags = ReadTags(Write(QStringLiteral("both.mp3"), MakeMp3(format)));
    QVERIFY(tags.hasV1 && tags.hasV2);
    QCOMPARE(tags.title, format.title);
    QCOMPARE(tags.artist, QStringLiteral("Artist from v1"));
  }

  void layer2() {
    const Decoded d = Decode(Write(QStringLiteral("layer2.mp3"), MakeLayer2()));
    QVERIFY(d.ok);
    QCOMPARE(d.layer, 2);
    QCOMPARE(d.bitrate, 384);
    QCOMPARE(d.rate, 44100L);
    QCOMPARE(d.channels, 2);
    QCOMPARE(d.mode, int(MPG123_M_STEREO));
    // Length and tone are fixed by MakeLayer2, which takes no format. Layer II frames also hold
    // 1152 samples, so VerifyLength's tolerance fits.
    VerifyLength(d, 1.0);
    VerifyTone(d, 440.0);
  }

  // Checks only that the file is there; nothing is decoded.
  void conformanceStreams() { QVERIFY(QFileInfo::exists(Conformance(QStringLiteral("l3-hecommon.bit")))); }
};

QTEST_GUILESS_MAIN(TestFixtures)
#include "tst_fixtures.moc"
