// SPDX-License-Identifier: GPL-3.0-or-later
#include "mp3/OtherDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {
// Whether songs of `kind` are read by FFmpeg's `demuxer`.
bool ReadBy(const AudioKindInfo& kind, const char* demuxer) {
  return kind.demuxer && std::strcmp(kind.demuxer, demuxer) == 0;
}

QString ErrorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return QString::fromUtf8(text);
}

// How many bytes of its data chunk a WAVE file lacks: those its header says it holds beyond the
// file's end. 0 where the header does not say (a writer that could not know the size).
std::uint64_t WaveDataMissing(AudioInput& input) {
  std::uint8_t head[4096];
  const std::int64_t got = input.Read(head, sizeof head);
  const auto le32 = [&](std::int64_t at) {
    return std::uint32_t(head[at]) | std::uint32_t(head[at + 1]) << 8 | std::uint32_t(head[at + 2]) << 16 |
           std::uint32_t(head[at + 3]) << 24;
  };
  if (got < 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return 0;
  for (std::int64_t at = 12; at + 8 <= got;) {
    const std::uint32_t size = le32(at + 4);
    const std::uint64_t end = std::uint64_t(at) + 8 + size;
    if (std::memcmp(head + at, "data", 4) == 0)
      return size == 0xffffffffU || end <= input.Length() ? 0 : end - input.Length();
    at += 8 + std::int64_t(size) + (size & 1);
  }
  return 0;
}

// The bytes at the end of an Ogg file that begin a page cut short, after the whole page that
// starts at `page`; 0 where there are none.
std::uint64_t OggPageCutShort(AudioInput& input, std::int64_t page) {
  std::uint8_t head[27 + 255];
  const std::uint64_t length = input.Length();
  std::int64_t got = page >= 0 && input.Seek(std::uint64_t(page)) ? input.Read(head, sizeof head) : -1;
  if (got < 27 || std::memcmp(head, "OggS", 4) != 0 || got < 27 + head[26]) return 0;
  std::uint64_t end = std::uint64_t(page) + 27 + head[26];
  for (int i = 0; i < head[26]; ++i) end += head[27 + i];
  got = end < length && input.Seek(end) ? input.Read(head, 4) : -1;
  return got == 4 && std::memcmp(head, "OggS", 4) == 0 ? length - end : 0;
}

// The song's file is the decoder's only input: a container that names another file or a URL
// does not get it opened.
int RefuseToOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// The decoder that FFmpeg's libraries make.
class FfmpegDecoder final : public OtherDecoder {
public:
  FfmpegDecoder() = default;
  ~FfmpegDecoder() override { Close(); }
  FfmpegDecoder(const FfmpegDecoder&) = delete;
  FfmpegDecoder& operator=(const FfmpegDecoder&) = delete;

  Result Open(AudioInput& input, const AudioKindInfo& kind) override;
  Result Next(const float** samples, std::size_t* frames, double* skipped) override;
  void Close() override;
  long SourceRate() const override { return m_sourceRate; }
  int Channels() const override { return m_channels; }
  bool Lossless() const override { return m_lossless; }
  int AverageBitrate() const override;

private:
  Result Fail(int error);
  Result Failed(int error) const;
  // Turns a decoded frame (none: the end) into the samples Next gives: how many, or an error.
  int Convert(const AVFrame* frame);
  void Skip(double seconds);
  double MissingAtTheEnd();
  static int ReadPacket(void* opaque, std::uint8_t* buffer, int size);
  static std::int64_t SeekTo(void* opaque, std::int64_t offset, int whence);

  AudioInput* m_input = nullptr;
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
  bool m_flushed = false;           // the decoder was told the stream ends
  double m_declared = 0;            // seconds the file's header says the stream holds; 0 where it does not say
  std::uint64_t m_waveMissing = 0;  // bytes of a WAVE file's data chunk beyond the file's end
  bool m_ogg = false;
  std::int64_t m_lastPage = -1;  // where the Ogg page of the last packet read starts
  std::uint64_t m_packetBytes = 0;
  std::uint64_t m_frames = 0;  // decoded so far, at Rate
  double m_skipped = 0;        // seconds skipped since the last samples given
  double m_allSkipped = 0;     // seconds skipped in all
  double m_lastDuration = 0;   // of the last packet read, in seconds
  double m_nextAt = -1;        // where the packet after the last one starts, in seconds; -1: none yet
  bool m_ended = false;        // the end was given
  std::vector<float> m_samples;
};
}  // namespace

