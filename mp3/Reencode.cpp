#include "mp3/Mp3Checker.h"

#include "mp3/Tags.h"
#include "platform/Faults.h"

#include <chrono>
#include <thread>

namespace {
constexpr int TargetRate = 44100;

int PerMille(std::uint64_t position, std::uint64_t length) {
  if (position == 0 || length == 0) return 0;
  return static_cast<int>(position * 1000 / length);
}

}  // namespace

CheckResult Mp3Checker::Reencode(QString* failure) {
  auto post = [this](int message, auto payload) {
    if (dialog) dialog->Post(message, payload);
  };

  post(WM_FILE_STATUS, QStringLiteral("decoding file..."));
  post(WM_FILE_PROGRESS, 0);
  if (windowPauses) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const QByteArray sourcePath = sourceFile.GetFilePath();
  const QByteArray sourceName = sourceFile.GetFileName();
  const QByteArray backupPath = sourcePath + ".old";
  const QByteArray earlierPath = backupPath + ".earlier";
  File pcm;
  File target;
  bool earlierAside = false;
  bool setAside = false;
  bool created = false;

  // Stops at once and puts the card back as it was: the original under its own name.
  auto fail = [&](QString cause) {
    target.Close();
    FileError error;
    if (created && !RemoveFile(sourcePath, &error))
      cause += QStringLiteral("; the unfinished new file could not be removed");
    if (setAside && !RenameNoReplace(backupPath, sourcePath, &error))
      cause += QStringLiteral("; the original is kept as %1").arg(DisplayPath(FileNameOf(backupPath)));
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

  // Decode the whole source into the PCM file, in the source's own rate and channels.
  const QByteArray tempFolder = TempFolderPath();
  if (tempFolder.isEmpty()) return fail(QStringLiteral("the temporary folder does not exist"));
  if (!pcm.CreateExclusive(tempFolder + "$QXconf$.raw"))
    return fail(because(QStringLiteral("cannot create the temporary PCM file"), pcm));
  if (!sourceFile.SeekToBegin()) return fail(because(QStringLiteral("cannot read the file"), sourceFile));
  mpg123_open_feed(decoder);
  mpg123_format(decoder, TargetRate, MPG123_STEREO, MPG123_ENC_SIGNED_16);

  const long layoutRate = frameInfo.rate;
  const int layoutChannels = frameInfo.mode == MPG123_M_MONO ? 1 : 2;
  const std::uint64_t sourceLength = sourceFile.Length();
  std::uint64_t decodedBytes = 0;
  bool bitrateVaries = false;
  std::int64_t got;
  size_t done;
  do {
    got = sourceFile.Read(m_input, sizeof m_input);
    if (got < 0) return fail(because(QStringLiteral("cannot read the file"), sourceFile));
    mpg123_feed(decoder, m_input, static_cast<size_t>(got));
    done = 0;
    if (mpg123_read(decoder, m_decoded, sizeof m_decoded, &done) == MPG123_NEW_FORMAT) {
      // One PCM file holds one layout: a stream that switches rate or channels cannot go in.
      long rate = 0;
      int channels = 0, encoding = 0;
      mpg123_getformat(decoder, &rate, &channels, &encoding);
      if (rate != layoutRate || channels != layoutChannels || encoding != MPG123_ENC_SIGNED_16)
        return fail(QStringLiteral("the stream changes its format after the first frame"));
    }
    if (done > 0 && !pcm.Write(m_decoded, done))
      return fail(because(QStringLiteral("cannot write the temporary PCM file"), pcm));
    decodedBytes += done;
    // A stream without a header that says so shows its variable bit rate only frame by frame.
    mpg123_frameinfo now{};
    if (done > 0 && mpg123_info(decoder, &now) == MPG123_OK && now.bitrate != frameInfo.bitrate)
      bitrateVaries = true;
    post(WM_FILE_PROGRESS, PerMille(sourceFile.Position(), sourceLength));
  } while (got > 0 || done > 0);
  // Replacing a song by an empty file would lose it.
  if (decodedBytes == 0) return fail(QStringLiteral("no audio could be decoded"));
  if (!pcm.Flush() || !pcm.SeekToBegin())
    return fail(because(QStringLiteral("cannot write the temporary PCM file"), pcm));

  // A fresh encoder for every file.
  if (encoder) lame_close(encoder);
  encoder = Faults::Hit(FaultPoint::EncoderInit) ? nullptr : lame_init();
  if (!encoder) return fail(QStringLiteral("the encoder could not be started"));

  SongTags tags;
  {
    QString cause;
    if (!tags.Read(sourcePath, DisplayPath(sourceName), &cause)) return fail(cause);
  }

  // Set the source aside. An earlier run's backup gives way, but waits under a scratch name
  // until the new file is safe, so that a failure can put it back.
  {
    File earlier;
    if (earlier.OpenRead(backupPath)) {
      earlier.Close();
      FileError error;
      if (!RenameNoReplace(backupPath, earlierPath, &error))
        return fail(QStringLiteral("cannot move the old backup aside: %1").arg(error.Cause()));
      earlierAside = true;
    }
  }
  if (!sourceFile.Close()) return fail(because(QStringLiteral("cannot close the file"), sourceFile));
  // Without an answer from the window the original stays: a spare copy loses nothing.
  const bool keepOriginal =
      !dialog || dialog->Send(WM_QUERY_KEEP_ORIGINALS).value_or(true);
  {
    FileError error;
    if (!RenameNoReplace(sourcePath, backupPath, &error))
      return fail(QStringLiteral("cannot rename the file to .old: %1").arg(error.Cause()));
  }
  setAside = true;
  post(WM_FILE_PROGRESS, 0);

  lame_set_in_samplerate(encoder, static_cast<int>(frameInfo.rate));
  lame_set_quality(encoder, 2);
  lame_set_mode(encoder, JOINT_STEREO);
  lame_set_num_channels(encoder, 2);
  lame_set_out_samplerate(encoder, TargetRate);
  const std::uint64_t decodedFrames = decodedBytes / (2 * std::uint64_t(layoutChannels));
  lame_set_brate(encoder, RequestedBitrate(SourceBitrate(frameInfo, bitrateVaries, tags.stream, decodedFrames)));
  if (lame_init_params(encoder) < 0 || Faults::Hit(FaultPoint::EncoderParams))
    return fail(QStringLiteral("the encoder refused its settings"));
  // One pass of arg(): a "%2" in the file name stays as it is.
  post(WM_FILE_STATUS, QStringLiteral("resampling %1 from %2Hz to 44100Hz @ %3kBit/s")
                           .arg(DisplayPath(sourceName), QString::number(frameInfo.rate),
                                QString::number(lame_get_brate(encoder))));

  // Encode into a new file under the source's own name.
  if (!target.CreateWrite(sourcePath)) return fail(because(QStringLiteral("cannot create the new file"), target));
  created = true;
  if (!target.Write(tags.id3v2.constData(), size_t(tags.id3v2.size())))
    return fail(because(QStringLiteral("cannot write the new file"), target));
  const std::uint64_t pcmLength = pcm.Length();
  std::int64_t n = pcm.Read(m_pcm, sizeof m_pcm);
  while (n > 0) {
    int r = frameInfo.mode == MPG123_M_MONO
                ? lame_encode_buffer(encoder, m_pcm, m_pcm, static_cast<int>(n / 2), m_mp3, sizeof m_mp3)
                : lame_encode_buffer_interleaved(encoder, m_pcm, static_cast<int>(n / 4), m_mp3,
                                                 sizeof m_mp3);
    if (r < 0 || Faults::Hit(FaultPoint::Encode)) return fail(QStringLiteral("the encoder failed"));
    if (r > 0 && !target.Write(m_mp3, static_cast<size_t>(r)))
      return fail(because(QStringLiteral("cannot write the new file"), target));
    n = pcm.Read(m_pcm, sizeof m_pcm);
    post(WM_FILE_PROGRESS, PerMille(pcm.Position(), pcmLength));
  }
  if (n < 0) return fail(because(QStringLiteral("cannot read the temporary PCM file"), pcm));
  // This flush also encodes the samples the encoder still holds: the song keeps its end.
  int r = lame_encode_flush(encoder, m_mp3, sizeof m_mp3);
  if (r < 0 || Faults::Hit(FaultPoint::EncoderFlush)) return fail(QStringLiteral("the encoder failed"));
  if (r > 0 && !target.Write(m_mp3, static_cast<size_t>(r)))
    return fail(because(QStringLiteral("cannot write the new file"), target));
  if (!target.Write(tags.id3v1.constData(), size_t(tags.id3v1.size())))
    return fail(because(QStringLiteral("cannot write the new file"), target));
  // The LAME header goes into the first frame, which the encoder kept free for it: decoders
  // then drop the encoder's delay and padding, and the song keeps its length.
  const size_t header = lame_get_lametag_frame(encoder, m_mp3, sizeof m_mp3);
  if (header > 0 && header <= sizeof m_mp3
      && (!target.Seek(std::uint64_t(tags.id3v2.size())) || !target.Write(m_mp3, header)))
    return fail(because(QStringLiteral("cannot write the new file"), target));
  // The new file reaches the card before the original may go.
  if (!target.Flush() || !target.Close())
    return fail(because(QStringLiteral("cannot write the new file"), target));
  {
    FileError error;
    if (!SyncFolderOf(sourcePath, &error))
      return fail(QStringLiteral("cannot write the new file: %1").arg(error.Cause()));
  }
  if (!pcm.Close()) return fail(because(QStringLiteral("cannot close the temporary PCM file"), pcm));

  // A backup that cannot be removed stays: that loses nothing.
  FileError ignored;
  if (earlierAside) RemoveFile(earlierPath, &ignored);
  if (!keepOriginal) RemoveFile(backupPath, &ignored);
  post(WM_FILE_STATUS, QString());
  return CHECK_OK;
}
