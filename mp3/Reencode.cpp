// SPDX-License-Identifier: GPL-3.0-or-later
#include "mp3/Mp3Checker.h"

#include "platform/Faults.h"

#include <QFile>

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

// What the decoder saw of a stream: audio in its first frame's format, frames of another
// format, and its own errors; told apart so that the user learns what is wrong with the file.
class StreamWatch {
public:
  StreamWatch(long rate, int channels) : m_rate(rate), m_channels(channels) {}

  // Takes the result of one read; true when the `done` bytes it delivered are of the first format.
  bool Take(mpg123_handle* decoder, int result, size_t done) {
    if (result == MPG123_ERR && m_error.isEmpty())
      m_error = Damaged(Seconds(), QString::fromUtf8(mpg123_plain_strerror(mpg123_errcode(decoder))));
    if (result == MPG123_NEW_FORMAT) {
      long rate = 0;
      int channels = 0, encoding = 0;
      mpg123_getformat(decoder, &rate, &channels, &encoding);
      m_own = rate == m_rate && channels == m_channels && encoding == MPG123_ENC_SIGNED_16;
      if (!m_own && m_change.isEmpty()) {
        m_change = Format(rate, channels);
        m_changedAt = Seconds();
        m_changeFrame = mpg123_tellframe(decoder);
      }
      if (m_own && !m_change.isEmpty()) m_back = true;
    }
    if (!m_own && !m_back) m_otherFrames = mpg123_tellframe(decoder) - m_changeFrame + 1;
    if (m_own) m_bytes += done;
    return m_own;
  }

  // Why the stream cannot be re-encoded; empty when it can.
  QString Failure() const {
    if (!m_error.isEmpty() || m_change.isEmpty()) return m_error;
    // A few frames of another format amid the stream are damage that looks like frames.
    if (m_otherFrames < StrayFrames)
      return Damaged(m_changedAt, QStringLiteral("the decoder took a stretch of it for frames of %1").arg(m_change));
    return QStringLiteral("the stream changes from %1 to %2 after %3 s")
        .arg(Format(m_rate, m_channels), m_change, m_changedAt);
  }
  // The PCM bytes of the first format.
  std::uint64_t Bytes() const { return m_bytes; }

private:
  static constexpr off_t StrayFrames = 8;

  static QString Format(long rate, int channels) {
    return QStringLiteral("%1 Hz %2")
        .arg(QString::number(rate), channels == 1 ? QStringLiteral("mono") : QStringLiteral("stereo"));
  }
  static QString Damaged(const QString& at, const QString& reason) {
    return QStringLiteral("the stream is damaged after %1 s: %2").arg(at, reason);
  }
  QString Seconds() const { return QString::number(double(m_bytes) / double(m_rate * m_channels * 2), 'f', 2); }

  const long m_rate;
  const int m_channels;
  bool m_own = true;
  std::uint64_t m_bytes = 0;
  QString m_error;
  QString m_change, m_changedAt;  // the first other format met, and where
  off_t m_changeFrame = 0;
  off_t m_otherFrames = 0;  // frames of other formats before the first one came back
  bool m_back = false;
};
}  // namespace

StepResult Mp3Checker::DecodeToPcm(File& pcm, Decoded* decoded) {
  auto because = [](const QString& what, const File& file) {
    return StepResult::Failed(QStringLiteral("%1: %2").arg(what, file.Error().Cause()));
  };
  // The whole source goes into a private PCM file, in the source's own rate and channels.
  const QByteArray tempFolder = TempFolderPath();
  if (tempFolder.isEmpty()) return StepResult::Failed(QStringLiteral("the temporary folder does not exist"));
  const std::uint64_t sourceLength = sourceFile.Length();
  const std::int64_t needed = DecodedSizeEstimate(frameInfo, sourceLength);
  const std::int64_t room = FreeSpace(tempFolder);
  if (room >= 0 && needed > room)
    return StepResult::Failed(
        QStringLiteral("the temporary folder has no room for the decoded song (%1 MB needed, %2 MB free)")
            .arg(needed / 1000000 + 1)
            .arg(room / 1000000));
  if (!pcm.CreateTemporary(tempFolder)) return because(QStringLiteral("cannot create the temporary PCM file"), pcm);
  if (!sourceFile.SeekToBegin()) return because(QStringLiteral("cannot read the file"), sourceFile);
  mpg123_open_feed(decoder.get());
  // By default the decoder gives up after 1024 bytes of damage and delivers nothing more: the
  // rest of the song would be lost. Unlimited, it finds the next frame however far it is.
  mpg123_param(decoder.get(), MPG123_RESYNC_LIMIT, -1, 0.0);

  StreamWatch watch(frameInfo.rate, frameInfo.mode == MPG123_M_MONO ? 1 : 2);
  std::int64_t got;
  std::uint64_t stepBytes;
  do {
    got = sourceFile.Read(m_input, sizeof m_input);
    if (got < 0) return because(QStringLiteral("cannot read the file"), sourceFile);
    mpg123_feed(decoder.get(), m_input, static_cast<size_t>(got));
    // Everything the piece decodes to is taken out at once: the decoder holds no backlog, so
    // memory does not grow with the song.
    stepBytes = 0;
    for (;;) {
      size_t done = 0;
      const int result = mpg123_read(decoder.get(), m_decoded, sizeof m_decoded, &done);
      // One PCM file holds one layout: audio of another one stays out of it.
      if (watch.Take(decoder.get(), result, done) && done > 0 && !pcm.Write(m_decoded, done))
        return because(QStringLiteral("cannot write the temporary PCM file"), pcm);
      // A stream without a header that says so shows its variable bit rate only frame by frame.
      mpg123_frameinfo now{};
      if (done > 0 && mpg123_info(decoder.get(), &now) == MPG123_OK && now.bitrate != frameInfo.bitrate)
        decoded->bitrateVaries = true;
      stepBytes += done;
      if (done == 0 && result != MPG123_NEW_FORMAT) break;
    }
    Post(WM_FILE_PROGRESS, PerMille(sourceFile.Position(), sourceLength));
  } while (got > 0 || stepBytes > 0);
  if (!watch.Failure().isEmpty()) return StepResult::Failed(watch.Failure());
  // Replacing a song by an empty file would lose it.
  if (watch.Bytes() == 0) return StepResult::Failed(QStringLiteral("no audio could be decoded"));
  if (!pcm.SeekToBegin()) return because(QStringLiteral("cannot read the temporary PCM file"), pcm);
  decoded->bytes = watch.Bytes();
  return {};
}

