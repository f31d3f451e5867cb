// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the benchmark's workload into one folder, the same bytes on every run (fixed tones,
// fixed noise seed, fixed lengths):
//
//   bench_workload FOLDER SONG_SECONDS SONGS_PER_KIND CHECK_FILES COUNTED_SECONDS CARD_SONGS CARD_SECONDS
//                  LONG_SECONDS...
//
//   songs/KIND-N.mp3   faulty songs of three kinds, SONG_SECONDS each, tagged
//   pcm/KIND-N.raw     each song decoded, as the re-encoding's PCM file holds it
//   songs.tsv          name, song, PCM file, input rate, channels, requested bit rate per song
//   counted.tsv        the same for counted/KIND-1.mp3, a song of COUNTED_SECONDS of the
//                      first kind, short enough to run under an instruction counter
//   jobs/KIND-N.mp3    CARD_SONGS faulty songs of CARD_SECONDS, the two-channel kinds in turn, tagged: a
//                      card for repairs side by side (their PCM in pcm/ as above)
//   jobs.tsv           the same table for them
//   long-S.mp3         one faulty song of S seconds for each LONG_SECONDS, a multiple of
//                      CARD_SECONDS (the first song of jobs/ repeated)
//   fidelity/*.mp3     faulty songs of COUNTED_SECONDS with every kind of tag and bit rate
//   fidelity.tsv       name and path of each
//   check/             a card of CHECK_FILES conforming files, 2 s each, in six CD folders

#include "fixtures/Fixtures.h"
#include "mp3/Transcoder.h"

#include <QDir>
#include <QFile>
#include <QTextStream>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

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
// The card of songs repaired side by side holds the two-channel kinds only: on a mono source
// `lame` keeps one channel, which is no repair for the player and half the work.
constexpr const Kind* CardKinds[] = {&Kinds[0], &Kinds[2]};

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

bool WriteSongs(const QString& folder, double seconds, int perKind, double countedSeconds, int cardSongs,
                double cardSeconds) {
  QFile songs(folder + "/songs.tsv"), counted(folder + "/counted.tsv"), jobs(folder + "/jobs.tsv");
  if (!songs.open(QIODevice::WriteOnly) || !counted.open(QIODevice::WriteOnly) || !jobs.open(QIODevice::WriteOnly))
    return Fail(folder);
  QTextStream songTable(&songs), countedTable(&counted), jobTable(&jobs);
  for (const Kind& kind : Kinds)
    for (int i = 0; i < perKind; ++i)
      if (!WriteSong(folder, QStringLiteral("songs"), kind, i, seconds, songTable)) return false;
  for (int i = 0; i < cardSongs; ++i)
    if (!WriteSong(folder, QStringLiteral("jobs"), *CardKinds[i % std::size(CardKinds)], i / int(std::size(CardKinds)),
                   cardSeconds, jobTable))
      return false;
  return WriteSong(folder, QStringLiteral("counted"), Kinds[0], 0, countedSeconds, countedTable);
}

// The first card song's frames again and again behind its tag. Without a LAME tag frame and
// with every copy starting on an empty bit reservoir, it plays through as one song.
bool WriteLongSong(const QString& folder, double seconds, int longSeconds) {
  const QString path = QStringLiteral("%1/long-%2.mp3").arg(folder).arg(longSeconds);
  const int copies = int(std::lround(longSeconds / seconds));
  if (copies < 1 || copies * seconds != longSeconds) return Fail(path + ": not a multiple of the card's songs");
  QByteArray bytes =
      Fixtures::ReadFile(QStringLiteral("%1/jobs/%2-1.mp3").arg(folder, QString::fromLatin1(Kinds[0].name)));
  Fixtures::Mp3Format untagged = Song(Kinds[0], 0, seconds);
  untagged.title = untagged.artist = untagged.album = QString();
  const QByteArray frames = Fixtures::MakeMp3(untagged);
  for (int r = 1; r < copies; ++r) bytes += frames;
  return Fixtures::WriteFile(path, bytes) || Fail(path);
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
  QList<std::pair<const char*, QByteArray>> songs{
      {"ID3v2.3", Fixtures::WithFullTag(audio, TagKind::Id3v23)},
      {"ID3v2.4 UTF-8", Fixtures::WithFullTag(audio, TagKind::Id3v24)},
      {"ID3v1", Fixtures::WithFullTag(audio, TagKind::Id3v1)},
      {"APEv2", Fixtures::WithFullTag(audio, TagKind::Ape)},
      {"VBR Xing, quiet start", Fixtures::WithFullTag(Fixtures::MakeMp3(vbr), TagKind::Id3v23)},
      {"VBR no header, quiet start", Fixtures::WithFullTag(Fixtures::MakeMp3(headerless), TagKind::Id3v23)},
  };
  // Songs of other kinds under MP3 names, tagged by ffmpeg in their own kind of tag.
  const QMap<QString, QString> tags = Fixtures::FullFfmpegTags();
  songs.append({"M4A AAC", Fixtures::MakeWithFfmpeg({"-ac", "2", "-c:a", "aac", "-b:a", "160k", "-f", "ipod"}, seconds,
                                                    48000, tags)});
  songs.append({"FLAC", Fixtures::MakeWithFfmpeg({"-ac", "2", "-c:a", "flac", "-f", "flac"}, seconds, 48000, tags)});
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
  if (argc < 9) {
    std::fprintf(stderr,
                 "usage: bench_workload FOLDER SONG_SECONDS SONGS_PER_KIND CHECK_FILES COUNTED_SECONDS CARD_SONGS "
                 "CARD_SECONDS LONG_SECONDS...\n");
    return 2;
  }
  const QString folder = QFile::decodeName(argv[1]);
  const double seconds = std::atof(argv[2]);
  const int perKind = std::atoi(argv[3]);
  const int checkFiles = std::atoi(argv[4]);
  const double countedSeconds = std::atof(argv[5]);
  const int cardSongs = std::atoi(argv[6]);
  const double cardSeconds = std::atof(argv[7]);
  QList<int> longSeconds;
  for (int i = 8; i < argc; ++i) longSeconds << std::atoi(argv[i]);
  if (seconds <= 0 || perKind < 1 || checkFiles < 1 || countedSeconds <= 0 || cardSongs < 1 || cardSeconds <= 0 ||
      std::ranges::any_of(longSeconds, [](int s) { return s <= 0; })) {
    std::fprintf(stderr, "bench_workload: every figure must be positive\n");
    return 2;
  }
  if (!QDir(folder).removeRecursively() || !QDir().mkpath(folder)) {
    Fail(folder);
    return 1;
  }
  if (!WriteSongs(folder, seconds, perKind, countedSeconds, cardSongs, cardSeconds)) return 1;
  for (int s : longSeconds)
    if (!WriteLongSong(folder, cardSeconds, s)) return 1;
  return WriteCheckCard(folder, checkFiles) && WriteFidelitySongs(folder, countedSeconds) ? 0 : 1;
}
