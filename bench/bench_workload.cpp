// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the benchmark's workload into one folder, the same bytes on every run (fixed tones,
// fixed noise seed, fixed lengths):
//
//   bench_workload FOLDER SONG_SECONDS SONGS_PER_KIND LONG_MINUTES CHECK_FILES COUNTED_SECONDS
//
//   songs/KIND-N.mp3   faulty songs of three kinds, SONG_SECONDS each, tagged
//   pcm/KIND-N.raw     each song decoded, as the re-encoding's PCM file holds it
//   songs.tsv          name, song, PCM file, input rate, channels, requested bit rate per song
//   counted.tsv        the same for counted/KIND-1.mp3, a song of COUNTED_SECONDS of the
//                      first kind, short enough to run under an instruction counter
//   long.mp3           one faulty song of LONG_MINUTES (the first song repeated)
//   fidelity/*.mp3     faulty songs of COUNTED_SECONDS with every kind of tag and bit rate
//   fidelity.tsv       name and path of each
//   check/             a card of CHECK_FILES conforming files, 2 s each, in six CD folders

#include "fixtures/Fixtures.h"
#include "mp3/Mp3Checker.h"

#include <QDir>
#include <QFile>
#include <QTextStream>

#include <cstdio>
#include <cstdlib>

namespace {

struct Kind {
  const char* name;
  int rate;
  MPEG_mode mode;
  int bitrate;
};

// The faults a card of this player really carries: a 48 kHz rip, a speech file, a dual-channel one.
constexpr Kind Kinds[] = {
    {"48k-stereo-192", 48000, STEREO, 192},
    {"22k-mono-64", 22050, MONO, 64},
    {"44k-dual-192", 44100, DUAL_CHANNEL, 192},
};

bool Fail(const QString& what) {
  std::fprintf(stderr, "bench_workload: %s\n", qPrintable(what));
  return false;
}

Fixtures::Mp3Format Song(const Kind& kind, int index, double seconds) {
  Fixtures::Mp3Format format = Fixtures::Format(kind.rate, kind.mode, kind.bitrate, seconds);
  format.toneHz = 220.0 + 110.0 * index;
  format.title = QStringLiteral("Song %1").arg(index + 1);
  format.artist = QStringLiteral("Benchmark Band");
  format.album = QString::fromLatin1(kind.name);
  return format;
}

// Writes one song and its PCM, and its line of the table.
bool WriteSong(const QString& folder, const QString& subfolder, const Kind& kind, int index, double seconds,
               QTextStream& table) {
  const QString name = QStringLiteral("%1-%2").arg(QString::fromLatin1(kind.name)).arg(index + 1);
  const QString song = QStringLiteral("%1/%2/%3.mp3").arg(folder, subfolder, name);
  const QString pcm = QStringLiteral("%1/pcm/%2-%3.raw").arg(folder, subfolder, name);
  const QByteArray bytes = Fixtures::MakeMp3(Song(kind, index, seconds));
  if (bytes.isEmpty() || !Fixtures::WriteFile(song, bytes)) return Fail(song);
  // The PCM as the re-encoding's decoding stage writes it: the stream's own rate and channels.
  const Fixtures::Decoded decoded = Fixtures::Decode(song);
  const QByteArray raw(reinterpret_cast<const char*>(decoded.pcm.data()),
                       qsizetype(decoded.pcm.size() * sizeof(short)));
  if (!decoded.ok || !Fixtures::WriteFile(pcm, raw)) return Fail(pcm);
  table << name << '\t' << song << '\t' << pcm << '\t' << decoded.rate << '\t' << decoded.channels << '\t'
        << RequestedBitrate(decoded.bitrate) << '\n';
  return true;
}

bool WriteSongs(const QString& folder, double seconds, int perKind, double countedSeconds) {
  QFile songs(folder + "/songs.tsv"), counted(folder + "/counted.tsv");
  if (!songs.open(QIODevice::WriteOnly) || !counted.open(QIODevice::WriteOnly)) return Fail(folder);
  QTextStream songTable(&songs), countedTable(&counted);
  for (const Kind& kind : Kinds)
    for (int i = 0; i < perKind; ++i)
      if (!WriteSong(folder, QStringLiteral("songs"), kind, i, seconds, songTable)) return false;
  return WriteSong(folder, QStringLiteral("counted"), Kinds[0], 0, countedSeconds, countedTable);
}

// The first song's frames again and again behind its tag. Without a LAME tag frame and with
// every copy starting on an empty bit reservoir, it plays through as one song.
bool WriteLongSong(const QString& folder, double seconds, double minutes) {
  QByteArray bytes =
      Fixtures::ReadFile(QStringLiteral("%1/songs/%2-1.mp3").arg(folder, QString::fromLatin1(Kinds[0].name)));
  Fixtures::Mp3Format untagged = Song(Kinds[0], 0, seconds);
  untagged.title = untagged.artist = untagged.album = QString();
  const QByteArray frames = Fixtures::MakeMp3(untagged);
  for (int r = 1; r < int(minutes * 60 / seconds); ++r) bytes += frames;
  return Fixtures::WriteFile(folder + "/long.mp3", bytes) || Fail(QStringLiteral("long.mp3"));
}

// Sources for the fidelity table: tags of every kind, full ones, a LAME header, so that a
// faithful repair can be told apart; variable bit rates with a quiet start.
bool WriteFidelitySongs(const QString& folder, double seconds) {
  QFile table(folder + "/fidelity.tsv");
  if (!table.open(QIODevice::WriteOnly)) return Fail(table.fileName());
  QTextStream rows(&table);
  Fixtures::Mp3Format cbr = Fixtures::Format(48000, STEREO, 192, seconds);
  cbr.lameHeader = true;
  const QByteArray audio = Fixtures::MakeMp3(cbr);
  Fixtures::Mp3Format vbr = Fixtures::Format(48000, JOINT_STEREO, 0, seconds);
  vbr.vbr = true;
  vbr.quietStart = seconds / 4;
  vbr.toneHz = 3000;
  Fixtures::Mp3Format headerless = vbr;
  headerless.xingHeader = false;
  using Fixtures::TagKind;
  const std::pair<const char*, QByteArray> songs[] = {
      {"ID3v2.3", Fixtures::WithFullTag(audio, TagKind::Id3v23)},
      {"ID3v2.4 UTF-8", Fixtures::WithFullTag(audio, TagKind::Id3v24)},
      {"ID3v1", Fixtures::WithFullTag(audio, TagKind::Id3v1)},
      {"APEv2", Fixtures::WithFullTag(audio, TagKind::Ape)},
      {"VBR Xing, quiet start", Fixtures::WithFullTag(Fixtures::MakeMp3(vbr), TagKind::Id3v23)},
      {"VBR no header, quiet start", Fixtures::WithFullTag(Fixtures::MakeMp3(headerless), TagKind::Id3v23)},
  };
  for (const auto& [name, bytes] : songs) {
    const QString path = QStringLiteral("%1/fidelity/%2.mp3").arg(folder, QString::fromLatin1(name).replace(' ', '-'));
    if (bytes.isEmpty() || !Fixtures::WriteFile(path, bytes)) return Fail(path);
    rows << name << '\t' << path << '\n';
  }
  return true;
}

// Conforming files as a real card holds them: a few encodings, tagged, twelve tracks an album.
bool WriteCheckCard(const QString& folder, int files) {
  const Fixtures::Mp3Format formats[] = {
      Fixtures::Format(44100, JOINT_STEREO, 128, 2.0),
      Fixtures::Format(44100, JOINT_STEREO, 320, 2.0),
      Fixtures::Format(44100, STEREO, 192, 2.0),
  };
  QList<QByteArray> variants;
  for (Fixtures::Mp3Format format : formats) {
    format.title = QStringLiteral("Track");
    format.artist = QStringLiteral("Benchmark Band");
    format.album = QStringLiteral("Album");
    variants << Fixtures::MakeMp3(format);
    if (variants.last().isEmpty()) return Fail(QStringLiteral("cannot encode a conforming file"));
  }
  for (int i = 0; i < files; ++i) {
    const int album = i / 12;
    const QString path = QStringLiteral("%1/check/%2CD/album%3/%4 Track.mp3")
                             .arg(folder)
                             .arg(album % 6 + 1)
                             .arg(album / 6, 3, 10, QLatin1Char('0'))
                             .arg(i % 12 + 1, 2, 10, QLatin1Char('0'));
    if (!Fixtures::WriteFile(path, variants[i % variants.size()])) return Fail(path);
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 7) {
    std::fprintf(stderr,
                 "usage: bench_workload FOLDER SONG_SECONDS SONGS_PER_KIND LONG_MINUTES CHECK_FILES "
                 "COUNTED_SECONDS\n");
    return 2;
  }
  const QString folder = QFile::decodeName(argv[1]);
  const double seconds = std::atof(argv[2]);
  const int perKind = std::atoi(argv[3]);
  const double longMinutes = std::atof(argv[4]);
  const int checkFiles = std::atoi(argv[5]);
  const double countedSeconds = std::atof(argv[6]);
  if (seconds <= 0 || perKind < 1 || longMinutes <= 0 || checkFiles < 1 || countedSeconds <= 0) {
    std::fprintf(stderr, "bench_workload: every figure must be positive\n");
    return 2;
  }
  if (!QDir(folder).removeRecursively() || !QDir().mkpath(folder)) {
    Fail(folder);
    return 1;
  }
  return WriteSongs(folder, seconds, perKind, countedSeconds) && WriteLongSong(folder, seconds, longMinutes) &&
                 WriteCheckCard(folder, checkFiles) && WriteFidelitySongs(folder, countedSeconds)
             ? 0
             : 1;
}
