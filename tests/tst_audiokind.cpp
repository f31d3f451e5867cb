// SPDX-License-Identifier: GPL-3.0-or-later
// The table of the kinds of audio: each kind is told by the least of its first bytes, under its
// own name, whatever rows come before it; what no row claims is MPEG audio.

#include "mp3/AudioKind.h"

#include <QtTest>

#include <vector>

Q_DECLARE_METATYPE(AudioKind)

namespace {
struct Case {
  const char* tag;
  QByteArray head;
  AudioKind kind;
  const char* name;
  std::size_t mpegStart = 0;
};

std::vector<Case> Cases() {
  const QByteArray oggPage = "OggS" + QByteArray(24, '\0');
  const auto wave = [](char format) {
    return "RIFF" + QByteArray(4, '\0') + "WAVE" + QByteArray("fmt \x10\0\0\0", 8) + format + QByteArray(15, '\0') +
           QByteArray("data\0\0\0\0", 8);
  };
  const auto form = [](const char* type) { return "FORM" + QByteArray(4, '\0') + type; };
  return {
      {"WAVE", wave(1), AudioKind::Wave, "WAVE audio"},
      {"MPEG in WAVE", wave(0x55), AudioKind::Mpeg, "MPEG audio", 44},
      {"FLAC", "fLaC", AudioKind::Flac, "FLAC audio"},
      {"Opus", oggPage + "OpusHead", AudioKind::Opus, "Opus audio"},
      {"Vorbis", oggPage + "\x01vorbis", AudioKind::Vorbis, "Ogg Vorbis audio"},
      {"Ogg of another codec",
       oggPage + "\x7f"
                 "FLAC",
       AudioKind::Ogg, "Ogg audio"},
      // A page that also reads "ftyp" where MP4's magic would stand is still Ogg.
      {"Ogg before MP4", "OggSftyp", AudioKind::Ogg, "Ogg audio"},
      {"MP4",
       QByteArray("\0\0\0\x1c"
                  "ftypM4A ",
                  12),
       AudioKind::Mp4, "MP4/M4A audio"},
      {"ADIF", "ADIF", AudioKind::Adif, "AAC audio"},
      {"ADTS", "\xff\xf1", AudioKind::Aac, "AAC audio"},
      {"ADTS, MPEG-2", "\xff\xf9", AudioKind::Aac, "AAC audio"},
      {"AIFF", form("AIFF"), AudioKind::Aiff, "AIFF audio"},
      {"AIFF-C", form("AIFC"), AudioKind::Aiff, "AIFF audio"},
      {"WMA", "\x30\x26\xb2\x75\x8e\x66\xcf\x11", AudioKind::Wma, "WMA audio"},
      {"AMR", "#!AMR\n", AudioKind::Amr, "AMR audio"},
      {"MIDI", "MThd", AudioKind::Midi, "MIDI music"},
      // MPEG audio's own sync, and magics cut short or of other containers.
      {"MPEG Layer III", "\xff\xfb\x90\x64", AudioKind::Mpeg, "MPEG audio"},
      {"FLAC cut short", "fLa", AudioKind::Mpeg, "MPEG audio"},
      {"FORM of another kind", form("8SVX"), AudioKind::Mpeg, "MPEG audio"},
      {"RIFF of another kind", "RIFF" + QByteArray(4, '\0') + "AVI ", AudioKind::Mpeg, "MPEG audio"},
      {"nothing", QByteArray(), AudioKind::Mpeg, "MPEG audio"},
  };
}
}  // namespace

class TestAudioKind : public QObject {
  Q_OBJECT

private slots:
  void toldByItsFirstBytes_data() {
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<AudioKind>("kind");
    QTest::addColumn<QString>("name");
    QTest::addColumn<qsizetype>("mpegStart");
    for (const Case& c : Cases())
      QTest::newRow(c.tag) << c.head << c.kind << QString::fromLatin1(c.name) << qsizetype(c.mpegStart);
  }

  void toldByItsFirstBytes() {
    QFETCH(QByteArray, head);
    QFETCH(AudioKind, kind);
    QFETCH(QString, name);
    QFETCH(qsizetype, mpegStart);
    std::size_t start = 99;
    QCOMPARE(OtherFormat(reinterpret_cast<const unsigned char*>(head.constData()), std::size_t(head.size()), &start),
             kind);
    QCOMPARE(qsizetype(start), mpegStart);
    QCOMPARE(AudioKindName(kind), name);
  }

  // Every row is reached by a header of its kind above, and a kind that is decoded names both
  // its demuxer and its decoders.
  void everyRowReached() {
    const std::vector<Case> cases = Cases();
    for (const AudioKindInfo& info : AudioKinds()) {
      const QString name = QString::fromLatin1(info.name);
      QVERIFY2(std::any_of(cases.begin(), cases.end(), [&](const Case& c) { return c.kind == info.kind; }),
               qPrintable(name));
      QCOMPARE(&AudioKindInfo::Of(info.kind), &info);
      QVERIFY2(!info.demuxer == !info.decoders, qPrintable(name));
    }
  }
};

QTEST_GUILESS_MAIN(TestAudioKind)
#include "tst_audiokind.moc"