StepResult Mp3Checker::StartEncoder(const Decoded& decoded, const StreamFacts& stream) {
  lame_set_in_samplerate(encoder.get(), static_cast<int>(frameInfo.rate));
  lame_set_quality(encoder.get(), 2);
  lame_set_mode(encoder.get(), JOINT_STEREO);
  lame_set_num_channels(encoder.get(), 2);
  lame_set_out_samplerate(encoder.get(), TargetRate);
  const std::uint64_t frames = decoded.bytes / (frameInfo.mode == MPG123_M_MONO ? 2U : 4U);
  lame_set_brate(encoder.get(), RequestedBitrate(SourceBitrate(frameInfo, decoded.bitrateVaries, stream, frames)));
  if (lame_init_params(encoder.get()) < 0 || Faults::Hit(FaultPoint::EncoderParams))
    return StepResult::Failed(QStringLiteral("the encoder refused its settings"));
  // One pass of arg(): a "%2" in the file name stays as it is.
  Post(WM_FILE_STATUS, QStringLiteral("resampling %1 from %2Hz to 44100Hz @ %3kBit/s")
                           .arg(DisplayPath(sourceFile.GetFileName()), QString::number(frameInfo.rate),
                                QString::number(lame_get_brate(encoder.get()))));
  return {};
}

StepResult Mp3Checker::EncodeInto(File& pcm, File& target, const SongTags& tags) {
  const auto cannotWrite = [&target] {
    return StepResult::Failed(QStringLiteral("cannot write the new file: %1").arg(target.Error().Cause()));
  };
  const auto encoderFailed = [] { return StepResult::Failed(QStringLiteral("the encoder failed")); };
  if (!target.Write(tags.id3v2.constData(), size_t(tags.id3v2.size()))) return cannotWrite();
  const std::uint64_t pcmLength = pcm.Length();
  std::int64_t n = pcm.Read(m_pcm, sizeof m_pcm);
  while (n > 0) {
    int r = frameInfo.mode == MPG123_M_MONO
                ? lame_encode_buffer(encoder.get(), m_pcm, m_pcm, static_cast<int>(n / 2), m_mp3, sizeof m_mp3)
                : lame_encode_buffer_interleaved(encoder.get(), m_pcm, static_cast<int>(n / 4), m_mp3, sizeof m_mp3);
    if (r < 0 || Faults::Hit(FaultPoint::Encode)) return encoderFailed();
    if (r > 0 && !target.Write(m_mp3, static_cast<size_t>(r))) return cannotWrite();
    n = pcm.Read(m_pcm, sizeof m_pcm);
    Post(WM_FILE_PROGRESS, PerMille(pcm.Position(), pcmLength));
  }
  if (n < 0)
    return StepResult::Failed(QStringLiteral("cannot read the temporary PCM file: %1").arg(pcm.Error().Cause()));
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
  if (!pcm.Close())
    return StepResult::Failed(QStringLiteral("cannot close the temporary PCM file: %1").arg(pcm.Error().Cause()));
  return {};
}

CheckResult Mp3Checker::Reencode(QString* failure) {
  Post(WM_FILE_STATUS, QStringLiteral("decoding file..."));
  Post(WM_FILE_PROGRESS, 0);

  Replacement replacement(sourceFile.GetFilePath(), m_keepOriginals);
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
  if (step.Ok() && !tags.Read(sourceFile.GetFilePath(), QFile::decodeName(sourceFile.GetFileName()), &step.cause))
    step.result = CHECK_REENCODE_FAILED;
  if (step.Ok()) {
    Post(WM_FILE_PROGRESS, 0);  // the per-file bar starts again for the encoding
    step = StartEncoder(decoded, tags.stream);
  }
  // Encoded into a scratch file beside the song: the song keeps its name until the new file is
  // complete on the card, so no moment leaves it cut short.
  if (step.Ok() && !replacement.Begin(target))
    step = StepResult::Failed(QStringLiteral("cannot create the new file: %1").arg(target.Error().Cause()));
  if (step.Ok()) step = EncodeInto(pcm, target, tags);
  if (step.Ok()) step = replacement.Commit(target, sourceFile);
  if (step.Ok()) {
    for (const QString& note : replacement.Finish()) Post(WM_CHECK_LOG, note);
  } else {
    target.Close();
    step.cause += replacement.Undo();
    if (failure) *failure = step.cause;
  }
  Post(WM_FILE_STATUS, QString());
  return step.result;
}
