// SPDX-License-Identifier: GPL-3.0-or-later
// The whole-stream check: every frame header of a song, read once from its first frame to its
// end, without decoding.

#include "mp3/FileWindow.h"
#include "mp3/SongProbe.h"

#include <algorithm>

namespace {
// The largest Lyrics3 v1 tag: its lyrics, at most 5100 bytes, between "LYRICSBEGIN" and "LYRICSEND".
constexpr std::size_t LongestLyrics3v1 = 11 + 5100 + 9;

// The length of the tag that ends where the `n` bytes at `p` do, as a player reads tags from a
// file's end: ID3v1, APEv2 (with or without its header), Lyrics3 (v1 and v2), an ID3v2 tag with
// a footer (`footer` set: its header is still to be seen); 0 when none does.
std::size_t TagBefore(const unsigned char* p, std::size_t n, bool* footer) {
  *footer = false;
  if (n >= 128 && HasMagic(p, n, n - 128, "TAG")) return 128;
  if (n >= 32 && HasMagic(p, n, n - 32, "APETAGEX"))
    return std::size_t(LittleEndian32(p + n - 32 + 12)) + ((LittleEndian32(p + n - 32 + 20) & 0x80000000u) ? 32 : 0);
  if (n >= 15 && HasMagic(p, n, n - 9, "LYRICS200")) {
    bool ok = false;
    const std::size_t size = QByteArray(reinterpret_cast<const char*>(p + n - 15), 6).toULongLong(&ok);
    return ok ? size + 15 : 0;
  }
  if (n >= 20 && HasMagic(p, n, n - 9, "LYRICSEND")) {
    const std::size_t from = n > LongestLyrics3v1 ? n - LongestLyrics3v1 : 0;
    const qsizetype begin =
        QByteArrayView(p + from, qsizetype(n - 9 - from)).lastIndexOf(QByteArrayView("LYRICSBEGIN"));
    return begin >= 0 ? n - from - std::size_t(begin) : 0;
  }
  const std::size_t id3v2 = n >= 10 ? Id3v2FooterSize(p + n - 10, 10) : 0;
  *footer = id3v2 > 0;
  return id3v2;
}

// Where the audio ends: before the tags at the end of the file, in any order.
std::uint64_t AudioEnd(FileWindow& reader, std::uint64_t end) {
  for (int tags = 0; tags < 8; ++tags) {
    std::size_t got = 0;
    const std::uint64_t from = end > LongestLyrics3v1 ? end - LongestLyrics3v1 : 0;
    const unsigned char* p = reader.At(from, std::size_t(end - from), &got);
    if (!p || got < end - from) return end;
    bool footer = false;
    const std::size_t tag = TagBefore(p, std::size_t(end - from), &footer);
    if (tag == 0 || tag > end) break;
    // An ID3v2 footer counts only with its header where its size says.
    if (footer && (!(p = reader.At(end - tag, 3, &got)) || !HasMagic(p, got, 0, "ID3"))) break;
    end -= tag;
  }
  return end;
}
}  // namespace

Result SongProbe::WalkStream() {
  if (m_facts.kind != AudioKind::Mpeg) return Verdict();  // no frames of its own to walk
  FileWindow reader(m_source, m_walk);
  const std::uint64_t end = AudioEnd(reader, m_source.Length());
  double seconds = 0;
  auto broken = [&](CheckResult kind, const QString& text) {
    return Result{kind, QStringLiteral("%1 (from %2)").arg(text, SongMoment(seconds))};
  };
  // Junk before the first frame is no damage: the player's decoder syncs past it, as the probe does.
  for (std::uint64_t at = m_facts.firstFrameAt; at + 4 <= end;) {
    std::size_t got = 0;
    const unsigned char* p = reader.At(at, LongestFreeFrame + 4, &got);
    if (!p) return broken(CHECK_DAMAGED, QStringLiteral("damaged stream!"));
    got = std::size_t(std::min<std::uint64_t>(got, end - at));
    const std::optional<FrameHeader> header = ParseHeader(p);
    if (!header) {
      const std::size_t tag = TagLength(p, got);
      if (tag == 0) return broken(CHECK_DAMAGED, QStringLiteral("damaged stream!"));
      at += tag;
      continue;
    }
    std::size_t length = FrameLengthAt(p, got, *header);
    if (length == 0) length = got;  // the last frame of free format
    const int bitrate = header->FreeFormat() ? header->BitrateOfLength(int(length)) : header->bitrate;
    const Result rule = BrokenRule({bitrate, header->rate, header->mode, header->layer, header->FreeFormat()});
    if (!rule.Ok()) return broken(rule.kind, rule.cause);
    seconds += double(header->Samples()) / header->rate;
    at += length;  // a last frame cut short ends the stream as the file does
  }
  return {};
}
