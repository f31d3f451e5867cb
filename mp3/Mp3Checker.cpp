// SPDX-License-Identifier: GPL-3.0-or-later
#include "mp3/Mp3Checker.h"

namespace {
constexpr std::uint64_t MinimumLength = 600;
}  // namespace

bool Mp3Checker::LookAtStream(QString* cause) {
  const std::uint64_t length = sourceFile.Length();
  if (length == 0) {
    *cause = QStringLiteral("the file is empty");
    return false;
  }
  // The audio starts after the ID3v2 tags in front of it.
  std::uint64_t start = 0;
  for (int tags = 0; tags < 8; ++tags) {
    if (!sourceFile.Seek(start)) return false;
    const std::int64_t got = sourceFile.Read(m_look, 10);
    const std::size_t tag = got > 0 ? Id3v2Size(m_look, std::size_t(got)) : 0;
    if (tag == 0) break;
    start += tag;
  }
  std::int64_t got = sourceFile.Seek(start) ? sourceFile.Read(m_look, sizeof m_look) : -1;
  if (got <= 0) return false;
  std::size_t mpegStart = 0;
  m_kind = OtherFormat(m_look, std::size_t(got), &mpegStart);
  if (m_kind != AudioKind::Mpeg) {
    *cause = QStringLiteral("%1, not MP3").arg(AudioKindName(m_kind));
    return false;
  }
  if (mpegStart > 0) {  // MPEG audio in a WAVE file: its frames start in the data chunk
    start += mpegStart;
    got = sourceFile.Seek(start) ? sourceFile.Read(m_look, sizeof m_look) : -1;
    if (got <= 0) return false;
  }
  const std::size_t n = std::size_t(got);
  // The first frame that three more follow, as the player's decoder syncs: whatever stands
  // before it (junk, the rest of a tag whose size is short) is skipped. A "frame" deep in data
  // of another kind has none.
  const std::optional<FrameChain> chain = FindChain(m_look, n, 0, start + n >= length);
  if (!chain) return false;
  m_first = chain->first;
  m_firstFrameAt = start + chain->at;
  m_firstBitrate = m_first.FreeFormat() ? m_first.BitrateOfLength(int(chain->length)) : 0;
  return true;
}

Mp3Checker::Mp3Checker() = default;

Mp3Checker::~Mp3Checker() {
  decoder.reset();  // before the library is closed
  if (m_libraryReady) mpg123_exit();
}

void Mp3Checker::Prepare(std::shared_ptr<MessageTarget> window, const std::atomic<bool>* keepOriginals) {
  mpg123_init();
  m_libraryReady = true;
  encoder.reset(lame_init());  // prepared again: the first encoder goes
  decoder.reset();
  ReportTo(std::move(window));
  m_keepOriginals = keepOriginals;
}

void Mp3Checker::Post(int message, const QString& text, int kind, const QByteArray& subject) const {
  if (dialog) dialog->Post(message, text, kind, subject);
}

void Mp3Checker::Post(int message, int value) const {
  if (dialog) dialog->Post(message, value);
}

CheckResult Mp3Checker::Probe(const QByteArray& path, QString* cause) {
  if (decoder) return CHECK_BUSY;
  frameInfo = {};
  m_kind = AudioKind::Mpeg;
  QString why;
  decoder.reset(mpg123_new(nullptr, nullptr));
  // The decoder's own notes on damaged streams would fill the terminal without naming a file.
  if (decoder) mpg123_param(decoder.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0);

  m_openFailure = {};
  if (!sourceFile.OpenRead(path)) {
    m_openFailure = sourceFile.Error();
    return CHECK_UNREADABLE;
  }
  auto unreadable = [&] {
    sourceFile.Close();
    if (cause) *cause = why;
    return CHECK_UNREADABLE;
  };
  // By its magic, whatever its name and however short: the player would list it as a song.
  if (const std::int64_t got = sourceFile.Read(m_look, 4); got > 0 && IsAppleDouble(m_look, std::size_t(got))) {
    sourceFile.Close();
    if (cause) *cause = QStringLiteral("macOS metadata file");
    return CHECK_MACOS_FILE;
  }
  const std::uint64_t length = sourceFile.Length();
  if (length > 0 && length < MinimumLength) {
    why = QStringLiteral("the file is too short: %1 bytes").arg(length);
    return unreadable();
  }
  if (!LookAtStream(&why)) return m_kind != AudioKind::Mpeg && ProbeOther() ? CHECK_OK : unreadable();
  // The decoder starts at the frame the verdict is about: neither the tags in front of it nor a
  // false header in junk before it can name another format.
  if (!sourceFile.Seek(m_firstFrameAt)) return unreadable();

  mpg123_open_feed(decoder.get());
  int result;
  std::int64_t got;
  do {
    // A read that fails after the open ends the data like the end of the file.
    got = std::max<std::int64_t>(sourceFile.Read(m_input, sizeof m_input), 0);
    mpg123_feed(decoder.get(), m_input, static_cast<size_t>(got));
    size_t done = 0;
    result = mpg123_read(decoder.get(), m_decoded, sizeof m_decoded, &done);
  } while (result == MPG123_NEED_MORE && got != 0);

  const bool known = decoder && mpg123_info(decoder.get(), &frameInfo) == MPG123_OK;
  if (decoder) mpg123_close(decoder.get());
  if (!known) {
    frameInfo = {};
    return unreadable();
  }
  // The decoder knows no bit rate for free format: the frames' length tells it.
  if (m_first.FreeFormat()) frameInfo.bitrate = m_firstBitrate;
  return CHECK_OK;
}

