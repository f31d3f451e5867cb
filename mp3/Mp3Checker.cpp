// SPDX-License-Identifier: GPL-3.0-or-later
#include "mp3/Mp3Checker.h"

namespace {
constexpr std::uint64_t MinimumLength = 600;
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

void Mp3Checker::Post(int message, const QString& text) const {
  if (dialog) dialog->Post(message, text);
}

void Mp3Checker::Post(int message, int value) const {
  if (dialog) dialog->Post(message, value);
}

CheckResult Mp3Checker::Probe(const QByteArray& path) {
  if (decoder) return CHECK_BUSY;
  frameInfo = {};
  decoder.reset(mpg123_new(nullptr, nullptr));
  // The decoder's own notes on damaged streams would fill the terminal without naming a file.
  if (decoder) mpg123_param(decoder.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0);

  if (!sourceFile.OpenRead(path)) {
    // The user sees why, while the run goes on.
    Post(WM_FILE_ERROR, sourceFile.Error().Report());
    return CHECK_UNREADABLE;
  }
  if (sourceFile.Length() < MinimumLength) {
    sourceFile.Close();
    return CHECK_UNREADABLE;
  }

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
    sourceFile.Close();
    return CHECK_UNREADABLE;
  }
  return CHECK_OK;
}

CheckResult Mp3Checker::Verdict(QString* message) const {
  CheckResult result = CHECK_OK;
  QString text;
  if (frameInfo.bitrate > 320) {
    result = CHECK_HIGH_BITRATE;
    text = QStringLiteral("High Bitrate");
  } else if (frameInfo.rate < 44100) {
    result = CHECK_RATE_LOW;
    text = QStringLiteral("samplerate TOO LOW!");
  } else if (frameInfo.rate > 44100) {
    result = CHECK_RATE_HIGH;
    text = QStringLiteral("samplerate TOO HIGH!");
  } else if (frameInfo.mode != MPG123_M_STEREO && frameInfo.mode != MPG123_M_JOINT) {
    result = CHECK_BAD_MODE;
    text = QStringLiteral("invalid channel mode!");
  }
  if (message) *message = text;
  return result;
}

void Mp3Checker::Release() {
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
