// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// MPEG audio frame headers read by hand, and what else a file named .mp3 may hold: the parts of
// a stream the player meets that the decoder library does not tell.

#include <cstddef>
#include <cstdint>
#include <optional>

struct FrameHeader {
  int version = 1;  // 1 (MPEG-1), 2 (MPEG-2) or 25 (MPEG-2.5)
  int layer = 3;    // 1, 2 or 3
  int bitrate = 0;  // kbit/s; 0 for free format
  int rate = 0;     // samples a second
  int mode = 0;     // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono, as libmpg123 counts them
  bool padding = false;
  bool crc = false;  // a checksum follows the header

  bool FreeFormat() const { return bitrate == 0; }
  int Channels() const { return mode == 3 ? 1 : 2; }
  // The bytes that padding adds to a frame.
  int Slot() const { return layer == 1 ? 4 : 1; }
  // Samples a channel in one frame.
  int Samples() const;
  // The frame's length in bytes, header included; 0 for free format, whose length only the
  // distance to the next header tells.
  int Length() const;
  // The same stream: what may not change from one frame to the next (the bit rate may).
  bool SameStream(const FrameHeader& other) const;
  // The bit rate in kbit/s of a frame of `length` bytes (free format).
  int BitrateOfLength(int length) const;
};

// The header of the 4 bytes at `p`, if they are one.
std::optional<FrameHeader> ParseHeader(const unsigned char* p);

// Longer than any free-format frame (640 kbit/s at 8000 Hz is 5760 bytes).
inline constexpr std::size_t LongestFreeFrame = 6144;
// The length of the frame of `header` at `p`; for free format from the `available` bytes there,
// 0 when they do not tell.
std::size_t FrameLengthAt(const unsigned char* p, std::size_t available, const FrameHeader& header);

// Whether a tag starts at `at` of the `n` bytes at `p`: after a stream's last frame, tags end it as
// the file's end does.
bool TagAt(const unsigned char* p, std::size_t n, std::size_t at);

// A stream's first frames, as a player's decoder syncs to them: a header counts only where the
// frames after it follow it header to header, each of its stream.
struct FrameChain {
  std::size_t at = 0;      // where the first frame starts
  FrameHeader first;       // its header
  std::size_t length = 0;  // its length in bytes: for free format the distance to the next header
};
// A chain holds once this many frames follow its first one.
inline constexpr int FollowingFrames = 3;
// The chain whose first frame is at `at` of the `n` bytes at `p`. Fewer frames may follow where
// the stream plainly ends: at a tag, or with the file (`toTheEnd`: the bytes run to its end) once
// one following header has confirmed the first frame; a last frame may be cut short there.
std::optional<FrameChain> ChainAt(const unsigned char* p, std::size_t n, std::size_t at, bool toTheEnd);
// The first chain at or after `from`; of the stream of `of` only, when given (a song's own frames).
std::optional<FrameChain> FindChain(const unsigned char* p, std::size_t n, std::size_t from, bool toTheEnd,
                                    const FrameHeader* of = nullptr);

// Whether `magic` stands at `at` of the `available` bytes at `p`.
bool HasMagic(const unsigned char* p, std::size_t available, std::size_t at, const char* magic);
std::uint32_t LittleEndian32(const unsigned char* p);

// The size of the ID3v2 tag at `p` (at least 10 bytes there), footer included; 0 when none is.
std::size_t Id3v2Size(const unsigned char* p, std::size_t available);
// The size of the ID3v2 tag whose footer is at `p` (at least 10 bytes there), header and footer
// included; 0 when none is.
std::size_t Id3v2FooterSize(const unsigned char* p, std::size_t available);
// Whether a tag stands at `p` of the `n` bytes there, and its length: an ID3v2 or APEv2 tag or an
// ID3v1 tag within the stream (two songs put end to end); 0 when none does.
std::size_t TagLength(const unsigned char* p, std::size_t n);

// Whether a file's first bytes are an AppleDouble file's: the metadata that macOS writes beside a
// file as "._NAME" on a card whose file system cannot hold it.
bool IsAppleDouble(const unsigned char* head, std::size_t available);
