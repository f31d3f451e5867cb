// SPDX-License-Identifier: GPL-3.0-or-later
#include "mp3/AudioKind.h"

#include "mp3/FrameHeader.h"
#include "mp3/Tags.h"

#include <iterator>

namespace {
using Head = const unsigned char*;

// Where the MPEG data of a RIFF/WAVE file begin; 0 when its data are of another kind.
std::size_t WaveMpegStart(Head p, std::size_t available) {
  int format = -1;
  for (std::size_t at = 12; at + 8 <= available;) {
    const std::uint32_t size = LittleEndian32(p + at + 4);
    if (HasMagic(p, available, at, "fmt ") && at + 10 <= available) format = p[at + 8] | p[at + 9] << 8;
    if (HasMagic(p, available, at, "data")) return format == 0x55 || format == 0x50 ? at + 8 : 0;
    at += 8 + std::size_t(size) + (size & 1);
  }
  return 0;
}

bool IsOgg(Head p, std::size_t n) {
  return HasMagic(p, n, 0, "OggS");
}

// In the order they are tried; Ogg's codecs, named in its first packet, before Ogg itself. A kind
// without a demuxer (other Ogg streams, whose tags are not read here, ADIF, AIFF, whose text
// chunks are not, AMR, MIDI) is named in the log, and its songs are left alone.
constexpr AudioKindInfo Kinds[] = {
    {.kind = AudioKind::Wave,
     .name = "WAVE audio",
     .recognise = [](Head p, std::size_t n) { return HasMagic(p, n, 0, "RIFF") && HasMagic(p, n, 8, "WAVE"); },
     .mpegStart = WaveMpegStart,
     .demuxer = "wav",
     .decoders = "pcm_u8,pcm_s16le,pcm_s24le,pcm_s32le,pcm_f32le,pcm_f64le,pcm_alaw,pcm_mulaw,adpcm_ms,adpcm_ima_wav",
     .readTags = OwnTags::Wave},
    {.kind = AudioKind::Flac,
     .name = "FLAC audio",
     .recognise = [](Head p, std::size_t n) { return HasMagic(p, n, 0, "fLaC"); },
     .demuxer = "flac",
     .decoders = "flac",
     .readTags = OwnTags::Flac},
    {.kind = AudioKind::Opus,
     .name = "Opus audio",
     .recognise = [](Head p, std::size_t n) { return IsOgg(p, n) && HasMagic(p, n, 28, "OpusHead"); },
     .demuxer = "ogg",
     .decoders = "opus,libopus",
     .readTags = OwnTags::Opus},
    {.kind = AudioKind::Vorbis,
     .name = "Ogg Vorbis audio",
     .recognise = [](Head p, std::size_t n) { return IsOgg(p, n) && HasMagic(p, n, 29, "vorbis"); },
     .demuxer = "ogg",
     .decoders = "vorbis",
     .readTags = OwnTags::Vorbis},
    {.kind = AudioKind::Ogg, .name = "Ogg audio", .recognise = IsOgg},
    {.kind = AudioKind::Mp4,
     .name = "MP4/M4A audio",
     .recognise = [](Head p, std::size_t n) { return HasMagic(p, n, 4, "ftyp"); },
     .demuxer = "mov",
     .decoders = "aac,alac",
     .readTags = OwnTags::Mp4},
    {.kind = AudioKind::Adif,
     .name = "AAC audio",
     .recognise = [](Head p, std::size_t n) { return HasMagic(p, n, 0, "ADIF"); }},
    // An ADTS header: the MPEG sync with the layer bits that MPEG audio leaves unused. Its tags
    // are ID3 around the stream.
    {.kind = AudioKind::Aac,
     .name = "AAC audio",
     .recognise = [](Head p, std::size_t n) { return n >= 2 && p[0] == 0xff && (p[1] & 0xf6) == 0xf0; },
     .demuxer = "aac",
     .decoders = "aac"},
    {.kind = AudioKind::Aiff,
     .name = "AIFF audio",
     .recognise =
         [](Head p, std::size_t n) {
           return HasMagic(p, n, 0, "FORM") && (HasMagic(p, n, 8, "AIFF") || HasMagic(p, n, 8, "AIFC"));
         }},
    {.kind = AudioKind::Wma,
     .name = "WMA audio",
     .recognise = [](Head p, std::size_t n) { return HasMagic(p, n, 0, "\x30\x26\xb2\x75\x8e\x66\xcf\x11"); },
     .demuxer = "asf",
     .decoders = "wmav1,wmav2,wmapro,wmalossless",
     .readTags = OwnTags::Asf},
    {.kind = AudioKind::Amr,
     .name = "AMR audio",
     .recognise = [](Head p, std::size_t n) { return HasMagic(p, n, 0, "#!AMR"); }},
    {.kind = AudioKind::Midi,
     .name = "MIDI music",
     .recognise = [](Head p, std::size_t n) { return HasMagic(p, n, 0, "MThd"); }},
    {.kind = AudioKind::Mpeg, .name = "MPEG audio"},
};

constexpr bool EachKindOnce() {
  for (auto a = std::begin(Kinds); a != std::end(Kinds); ++a)
    for (auto b = a + 1; b != std::end(Kinds); ++b)
      if (a->kind == b->kind) return false;
  return true;
}
static_assert(EachKindOnce(), "a kind has one row");
static_assert(std::end(Kinds)[-1].kind == AudioKind::Mpeg && !std::end(Kinds)[-1].recognise,
              "MPEG audio, what no other row claims, comes last");
}  // namespace

const AudioKindInfo& AudioKindInfo::Of(AudioKind kind) {
  for (const AudioKindInfo& info : Kinds)
    if (info.kind == kind) return info;
  return std::end(Kinds)[-1];
}

std::span<const AudioKindInfo> AudioKinds() {
  return Kinds;
}

QString AudioKindName(AudioKind kind) {
  return QString::fromLatin1(AudioKindInfo::Of(kind).name);
}

AudioKind OtherFormat(const unsigned char* head, std::size_t available, std::size_t* mpegStart) {
  *mpegStart = 0;
  for (const AudioKindInfo& info : Kinds)
    if (info.recognise && info.recognise(head, available)) {
      if (info.mpegStart) *mpegStart = info.mpegStart(head, available);
      return *mpegStart ? AudioKind::Mpeg : info.kind;
    }
  return AudioKind::Mpeg;
}
