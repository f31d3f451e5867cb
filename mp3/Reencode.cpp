// SPDX-License-Identifier: GPL-3.0-or-later
#include "mp3/Mp3Checker.h"

#include "mp3/PcmConverter.h"
#include "platform/Faults.h"

#include <QFile>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {
constexpr int TargetRate = 44100;

int PerMille(std::uint64_t position, std::uint64_t length) {
  if (position == 0 || length == 0) return 0;
  return static_cast<int>(position * 1000 / length);
}

// The PCM bytes a song decodes to, at the least: a VBR stream is counted at the highest rate.
std::int64_t DecodedSizeEstimate(const mpg123_frameinfo& info, std::uint64_t sourceLength) {
  const long kbits = info.vbr == MPG123_CBR ? info.bitrate : 320;
  if (kbits <= 0) return 0;
  const int channels = info.mode == MPG123_M_MONO ? 1 : 2;
  const double seconds = static_cast<double>(sourceLength) * 8.0 / (static_cast<double>(kbits) * 1000.0);
  return static_cast<std::int64_t>(seconds * static_cast<double>(info.rate) * channels * 2);
}

// Where the decoder skipped bytes between frames: damage, left out of the song and named in the
// log. Gaps with only a few stray "frames" between them (damage that looks like frames) are one stretch.
class DamageWatch {
public:
  explicit DamageWatch(mpg123_handle* decoder) : m_decoder(decoder) {}

  // Takes a decoded frame: where it starts in the source, its header, the song's seconds before
  // it, and whether a tag came before it (bytes skipped for a tag are no damage).
  void Frame(off_t position, const mpg123_frameinfo& info, double at, bool afterTag) {
    if (m_next >= 0 && position > m_next && !afterTag) {
      if (m_count == 0 || m_framesSinceGap >= StrayFrames) {
        m_last = {at, 0.0};
        ++m_count;
      }
      m_last.seconds += double(position - m_next) * m_secondsPerByte;
      if (m_count <= Shown) m_shown[m_count - 1] = m_last;
      m_framesSinceGap = 0;
    } else if (++m_framesSinceGap >= StrayFrames && info.framesize > 0) {
      // The song's own frames tell what a byte of it is worth.
      m_secondsPerByte = double(mpg123_spf(m_decoder)) / double(info.rate) / double(info.framesize);
    }
    m_next = position + info.framesize;
  }

  // A stretch of `seconds` at `at` that another decoder skipped.
  void Skipped(double at, double seconds) {
    m_last = {at, seconds};
    if (++m_count <= Shown) m_shown[m_count - 1] = m_last;
  }

  // The log line; empty when nothing was skipped.
  QString Note(const QString& shown) const {
    if (m_count == 0) return {};
    QStringList places;
    for (int i = 0; i < std::min(m_count, Shown); ++i)
      places << QStringLiteral("%1 s at %2").arg(m_shown[i].seconds, 0, 'f', 2).arg(SongMoment(m_shown[i].at));
    QString list = places.join(QStringLiteral(", "));
    if (m_count > Shown) list += QStringLiteral(" and %1 more").arg(m_count - Shown);
    return (m_count == 1 ? QStringLiteral("Damaged stretch skipped! %1 (%2)")
                         : QStringLiteral("Damaged stretches skipped! %1 (%2)"))
        .arg(shown, list);
  }

private:
  static constexpr int StrayFrames = 8;
  static constexpr int Shown = 3;
  struct Stretch {
    double at = 0, seconds = 0;
  };

  mpg123_handle* m_decoder;
  off_t m_next = -1;  // where the frame after the last one starts
  double m_secondsPerByte = 0;
  int m_framesSinceGap = StrayFrames;
  int m_count = 0;
  Stretch m_last;
  Stretch m_shown[Shown];
};

// A step that failed on a file: what was being done, and the system's cause.
StepResult FileFailed(const QString& what, const File& file) {
  return StepResult::Failed(QStringLiteral("%1: %2").arg(what, file.Error().Cause()));
}
}  // namespace