extern "C" __attribute__((visibility("default"))) OtherDecoder* MurvelNewOtherDecoder() {
  return new FfmpegDecoder;
}

int FfmpegDecoder::ReadPacket(void* opaque, std::uint8_t* buffer, int size) {
  auto* self = static_cast<FfmpegDecoder*>(opaque);
  const std::int64_t got = self->m_input->Read(buffer, std::size_t(size));
  if (got > 0) return int(got);
  if (got == 0) return AVERROR_EOF;
  self->m_readFailed = true;
  return AVERROR(EIO);
}

std::int64_t FfmpegDecoder::SeekTo(void* opaque, std::int64_t offset, int whence) {
  auto* self = static_cast<FfmpegDecoder*>(opaque);
  const auto length = std::int64_t(self->m_input->Length());
  if (whence & AVSEEK_SIZE) return length;
  whence &= ~AVSEEK_FORCE;
  const std::int64_t at = whence == SEEK_SET   ? offset
                          : whence == SEEK_CUR ? std::int64_t(self->m_input->Position()) + offset
                          : whence == SEEK_END ? length + offset
                                               : -1;
  if (at < 0) return AVERROR(EINVAL);
  if (self->m_input->Seek(std::uint64_t(at))) return at;
  self->m_readFailed = true;
  return AVERROR(EIO);
}

Result FfmpegDecoder::Open(AudioInput& input, const AudioKindInfo& kind) {
  Close();
  // The libraries' own notes on odd streams would fill the terminal without naming a file.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  const AVInputFormat* format = kind.demuxer ? av_find_input_format(kind.demuxer) : nullptr;
  if (!format) return Fail(AVERROR_DEMUXER_NOT_FOUND);
  m_input = &input;
  const bool wave = ReadBy(kind, "wav");
  m_waveMissing = wave && input.Seek(0) ? WaveDataMissing(input) : 0;
  m_ogg = ReadBy(kind, "ogg");
  if (!input.Seek(0)) {
    m_readFailed = true;
    return Fail(AVERROR(EIO));
  }
  constexpr int BufferSize = 65536;
  auto* buffer = static_cast<unsigned char*>(av_malloc(BufferSize));
  m_io = buffer ? avio_alloc_context(buffer, BufferSize, 0, this, ReadPacket, nullptr, SeekTo) : nullptr;
  m_format = avformat_alloc_context();
  m_packet = av_packet_alloc();
  m_frame = av_frame_alloc();
  if (!m_io) av_free(buffer);
  if (!m_io || !m_format || !m_packet || !m_frame) return Fail(AVERROR(ENOMEM));
  m_format->pb = m_io;
  m_format->flags |= AVFMT_FLAG_CUSTOM_IO;
  m_format->io_open = RefuseToOpen;
  m_format->codec_whitelist = av_strdup(kind.decoders);  // also for what the probing decodes
  if (!m_format->codec_whitelist) return Fail(AVERROR(ENOMEM));
  int error = avformat_open_input(&m_format, "", format, nullptr);  // frees the context on failure
  // Only audio is looked at: a cover or a video track is never decoded, not even to probe it.
  for (unsigned i = 0; error >= 0 && i < m_format->nb_streams; ++i)
    if (m_format->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) m_format->streams[i]->discard = AVDISCARD_ALL;
  if (error >= 0) error = avformat_find_stream_info(m_format, nullptr);
  const AVCodec* codec = nullptr;
  if (error >= 0) error = m_stream = av_find_best_stream(m_format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (error < 0) return Fail(error);
  if (!av_match_list(codec->name, kind.decoders, ',')) {
    Close();
    return Result::Failed(QStringLiteral("its %1 audio is not decoded here").arg(QString::fromUtf8(codec->name)));
  }
  for (unsigned i = 0; i < m_format->nb_streams; ++i)
    if (int(i) != m_stream) m_format->streams[i]->discard = AVDISCARD_ALL;
  const AVStream* stream = m_format->streams[m_stream];
  m_codec = avcodec_alloc_context3(codec);
  if (!m_codec) return Fail(AVERROR(ENOMEM));
  error = avcodec_parameters_to_context(m_codec, stream->codecpar);
  m_codec->pkt_timebase = stream->time_base;
  m_codec->thread_count = 1;  // one frame at a time, in the repair's own thread
  AVDictionary* options = nullptr;
  av_dict_set(&options, "codec_whitelist", kind.decoders, 0);
  if (error >= 0) error = avcodec_open2(m_codec, codec, &options);
  av_dict_free(&options);
  if (error < 0) return Fail(error);
  m_sourceRate = m_codec->sample_rate;
  m_channels = std::min(m_codec->ch_layout.nb_channels, 2);
  if (m_sourceRate <= 0 || m_channels <= 0) return Fail(AVERROR_INVALIDDATA);
  const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec->id);
  m_lossless = descriptor && (descriptor->props & AV_CODEC_PROP_LOSSLESS) && !(descriptor->props & AV_CODEC_PROP_LOSSY);
  // A length reckoned from the bit rate (ADTS) is no measure of what a song holds; FFmpeg reckons
  // a WAVE file's from the bytes it finds (its data chunk's own size is taken at the end).
  if (m_format->duration != AV_NOPTS_VALUE && m_format->duration > 0 &&
      m_format->duration_estimation_method == AVFMT_DURATION_FROM_STREAM && !wave)
    m_declared = double(m_format->duration) / AV_TIME_BASE;
  return {};
}

