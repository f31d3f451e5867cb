// SPDX-License-Identifier: GPL-3.0-or-later
#include "mp3/Tags.h"

#include <lame/lame.h>
#include <taglib/apefooter.h>
#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/generalencapsulatedobjectframe.h>
#include <taglib/id3v1genres.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/ownershipframe.h>
#include <taglib/synchronizedlyricsframe.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tpropertymap.h>
#include <taglib/unsynchronizedlyricsframe.h>
#include <taglib/urllinkframe.h>
#include <taglib/xingheader.h>

#include <vector>

namespace {
using namespace TagLib;

// Frames about the old stream's bytes or timing, or the old encoder's settings: wrong for
// the new stream.
const char* const StreamFrames[] = {"AENC", "ASPI", "ETCO", "MLLT", "POSS", "RBUF", "SEEK", "SYTC", "TLEN", "TSSE"};

// Texts of ID3v2.4 that ID3v2.3 has no frame for go as user-defined texts under these names,
// which tag editors show for them.
struct NamedFrame {
  const char* id;
  const char* name;
};
const NamedFrame OnlyIn24[] = {
    {"TDRL", "RELEASEDATE"}, {"TMOO", "MOOD"}, {"TPRO", "PRODUCEDNOTICE"}, {"TSST", "DISCSUBTITLE"}};

// User-defined texts about the old stream: iTunes' gapless figures, MP3Gain's undo data.
bool DescribesOldStream(const String& name) {
  return name == "iTunSMPB" || name.upper().startsWith("MP3GAIN_");
}

bool Keep(ID3v2::Frame* frame) {
  for (const char* id : StreamFrames)
    if (frame->frameID() == id) return false;
  // Times counted in MPEG frames do not fit a stream at another rate.
  if (auto* lyrics = dynamic_cast<ID3v2::SynchronizedLyricsFrame*>(frame))
    return lyrics->timestampFormat() == ID3v2::SynchronizedLyricsFrame::AbsoluteMilliseconds;
  if (auto* text = dynamic_cast<ID3v2::UserTextIdentificationFrame*>(frame))
    return !DescribesOldStream(text->description());
  if (auto* comment = dynamic_cast<ID3v2::CommentsFrame*>(frame)) return !DescribesOldStream(comment->description());
  return true;
}

template <typename T>
bool SetLatin1(ID3v2::Frame* frame) {
  auto* typed = dynamic_cast<T*>(frame);
  if (typed) typed->setTextEncoding(String::Latin1);
  return typed;
}

// Small players read Latin-1 and UTF-16: an ID3v2.3 frame marked Latin-1 is written as
// Latin-1 where its texts fit and as UTF-16 where they do not.
void PreferLatin1(ID3v2::Frame* frame) {
  using namespace ID3v2;
  SetLatin1<TextIdentificationFrame>(frame) || SetLatin1<CommentsFrame>(frame) ||
      SetLatin1<UnsynchronizedLyricsFrame>(frame) || SetLatin1<SynchronizedLyricsFrame>(frame) ||
      SetLatin1<AttachedPictureFrame>(frame) || SetLatin1<UserUrlLinkFrame>(frame) ||
      SetLatin1<GeneralEncapsulatedObjectFrame>(frame) || SetLatin1<OwnershipFrame>(frame);
}

// Moves the frames worth keeping from the source's ID3v2 tag into `tag`.
void TakeFrames(ID3v2::Tag& source, ID3v2::Tag& tag) {
  // A plain copy: a copy of TagLib's list that outlives a change of the tag deletes the frames.
  const std::vector<ID3v2::Frame*> frames(source.frameList().begin(), source.frameList().end());
  for (ID3v2::Frame* frame : frames) {
    if (!Keep(frame)) continue;
    const NamedFrame* named = nullptr;
    for (const NamedFrame& n : OnlyIn24)
      if (frame->frameID() == n.id) named = &n;
    auto* text = dynamic_cast<ID3v2::TextIdentificationFrame*>(frame);
    if (named && text) {
      auto* user = new ID3v2::UserTextIdentificationFrame(String::Latin1);
      user->setDescription(named->name);
      user->setText(text->fieldList());
      tag.addFrame(user);
      continue;
    }
    source.removeFrame(frame, false);
    tag.addFrame(frame);
  }
}

// Texts of another kind of tag that the ID3v2 tag lacks.
void AddMissing(ID3v2::Tag& tag, const PropertyMap& more) {
  const PropertyMap have = tag.properties();
  for (auto it = more.begin(); it != more.end(); ++it)
    if (!have.contains(it->first) && !DescribesOldStream(it->first))
      tag.addFrame(ID3v2::Frame::createTextualFrame(it->first, it->second));
}

// An ID3v1 field holds Latin-1 only: a text beyond it leaves the field empty.
String Latin1Only(const String& text) {
  return text.isLatin1() ? text : String();
}

QByteArray Bytes(const ByteVector& data) {
  return QByteArray(data.data(), static_cast<qsizetype>(data.size()));
}

// The ID3v1 number of the first genre that has one; 255, none, where no genre has.
unsigned Id3v1Genre(const StringList& genres) {
  for (const String& genre : genres)
    if (const int number = ID3v1::genreIndex(genre); number >= 0 && number < 255) return unsigned(number);
  return 255;
}

// The source's ID3v1 tag as it stands on the card; empty without one.
QByteArray SourceId3v1(MPEG::File& file) {
  if (!file.hasID3v1Tag()) return {};
  file.seek(-128, TagLib::File::End);
  const QByteArray tag = Bytes(file.readBlock(128));
  return tag.size() == 128 && tag.startsWith("TAG") ? tag : QByteArray();
}

// The new file's ID3v1 tag: title, artist and album from the new ID3v2 tag; year, comment,
// track and genre byte for byte as the source's ID3v1 tag held them, else from the ID3v2 tag.
QByteArray Id3v1Of(const ID3v2::Tag& tag, const QByteArray& sourceV1) {
  ID3v1::Tag v1;
  v1.setTitle(Latin1Only(tag.title()));
  v1.setArtist(Latin1Only(tag.artist()));
  v1.setAlbum(Latin1Only(tag.album()));
  // Bytes 93 on: year, comment (an ID3v1.1 track in its last two bytes) and genre.
  constexpr qsizetype YearAt = 93;
  if (!sourceV1.isEmpty()) return Bytes(v1.render()).left(YearAt) + sourceV1.mid(YearAt);
  PropertyMap texts = tag.properties();
  v1.setYear(tag.year());
  if (texts.contains("COMMENT")) v1.setComment(Latin1Only(texts["COMMENT"].front()));
  v1.setTrack(tag.track());
  v1.setGenreNumber(Id3v1Genre(texts["GENRE"]));
  return Bytes(v1.render());
}

}  // namespace

