// SPDX-License-Identifier: GPL-3.0-or-later
#include "mp3/Transcoder.h"

#include "mp3/FrameFeed.h"
#include "mp3/PcmConverter.h"
#include "platform/Faults.h"

#include <QFile>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {
constexpr int TargetRate = 44100;

// The decoder is fed in slices this small: it holds no backlog, and the bar moves in small steps.
constexpr std::size_t FeedSize = 4096;
// The new file goes to the card in writes of at least this much but its last: on a card
// through FUSE every write is a round trip to the file system's daemon.
constexpr std::size_t WriteSize = 131072;
// Room after the gathered bytes for what one encoder call or its flush can give.
constexpr std::size_t EncodedRoom = 16384;
// Samples per encoder call: the same blocks however the decoder hands its audio over, so a
// song encodes to the same bytes every time.
constexpr std::size_t BlockSamples = 2048;
// The loudest sample the encoder is given, in full scales: above it lies only what damage
// decodes to (a real song stays well below it), which the encoder's quantizer cannot take.
constexpr float Headroom = 4.0F;

int PerMille(std::uint64_t position, std::uint64_t length) {
  if (position == 0 || length == 0) return 0;
  return static_cast<int>(std::min<std::uint64_t>(position, length) * 1000 / length);
}

// The stretches of a song left out as damage, named in the log.
class DamageWatch {
public:
  // A stretch of `seconds` at `at` of the song that was skipped.
  void Skipped(double at, double seconds) {
    if (++m_count <= Shown) m_shown[m_count - 1] = {at, seconds};
  }

  // The log line; empty when nothing was skipped.
  QString Note(const QString& shown) const {
    if (m_count == 0) return {};
    QStringList places;
    for (int i = 0; i < std::min(m_count, Shown); ++i)
      places << QStringLiteral("%1 s at %2").arg(m_shown[i].seconds, 0, 'f', 2).arg(SongMoment(m_shown[i].at));
    QString list = places.join(QStringLiteral(", "));
    if (m_count > Shown) list += QStringLiteral(" and %1 more").arg(m_count - Shown);
    return (m_count == 1 ? QStringLiteral("Damaged stretch skipped! %1 (%2)")
                         : QStringLiteral("Damaged stretches skipped! %1 (%2)"))
        .arg(shown, list);
  }

private:
  static constexpr int Shown = 3;
  struct Stretch {
    double at = 0, seconds = 0;
  };

  int m_count = 0;
  Stretch m_shown[Shown];
};

Result DamagedAfter(double seconds, mpg123_handle* d) {
  return Result::Failed(
      QStringLiteral("the stream is damaged after %1 s: %2")
          .arg(QString::number(seconds, 'f', 2), QString::fromUtf8(mpg123_plain_strerror(mpg123_errcode(d)))));
}
}  // namespace

// The encoder fed with the decoded audio as it comes, in blocks of BlockSamples floats (louder
// than full scale as they are: nothing is clipped on the way), and the new
// file written from what it gives, in writes of WriteSize or more: the tags in front, the
// frames, the ID3v1 tag, and last the LAME header into the first frame, which the encoder
// kept free for it.
class SongEncoder final : public PcmSink {
public:
  SongEncoder(lame_global_flags* lame, int channels, File& target, float* block, std::vector<unsigned char>& out)
      : m_lame(lame), m_channels(channels), m_target(target), m_block(block), m_out(out) {
    m_out.resize(WriteSize + EncodedRoom);
  }

  Result Start(const QByteArray& id3v2) {
    m_headerAt = std::uint64_t(id3v2.size());
    return Put(id3v2.constData(), std::size_t(id3v2.size()));
  }

  // Takes `frames` interleaved frames in the encoder's channels.
  Result Take(const float* samples, std::size_t frames) override {
    m_frames += frames;
    for (std::size_t left = frames * std::size_t(m_channels); left > 0;) {
      const std::size_t n = std::min(left, BlockSamples - m_blockFill);
      std::transform(samples, samples + n, m_block + m_blockFill,
                     [](float x) { return std::isfinite(x) ? std::clamp(x, -Headroom, Headroom) : 0.0F; });
      m_blockFill += n;
      samples += n;
      left -= n;
      if (m_blockFill == BlockSamples) {
        Result encoded = Encode();
        if (!encoded.Ok()) return encoded;
      }
    }
    return {};
  }

