// SPDX-License-Identifier: GPL-3.0-or-later
#include "mp3/FrameHeader.h"

#include <cstring>

namespace {
// kbit/s by bit-rate index: MPEG-1 Layer I, II, III; MPEG-2 and 2.5 Layer I, then II and III.
constexpr int Bitrates[5][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};
constexpr int Rates[3] = {44100, 48000, 32000};

// Where the frame after the one at `at` begins; 0 when its bytes do not tell (free format).
std::size_t NextFrame(const unsigned char* p, std::size_t n, std::size_t at, const FrameHeader& header) {
  const std::size_t length = FrameLengthAt(p + at, n - at, header);
  return length ? at + length : 0;
}

std::uint32_t BigEndian(const unsigned char* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// An ID3v2 size field: 7 bits a byte; NoSize when a byte has its top bit.
constexpr std::size_t NoSize = ~std::size_t{0};
std::size_t SyncsafeSize(const unsigned char* p) {
  if ((p[0] | p[1] | p[2] | p[3]) & 0x80) return NoSize;
  return std::size_t(p[0]) << 21 | std::size_t(p[1]) << 14 | std::size_t(p[2]) << 7 | p[3];
}
}  // namespace

bool HasMagic(const unsigned char* p, std::size_t available, std::size_t at, const char* magic) {
  const std::size_t n = std::strlen(magic);
  return available >= at + n && std::memcmp(p + at, magic, n) == 0;
}

std::uint32_t LittleEndian32(const unsigned char* p) {
  return std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

bool TagAt(const unsigned char* p, std::size_t n, std::size_t at) {
  for (const char* tag : {"TAG", "APETAGEX", "LYRICSBEGIN", "ID3"})
    if (HasMagic(p, n, at, tag)) return true;
  return false;
}

namespace {
// The length of the free-format frame at `p`: the distance to the next header of its stream
// within the `available` bytes there; 0 when none is.
std::size_t FreeFrameLength(const unsigned char* p, std::size_t available, const FrameHeader& header) {
  for (std::size_t next = 4; next + 4 <= available && next < LongestFreeFrame; ++next)
    if (auto other = ParseHeader(p + next); other && other->SameStream(header)) return next;
  return 0;
}
}  // namespace

std::size_t FrameLengthAt(const unsigned char* p, std::size_t available, const FrameHeader& header) {
  return header.FreeFormat() ? FreeFrameLength(p, available, header) : std::size_t(header.Length());
}

std::optional<FrameChain> ChainAt(const unsigned char* p, std::size_t n, std::size_t at, bool toTheEnd) {
  if (at + 4 > n) return std::nullopt;
  const std::optional<FrameHeader> first = ParseHeader(p + at);
  if (!first) return std::nullopt;
  FrameChain chain{at, *first, first->FreeFormat() ? 0 : std::size_t(first->Length())};
  std::size_t frame = at;
  FrameHeader header = *first;
  for (int following = 0; following < FollowingFrames; ++following) {
    const std::size_t next = NextFrame(p, n, frame, header);
    if (following == 0 && next) chain.length = next - at;
    if (next == 0 || next + 4 > n) {
      // The bytes end before the next header: the file's end ends the stream, but only after a
      // header that follows the first; a free-format frame runs to the end only if it can be that long.
      const bool ends = toTheEnd && following > 0 && (next != 0 || n - frame <= LongestFreeFrame);
      return ends ? std::optional(chain) : std::nullopt;
    }
    if (TagAt(p, n, next)) break;
    const std::optional<FrameHeader> after = ParseHeader(p + next);
    if (!after || !after->SameStream(*first)) return std::nullopt;
    frame = next;
    header = *after;
  }
  return chain;
}

std::optional<FrameChain> FindChain(const unsigned char* p, std::size_t n, std::size_t from, bool toTheEnd,
                                    const FrameHeader* of) {
  for (std::size_t at = from; at + 4 <= n; ++at) {
    if (p[at] != 0xff) continue;
    if (of) {
      const std::optional<FrameHeader> header = ParseHeader(p + at);
      if (!header || !header->SameStream(*of)) continue;
    }
    if (std::optional<FrameChain> chain = ChainAt(p, n, at, toTheEnd)) return chain;
  }
  return std::nullopt;
}

int FrameHeader::Samples() const {
  if (layer == 1) return 384;
  if (layer == 3 && version != 1) return 576;
  return 1152;
}

int FrameHeader::Length() const {
  if (FreeFormat()) return 0;
  if (layer == 1) return (12 * bitrate * 1000 / rate + (padding ? 1 : 0)) * 4;
  return Samples() / 8 * bitrate * 1000 / rate + (padding ? 1 : 0);
}

bool FrameHeader::SameStream(const FrameHeader& other) const {
  return version == other.version && layer == other.layer && rate == other.rate && Channels() == other.Channels() &&
         FreeFormat() == other.FreeFormat();
}

int FrameHeader::BitrateOfLength(int length) const {
  const int unpadded = length - (padding ? Slot() : 0);
  return int((std::int64_t(unpadded) * 8 * rate / Samples() + 500) / 1000);
}

std::optional<FrameHeader> ParseHeader(const unsigned char* p) {
  const std::uint32_t h = BigEndian(p);
  if ((h >> 21) != 0x7ff) return std::nullopt;
  const int versionBits = int(h >> 19) & 3, layerBits = int(h >> 17) & 3, bitrateIndex = int(h >> 12) & 15,
            rateIndex = int(h >> 10) & 3;
  if (versionBits == 1 || layerBits == 0 || bitrateIndex == 15 || rateIndex == 3) return std::nullopt;
  FrameHeader header;
  header.version = versionBits == 3 ? 1 : versionBits == 2 ? 2 : 25;
  header.layer = 4 - layerBits;
  const int table = header.version == 1 ? header.layer - 1 : header.layer == 1 ? 3 : 4;
  header.bitrate = Bitrates[table][bitrateIndex];
  header.rate = Rates[rateIndex] / (header.version == 1 ? 1 : header.version == 2 ? 2 : 4);
  header.padding = (h >> 9) & 1;
  header.crc = !((h >> 16) & 1);
  header.mode = int(h >> 6) & 3;
  return header;
}

std::size_t Id3v2Size(const unsigned char* p, std::size_t available) {
  if (!HasMagic(p, available, 0, "ID3") || available < 10) return 0;
  const std::size_t size = SyncsafeSize(p + 6);
  return size == NoSize ? 0 : 10 + size + ((p[5] & 0x10) ? 10 : 0);
}

std::size_t TagLength(const unsigned char* p, std::size_t n) {
  if (const std::size_t id3 = Id3v2Size(p, n)) return id3;
  if (n >= 32 && HasMagic(p, n, 0, "APETAGEX")) return 32 + LittleEndian32(p + 12);
  if (n >= 128 && HasMagic(p, n, 0, "TAG")) return 128;
  return 0;
}

std::size_t Id3v2FooterSize(const unsigned char* p, std::size_t available) {
  // A footer repeats the header but for its magic; only ID3v2.4 has one, and says so in its flags.
  if (!HasMagic(p, available, 0, "3DI") || available < 10 || !(p[5] & 0x10)) return 0;
  const std::size_t size = SyncsafeSize(p + 6);
  return size == NoSize ? 0 : 20 + size;
}

bool IsAppleDouble(const unsigned char* head, std::size_t available) {
  static constexpr unsigned char Magic[] = {0x00, 0x05, 0x16, 0x07};
  return available >= sizeof Magic && std::memcmp(head, Magic, sizeof Magic) == 0;
}
