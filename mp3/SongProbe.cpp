// SPDX-License-Identifier: GPL-3.0-or-later
#include "mp3/SongProbe.h"

#include <algorithm>

namespace {
constexpr std::uint64_t MinimumLength = 600;

// No MPEG stream where one was looked for, and nothing more to tell of the file.
Result NoStream() {
  return {CHECK_UNREADABLE, {}};
}
}  // namespace

Result SongProbe::LookAtStream() {
  const std::uint64_t length = m_source.Length();
  if (length == 0) return {CHECK_UNREADABLE, QStringLiteral("the file is empty")};
  // The audio starts after the ID3v2 tags in front of it.
  std::uint64_t start = 0;
  for (int tags = 0; tags < 8; ++tags) {
    if (!m_source.Seek(start)) return NoStream();
    const std::int64_t got = m_source.Read(m_look, 10);
    const std::size_t tag = got > 0 ? Id3v2Size(m_look, std::size_t(got)) : 0;
    if (tag == 0) break;
    start += tag;
  }
  std::int64_t got = m_source.Seek(start) ? m_source.Read(m_look, sizeof m_look) : -1;
  if (got <= 0) return NoStream();
  std::size_t mpegStart = 0;
  m_facts.kind = OtherFormat(m_look, std::size_t(got), &mpegStart);
  if (m_facts.kind != AudioKind::Mpeg)
    return {CHECK_UNREADABLE, QStringLiteral("%1, not MP3").arg(AudioKindName(m_facts.kind))};
  if (mpegStart > 0) {  // MPEG audio in a WAVE file: its frames start in the data chunk
    start += mpegStart;
    got = m_source.Seek(start) ? m_source.Read(m_look, sizeof m_look) : -1;
    if (got <= 0) return NoStream();
  }
  const std::size_t n = std::size_t(got);
  // The first frame that three more follow, as the player's decoder syncs: whatever stands
  // before it (junk, the rest of a tag whose size is short) is skipped. A "frame" deep in data
  // of another kind has none.
  const std::optional<FrameChain> chain = FindChain(m_look, n, 0, start + n >= length);
  if (!chain) return NoStream();
  m_facts.first = chain->first;
  m_facts.firstFrameAt = start + chain->at;
  // The decoder knows no bit rate for free format: the frames' length tells it.
  if (m_facts.first.FreeFormat()) m_facts.frameInfo.bitrate = m_facts.first.BitrateOfLength(int(chain->length));
  return {};
}

Result SongProbe::Probe(const QByteArray& path) {
  if (m_decoder) return {CHECK_BUSY, {}};
  m_facts = {};
  m_decoder.reset(mpg123_new(nullptr, nullptr));
  // The decoder's own notes on damaged streams would fill the terminal without naming a file.
  if (m_decoder) mpg123_param(m_decoder.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0);

  m_openFailure = {};
  if (!m_source.OpenRead(path)) {
    m_openFailure = m_source.Error();
    return {CHECK_UNREADABLE, {}};
  }
  const auto unreadable = [&](QString why) {
    m_source.Close();
    m_facts.frameInfo = {};
    return Result{CHECK_UNREADABLE, std::move(why)};
  };
  // By its magic, whatever its name and however short: the player would list it as a song.
  if (const std::int64_t got = m_source.Read(m_look, 4); got > 0 && IsAppleDouble(m_look, std::size_t(got))) {
    m_source.Close();
    return {CHECK_MACOS_FILE, QStringLiteral("macOS metadata file")};
  }
  const std::uint64_t length = m_source.Length();
  if (length > 0 && length < MinimumLength)
    return unreadable(QStringLiteral("the file is too short: %1 bytes").arg(length));
  if (Result look = LookAtStream(); !look.Ok())
    return m_facts.kind != AudioKind::Mpeg && ProbeOther() ? Result{} : unreadable(std::move(look.cause));
  return ReadFirstFrame() ? Result{} : unreadable({});
}