void FfmpegDecoder::Close() {
  swr_free(&m_converter);
  av_frame_free(&m_frame);
  av_packet_free(&m_packet);
  avcodec_free_context(&m_codec);
  avformat_close_input(&m_format);  // leaves our own reader to us
  if (m_io) av_freep(&m_io->buffer);
  avio_context_free(&m_io);
  m_input = nullptr;
  m_readFailed = m_lossless = m_flushed = false;
  m_stream = m_inFormat = -1;
  m_sourceRate = m_inRate = m_channels = m_inChannels = 0;
  m_inMask = 0;
  m_declared = 0;
  m_waveMissing = 0;
  m_ogg = false;
  m_lastPage = -1;
  m_packetBytes = m_frames = 0;
  m_skipped = m_allSkipped = m_lastDuration = 0;
  m_nextAt = -1;
  m_ended = false;
}

Result FfmpegDecoder::Fail(int error) {
  Result failed = Failed(error);
  Close();
  return failed;
}

Result FfmpegDecoder::Failed(int error) const {
  if (m_readFailed) return m_input->Failure();
  const double seconds = double(m_frames) / double(Rate);
  return Result::Failed(
      QStringLiteral("the stream is damaged after %1 s: %2").arg(QString::number(seconds, 'f', 2), ErrorText(error)));
}

int FfmpegDecoder::AverageBitrate() const {
  if (m_frames == 0) return 0;
  return int((m_packetBytes * 8 * std::uint64_t(Rate) / m_frames + 500) / 1000);
}

int FfmpegDecoder::Convert(const AVFrame* frame) {
  if (frame) {
    const AVChannelLayout& layout = frame->ch_layout;
    const std::uint64_t mask = layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
    if (!m_converter || frame->sample_rate != m_inRate || frame->format != m_inFormat ||
        layout.nb_channels != m_inChannels || mask != m_inMask) {
      swr_free(&m_converter);
      AVChannelLayout in{}, out{};
      // Channels without names (a WAVE file without a mask) are taken in their usual order.
      const int copied = layout.order == AV_CHANNEL_ORDER_UNSPEC
                             ? (av_channel_layout_default(&in, layout.nb_channels), 0)
                             : av_channel_layout_copy(&in, &layout);
      av_channel_layout_default(&out, m_channels);
      int error = copied < 0 ? copied
                             : swr_alloc_set_opts2(&m_converter, &out, AV_SAMPLE_FMT_FLT, int(Rate), &in,
                                                   AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr);
      av_channel_layout_uninit(&in);
      // Resampled with libsoxr, as a song whose format changes is. Into floats: libsoxr dithers
      // what it gives as 16-bit samples, seeded from the clock, and the same song would come out
      // different bytes on every run. FFmpeg's own resampler where it lacks libsoxr.
      if (error >= 0 && av_opt_set(m_converter, "resampler", "soxr", 0) < 0)
        av_opt_set(m_converter, "resampler", "swr", 0);
      if (error >= 0) error = swr_init(m_converter);
      if (error < 0) return error;
      m_inRate = frame->sample_rate;
      m_inFormat = frame->format;
      m_inChannels = layout.nb_channels;
      m_inMask = mask;
    }
  } else if (!m_converter) {
    return 0;
  }
  // Without a frame, the end: the resampler gives out what it still holds.
  const int in = frame ? frame->nb_samples : 0;
  const int room = swr_get_out_samples(m_converter, in);
  if (room <= 0) return room;
  if (m_samples.size() < std::size_t(room) * std::size_t(m_channels))
    m_samples.resize(std::size_t(room) * std::size_t(m_channels));
  auto* out = reinterpret_cast<std::uint8_t*>(m_samples.data());
  return swr_convert(m_converter, &out, room, frame ? const_cast<const std::uint8_t**>(frame->extended_data) : nullptr,
                     in);
}