StepResult Mp3Checker::DecodeToPcm(File& pcm, Decoded* decoded) {
  // The whole source goes into a private PCM file.
  const QByteArray tempFolder = TempFolderPath();
  if (tempFolder.isEmpty()) return StepResult::Failed(QStringLiteral("the temporary folder does not exist"));
  QString cause;
  if (m_kind != AudioKind::Mpeg && !m_other.Open(sourceFile, m_kind, &cause)) return StepResult::Failed(cause);
  const std::int64_t needed = m_kind == AudioKind::Mpeg
                                  ? DecodedSizeEstimate(frameInfo, sourceFile.Length())
                                  : std::int64_t(m_other.Seconds() * double(OtherAudio::Rate)) * 4;
  const std::int64_t room = FreeSpace(tempFolder);
  if (room >= 0 && needed > room)
    return StepResult::Failed(
        QStringLiteral("the temporary folder has no room for the decoded song (%1 MB needed, %2 MB free)")
            .arg(needed / 1000000 + 1)
            .arg(room / 1000000));
  if (!pcm.CreateTemporary(tempFolder)) return FileFailed(QStringLiteral("cannot create the temporary PCM file"), pcm);
  // A song in one format is decoded as it is, for the encoder to resample. One whose rate or
  // channels change is decoded again, each stretch converted to the one format the encoder takes.
  bool changes = false;
  StepResult step = m_kind == AudioKind::Mpeg ? DecodePass(pcm, nullptr, decoded, &changes) : DecodeOther(pcm, decoded);
  if (step.Ok() && changes) {
    if (!pcm.Close() || !pcm.CreateTemporary(tempFolder))
      return FileFailed(QStringLiteral("cannot create the temporary PCM file"), pcm);
    PcmConverter converter(pcm);
    *decoded = {};
    step = DecodePass(pcm, &converter, decoded, nullptr);
    if (step.Ok()) step = converter.End();
    decoded->rate = PcmConverter::Rate;
    decoded->channels = 2;
    decoded->bytes = converter.Frames() * 4;
  }
  if (!step.Ok()) return step;
  // Replacing a song by an empty file would lose it.
  if (decoded->bytes == 0) return StepResult::Failed(QStringLiteral("no audio could be decoded"));
  if (!pcm.SeekToBegin()) return FileFailed(QStringLiteral("cannot read the temporary PCM file"), pcm);
  return {};
}

