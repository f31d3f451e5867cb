// SPDX-License-Identifier: GPL-3.0-or-later
#include "mp3/FrameFeed.h"

namespace {
// Enough of the source for a frame and the header after it, free format included.
constexpr std::size_t Lookahead = 2 * (LongestFreeFrame + 4);
// Enough for a chain: a frame and those that must follow it.
constexpr std::size_t ChainRoom = (FollowingFrames + 1) * (LongestFreeFrame + 4);
// A search for a chain moves on through the song by the window less this.
static_assert(FileWindow::Size > ChainRoom);

// A Layer III frame's main data: how far before its own bytes they begin (in the bit reservoir,
// in earlier frames) and how many bytes of them the frame holds for the frames after it.
struct MainData {
  std::size_t begin = 0, bytes = 0;
};
MainData MainDataOf(const unsigned char* p, std::size_t length, const FrameHeader& header) {
  const std::size_t side = header.version == 1 ? (header.Channels() == 1 ? 17 : 32) : (header.Channels() == 1 ? 9 : 17);
  const std::size_t at = 4 + (header.crc ? 2 : 0);
  if (length < at + side) return {};
  const std::size_t begin = header.version == 1 ? std::size_t(p[at]) << 1 | p[at + 1] >> 7 : p[at];
  return {begin, length - at - side};
}
}  // namespace

FrameFeed::FrameFeed(File& source, std::uint64_t firstFrame, std::vector<unsigned char>& buffer)
    : m_file(source), m_window(source, buffer), m_at(firstFrame) {}

Result FrameFeed::Feed(mpg123_handle* decoder, std::size_t slice, bool* more) {
  for (std::size_t fed = 0; !m_ended && fed < slice;) {
    Result step = Step(decoder, &fed);
    if (!step.Ok()) return step;
  }
  *more = !m_ended;
  return {};
}

Result FrameFeed::Step(mpg123_handle* decoder, std::size_t* fed) {
  const auto unreadable = [&] { return Result::Failed(QStringLiteral("cannot read the file"), m_file.Error()); };
  std::size_t got = 0;
  const unsigned char* p = m_window.At(m_at, Lookahead, &got);
  if (!p) return unreadable();
  if (got < 4) {
    m_ended = true;
    return {};
  }
  if (const std::size_t tag = TagLength(p, got)) {
    m_at += tag;
    m_afterTag = true;
    return {};
  }
  const std::optional<FrameHeader> header = ParseHeader(p);
  std::size_t length = header ? FrameLengthAt(p, got, *header) : 0;
  const bool own = header && (!m_own || header->SameStream(*m_own));
  // A free-format frame without a header of its stream after it (the last one, or the last before
  // another stream) is as long as the ones before it.
  if (length == 0 && own && header->FreeFormat() && m_freeLength > 0)
    length = std::min(got, m_freeLength + (header->padding ? std::size_t(header->Slot()) : 0));
  // A frame counts where the next header, a tag or the file's end follows it. Free format only
  // where the song is: a false free-format header is easily found in damage.
  const bool follows = length > 0 && (own || !header->FreeFormat() || m_own->FreeFormat()) &&
                       (length + 4 > got ? m_window.ToTheEnd() : TagAt(p, got, length) || ParseHeader(p + length));
  if (follows) {
    Take(decoder, p, std::min(length, got), *header);
    *fed += length;
    m_at += length;
    m_afterTag = false;
    return {};
  }

  // The walk breaks here: damage, unless a tag ends the song's frames. A frame here is the one the
  // damage starts in, and left out.
  const bool damage = !m_afterTag && !TagAt(p, got, 0);
  const bool whole = own && length > 0 && length <= got;
  std::optional<std::uint64_t> resume;
  // After a tag another song may begin, of any stream, as at a file's start.
  Result found = Resync(m_at + 1, m_afterTag || !m_own ? nullptr : &*m_own, &resume);
  if (!found.Ok()) return found;
  if (!resume) {
    // Nothing of the song follows: its end, where its last frame is kept as a player plays it.
    if (whole) {
      p = m_window.At(m_at, length, &got);
      if (!p) return unreadable();
      Take(decoder, p, length, *header);
    }
    m_ended = true;
    return {};
  }
  if (damage) {
    const double perByte = m_ownBytes > 0 ? m_ownSeconds / m_ownBytes : 0;
    m_gaps.push_back({m_kept, double(*resume - m_at) * perByte});
    if (m_own && m_own->layer == 3) {
      m_reservoir = 0;
      m_dropped = false;
    }
  }
  m_at = *resume;
  m_afterTag = false;
  return {};
}

Result FrameFeed::Resync(std::uint64_t from, const FrameHeader* of, std::optional<std::uint64_t>* resume) {
  for (;;) {
    std::size_t got = 0;
    const unsigned char* p = m_window.At(from, FileWindow::Size, &got);
    if (!p) return Result::Failed(QStringLiteral("cannot read the file"), m_file.Error());
    if (const std::optional<FrameChain> chain = FindChain(p, got, 0, m_window.ToTheEnd(), of)) {
      *resume = from + chain->at;
      return {};
    }
    // A chain that starts near the window's end is looked for again with the bytes after it.
    if (m_window.ToTheEnd() || got <= ChainRoom) return {};
    from += got - ChainRoom;
  }
}

void FrameFeed::Take(mpg123_handle* decoder, const unsigned char* p, std::size_t length, const FrameHeader& header) {
  const double seconds = double(header.Samples()) / header.rate;
  bool keep = true;
  if (m_reservoir) {
    // A frame after a gap whose main data begin before it decodes from what the decoder holds of
    // other frames; the frame after the last such one still carries its tail in its first samples.
    const MainData data = MainDataOf(p, length, header);
    if (data.begin > *m_reservoir) {
      keep = false;
      m_dropped = true;
      *m_reservoir += data.bytes;
    } else {
      keep = !m_dropped;
      m_reservoir.reset();
    }
  }
  if (keep) {
    m_kept += seconds;
  } else {
    m_drops.push_back(m_fed);
    m_gaps.back().seconds += seconds;
  }
  mpg123_feed(decoder, p, length);
  m_fed += std::int64_t(length);
  if (header.FreeFormat()) m_freeLength = length - (header.padding ? std::size_t(header.Slot()) : 0);
  m_own = header;
  m_ownSeconds += seconds;
  m_ownBytes += double(length);
}

bool FrameFeed::Keeps(std::int64_t fedAt) {
  while (!m_drops.empty() && m_drops.front() < fedAt) m_drops.pop_front();
  if (m_drops.empty() || m_drops.front() != fedAt) return true;
  m_drops.pop_front();
  return false;
}