void FfmpegDecoder::Skip(double seconds) {
  m_skipped += seconds;
  m_allSkipped += seconds;
}

// What the file's header says the stream holds beyond what decoded or was skipped: the end of a
// song cut short (WAVE, FLAC, MP4; an Ogg file's last page cut short, whose packets the reader
// drops without a word). Small differences are the codec's delay and padding.
double FfmpegDecoder::MissingAtTheEnd() {
  constexpr double Tolerance = 0.1;
  const double decoded = double(m_frames) / double(Rate);
  const std::uint64_t bytes = m_waveMissing > 0 ? m_waveMissing : m_ogg ? OggPageCutShort(*m_input, m_lastPage) : 0;
  if (bytes > 0) return m_packetBytes > 0 ? double(bytes) * decoded / double(m_packetBytes) : 0;
  const double missing = m_declared - decoded - m_allSkipped;
  return m_declared > 0 && missing > Tolerance ? missing : 0;
}

Result FfmpegDecoder::Next(const float** samples, std::size_t* frames, double* skipped) {
  *samples = m_samples.data();
  *frames = 0;
  for (;;) {
    int error = avcodec_receive_frame(m_codec, m_frame);
    if (error == 0 || error == AVERROR_EOF) {
      const int made = Convert(error == 0 ? m_frame : nullptr);
      av_frame_unref(m_frame);
      if (made < 0) return Failed(made);
      if (made == 0 && error == 0) continue;
      m_frames += std::uint64_t(made);
      if (made == 0 && !m_ended) {
        m_ended = true;
        Skip(MissingAtTheEnd());
      }
      *samples = m_samples.data();
      *frames = std::size_t(made);
      // Once the stream has ended, what was skipped near its end is one stretch with what is
      // missing there, given at the end.
      if (!m_flushed || made == 0) {
        if (skipped) *skipped = m_skipped;
        m_skipped = 0;
      }
      return {};
    }
    if (error == AVERROR_INVALIDDATA) continue;  // a frame that does not decode: the next one may
    if (error != AVERROR(EAGAIN)) return Failed(error);
    error = av_read_frame(m_format, m_packet);
    // A song cut short within a frame's header: the reader fails at the end of the file, where
    // the frame it began is skipped like a frame that does not decode.
    if (error < 0 && error != AVERROR_EOF && !m_readFailed && avio_feof(m_format->pb)) {
      Skip(m_lastDuration);
      error = AVERROR_EOF;
    }
    if (error == AVERROR_EOF) {
      if (m_flushed) return {};
      m_flushed = true;
      error = avcodec_send_packet(m_codec, nullptr);  // the decoder gives out what it holds
      if (error < 0) return Failed(error);
      continue;
    }
    if (error < 0) return Failed(error);
    if (m_packet->stream_index == m_stream) {
      m_packetBytes += std::uint64_t(m_packet->size);
      const double timeBase = av_q2d(m_format->streams[m_stream]->time_base);
      m_lastDuration = double(m_packet->duration) * timeBase;
      m_lastPage = std::max(m_lastPage, m_packet->pos);
      // Packets that the reader dropped (a FLAC frame whose checksum fails) leave a gap in time;
      // after a packet without a time (damage the reader took for part of a frame) none is told.
      if (m_packet->pts == AV_NOPTS_VALUE || m_packet->duration <= 0) {
        m_nextAt = -1;
      } else {
        constexpr double Tolerance = 0.05;
        const double at = double(m_packet->pts) * timeBase;
        if (m_nextAt >= 0 && at - m_nextAt > Tolerance) Skip(at - m_nextAt);
        m_nextAt = std::max(m_nextAt, at + m_lastDuration);
      }
      error = avcodec_send_packet(m_codec, m_packet);
      // Damage is skipped, as the player would skip it, and said where.
      if (error == AVERROR_INVALIDDATA) {
        Skip(m_lastDuration);
        error = 0;
      }
    }
    av_packet_unref(m_packet);
    if (error < 0) return Failed(error);
  }
}
