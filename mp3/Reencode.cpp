// SPDX-License-Identifier: GPL-3.0-or-later
#include "mp3/Mp3Checker.h"

#include "platform/Faults.h"

#include <QFile>

#include <chrono>
#include <thread>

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

void Mp3Checker::RemoveBackup(const QByteArray& path) {
  FileError error;
  if (!RemoveFile(path, &error) && dialog)
    dialog->Post(WM_CHECK_LOG,
                 QStringLiteral("Could not remove backup! %1 (%2)").arg(DisplayPath(FileNameOf(path)), error.Cause()));
}

CheckResult Mp3Checker::Reencode(QString* failure) {
  auto post = [this](int message, auto payload) {
    if (dialog) dialog->Post(message, payload);
  };

  post(WM_FILE_STATUS, QStringLiteral("decoding file..."));
  post(WM_FILE_PROGRESS, 0);
  if (windowPauses) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const QByteArray sourcePath = sourceFile.GetFilePath();
  const QByteArray sourceName = sourceFile.GetFileName();
  const ScratchPaths scratch(sourcePath);
  const QByteArray& newPath = scratch.fresh;
  const QByteArray& backupPath = scratch.backup;
  const QByteArray& earlierPath = scratch.earlier;
  File pcm;
  File target;
  bool created = false;       // the new file exists under its scratch name
  bool earlierAside = false;  // an earlier run's backup waits under its scratch name
  bool setAside = false;      // the source is the backup
  bool moved = false;         // the new file is under the song's name

  // Stops at once and puts the card back as it was: the original under its own name. Where a
  // step back fails, a complete new file and the original both stay, for the next run to finish.
  auto fail = [&](QString cause) {
    target.Close();
    FileError error;
    if (moved && RenameNoReplace(sourcePath, newPath, &error)) moved = false;
    if (!moved && setAside && RenameNoReplace(backupPath, sourcePath, &error)) setAside = false;
    if (moved || setAside)
      cause += QStringLiteral("; the original is kept as %1").arg(DisplayPath(FileNameOf(backupPath)));
    else if (created && !RemoveFile(newPath, &error))
      cause += QStringLiteral("; the unfinished new file could not be removed");
    if (earlierAside && !RenameNoReplace(earlierPath, backupPath, &error))
      cause += QStringLiteral("; the earlier backup is kept as %1").arg(DisplayPath(FileNameOf(earlierPath)));
    pcm.Close();
    post(WM_FILE_STATUS, QString());
    if (failure) *failure = cause;
    return CHECK_REENCODE_FAILED;
  };
  auto because = [](const QString& what, const File& file) {
    return QStringLiteral("%1: %2").arg(what, file.Error().Cause());
  };
  auto targetFailed = [&] { return fail(because(QStringLiteral("cannot write the new file"), target)); };

  // Decode the whole source into a private PCM file, in the source's own rate and channels.
  const QByteArray tempFolder = TempFolderPath();
  if (tempFolder.isEmpty()) return fail(QStringLiteral("the temporary folder does not exist"));
  const std::uint64_t sourceLength = sourceFile.Length();
  const std::int64_t needed = DecodedSizeEstimate(frameInfo, sourceLength);
  const std::int64_t room = FreeSpace(tempFolder);
  if (room >= 0 && needed > room)
    return fail(QStringLiteral("the temporary folder has no room for the decoded song (%1 MB needed, %2 MB free)")
                    .arg(needed / 1000000 + 1)
                    .arg(room / 1000000));
  if (!pcm.CreateTemporary(tempFolder))
    return fail(because(QStringLiteral("cannot create the temporary PCM file"), pcm));
  if (!sourceFile.SeekToBegin()) return fail(because(QStringLiteral("cannot read the file"), sourceFile));
  mpg123_open_feed(decoder.get());
  mpg123_format(decoder.get(), TargetRate, MPG123_STEREO, MPG123_ENC_SIGNED_16);
  // By default the decoder gives up after 1024 bytes of damage and delivers nothing more: the
  // rest of the song would be lost. Unlimited, it finds the next frame however far it is.
  mpg123_param(decoder.get(), MPG123_RESYNC_LIMIT, -1, 0.0);

  const int layoutChannels = frameInfo.mode == MPG123_M_MONO ? 1 : 2;
  StreamWatch watch(frameInfo.rate, layoutChannels);
  bool bitrateVaries = false;
  std::int64_t got;
  std::uint64_t stepBytes;
  do {
    got = sourceFile.Read(m_input, sizeof m_input);
    if (got < 0) return fail(because(QStringLiteral("cannot read the file"), sourceFile));
    mpg123_feed(decoder.get(), m_input, static_cast<size_t>(got));
    // Everything the piece decodes to is taken out at once: the decoder holds no backlog, so
    // memory does not grow with the song.
    stepBytes = 0;
    for (;;) {
      size_t done = 0;
      const int result = mpg123_read(decoder.get(), m_decoded, sizeof m_decoded, &done);
      // One PCM file holds one layout: audio of another one stays out of it.
      if (watch.Take(decoder.get(), result, done) && done > 0 && !pcm.Write(m_decoded, done))
        return fail(because(QStringLiteral("cannot write the temporary PCM file"), pcm));
      // A stream without a header that says so shows its variable bit rate only frame by frame.
      mpg123_frameinfo now{};
      if (done > 0 && mpg123_info(decoder.get(), &now) == MPG123_OK && now.bitrate != frameInfo.bitrate)
        bitrateVaries = true;
      stepBytes += done;
      if (done == 0 && result != MPG123_NEW_FORMAT) break;
    }
    post(WM_FILE_PROGRESS, PerMille(sourceFile.Position(), sourceLength));
  } while (got > 0 || stepBytes > 0);
  if (!watch.Failure().isEmpty()) return fail(watch.Failure());
  // Replacing a song by an empty file would lose it.
  if (watch.Bytes() == 0) return fail(QStringLiteral("no audio could be decoded"));
  if (!pcm.SeekToBegin()) return fail(because(QStringLiteral("cannot read the temporary PCM file"), pcm));

  // A fresh encoder for every file.
  encoder.reset(Faults::Hit(FaultPoint::EncoderInit) ? nullptr : lame_init());
  if (!encoder) return fail(QStringLiteral("the encoder could not be started"));

  SongTags tags;
  {
    QString cause;
    // The title tag keeps the real name: only what is shown is escaped.
    if (!tags.Read(sourcePath, QFile::decodeName(sourceName), &cause)) return fail(cause);
  }

  // The per-file bar starts again for the encoding.
  post(WM_FILE_PROGRESS, 0);
  lame_set_in_samplerate(encoder.get(), static_cast<int>(frameInfo.rate));
  lame_set_quality(encoder.get(), 2);
  lame_set_mode(encoder.get(), JOINT_STEREO);
  lame_set_num_channels(encoder.get(), 2);
  lame_set_out_samplerate(encoder.get(), TargetRate);
  const std::uint64_t decodedFrames = watch.Bytes() / (2 * std::uint64_t(layoutChannels));
  lame_set_brate(encoder.get(), RequestedBitrate(SourceBitrate(frameInfo, bitrateVaries, tags.stream, decodedFrames)));
  if (lame_init_params(encoder.get()) < 0 || Faults::Hit(FaultPoint::EncoderParams))
    return fail(QStringLiteral("the encoder refused its settings"));
  // One pass of arg(): a "%2" in the file name stays as it is.
  post(WM_FILE_STATUS, QStringLiteral("resampling %1 from %2Hz to 44100Hz @ %3kBit/s")
                           .arg(DisplayPath(sourceName), QString::number(frameInfo.rate),
                                QString::number(lame_get_brate(encoder.get()))));

  // Encode into a scratch file beside the song: the song keeps its name until the new file is
  // complete on the card, so no moment leaves it truncated.
  if (!target.CreateNew(newPath)) return fail(because(QStringLiteral("cannot create the new file"), target));
  created = true;
  if (!target.Write(tags.id3v2.constData(), size_t(tags.id3v2.size()))) return targetFailed();
  const std::uint64_t pcmLength = pcm.Length();
  std::int64_t n = pcm.Read(m_pcm, sizeof m_pcm);
  while (n > 0) {
    int r = frameInfo.mode == MPG123_M_MONO
                ? lame_encode_buffer(encoder.get(), m_pcm, m_pcm, static_cast<int>(n / 2), m_mp3, sizeof m_mp3)
                : lame_encode_buffer_interleaved(encoder.get(), m_pcm, static_cast<int>(n / 4), m_mp3, sizeof m_mp3);
    if (r < 0 || Faults::Hit(FaultPoint::Encode)) return fail(QStringLiteral("the encoder failed"));
    if (r > 0 && !target.Write(m_mp3, static_cast<size_t>(r))) return targetFailed();
    n = pcm.Read(m_pcm, sizeof m_pcm);
    post(WM_FILE_PROGRESS, PerMille(pcm.Position(), pcmLength));
  }
  if (n < 0) return fail(because(QStringLiteral("cannot read the temporary PCM file"), pcm));
  // This flush also encodes the samples the encoder still holds: the song keeps its end.
  int r = lame_encode_flush(encoder.get(), m_mp3, sizeof m_mp3);
  if (r < 0 || Faults::Hit(FaultPoint::EncoderFlush)) return fail(QStringLiteral("the encoder failed"));
  if (r > 0 && !target.Write(m_mp3, static_cast<size_t>(r))) return targetFailed();
  if (!target.Write(tags.id3v1.constData(), size_t(tags.id3v1.size()))) return targetFailed();
  // The LAME header goes into the first frame, which the encoder kept free for it: decoders
  // then drop the encoder's delay and padding, and the song keeps its length.
  const size_t header = lame_get_lametag_frame(encoder.get(), m_mp3, sizeof m_mp3);
  if (header > 0 && header <= sizeof m_mp3 &&
      (!target.Seek(std::uint64_t(tags.id3v2.size())) || !target.Write(m_mp3, header)))
    return targetFailed();
  // The new file is on the card, whole, before the original moves.
  if (!target.Flush() || !target.Close()) return targetFailed();
  // The decoded audio is given back before the card is changed.
  if (!pcm.Close()) return fail(because(QStringLiteral("cannot close the temporary PCM file"), pcm));

  // Set the source aside. An earlier run's backup gives way, but waits under a scratch name
  // until the new file has the song's name, so that a failure can put it back.
  FileError error;
  if (File().OpenRead(backupPath)) {
    if (!RenameNoReplace(backupPath, earlierPath, &error))
      return fail(QStringLiteral("cannot move the old backup aside: %1").arg(error.Cause()));
    earlierAside = true;
  }
  if (!sourceFile.Close()) return fail(because(QStringLiteral("cannot close the file"), sourceFile));
  // Without an answer from the window the original stays: a spare copy loses nothing.
  const bool keepOriginal = !dialog || dialog->Send(WM_QUERY_KEEP_ORIGINALS).value_or(true);
  if (!RenameNoReplace(sourcePath, backupPath, &error))
    return fail(QStringLiteral("cannot rename the file to .old: %1").arg(error.Cause()));
  setAside = true;
  if (!RenameNoReplace(newPath, sourcePath, &error))
    return fail(QStringLiteral("cannot give the new file the song's name: %1").arg(error.Cause()));
  moved = true;
  if (!SyncFolderOf(sourcePath, &error))
    return fail(QStringLiteral("cannot write the new file: %1").arg(error.Cause()));

  // A backup that cannot be removed stays, which loses nothing: the repair is done either way.
  if (earlierAside) RemoveBackup(earlierPath);
  if (!keepOriginal) RemoveBackup(backupPath);
  post(WM_FILE_STATUS, QString());
  return CHECK_OK;
}
