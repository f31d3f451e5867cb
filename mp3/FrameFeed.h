// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The decoder's input for a repair: the song's own frames, walked header to header from its
// first one, and nothing else. Where damage breaks the walk, it resumes at the next chain of
// frames of the song's own stream, so the decoder never syncs on a header inside the damage,
// and what would decode from the damage is left out.

#include "mp3/CheckResult.h"
#include "mp3/FileWindow.h"
#include "mp3/FrameHeader.h"
#include "platform/File.h"

#include <mpg123.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

class FrameFeed {
public:
  // A stretch of the song left out for damage: where in the song it was (seconds of what was
  // kept before it) and how much of the song it held.
  struct Gap {
    double at = 0, seconds = 0;
  };

  // Reads `source` from its first frame at `firstFrame` (tags in front are TagLib's, and a tag
  // whose size is short would leave a false header in its rest), through `buffer`.
  FrameFeed(File& source, std::uint64_t firstFrame, std::vector<unsigned char>& buffer);

  // Hands `decoder` the song's next frames, about `slice` bytes of them; `more` is false once
  // the song has ended.
  Result Feed(mpg123_handle* decoder, std::size_t slice, bool* more);
  // How far the source has been read: for the progress bar.
  std::uint64_t Position() const { return m_at; }
  // Whether the audio of the frame the decoder met at `fedAt` of its input belongs in the new
  // file: not for the frames after damage whose bit reservoir reached back into it. Asked in
  // the order the frames come.
  bool Keeps(std::int64_t fedAt);
  const std::vector<Gap>& Gaps() const { return m_gaps; }

private:
  // One step of the walk: a frame fed, a tag passed, or a gap crossed. `fed` grows by what the
  // decoder was given.
  Result Step(mpg123_handle* decoder, std::size_t* fed);
  // Where the next chain of frames starts after `from`, of the stream of `of` when given; none
  // before the end.
  Result Resync(std::uint64_t from, const FrameHeader* of, std::optional<std::uint64_t>* resume);
  void Take(mpg123_handle* decoder, const unsigned char* p, std::size_t length, const FrameHeader& header);

  File& m_file;
  FileWindow m_window;

  std::uint64_t m_at;                // where the next frame or tag starts
  std::optional<FrameHeader> m_own;  // the last frame's header: the song's stream
  std::size_t m_freeLength = 0;      // of the last free-format frame, without its padding
  bool m_afterTag = false;           // a tag ended just before m_at: no frame there is no damage
  bool m_ended = false;

  std::int64_t m_fed = 0;            // bytes handed to the decoder
  std::deque<std::int64_t> m_drops;  // where the frames whose audio is left out start in them
  double m_kept = 0;                 // seconds of the song handed over to keep
  double m_ownSeconds = 0;           // seconds and bytes of the frames walked: what a byte is worth
  double m_ownBytes = 0;
  std::vector<Gap> m_gaps;

  // After a gap: the bytes of main data handed over since, which the next frames may reach back
  // into; none when the reservoir is whole again.
  std::optional<std::size_t> m_reservoir;
  bool m_dropped = false;  // a frame after the gap was left out
};