bool Mp3Checker::ProbeOther() {
  // Audio of another kind counts once its first samples decode.
  const float* samples = nullptr;
  std::size_t frames = 0;
  const bool decodes = m_other.Open(sourceFile, m_kind).Ok() && m_other.Next(&samples, &frames).Ok() && frames > 0;
  if (decodes) {
    frameInfo.rate = m_other.SourceRate();
    frameInfo.mode = m_other.Channels() == 1 ? MPG123_M_MONO : MPG123_M_STEREO;
  }
  m_other.Close();
  return decodes;
}

CheckResult BrokenRule(const StreamFormat& format, QString* text) {
  CheckResult result = CHECK_OK;
  if (format.bitrate > 320) {
    result = CHECK_HIGH_BITRATE;
    *text = QStringLiteral("High Bitrate");
  } else if (format.rate < 44100) {
    result = CHECK_RATE_LOW;
    *text = QStringLiteral("samplerate TOO LOW!");
  } else if (format.rate > 44100) {
    result = CHECK_RATE_HIGH;
    *text = QStringLiteral("samplerate TOO HIGH!");
  } else if (format.mode != MPG123_M_STEREO && format.mode != MPG123_M_JOINT) {
    result = CHECK_BAD_MODE;
    *text = QStringLiteral("invalid channel mode!");
  } else if (format.layer != 3) {
    result = CHECK_BAD_LAYER;
    *text = QStringLiteral("invalid MPEG layer!");
  } else if (format.freeFormat) {
    result = CHECK_FREE_FORMAT;
    *text = QStringLiteral("free format bitrate!");
  }
  return result;
}

QString SongMoment(double seconds) {
  const int whole = int(seconds);
  return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

CheckResult Mp3Checker::Verdict(QString* message) const {
  QString text;
  if (m_kind != AudioKind::Mpeg) {
    if (message) *message = QStringLiteral("not MP3 but %1!").arg(AudioKindName(m_kind));
    return CHECK_OTHER_FORMAT;
  }
  const CheckResult result =
      BrokenRule({frameInfo.bitrate, frameInfo.rate, int(frameInfo.mode), m_first.layer, m_first.FreeFormat()}, &text);
  if (message) *message = text;
  return result;
}

std::int64_t Mp3Checker::RepairRoom() const {
  // The new file lies beside the song while it is written over it (or beside a kept copy of it):
  // twice the new file at the most. Its audio grows by as much as the bit rate is raised (to
  // 64 kbit/s at the least), its tags by the song's own bytes again; last clusters are part used.
  constexpr std::int64_t Slack = std::int64_t{256} * 1024;
  const auto length = static_cast<std::int64_t>(sourceFile.Length());
  // Audio of another kind has no bit rate from the probe: it is reckoned as a low one.
  const int kbits = frameInfo.bitrate > 0 ? std::max(frameInfo.bitrate, 8) : 32;
  return 2 * length * (std::max((64 + kbits - 1) / kbits, 1) + 1) + Slack;
}

void Mp3Checker::Release() {
  m_other.Close();
  decoder.reset();
  sourceFile.Close();
}

int RequestedBitrate(int bitrate) {
  if (bitrate < 64) return 64;
  if (bitrate < 320) return bitrate;
  return 256;
}

int SourceBitrate(const mpg123_frameinfo& first, bool varies, const StreamFacts& stream, std::uint64_t decodedFrames) {
  if (first.vbr == MPG123_CBR && !varies) return first.bitrate;
  if (stream.headerBitrate > 0) return stream.headerBitrate;
  if (decodedFrames == 0 || stream.audioBytes == 0 || first.rate <= 0) return first.bitrate;
  return static_cast<int>((stream.audioBytes * 8 * std::uint64_t(first.rate) / decodedFrames + 500) / 1000);
}
