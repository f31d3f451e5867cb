// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The read-only look at a song: what it holds, where its audio starts, and whether the player's
// rules hold for its first frame or every frame. It opens the song for reading and never writes.

#include "mp3/CheckResult.h"
#include "mp3/FrameHeader.h"
#include "mp3/OtherAudio.h"
#include "platform/File.h"

#include <QString>

#include <mpg123.h>

#include <cstdint>
#include <memory>
#include <vector>

// What the player's rules look at in a stream or one of its frames.
struct StreamFormat {
  int bitrate;  // kbit/s, the real one of free format
  long rate;
  int mode;  // mpg123_mode
  int layer;
  bool freeFormat;
};
// The first of the player's rules that audio of this format breaks, its log text as the cause.
Result BrokenRule(const StreamFormat& format);
// A moment in a song as its log lines name it: "M:SS".
QString SongMoment(double seconds);

// What a probe found in a song: what the verdict judges and a transcoder starts from.
struct SongFacts {
  AudioKind kind = AudioKind::Mpeg;
  std::uint64_t firstFrameAt = 0;  // where the audio starts: its first frame
  FrameHeader first;               // that frame's header as read by hand: layer, free format
  // The decoder's view of the first frame, the bit rate of free format from the frames' length;
  // for audio of another kind its rate and channels.
  mpg123_frameinfo frameInfo{};
};

class SongProbe {
public:
  SongProbe() = default;
  SongProbe(const SongProbe&) = delete;
  SongProbe& operator=(const SongProbe&) = delete;

  // Opens the file and feeds its beginning to the decoder until the first frame header is
  // known. On CHECK_OK the facts are found and the file is held open until Release. The first
  // frame is where the audio starts, as the player's decoder syncs: the first header that the
  // next frames follow header to header, whatever stands before it; else the cause, where it can
  // be told, says what the file is instead, and OpenFailure() why a file that could not be opened
  // could not. CHECK_MACOS_FILE: it is macOS's metadata, no song. Audio of another kind that
  // decodes passes, its rate and channels in the facts, for the verdict to name. CHECK_BUSY:
  // the last probe was not released.
  Result Probe(const QByteArray& path);
  // Why the last probe could not open its file, for the user's report; no error code when it could.
  const FileError& OpenFailure() const { return m_openFailure; }
  // Judges the first frame against the rules; names the first one broken, its log text as the cause.
  Result Verdict() const;
  // Judges every frame of the probed file, reading it once from its first frame to its end:
  // each must keep the rules, and the frames must follow each other with nothing but tags
  // around them. Names the first rule broken and where in the song, as the verdict does.
  Result WalkStream();
  // The verdict, and where it passes and `everyFrame` is set, the walk's.
  Result Judge(bool everyFrame);
  // The most room on the card a repair of the probed song can take at once, in bytes.
  std::int64_t RepairRoom() const;

  const SongFacts& Facts() const { return m_facts; }
  // The probed song, open for reading until Release.
  File& Source() { return m_source; }
  // Gives back what the probe took: after every file, whatever happened to it.
  void Release();

private:
  friend struct ProbeAccess;  // what tests look at inside

  struct DecoderDelete {
    void operator()(mpg123_handle* handle) const { mpg123_delete(handle); }
  };

  // Finds the stream's first frame in the first bytes of its audio; CHECK_UNREADABLE with a
  // cause when the file is empty or holds audio of another kind, without one when it holds no MPEG audio.
  Result LookAtStream();
  // Whether the file's audio of another kind decodes; its rate and channels go to the facts.
  bool ProbeOther();
  // Feeds the stream from its first frame to the decoder until the decoder knows its format.
  bool ReadFirstFrame();

  std::unique_ptr<mpg123_handle, DecoderDelete> m_decoder;  // held from a probe to the release
  SongFacts m_facts;
  OtherAudio m_other;  // the decoder of audio of another kind
  File m_source;
  FileError m_openFailure;

  // Fixed buffers that serve every file: no allocation per file.
  unsigned char m_input[2048];
  unsigned char m_look[16384];        // the beginning of the stream, for its first frames
  std::vector<unsigned char> m_walk;  // a stretch of the stream, for the walk over its frames
  unsigned char m_decoded[8192];
};