StepResult Mp3Checker::DecodePass(File& pcm, PcmConverter* converter, Decoded* decoded, bool* changes) {
  // From the first frame the probe found: tags in front are TagLib's, and a tag whose size is
  // short would leave the decoder to sync on a false header in its rest.
  if (!sourceFile.Seek(m_firstFrameAt)) return FileFailed(QStringLiteral("cannot read the file"), sourceFile);
  mpg123_handle* const d = decoder.get();
  mpg123_open_feed(d);
  // By default the decoder gives up after 1024 bytes of damage and delivers nothing more: the
  // rest of the song would be lost. Unlimited, it finds the next frame however far it is.
  mpg123_param(d, MPG123_RESYNC_LIMIT, -1, 0.0);
  if (converter) {
    // Every rate and channel count, always in the samples the converter takes.
    mpg123_format_none(d);
    const long* rates = nullptr;
    size_t rateCount = 0;
    mpg123_rates(&rates, &rateCount);
    for (size_t i = 0; i < rateCount; ++i)
      mpg123_format(d, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
  }
  decoded->rate = frameInfo.rate;
  decoded->channels = frameInfo.mode == MPG123_M_MONO ? 1 : 2;
  long rate = decoded->rate;
  int channels = decoded->channels;
  DamageWatch damage(d);
  bool afterTag = false;
  double seconds = 0;  // of the song so far
  const std::uint64_t sourceLength = sourceFile.Length();
  std::int64_t got;
  std::uint64_t stepBytes;
  do {
    got = sourceFile.Read(m_input, sizeof m_input);
    if (got < 0) return FileFailed(QStringLiteral("cannot read the file"), sourceFile);
    mpg123_feed(d, m_input, static_cast<size_t>(got));
    // Everything the piece decodes to is taken out at once: the decoder holds no backlog, so
    // memory does not grow with the song.
    stepBytes = 0;
    for (;;) {
      off_t number = 0;
      unsigned char* audio = nullptr;
      size_t done = 0;
      const int result = mpg123_decode_frame(d, &number, &audio, &done);
      if (mpg123_meta_check(d) & MPG123_NEW_ID3) {
        afterTag = true;
        mpg123_id3(d, nullptr, nullptr);  // takes the news, so that the next tag is news again
      }
      if (result == MPG123_ERR)
        return StepResult::Failed(
            QStringLiteral("the stream is damaged after %1 s: %2")
                .arg(QString::number(seconds, 'f', 2), QString::fromUtf8(mpg123_plain_strerror(mpg123_errcode(d)))));
      if (result == MPG123_NEW_FORMAT) {
        int encoding = 0;
        mpg123_getformat(d, &rate, &channels, &encoding);
        if (!converter &&
            (rate != decoded->rate || channels != decoded->channels || encoding != MPG123_ENC_SIGNED_16)) {
          *changes = true;
          return {};
        }
        StepResult begun = converter ? converter->Begin(rate, channels) : StepResult{};
        if (!begun.Ok()) return begun;
        continue;
      }
      if (result != MPG123_OK) break;
      if (done > 0 && !converter && !pcm.Write(audio, done))
        return FileFailed(QStringLiteral("cannot write the temporary PCM file"), pcm);
      if (done > 0 && converter) {
        StepResult taken = converter->Take(reinterpret_cast<const short*>(audio), done / size_t(2 * channels));
        if (!taken.Ok()) return taken;
      }
      mpg123_frameinfo now{};
      if (mpg123_info(d, &now) == MPG123_OK) {
        // A stream without a header that says so shows its variable bit rate only frame by frame.
        if (done > 0 && now.bitrate != frameInfo.bitrate) decoded->bitrateVaries = true;
        damage.Frame(mpg123_framepos(d), now, seconds, afterTag);
        afterTag = false;
      }
      seconds += double(done) / double(rate * channels * 2);
      stepBytes += done;
    }
    decoded->bytes += stepBytes;
    Post(WM_FILE_PROGRESS, PerMille(sourceFile.Position(), sourceLength));
  } while (got > 0 || stepBytes > 0);
  decoded->damage = damage.Note(DisplayPath(sourceFile.GetFileName()));
  return {};
}

StepResult Mp3Checker::DecodeOther(File& pcm, Decoded* decoded) {
  // At 44100 Hz already: the converter only gives a mono song its second channel.
  PcmConverter converter(pcm);
  StepResult step = converter.Begin(OtherAudio::Rate, m_other.Channels());
  const std::uint64_t sourceLength = sourceFile.Length();
  DamageWatch damage(nullptr);
  int shown = 0;
  std::vector<short> pcm16;
  for (std::size_t frames = 1; step.Ok() && frames > 0;) {
    const float* samples = nullptr;
    double skipped = 0;
    step = m_other.Next(&samples, &frames, &skipped);
    if (skipped > 0) damage.Skipped(double(converter.Frames()) / double(OtherAudio::Rate), skipped);
    if (step.Ok() && frames > 0) {
      // Rounded to the nearest 16-bit sample, the same on every run.
      pcm16.resize(frames * std::size_t(m_other.Channels()));
      for (std::size_t i = 0; i < pcm16.size(); ++i)
        pcm16[i] = short(std::lrint(std::clamp(samples[i] * 32768.0F, -32768.0F, 32767.0F)));
      step = converter.Take(pcm16.data(), frames);
    }
    // A piece here is a codec frame, a few KiB at most: the bar is told only what it can show.
    if (const int now = PerMille(sourceFile.Position(), sourceLength); now != shown)
      Post(WM_FILE_PROGRESS, shown = now);
  }
  if (step.Ok()) step = converter.End();
  decoded->damage = damage.Note(DisplayPath(sourceFile.GetFileName()));
  decoded->rate = OtherAudio::Rate;
  decoded->channels = 2;
  decoded->bytes = converter.Frames() * 4;
  // A lossless source has no bit rate worth keeping: the table's highest.
  decoded->requested = m_other.Lossless() ? RequestedBitrate(320) : RequestedBitrate(m_other.AverageBitrate());
  m_other.Close();
  return step;
}

StepResult Mp3Checker::StartEncoder(const Decoded& decoded, const StreamFacts& stream) {
  lame_set_in_samplerate(encoder.get(), static_cast<int>(decoded.rate));
  lame_set_quality(encoder.get(), 2);
  lame_set_mode(encoder.get(), JOINT_STEREO);
  lame_set_num_channels(encoder.get(), 2);
  lame_set_out_samplerate(encoder.get(), TargetRate);
  // The song's length in frames of its first format, whatever the layout it was decoded to.
  const std::uint64_t frames =
      decoded.bytes / std::uint64_t(2 * decoded.channels) * std::uint64_t(frameInfo.rate) / std::uint64_t(decoded.rate);
  lame_set_brate(encoder.get(),
                 decoded.requested ? decoded.requested
                                   : RequestedBitrate(SourceBitrate(frameInfo, decoded.bitrateVaries, stream, frames)));
  if (lame_init_params(encoder.get()) < 0 || Faults::Hit(FaultPoint::EncoderParams))
    return StepResult::Failed(QStringLiteral("the encoder refused its settings"));
  // One pass of arg(): a "%2" in the file name stays as it is.
  Post(WM_FILE_STATUS, QStringLiteral("resampling %1 from %2Hz to 44100Hz @ %3kBit/s")
                           .arg(DisplayPath(sourceFile.GetFileName()), QString::number(frameInfo.rate),
                                QString::number(lame_get_brate(encoder.get()))));
  return {};
}

StepResult Mp3Checker::EncodeInto(File& pcm, const Decoded& decoded, File& target, const SongTags& tags) {
  const auto cannotWrite = [&target] { return FileFailed(QStringLiteral("cannot write the new file"), target); };
  const auto encoderFailed = [] { return StepResult::Failed(QStringLiteral("the encoder failed")); };
  if (!target.Write(tags.id3v2.constData(), size_t(tags.id3v2.size()))) return cannotWrite();
  const std::uint64_t pcmLength = pcm.Length();
  std::int64_t n = pcm.Read(m_pcm, sizeof m_pcm);
  while (n > 0) {
    int r = decoded.channels == 1
                ? lame_encode_buffer(encoder.get(), m_pcm, m_pcm, static_cast<int>(n / 2), m_mp3, sizeof m_mp3)
                : lame_encode_buffer_interleaved(encoder.get(), m_pcm, static_cast<int>(n / 4), m_mp3, sizeof m_mp3);
    if (r < 0 || Faults::Hit(FaultPoint::Encode)) return encoderFailed();
    if (r > 0 && !target.Write(m_mp3, static_cast<size_t>(r))) return cannotWrite();
    n = pcm.Read(m_pcm, sizeof m_pcm);
    Post(WM_FILE_PROGRESS, PerMille(pcm.Position(), pcmLength));
  }
  if (n < 0) return FileFailed(QStringLiteral("cannot read the temporary PCM file"), pcm);
  // This flush also encodes the samples the encoder still holds: the song keeps its end.
  int r = lame_encode_flush(encoder.get(), m_mp3, sizeof m_mp3);
  if (r < 0 || Faults::Hit(FaultPoint::EncoderFlush)) return encoderFailed();
  if (r > 0 && !target.Write(m_mp3, static_cast<size_t>(r))) return cannotWrite();
  if (!target.Write(tags.id3v1.constData(), size_t(tags.id3v1.size()))) return cannotWrite();
  // The LAME header goes into the first frame, which the encoder kept free for it: decoders
  // then drop the encoder's delay and padding, and the song keeps its length.
  const size_t header = lame_get_lametag_frame(encoder.get(), m_mp3, sizeof m_mp3);
  if (header > 0 && header <= sizeof m_mp3 &&
      (!target.Seek(std::uint64_t(tags.id3v2.size())) || !target.Write(m_mp3, header)))
    return cannotWrite();
  // The decoded audio is given back before the card is changed.
  if (!pcm.Close()) return FileFailed(QStringLiteral("cannot close the temporary PCM file"), pcm);
  return {};
}

CheckResult Mp3Checker::Reencode(QString* failure) {
  Post(WM_FILE_STATUS, QStringLiteral("decoding file..."));
  Post(WM_FILE_PROGRESS, 0);

  Replacement replacement(sourceFile, m_keepOriginals);
  File pcm;
  File target;
  Decoded decoded;
  SongTags tags;
  StepResult step = DecodeToPcm(pcm, &decoded);
  if (step.Ok()) {
    // A fresh encoder for every file.
    encoder.reset(Faults::Hit(FaultPoint::EncoderInit) ? nullptr : lame_init());
    if (!encoder) step = StepResult::Failed(QStringLiteral("the encoder could not be started"));
  }
  // The title tag keeps the real name: only what is shown is escaped.
  if (step.Ok() &&
      !tags.Read(sourceFile.GetFilePath(), QFile::decodeName(sourceFile.GetFileName()), &step.cause, m_kind))
    step.result = CHECK_REENCODE_FAILED;
  if (step.Ok()) {
    Post(WM_FILE_PROGRESS, 0);  // the per-file bar starts again for the encoding
    step = StartEncoder(decoded, tags.stream);
  }
  // Encoded into a scratch file beside the song: the song keeps its name until the new file is
  // complete on the card, so no moment leaves it cut short.
  if (step.Ok() && !replacement.Begin(target)) step = FileFailed(QStringLiteral("cannot create the new file"), target);
  if (step.Ok()) step = EncodeInto(pcm, decoded, target, tags);
  if (step.Ok()) step = replacement.Commit(target, sourceFile);
  if (step.Ok()) {
    if (!decoded.damage.isEmpty()) Post(WM_CHECK_LOG, decoded.damage);
    for (const QString& note : replacement.Finish()) Post(WM_CHECK_LOG, note);
  } else {
    target.Close();
    step.cause += replacement.Undo();
    if (failure) *failure = step.cause;
  }
  Post(WM_FILE_STATUS, QString());
  return step.result;
}
