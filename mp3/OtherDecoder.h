// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The decoder of audio of another kind than MPEG, as the module that holds it offers it: FFmpeg's
// libraries and all they pull in are loaded only once a song needs them.

#include "mp3/AudioKind.h"
#include "mp3/CheckResult.h"

#include <QString>

#include <cstddef>
#include <cstdint>

// The song's bytes, as the decoder reads them.
class AudioInput {
public:
  virtual ~AudioInput() = default;
  virtual std::int64_t Read(void* buffer, std::size_t size) = 0;  // -1 when it fails
  virtual bool Seek(std::uint64_t at) = 0;
  virtual std::uint64_t Length() = 0;
  virtual std::uint64_t Position() = 0;
  virtual Result Failure() = 0;  // the last read or seek, which failed
};

class OtherDecoder {
public:
  virtual ~OtherDecoder() = default;
  static constexpr long Rate = 44100;  // of the samples Next gives

  // Opens the audio of `kind` read from `input`'s start, through this decoder alone until
  // Close, with the demuxer and decoders its row names. Fails when no decoder knows it.
  virtual Result Open(AudioInput& input, const AudioKindInfo& kind) = 0;
  // The next decoded samples, interleaved, as floats where full scale is 1 and louder samples
  // are kept as they are; `frames` is 0 at the end of the stream. Pieces of the stream that do
  // not decode (damage, a cut end) are skipped: `skipped` gets how many seconds of it went just
  // before these samples, 0 for none.
  virtual Result Next(const float** samples, std::size_t* frames, double* skipped) = 0;
  virtual void Close() = 0;

  virtual long SourceRate() const = 0;  // the stream's own rate
  virtual int Channels() const = 0;     // of the samples Next gives: one or two (more are mixed down)
  virtual bool Lossless() const = 0;
  virtual int AverageBitrate() const = 0;  // kbit/s, over what was decoded so far
};

// The module's one entry point: a new decoder, owned by the caller.
extern "C" using NewOtherDecoderFunction = OtherDecoder * ();
extern "C" NewOtherDecoderFunction MurvelNewOtherDecoder;
inline constexpr char OtherDecoderModule[] = "murvel-other-audio.so";
inline constexpr char NewOtherDecoderName[] = "MurvelNewOtherDecoder";