  // Ends the song: the last block, the samples the encoder still holds, the ID3v1 tag and the
  // LAME header. `header` is room for the LAME header's frame.
  Result Finish(const QByteArray& id3v1, unsigned char* header, std::size_t room) {
    Result step = Encode();
    // Replacing a song by an empty file would lose it.
    if (step.Ok() && m_frames == 0) step = Result::Failed(QStringLiteral("no audio could be decoded"));
    if (!step.Ok()) return step;
    // This flush also encodes the samples the encoder still holds: the song keeps its end.
    const int r = lame_encode_flush(m_lame, m_out.data() + m_fill, int(m_out.size() - m_fill));
    if (r < 0 || Faults::Hit(FaultPoint::EncoderFlush)) return EncoderFailed();
    m_fill += std::size_t(r);
    step = Put(id3v1.constData(), std::size_t(id3v1.size()));
    if (!step.Ok()) return step;
    // The LAME header has decoders drop the encoder's delay and padding: the song keeps its
    // length. Into the gathered bytes while the first frame is still among them.
    const std::size_t length = lame_get_lametag_frame(m_lame, header, room);
    const bool fits = length > 0 && length <= room;
    const bool gathered = fits && m_written == 0 && m_headerAt + length <= m_fill;
    if (gathered) std::memcpy(m_out.data() + m_headerAt, header, length);
    if (m_fill > 0 && !m_target.Write(m_out.data(), m_fill)) return CannotWrite();
    if (fits && !gathered && (!m_target.Seek(m_headerAt) || !m_target.Write(header, length))) return CannotWrite();
    return {};
  }

  std::uint64_t Frames() const { return m_frames; }

private:
  static Result EncoderFailed() { return Result::Failed(QStringLiteral("the encoder failed")); }
  Result CannotWrite() const { return Result::Failed(QStringLiteral("cannot write the new file"), m_target.Error()); }

  Result Encode() {
    if (m_blockFill == 0) return {};
    unsigned char* const out = m_out.data() + m_fill;
    const int room = int(m_out.size() - m_fill);
    const int r = m_channels == 1
                      ? lame_encode_buffer_ieee_float(m_lame, m_block, m_block, int(m_blockFill), out, room)
                      : lame_encode_buffer_interleaved_ieee_float(m_lame, m_block, int(m_blockFill / 2), out, room);
    m_blockFill = 0;
    if (r < 0 || Faults::Hit(FaultPoint::Encode)) return EncoderFailed();
    m_fill += std::size_t(r);
    return m_fill >= WriteSize ? WriteOut() : Result{};
  }

  // Adds bytes to the file: gathered, or straight through when they are many.
  Result Put(const char* data, std::size_t size) {
    if (m_fill + size > WriteSize) {
      Result written = WriteOut();
      if (!written.Ok()) return written;
    }
    if (size >= WriteSize) {
      if (!m_target.Write(data, size)) return CannotWrite();
      m_written += size;
      return {};
    }
    std::memcpy(m_out.data() + m_fill, data, size);
    m_fill += size;
    return {};
  }

  Result WriteOut() {
    if (m_fill > 0 && !m_target.Write(m_out.data(), m_fill)) return CannotWrite();
    m_written += m_fill;
    m_fill = 0;
    return {};
  }

  lame_global_flags* m_lame;
  int m_channels;
  File& m_target;
  float* m_block;
  std::size_t m_blockFill = 0;  // samples
  std::vector<unsigned char>& m_out;
  std::size_t m_fill = 0;        // gathered in m_out
  std::uint64_t m_written = 0;   // on the card
  std::uint64_t m_headerAt = 0;  // where the first frame starts
  std::uint64_t m_frames = 0;
};

