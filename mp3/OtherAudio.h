// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Audio of another kind than MPEG under an MP3 name (AAC, ALAC, Vorbis, Opus, FLAC, PCM and
// more), decoded with FFmpeg's libraries into signed 16-bit samples at 44100 Hz, one or two
// interleaved channels: what a repair needs of it, whichever decoder ran.

#include "mp3/CheckResult.h"
#include "mp3/FrameHeader.h"
#include "platform/File.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVPacket;
struct SwrContext;

class OtherAudio {
public:
  OtherAudio() = default;
  ~OtherAudio();
  OtherAudio(const OtherAudio&) = delete;
  OtherAudio& operator=(const OtherAudio&) = delete;

  // Opens the audio of `kind` in `file`, read from its start through this decoder alone until
  // Close. False when no decoder knows it, with the cause.
  bool Open(File& file, AudioKind kind, QString* cause);
  // The next decoded samples, interleaved; `frames` is 0 at the end of the stream. Pieces of
  // the stream that do not decode (damage, a cut end) are skipped: `skipped` gets how many
  // seconds of it went just before these samples, 0 for none.
  StepResult Next(const short** samples, std::size_t* frames, double* skipped = nullptr);
  void Close();

  static constexpr long Rate = 44100;  // of the samples Next gives
  // The stream's own rate.
  long SourceRate() const { return m_sourceRate; }
  // Of the samples Next gives: one channel or two (more are mixed down).
  int Channels() const { return m_channels; }
  bool Lossless() const { return m_lossless; }
  // How long the stream says it is, in seconds; 0 when it does not say.
  double Seconds() const { return m_seconds; }
  // The audio's average bit rate in kbit/s, over what was decoded so far.
  int AverageBitrate() const;

private:
  bool Fail(int error, QString* cause);
  StepResult Failed(int error) const;
  // Turns a decoded frame (none: the end) into the samples Next gives: how many, or an error.
  int Convert(const AVFrame* frame);
  static int ReadPacket(void* opaque, std::uint8_t* buffer, int size);
  static std::int64_t SeekTo(void* opaque, std::int64_t offset, int whence);

  File* m_file = nullptr;
  bool m_readFailed = false;  // the file, not the stream, failed
  AVIOContext* m_io = nullptr;
  AVFormatContext* m_format = nullptr;
  AVCodecContext* m_codec = nullptr;
  AVPacket* m_packet = nullptr;
  AVFrame* m_frame = nullptr;
  SwrContext* m_converter = nullptr;
  int m_inRate = 0, m_inFormat = -1, m_inChannels = 0;  // what the converter takes
  std::uint64_t m_inMask = 0;
  int m_stream = -1;
  long m_sourceRate = 0;
  int m_channels = 0;
  bool m_lossless = false;
  bool m_flushed = false;  // the decoder was told the stream ends
  double m_seconds = 0;
  std::uint64_t m_packetBytes = 0;
  std::uint64_t m_frames = 0;  // decoded so far, at Rate
  double m_skipped = 0;        // seconds skipped since the last samples given
  std::vector<short> m_samples;
};
