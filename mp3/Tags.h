// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The tags of a song that is re-encoded: read from the source in every kind the field uses
// (ID3v2.2/2.3/2.4, ID3v1, APEv2; MP4 atoms, Xiph comments and RIFF INFO of audio of another
// kind) and written into the new file as ID3v2.3 and ID3v1.

#include "mp3/AudioKind.h"
#include "mp3/CheckResult.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

// What the stream between the tags tells of its bit rate.
struct StreamFacts {
  int headerBitrate = 0;         // kbit/s from a Xing or VBRI header; 0 without one
  std::uint64_t audioBytes = 0;  // the file without its tags
};

// The readers of the tags that audio of another kind carries in a form of its own, as its row of
// the kinds names them: into `tag`, false when the file cannot be read as one of its kind.
namespace OwnTags {
bool Mp4(const char* path, TagLib::ID3v2::Tag& tag);     // MP4 atoms
bool Flac(const char* path, TagLib::ID3v2::Tag& tag);    // a Xiph comment, pictures, an ID3v2 tag
bool Vorbis(const char* path, TagLib::ID3v2::Tag& tag);  // a Xiph comment
bool Opus(const char* path, TagLib::ID3v2::Tag& tag);    // a Xiph comment
bool Wave(const char* path, TagLib::ID3v2::Tag& tag);    // an ID3v2 chunk, RIFF INFO
bool Asf(const char* path, TagLib::ID3v2::Tag& tag);     // WMA attributes
}  // namespace OwnTags

// The new file's tags, rendered from the source's by TagLib: the ID3v2.3 tag goes in front
// of the audio, the ID3v1 tag after it. Both empty for a source without tags.
struct SongTags {
  // Reads every tag of the file at `path`, which holds audio of `kind`. A source without a
  // title gets `fallbackTitle` as one, as long as it has some tag at all.
  Result Read(const QByteArray& path, const QString& fallbackTitle, AudioKind kind = AudioKind::Mpeg);

  QByteArray id3v2;
  QByteArray id3v1;
  StreamFacts stream;
};
