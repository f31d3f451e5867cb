// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The making of a song's new file: its audio decoded (MPEG, or another kind through its own
// decoder), converted to 44100 Hz stereo where its format changes, encoded by LAME as 44100 Hz
// joint stereo at the song's bit rate, with every tag of the song. It reads the song and writes
// nothing but the file it is given: where that file lies, and what becomes of it, is the caller's.

#include "mp3/CheckMessages.h"
#include "mp3/CheckResult.h"
#include "mp3/OtherAudio.h"
#include "mp3/SongProbe.h"
#include "mp3/Tags.h"
#include "platform/File.h"

#include <QString>

#include <lame/lame.h>
#include <mpg123.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class FrameFeed;
class SongEncoder;

class Transcoder {
public:
  Transcoder() = default;
  Transcoder(const Transcoder&) = delete;
  Transcoder& operator=(const Transcoder&) = delete;

  // Where the per-file status and bar go; none: nothing is told.
  void ReportTo(std::shared_ptr<MessageTarget> target) { m_target = std::move(target); }
  // The making is given up once `goOn` is 0 before the new file is complete.
  void AbandonWhen(const std::atomic<int>* goOn) { m_goOn = goOn; }

  // The first step: reads the song open as `source`, as the probe found it, once to its end for
  // what the encoder must know (decoding no MPEG audio), reads its tags and sets the encoder up.
  // `source` stays open and is read again by WriteTo.
  Result Start(File& source, const SongFacts& facts);
  // The second, once the first has succeeded: decodes the song again straight into the encoder,
  // and writes the new file into `target`, open for writing and empty, from its first byte to
  // its last.
  Result WriteTo(File& target);
  // The log line that names the stretches WriteTo skipped as damaged; empty where none were.
  const QString& Damage() const { return m_decoded.damage; }

private:
  struct DecoderDelete {
    void operator()(mpg123_handle* handle) const { mpg123_delete(handle); }
  };
  struct EncoderDelete {
    void operator()(lame_global_flags* flags) const { lame_close(flags); }
  };

  // What the encoder must be told before the first sample, from a walk over the whole song
  // first; and what the decoding then finds.
  struct Decoded {
    long rate = 0;               // the encoder's input: the first frame's rate and channels, or
    int channels = 0;            // 44100 Hz stereo for a song whose format changes
    bool converted = false;      // the format changes: every stretch goes through the converter
    bool bitrateVaries = false;  // frames of another bit rate than the first one's
    std::uint64_t frames = 0;    // the song's length in frames of its first format
    int requested = 0;           // kbit/s to ask of the encoder when the walk tells it
    QString damage;              // the log line that names the stretches skipped as damaged, if any
  };

  // The steps of a making, in their order. The walk reads the whole song and decodes no MPEG
  // audio (a song of another kind is decoded, and nothing of it kept); then the song is decoded
  // again straight into the encoder.
  Result WalkFrames(Decoded* decoded);
  Result WalkOther(Decoded* decoded);
  Result StartEncoder(const Decoded& decoded, const StreamFacts& stream);
  Result DecodeInto(SongEncoder& song, Decoded* decoded);
  Result DecodeOtherInto(SongEncoder& song, Decoded* decoded);
  // A new decoder for a pass over the source, fed by FeedDecoder; none when it cannot start.
  mpg123_handle* FreshDecoder();
  // Feeds the song's frames to the decoder, slice by slice; after each slice `take` empties the
  // decoder, saying in `got` whether it had anything. At the song's end it is called until it
  // has nothing more.
  Result FeedDecoder(FrameFeed& feed, const std::function<Result(bool* got)>& take);
  // Polled as the decoding goes: the run was stopped, and the song not yet touched.
  Result Abandoned() const;
  void Post(int message, const QString& text) const;
  void Post(int message, int value) const;
  // The per-file bar: a value is posted only when it changes. Every step passes here often,
  // as the song's bytes go by.
  void StartProgress();
  void ShowProgress(int perMille);

  File* m_source = nullptr;  // the song, from Start on
  SongFacts m_facts;         // what its probe found
  Decoded m_decoded;
  SongTags m_tags;
  std::unique_ptr<mpg123_handle, DecoderDelete> m_decoder;  // of the pass under way
  std::unique_ptr<lame_global_flags, EncoderDelete> m_encoder;
  OtherAudio m_other;  // the decoder of audio of another kind
  std::shared_ptr<MessageTarget> m_target;
  const std::atomic<int>* m_goOn = nullptr;
  int m_progress = 0;  // the value the per-file bar shows

  // Fixed buffers that serve every song: no allocation per piece or per song.
  std::vector<unsigned char> m_read;  // the source, read in large pieces by the frame feed
  std::vector<unsigned char> m_out;   // the new file, gathered into large writes
  float m_pcm[2048];                  // the samples of one encoder call
  unsigned char m_mp3[13320];         // the LAME header's frame
};

// The bit rate asked of the encoder for a source of `bitrate` kbit/s.
int RequestedBitrate(int bitrate);
// The bit rate a source really has, in kbit/s: its first frame's when every frame has it,
// else the average, from a Xing or VBRI header or from the audio bytes over the decoded length.
int SourceBitrate(const mpg123_frameinfo& first, bool varies, const StreamFacts& stream, std::uint64_t decodedFrames);