mpg123_handle* Transcoder::FreshDecoder() {
  // A handle of its own for every pass: nothing that an earlier pass left in the decoder (its
  // bit reservoir, its filters' memory) reaches the song's first frames.
  m_decoder.reset(mpg123_new(nullptr, nullptr));
  mpg123_handle* const d = m_decoder.get();
  if (!d) return nullptr;
  mpg123_param(d, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
  // The feed hands over the song's own frames only; should the decoder still lose its sync on
  // one, it must look on rather than give up on the rest of the song after 1024 bytes.
  mpg123_param(d, MPG123_RESYNC_LIMIT, -1, 0.0);
  // Every rate and channel count as the stream has them, in floats: a source that decodes
  // louder than full scale keeps its peaks.
  mpg123_format_none(d);
  const long* rates = nullptr;
  size_t rateCount = 0;
  mpg123_rates(&rates, &rateCount);
  for (size_t i = 0; i < rateCount; ++i) mpg123_format(d, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
  return mpg123_open_feed(d) == MPG123_OK ? d : nullptr;
}

void Transcoder::StartProgress() {
  m_progress = 0;
  Post(WM_FILE_PROGRESS, 0);
}

void Transcoder::ShowProgress(int perMille) {
  if (perMille == m_progress) return;
  m_progress = perMille;
  Post(WM_FILE_PROGRESS, perMille);
}

Result Transcoder::FeedDecoder(FrameFeed& feed, const std::function<Result(bool* got)>& take) {
  const std::uint64_t length = m_source->Length();
  bool more = true, any = true;
  while (more) {
    Result step = feed.Feed(m_decoder.get(), FeedSize, &more);
    if (step.Ok()) step = take(&any);
    if (step.Ok()) step = Abandoned();
    if (!step.Ok()) return step;
    ShowProgress(PerMille(feed.Position(), length));
  }
  while (any) {
    Result step = take(&any);
    if (!step.Ok()) return step;
  }
  return {};
}

namespace {
// The walk over the song's frames, decoding nothing: what the encoder must know before the first
// sample, frame by frame as the decoder meets them.
class FrameWalk {
public:
  FrameWalk(mpg123_handle* decoder, long rate, int channels, int bitrate)
      : m_decoder(decoder), m_rate(rate), m_channels(channels), m_bitrate(bitrate) {}

  // Takes every frame the decoder has; `got` says whether it had any.
  Result Take(bool* got) {
    *got = false;
    for (;;) {
      const int result = mpg123_framebyframe_next(m_decoder);
      if (result == MPG123_ERR) return DamagedAfter(m_seconds, m_decoder);
      if (result != MPG123_OK && result != MPG123_NEW_FORMAT) return {};
      *got = true;
      if (result == MPG123_NEW_FORMAT) FormatMet();
      Count();
    }
  }

  bool converted = false;      // a frame of another rate or channel count than the first one's
  bool bitrateVaries = false;  // a frame of another bit rate than the first one's
  double frames = 0;           // the song's length in frames of its first format

private:
  void FormatMet() {
    long rate = 0;
    int channels = 0, encoding = 0;
    mpg123_getformat(m_decoder, &rate, &channels, &encoding);
    if (rate != m_rate || channels != m_channels) converted = true;
  }

  void Count() {
    mpg123_frameinfo now{};
    if (mpg123_info(m_decoder, &now) != MPG123_OK || now.rate <= 0) return;
    // A stream without a header that says so shows its variable bit rate only frame by frame.
    if (now.bitrate != m_bitrate) bitrateVaries = true;
    const double samples = double(mpg123_spf(m_decoder));
    frames += samples * double(m_rate) / double(now.rate);
    m_seconds += samples / double(now.rate);
  }

  mpg123_handle* m_decoder;
  long m_rate;  // the first frame's
  int m_channels;
  int m_bitrate;
  double m_seconds = 0;  // of the song so far
};

// The song decoded into the encoder, frame by frame: straight, or through the converter where
// its format changes along the way. Nothing decoded from what damage left reaches the encoder.
class FrameDecoding {
public:
  // `rate` and `channels` are the first frame's; `converted`: the walk found them changing.
  FrameDecoding(mpg123_handle* decoder, FrameFeed& feed, PcmSink& encoder, PcmConverter& converter, bool converted,
                long rate, int channels)
      : m_decoder(decoder),
        m_feed(feed),
        m_encoder(converted ? static_cast<PcmSink&>(converter) : encoder),
        m_converter(converter),
        m_converted(converted),
        m_walkedRate(rate),
        m_walkedChannels(channels),
        m_rate(rate),
        m_channels(channels) {}

  // Takes every frame the decoder has; `got` says whether it had any audio.
  Result Take(bool* got) {
    *got = false;
    for (;;) {
      off_t number = 0;
      unsigned char* audio = nullptr;
      size_t done = 0;
      const int result = mpg123_decode_frame(m_decoder, &number, &audio, &done);
      if (result == MPG123_ERR) return DamagedAfter(m_seconds, m_decoder);
      if (result == MPG123_NEW_FORMAT) {
        if (Result step = FormatMet(); !step.Ok()) return step;
        continue;
      }
      if (result != MPG123_OK) return {};
      *got = *got || done > 0;
      if (Result step = Frame(audio, done); !step.Ok()) return step;
    }
  }

private:
  Result FormatMet() {
    int encoding = 0;
    mpg123_getformat(m_decoder, &m_rate, &m_channels, &encoding);
    if (m_converted) return m_converter.Begin(m_rate, m_channels);
    // The walk saw one format throughout: the source changed under the repair.
    if (m_rate != m_walkedRate || m_channels != m_walkedChannels)
      return Result::Failed(QStringLiteral("the file changed while it was repaired"));
    return {};
  }

  Result Frame(const unsigned char* audio, std::size_t bytes) {
    if (!m_feed.Keeps(mpg123_framepos(m_decoder))) return {};  // decoded from what damage left
    if (bytes > 0) {
      const std::size_t frames = bytes / (sizeof(float) * std::size_t(m_channels));
      Result taken = m_encoder.Take(reinterpret_cast<const float*>(audio), frames);
      if (!taken.Ok()) return taken;
    }
    m_seconds += double(bytes) / (double(m_rate) * double(m_channels) * double(sizeof(float)));
    return {};
  }

  mpg123_handle* m_decoder;
  FrameFeed& m_feed;
  PcmSink& m_encoder;  // the converter where the format changes
  PcmConverter& m_converter;
  bool m_converted;
  long m_walkedRate;
  int m_walkedChannels;
  long m_rate;  // the stream's format as it stands
  int m_channels;
  double m_seconds = 0;  // of the song so far
};
}  // namespace

Result Transcoder::WalkFrames(Decoded* decoded) {
  mpg123_handle* const d = FreshDecoder();
  if (!d) return Result::Failed(QStringLiteral("the decoder could not be started"));
  decoded->rate = m_facts.frameInfo.rate;
  decoded->channels = m_facts.frameInfo.mode == MPG123_M_MONO ? 1 : 2;
  FrameWalk walk(d, decoded->rate, decoded->channels, m_facts.frameInfo.bitrate);
  FrameFeed feed(*m_source, m_facts.firstFrameAt, m_read);
  Result step = FeedDecoder(feed, [&](bool* got) { return walk.Take(got); });
  decoded->frames = std::uint64_t(std::llround(walk.frames));
  decoded->bitrateVaries = walk.bitrateVaries;
  decoded->converted = walk.converted;
  if (decoded->converted) {
    decoded->rate = PcmConverter::Rate;
    decoded->channels = 2;
  }
  return step;
}

Result Transcoder::DecodeInto(SongEncoder& song, Decoded* decoded) {
  mpg123_handle* const d = FreshDecoder();
  if (!d) return Result::Failed(QStringLiteral("the decoder could not be started"));
  PcmConverter converter(song);
  FrameFeed feed(*m_source, m_facts.firstFrameAt, m_read);
  FrameDecoding decoding(d, feed, song, converter, decoded->converted, m_facts.frameInfo.rate,
                         m_facts.frameInfo.mode == MPG123_M_MONO ? 1 : 2);
  Result step = FeedDecoder(feed, [&](bool* got) { return decoding.Take(got); });
  if (step.Ok() && decoded->converted) step = converter.End();
  DamageWatch damage;
  for (const FrameFeed::Gap& gap : feed.Gaps()) damage.Skipped(gap.at, gap.seconds);
  decoded->damage = damage.Note(DisplayPath(m_source->GetFileName()));
  return step;
}

Result Transcoder::WalkOther(Decoded* decoded) {
  // A lossy song is decoded once to the end for its average bit rate, and nothing of it is
  // kept; a lossless one has no bit rate worth keeping, which its codec tells at once.
  if (Result opened = m_other.Open(*m_source, m_facts.kind); !opened.Ok()) return opened;
  const std::uint64_t sourceLength = m_source->Length();
  Result step;
  for (std::size_t frames = m_other.Lossless() ? 0 : 1; step.Ok() && frames > 0;) {
    const float* samples = nullptr;
    step = m_other.Next(&samples, &frames);
    ShowProgress(PerMille(m_source->Position(), sourceLength));
  }
  decoded->rate = OtherAudio::Rate;
  decoded->channels = 2;
  decoded->converted = true;
  // A lossless source has no bit rate worth keeping: the table's highest.
  decoded->requested = m_other.Lossless() ? RequestedBitrate(320) : RequestedBitrate(m_other.AverageBitrate());
  m_other.Close();
  return step;
}

Result Transcoder::DecodeOtherInto(SongEncoder& song, Decoded* decoded) {
  if (Result opened = m_other.Open(*m_source, m_facts.kind); !opened.Ok()) return opened;
  // At 44100 Hz already: the converter only gives a mono song its second channel.
  PcmConverter converter(song);
  Result step = converter.Begin(OtherAudio::Rate, m_other.Channels());
  const std::uint64_t sourceLength = m_source->Length();
  DamageWatch damage;
  for (std::size_t frames = 1; step.Ok() && frames > 0;) {
    const float* samples = nullptr;
    double skipped = 0;
    step = m_other.Next(&samples, &frames, &skipped);
    if (skipped > 0) damage.Skipped(double(converter.Frames()) / double(OtherAudio::Rate), skipped);
    if (step.Ok() && frames > 0) step = converter.Take(samples, frames);
    if (step.Ok()) step = Abandoned();
    ShowProgress(PerMille(m_source->Position(), sourceLength));
  }
  if (step.Ok()) step = converter.End();
  decoded->damage = damage.Note(DisplayPath(m_source->GetFileName()));
  m_other.Close();
  return step;
}

Result Transcoder::StartEncoder(const Decoded& decoded, const StreamFacts& stream) {
  lame_set_in_samplerate(m_encoder.get(), static_cast<int>(decoded.rate));
  lame_set_quality(m_encoder.get(), 2);
  lame_set_mode(m_encoder.get(), JOINT_STEREO);
  lame_set_num_channels(m_encoder.get(), 2);
  lame_set_out_samplerate(m_encoder.get(), TargetRate);
  lame_set_brate(m_encoder.get(), decoded.requested
                                      ? decoded.requested
                                      : RequestedBitrate(SourceBitrate(m_facts.frameInfo, decoded.bitrateVaries, stream,
                                                                       decoded.frames)));
  if (lame_init_params(m_encoder.get()) < 0 || Faults::Hit(FaultPoint::EncoderParams))
    return Result::Failed(QStringLiteral("the encoder refused its settings"));
  // One pass of arg(): a "%2" in the file name stays as it is.
  Post(WM_FILE_STATUS, QStringLiteral("resampling %1 from %2Hz to 44100Hz @ %3kBit/s")
                           .arg(DisplayPath(m_source->GetFileName()), QString::number(m_facts.frameInfo.rate),
                                QString::number(lame_get_brate(m_encoder.get()))));
  return {};
}

Result Transcoder::Start(File& source, const SongFacts& facts) {
  m_source = &source;
  m_facts = facts;
  m_decoded = {};
  m_tags = {};
  Post(WM_FILE_STATUS, QStringLiteral("decoding file..."));
  StartProgress();
  Result step = m_facts.kind == AudioKind::Mpeg ? WalkFrames(&m_decoded) : WalkOther(&m_decoded);
  if (!step.Ok()) return step;
  // A fresh encoder for every song.
  m_encoder.reset(Faults::Hit(FaultPoint::EncoderInit) ? nullptr : lame_init());
  if (!m_encoder) return Result::Failed(QStringLiteral("the encoder could not be started"));
  // The title tag keeps the real name: only what is shown is escaped.
  step = m_tags.Read(source.GetFilePath(), QFile::decodeName(source.GetFileName()), m_facts.kind);
  if (!step.Ok()) return step;
  StartProgress();  // the per-file bar starts again for the encoding
  return StartEncoder(m_decoded, m_tags.stream);
}

Result Transcoder::WriteTo(File& target) {
  SongEncoder song(m_encoder.get(), m_decoded.channels, target, m_pcm, m_out);
  Result step = song.Start(m_tags.id3v2);
  if (step.Ok())
    step = m_facts.kind == AudioKind::Mpeg ? DecodeInto(song, &m_decoded) : DecodeOtherInto(song, &m_decoded);
  if (step.Ok()) step = song.Finish(m_tags.id3v1, m_mp3, sizeof m_mp3);
  return step;
}

Result Transcoder::Abandoned() const {
  if (m_goOn && m_goOn->load() == 0) return {CHECK_ABANDONED, QStringLiteral("the run was stopped")};
  return {};
}

void Transcoder::Post(int message, const QString& text) const {
  if (m_target) m_target->Post(message, text);
}

void Transcoder::Post(int message, int value) const {
  if (m_target) m_target->Post(message, value);
}

int RequestedBitrate(int bitrate) {
  if (bitrate < 64) return 64;
  if (bitrate < 320) return bitrate;
  return 256;
}

int SourceBitrate(const mpg123_frameinfo& first, bool varies, const StreamFacts& stream, std::uint64_t decodedFrames) {
  if (first.vbr == MPG123_CBR && !varies) return first.bitrate;
  if (stream.headerBitrate > 0) return stream.headerBitrate;
  if (decodedFrames == 0 || stream.audioBytes == 0 || first.rate <= 0) return first.bitrate;
  return static_cast<int>((stream.audioBytes * 8 * std::uint64_t(first.rate) / decodedFrames + 500) / 1000);
}
