// SPDX-License-Identifier: GPL-3.0-or-later
// How faithfully a repaired file keeps its source, for the benchmark's fidelity table:
//
//   fidelity SOURCE OUTPUT
//
// prints one line, tab-separated: the source's tags (texts under TagLib's names, pictures,
// ratings and play counts; nothing that describes the old stream), how many of them the
// output holds unchanged in any of its tags, the samples the output adds at its start and at
// its end (at 44100 Hz, against the source as a decoder plays it), the output's bit rate
// (kbit/s, its first audio frame's), its size in bytes, the source's average bit rate, and the
// output's signal-to-noise ratio against the source (dB, the source resampled to 44100 Hz with
// libsoxr, aligned where it is best within a few samples of the tone's onset).
// A source of another kind under an MP3 name (M4A, FLAC) is decoded by ffmpeg, and its
// texts are read from its own kind of tag.

#include "fixtures/Fixtures.h"
#include "mp3/FrameHeader.h"
#include "mp3/Tags.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <taglib/flacfile.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/tpropertymap.h>

#include <soxr.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// What the file holds, by its first bytes after any ID3v2 tag.
AudioKind KindOf(const QString& path) {
  const QByteArray head = Fixtures::ReadFile(path).left(65536);
  const auto* p = reinterpret_cast<const unsigned char*>(head.constData());
  const std::size_t tag = std::min(Id3v2Size(p, std::size_t(head.size())), std::size_t(head.size()));
  std::size_t mpegStart = 0;
  return OtherFormat(p + tag, std::size_t(head.size()) - tag, &mpegStart);
}

// Every tag item a tag editor shows, one text each.
QStringList TagItems(const QString& path) {
  QStringList items;
  const QByteArray name = QFile::encodeName(path);
  const AudioKind kind = KindOf(path);
  std::unique_ptr<TagLib::File> file;
  if (kind == AudioKind::Mp4) file = std::make_unique<TagLib::MP4::File>(name.constData(), false);
  else if (kind == AudioKind::Flac) file = std::make_unique<TagLib::FLAC::File>(name.constData(), false);
  else file = std::make_unique<TagLib::MPEG::File>(name.constData(), false);
  const TagLib::PropertyMap properties = file->properties();  // ID3v2, APEv2 and ID3v1 together
  for (auto it = properties.begin(); it != properties.end(); ++it) {
    const QString key = QString::fromUtf8(it->first.toCString(true));
    // The old stream's length, encoder, gapless figures and gain record.
    if (key == QStringLiteral("LENGTH") || key == QStringLiteral("ENCODING") || key == QStringLiteral("ENCODER") ||
        (key == QStringLiteral("ENCODEDBY") && kind == AudioKind::Mp4) || key.contains(QStringLiteral("ITUNSMPB")) ||
        key.startsWith(QStringLiteral("MP3GAIN_")))
      continue;
    items << key + '=' + QString::fromUtf8(it->second.toString("\n").toCString(true));
  }
  // Pictures, ratings and play counts are no texts.
  if (kind == AudioKind::Mpeg)
    items << Fixtures::Id3v2Frames(path).filter(QRegularExpression(QStringLiteral("^(APIC|POPM|PCNT) ")));
  return items;
}

// The first sample of the tone.
qint64 Onset(const Fixtures::Decoded& d) {
  for (qint64 i = 0; i < d.frames(); ++i)
    if (std::abs(d.pcm[std::size_t(i * d.channels)]) > 3000) return i;
  return d.frames();
}

// The output against the source, in dB: the source's energy over that of the difference, each
// output channel against the source's channel (or its only one), from `shift` output samples on.
double SignalToNoise(const Fixtures::Decoded& source, const Fixtures::Decoded& output, qint64 onset) {
  const auto channels = std::size_t(source.channels);
  std::vector<float> in(source.pcm.size()), resampled;
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = float(source.pcm[i]) / 32768.0F;
  resampled.resize(std::size_t(double(source.frames()) * 44100.0 / double(source.rate)) * channels + channels);
  std::size_t made = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  if (soxr_oneshot(double(source.rate), 44100.0, unsigned(channels), in.data(), std::size_t(source.frames()), nullptr,
                   resampled.data(), resampled.size() / channels, &made, &io, &quality, nullptr))
    return 0;
  double best = -99;
  for (qint64 shift = onset - 4; shift <= onset + 4; ++shift) {
    double signal = 0, noise = 0;
    for (qint64 i = std::max<qint64>(0, shift); i < output.frames() && i - shift < qint64(made); ++i)
      for (std::size_t c = 0; c < std::size_t(output.channels); ++c) {
        const double s = resampled[std::size_t(i - shift) * channels + std::min(c, channels - 1)];
        const double o = double(output.pcm[std::size_t(i) * std::size_t(output.channels) + c]) / 32768.0;
        signal += s * s;
        noise += (s - o) * (s - o);
      }
    best = std::max(best, noise > 0 ? 10 * std::log10(signal / noise) : 99.0);
  }
  return best;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fidelity SOURCE OUTPUT\n");
    return 2;
  }
  const QString source = QFile::decodeName(argv[1]), output = QFile::decodeName(argv[2]);
  const bool mpeg = KindOf(source) == AudioKind::Mpeg;
  const Fixtures::Decoded before = mpeg ? Fixtures::Decode(source) : Fixtures::DecodeWithFfmpeg(source),
                          after = Fixtures::Decode(output);
  if (!before.ok || !after.ok) {
    std::fprintf(stderr, "fidelity: cannot decode %s\n", before.ok ? argv[2] : argv[1]);
    return 1;
  }
  const QStringList sourceItems = TagItems(source), outputItems = TagItems(output);
  int kept = 0;
  for (const QString& item : sourceItems) kept += outputItems.contains(item) ? 1 : 0;

  const double scale = 44100.0 / double(before.rate);
  const qint64 start = Onset(after) - std::llround(double(Onset(before)) * scale);
  const qint64 added = after.frames() - std::llround(double(before.frames()) * scale);

  SongTags tags;
  if (!tags.Read(QFile::encodeName(source), QString()).Ok()) {
    std::fprintf(stderr, "fidelity: cannot read the files' streams\n");
    return 1;
  }
  // Of another kind: the whole file over its length, its container's few bytes included.
  const double audioBytes = mpeg ? double(tags.stream.audioBytes) : double(QFileInfo(source).size());
  const int sourceKbps = mpeg && tags.stream.headerBitrate > 0
                             ? tags.stream.headerBitrate
                             : int(std::lround(audioBytes * 8 / before.seconds() / 1000));
  std::printf("%lld\t%d\t%lld\t%lld\t%d\t%lld\t%d\t%.2f\n", static_cast<long long>(sourceItems.size()), kept,
              static_cast<long long>(start), static_cast<long long>(added - start), after.bitrate,
              static_cast<long long>(QFileInfo(output).size()), sourceKbps, SignalToNoise(before, after, start));
  return 0;
}