bool SongTags::Read(const QByteArray& path, const QString& fallbackTitle, QString* failure) {
  *this = {};
  MPEG::File file(path.constData(), true, MPEG::Properties::Average);
  if (!file.isOpen()) {
    if (failure) *failure = QStringLiteral("cannot read the tags");
    return false;
  }

  if (const MPEG::Properties* properties = file.audioProperties()) {
    const MPEG::XingHeader* header = properties->xingHeader();
    if (header && header->isValid()) stream.headerBitrate = properties->bitrate();
  }
  const long first = file.firstFrameOffset();
  long end = file.length();
  if (file.hasID3v1Tag()) end -= 128;
  if (file.hasAPETag()) end -= static_cast<long>(file.APETag()->footer()->completeTagSize());
  if (first >= 0 && end > first) stream.audioBytes = static_cast<std::uint64_t>(end - first);

  if (!file.hasID3v2Tag() && !file.hasAPETag() && !file.hasID3v1Tag()) return true;
  ID3v2::Tag tag;
  if (file.hasID3v2Tag()) TakeFrames(*file.ID3v2Tag(), tag);
  if (file.hasAPETag()) AddMissing(tag, file.APETag()->properties());
  if (file.hasID3v1Tag()) AddMissing(tag, file.ID3v1Tag()->properties());
  if (tag.title().isEmpty()) tag.setTitle(String(fallbackTitle.toStdWString()));
  for (ID3v2::Frame* frame : tag.frameList()) PreferLatin1(frame);
  // The new file's encoder, as the encoder's own tag named it.
  auto* encoder = new ID3v2::TextIdentificationFrame("TSSE", String::Latin1);
  encoder->setText(String("LAME ") + get_lame_os_bitness() + " version " + get_lame_version() + " (" + get_lame_url() +
                   ")");
  tag.addFrame(encoder);
  id3v2 = Bytes(tag.render(ID3v2::v3));

  id3v1 = Id3v1Of(tag, SourceId3v1(file));
  return true;
}