bool SongProbe::ReadFirstFrame() {
  // The decoder starts at the frame the verdict is about: neither the tags in front of it nor a
  // false header in junk before it can name another format.
  if (!m_decoder || !m_source.Seek(m_facts.firstFrameAt)) return false;
  mpg123_handle* const d = m_decoder.get();
  mpg123_open_feed(d);
  int result;
  std::int64_t got;
  do {
    // A read that fails after the open ends the data like the end of the file.
    got = std::max<std::int64_t>(m_source.Read(m_input, sizeof m_input), 0);
    mpg123_feed(d, m_input, static_cast<size_t>(got));
    size_t done = 0;
    result = mpg123_read(d, m_decoded, sizeof m_decoded, &done);
  } while (result == MPG123_NEED_MORE && got != 0);

  const int freeBitrate = m_facts.frameInfo.bitrate;
  const bool known = mpg123_info(d, &m_facts.frameInfo) == MPG123_OK;
  mpg123_close(d);
  if (m_facts.first.FreeFormat()) m_facts.frameInfo.bitrate = freeBitrate;
  return known;
}

bool SongProbe::ProbeOther() {
  // Audio of another kind counts once its first samples decode.
  const float* samples = nullptr;
  std::size_t frames = 0;
  const bool decodes = m_other.Open(m_source, m_facts.kind).Ok() && m_other.Next(&samples, &frames).Ok() && frames > 0;
  if (decodes) {
    m_facts.frameInfo.rate = m_other.SourceRate();
    m_facts.frameInfo.mode = m_other.Channels() == 1 ? MPG123_M_MONO : MPG123_M_STEREO;
  }
  m_other.Close();
  return decodes;
}

Result BrokenRule(const StreamFormat& format) {
  if (format.bitrate > 320) return {CHECK_HIGH_BITRATE, QStringLiteral("High Bitrate")};
  if (format.rate < 44100) return {CHECK_RATE_LOW, QStringLiteral("samplerate TOO LOW!")};
  if (format.rate > 44100) return {CHECK_RATE_HIGH, QStringLiteral("samplerate TOO HIGH!")};
  if (format.mode != MPG123_M_STEREO && format.mode != MPG123_M_JOINT)
    return {CHECK_BAD_MODE, QStringLiteral("invalid channel mode!")};
  if (format.layer != 3) return {CHECK_BAD_LAYER, QStringLiteral("invalid MPEG layer!")};
  if (format.freeFormat) return {CHECK_FREE_FORMAT, QStringLiteral("free format bitrate!")};
  return {};
}

QString SongMoment(double seconds) {
  const int whole = int(seconds);
  return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

Result SongProbe::Verdict() const {
  if (m_facts.kind != AudioKind::Mpeg)
    return {CHECK_OTHER_FORMAT, QStringLiteral("not MP3 but %1!").arg(AudioKindName(m_facts.kind))};
  const mpg123_frameinfo& info = m_facts.frameInfo;
  return BrokenRule({info.bitrate, info.rate, int(info.mode), m_facts.first.layer, m_facts.first.FreeFormat()});
}

Result SongProbe::Judge(bool everyFrame) {
  Result verdict = Verdict();
  return verdict.Ok() && everyFrame ? WalkStream() : verdict;
}

std::int64_t SongProbe::RepairRoom() const {
  // The new file lies beside the song while it is written over it (or beside a kept copy of it):
  // twice the new file at the most. Its audio grows by as much as the bit rate is raised (to
  // 64 kbit/s at the least), its tags by the song's own bytes again; last clusters are part used.
  constexpr std::int64_t Slack = std::int64_t{256} * 1024;
  const auto length = static_cast<std::int64_t>(m_source.Length());
  // Audio of another kind has no bit rate from the probe: it is reckoned as a low one.
  const int bitrate = m_facts.frameInfo.bitrate;
  const int kbits = bitrate > 0 ? std::max(bitrate, 8) : 32;
  return 2 * length * (std::max((64 + kbits - 1) / kbits, 1) + 1) + Slack;
}

void SongProbe::Release() {
  m_other.Close();
  m_decoder.reset();
  m_source.Close();
}
