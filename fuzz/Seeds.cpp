// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the fuzzers' starting inputs into a folder: short files from the fixture encoders in
// every rate, channel mode and kind of tag the probe and the re-encoding meet.

#include "fixtures/Fixtures.h"

#include <QDir>

#include <cstdio>

using Fixtures::Format;
using Fixtures::MakeMp3;
using Fixtures::Mp3Format;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const QString folder = QFile::decodeName(argv[1]);
  // About 3 KB each, a few frames: the re-encoding target takes small inputs, the probe none
  // under 600 bytes.
  const auto seconds = [](int bitrate) { return 3000.0 / (bitrate * 125.0); };
  QList<std::pair<QString, QByteArray>> seeds;
  const std::pair<int, int> rates[] = {{8000, 8},   {11025, 16},  {12000, 24},  {16000, 32}, {22050, 64},
                                       {24000, 96}, {32000, 128}, {44100, 320}, {48000, 192}};
  const std::pair<MPEG_mode, const char*> modes[] = {
      {MONO, "mono"}, {STEREO, "stereo"}, {JOINT_STEREO, "joint"}, {DUAL_CHANNEL, "dual"}};
  for (auto [rate, bitrate] : rates)
    for (auto [mode, modeName] : modes)
      seeds.append({QStringLiteral("%1-%2-%3.mp3").arg(rate).arg(modeName).arg(bitrate),
                    MakeMp3(Format(rate, mode, bitrate, seconds(bitrate)))});

  Mp3Format vbr = Format(44100, JOINT_STEREO, 0, seconds(128));
  vbr.vbr = true;
  seeds.append({QStringLiteral("vbr.mp3"), MakeMp3(vbr)});
  Mp3Format tagged = Format(48000, STEREO, 128, seconds(128));
  tagged.title = QStringLiteral("Titel \u00e4");
  tagged.artist = QStringLiteral("\u041a\u0438\u043d\u043e");
  tagged.album = QStringLiteral("Album \u266a");
  seeds.append({QStringLiteral("id3v2.mp3"), MakeMp3(tagged)});
  tagged.pictureBytes = 600;
  tagged.id3v1 = true;
  tagged.v1Title = "V1 title";
  tagged.v1Artist = "V1 artist \xe9";
  tagged.v1Album = "V1 album";
  seeds.append({QStringLiteral("id3v2-picture-id3v1.mp3"), MakeMp3(tagged)});
  Mp3Format v1Only = Format(22050, MONO, 32, seconds(32));
  v1Only.id3v1 = true;
  v1Only.v1Title = "Only v1";
  seeds.append({QStringLiteral("id3v1.mp3"), MakeMp3(v1Only)});
  seeds.append({QStringLiteral("layer2-384.mp2"), Fixtures::MakeLayer2(seconds(384), 384)});
  // Tags as tag editors write them, for the tag reader: ID3v2.2 and ID3v2.4 with pictures, APEv2.
  const QByteArray audio = MakeMp3(Format(48000, STEREO, 128, seconds(128)));
  for (auto [kind, name] : {std::pair{Fixtures::TagKind::Id3v22, "full-id3v22.mp3"},
                            {Fixtures::TagKind::Id3v24, "full-id3v24.mp3"},
                            {Fixtures::TagKind::Ape, "full-ape.mp3"}})
    seeds.append({QString::fromLatin1(name), Fixtures::WithFullTag(audio, kind)});
  // Audio of other kinds under MP3 names, for their decoder and tag readers.
  const QMap<QString, QString> tags{{"title", "Titel \u00e4"}, {"artist", "\u041a\u0438\u043d\u043e"}};
  for (auto [encode, name] : {std::pair{QStringList{"-c:a", "aac", "-f", "adts"}, "aac.mp3"},
                              {QStringList{"-c:a", "aac", "-f", "ipod"}, "m4a.mp3"},
                              {QStringList{"-c:a", "flac", "-f", "flac"}, "flac.mp3"},
                              {QStringList{"-c:a", "libvorbis", "-f", "ogg"}, "vorbis.mp3"},
                              {QStringList{"-c:a", "pcm_s16le", "-f", "wav"}, "wave.mp3"}})
    seeds.append(
        {QString::fromLatin1(name), Fixtures::MakeWithFfmpeg(QStringList{"-ac", "2"} + encode, 0.05, 44100, tags)});

  for (const auto& [name, bytes] : seeds) {
    if (bytes.isEmpty() || !Fixtures::WriteFile(folder + '/' + name, bytes)) {
      std::fprintf(stderr, "cannot make %s\n", qPrintable(name));
      return 1;
    }
  }
  std::printf("%lld seeds in %s\n", static_cast<long long>(seeds.size()), qPrintable(folder));
  return 0;
}
