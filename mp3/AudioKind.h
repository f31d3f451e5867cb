// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The kinds of audio a file named .mp3 may hold, each described in one row of one table: what
// the log calls it, how its first bytes tell it, which of FFmpeg's demuxers and decoders read it,
// and how its tags are read. A new kind is a new enumerator and its row (and, where TagLib needs
// one, its tag reader in Tags.cpp).

#include <QString>

#include <cstddef>
#include <span>

namespace TagLib::ID3v2 {
class Tag;
}

enum class AudioKind { Mpeg, Aac, Adif, Mp4, Wave, Vorbis, Opus, Ogg, Flac, Aiff, Wma, Amr, Midi };

struct AudioKindInfo {
  AudioKind kind = AudioKind::Mpeg;
  const char* name = nullptr;  // how the log names it, e.g. "AAC audio"
  // Whether a file's first bytes (after any ID3v2 tag) are of this kind. Null for MPEG audio:
  // whatever no row claims.
  bool (*recognise)(const unsigned char* head, std::size_t available) = nullptr;
  // Where MPEG audio that a file of this kind holds begins, 0 when it holds audio of its own
  // kind; null for a kind that never holds MPEG audio.
  std::size_t (*mpegStart)(const unsigned char* head, std::size_t available) = nullptr;
  // FFmpeg's demuxer that reads it and the decoders its songs need, the only ones a song of this
  // kind can reach (no video, no picture, no other audio is ever decoded); null: it is not decoded
  // here, its songs are left alone.
  const char* demuxer = nullptr;
  const char* decoders = nullptr;
  // Reads the tags it carries in a form of its own into `tag`, false when the file cannot be read
  // as one; null when its tags are ID3 and APEv2 around the audio, as MPEG audio's are.
  bool (*readTags)(const char* path, TagLib::ID3v2::Tag& tag) = nullptr;

  static const AudioKindInfo& Of(AudioKind kind);
};

// Every kind, in the order its first bytes are tried: the first that matches is the file's.
std::span<const AudioKindInfo> AudioKinds();

// How the log names a kind, e.g. "AAC audio".
QString AudioKindName(AudioKind kind);

// What the first bytes of a file (after any ID3v2 tag) hold when it is audio of another kind
// or a known container; Mpeg for anything else, MPEG audio included. A RIFF file is WAVE audio
// unless its data are MPEG audio; `mpegStart` then gets where they begin.
AudioKind OtherFormat(const unsigned char* head, std::size_t available, std::size_t* mpegStart);
