// SPDX-License-Identifier: GPL-3.0-or-later
#include "mp3/Tags.h"

#include <lame/lame.h>
#include <taglib/apefooter.h>
#include <taglib/apetag.h>
#include <taglib/asffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/flacfile.h>
#include <taglib/generalencapsulatedobjectframe.h>
#include <taglib/id3v1genres.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2synchdata.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/ownershipframe.h>
#include <taglib/relativevolumeframe.h>
#include <taglib/synchronizedlyricsframe.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tpropertymap.h>
#include <taglib/unsynchronizedlyricsframe.h>
#include <taglib/urllinkframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xingheader.h>

#include <QString>

#include <algorithm>
#include <cmath>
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

// Texts of another kind of tag that the ID3v2 tag lacks.
void AddMissing(ID3v2::Tag& tag, const PropertyMap& more) {
  const PropertyMap have = tag.properties();
  for (auto it = more.begin(); it != more.end(); ++it)
    if (!have.contains(it->first) && !DescribesOldStream(it->first))
      tag.addFrame(ID3v2::Frame::createTextualFrame(it->first, it->second));
}

// A figure with a decimal point, whatever the locale.
String Decimal(double value, int decimals, bool sign = false) {
  const QString text = QString::number(value, 'f', decimals);
  return String((sign && value >= 0 ? QStringLiteral("+") + text : text).toStdString());
}

// A relative volume frame (ID3v2.4's replay gain, which ID3v2.3 lacks) as the replay-gain texts
// players read in every version: its overall gain and peak, for the track or the album it names.
void AddReplayGain(const ID3v2::RelativeVolumeFrame& frame, PropertyMap& gains) {
  using Frame = ID3v2::RelativeVolumeFrame;
  const List<Frame::ChannelType> channels = frame.channels();
  if (channels.isEmpty()) return;
  const Frame::ChannelType channel = channels.contains(Frame::MasterVolume) ? Frame::MasterVolume : channels.front();
  const String of = frame.identification().upper() == "ALBUM" ? "ALBUM" : "TRACK";
  gains.insert("REPLAYGAIN_" + of + "_GAIN", Decimal(double(frame.volumeAdjustment(channel)), 2, true) + " dB");
  // The peak: an integer of as many bits as it says, where full scale is 2 to the bits less one.
  const Frame::PeakVolume peak = frame.peakVolume(channel);
  const unsigned bits = peak.bitsRepresentingPeak;
  if (bits == 0 || bits > 32 || peak.peakVolume.size() != (bits + 7) / 8) return;
  const double value = double(peak.peakVolume.toLongLong(true)) / std::ldexp(1.0, int(bits) - 1);
  gains.insert("REPLAYGAIN_" + of + "_PEAK", Decimal(value, 6));
}

// Moves the frames worth keeping from the source's ID3v2 tag into `tag`.
void TakeFrames(ID3v2::Tag& source, ID3v2::Tag& tag) {
  // A plain copy: a copy of TagLib's list that outlives a change of the tag deletes the frames.
  const std::vector<ID3v2::Frame*> frames(source.frameList().begin(), source.frameList().end());
  PropertyMap gains;
  for (ID3v2::Frame* frame : frames) {
    if (!frame || !Keep(frame)) continue;
    if (auto* volume = dynamic_cast<ID3v2::RelativeVolumeFrame*>(frame)) {
      AddReplayGain(*volume, gains);
      continue;
    }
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
  AddMissing(tag, gains);  // where the tag's own replay-gain texts do not say it already
}

// The ID3v2.2 frame IDs that iTunes also writes into ID3v2.3 and 2.4 tags ("TST " and
// "TST\0"), with the IDs of the tag's own version; others are left out.
const char* const V22Ids[][2] = {
    {"TT1", "TIT1"}, {"TT2", "TIT2"}, {"TT3", "TIT3"}, {"TP1", "TPE1"}, {"TP2", "TPE2"}, {"TP3", "TPE3"},
    {"TP4", "TPE4"}, {"TCM", "TCOM"}, {"TXT", "TEXT"}, {"TLA", "TLAN"}, {"TCO", "TCON"}, {"TAL", "TALB"},
    {"TPA", "TPOS"}, {"TRK", "TRCK"}, {"TRC", "TSRC"}, {"TYE", "TYER"}, {"TBP", "TBPM"}, {"TCR", "TCOP"},
    {"TPB", "TPUB"}, {"TEN", "TENC"}, {"TOF", "TOFN"}, {"TKE", "TKEY"}, {"TOT", "TOAL"}, {"TOA", "TOPE"},
    {"TOL", "TOLY"}, {"TOR", "TORY"}, {"TMT", "TMED"}, {"TXX", "TXXX"}, {"WAF", "WOAF"}, {"WAR", "WOAR"},
    {"WAS", "WOAS"}, {"WCM", "WCOM"}, {"WCP", "WCOP"}, {"WPB", "WPUB"}, {"WXX", "WXXX"}, {"COM", "COMM"},
    {"ULT", "USLT"}, {"CNT", "PCNT"}, {"POP", "POPM"}, {"UFI", "UFID"}, {"TST", "TSOT"}, {"TSA", "TSOA"},
    {"TSP", "TSOP"}, {"TS2", "TSO2"}, {"TSC", "TSOC"}, {"TCP", "TCMP"}};

bool IsIdCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The ID3v2.3 or 2.4 tag at the start of `file`, mended where TagLib would stop reading it: it
// gives up at the first frame whose ID is not four letters or digits, or that is empty, and loses
// all after it. Such a frame is renamed where it has an ID of the tag's version and left out where
// not; the rest stays byte for byte. Empty where nothing needs mending, or the tag is laid out so that its
// frames cannot be walked as they stand (unsynchronised, an extended header).
ByteVector MendedId3v2(TagLib::File& file) {
  file.seek(0);
  const ByteVector header = file.readBlock(10);
  if (header.size() != 10 || !header.startsWith("ID3")) return {};
  const unsigned version = static_cast<unsigned char>(header[3]);
  const unsigned flags = static_cast<unsigned char>(header[5]);
  if ((version != 3 && version != 4) || (flags & 0xc0) != 0) return {};
  const unsigned size = ID3v2::SynchData::toUInt(header.mid(6, 4));
  const ByteVector body = file.readBlock(size);
  if (body.size() != size) return {};
  ByteVector frames;
  bool mended = false;
  unsigned at = 0;
  while (at + 10 <= size && body[static_cast<int>(at)] != 0) {  // a zero byte: the padding
    const ByteVector id = body.mid(at, 4);
    const ByteVector sizeField = body.mid(at + 4, 4);
    const unsigned length = version == 4 ? ID3v2::SynchData::toUInt(sizeField) : sizeField.toUInt(true);
    if (length > size - at - 10) break;  // TagLib stops here too
    const ByteVector frame = body.mid(at, 10 + length);
    at += 10 + length;
    if (length > 0 && std::all_of(id.begin(), id.end(), IsIdCharacter)) {
      frames.append(frame);
      continue;
    }
    mended = true;
    if (id[3] != ' ' && id[3] != '\0') continue;
    for (const auto& ids : V22Ids)
      if (id.startsWith(ids[0])) frames.append(ByteVector(ids[1], 4) + frame.mid(4));
  }
  if (!mended) return {};
  return header.mid(0, 5) + ByteVector(char(flags & ~0x10U)) + ID3v2::SynchData::fromUInt(frames.size()) + frames;
}

// An ID3v1 field holds Latin-1 only: a text beyond it leaves the field empty.
String Latin1Only(const String& text) {
  return text.isLatin1() ? text : String();
}

// Texts of a tag of another kind, less the old encoder and its gapless figures, and numbers of
// zero, which say nothing (an MP4 file's "disk (0,0)" or "tmpo 0").
void AddTexts(ID3v2::Tag& tag, PropertyMap texts) {
  for (const char* old : {"ENCODING", "ENCODER", "ITUNSMPB"}) texts.erase(old);
  for (const char* number : {"TRACKNUMBER", "DISCNUMBER", "BPM"})
    if (texts.contains(number) &&
        QString::fromStdWString(texts[number].front().toWString()).section(QLatin1Char('/'), 0, 0).trimmed().toInt() ==
            0)
      texts.erase(number);
  AddMissing(tag, texts);
}

// An MP4 file's free-form texts that TagLib has no name for (iTunes' "----:com.apple.iTunes:NAME"
// atoms: credits, catalogue numbers, a label's own fields), as user-defined texts of that NAME.
void AddFreeFormTexts(ID3v2::Tag& tag, const MP4::Tag& mp4, const StringList& unnamed) {
  const PropertyMap have = tag.properties();
  for (const String& key : unnamed) {
    const int colon = key.rfind(":");
    if (!key.startsWith("----:") || colon < 0 || !mp4.contains(key)) continue;
    const String name = key.substr(static_cast<unsigned>(colon) + 1);
    const StringList values = mp4.item(key).toStringList();
    if (name.isEmpty() || values.isEmpty() || have.contains(name.upper()) || DescribesOldStream(name)) continue;
    auto* user = new ID3v2::UserTextIdentificationFrame(String::Latin1);
    user->setDescription(name);
    user->setText(values);
    tag.addFrame(user);
  }
}

// A Xiph comment's texts: its DESCRIPTION is what other tags call the comment, and players
// show the comment; it stays under its own name too.
void AddXiphTexts(ID3v2::Tag& tag, PropertyMap texts) {
  if (!texts.contains("COMMENT") && texts.contains("DESCRIPTION")) texts.insert("COMMENT", texts["DESCRIPTION"]);
  AddTexts(tag, texts);
}

void AddPicture(ID3v2::Tag& tag, const String& mimeType, int type, const String& description, const ByteVector& data) {
  auto* frame = new ID3v2::AttachedPictureFrame;
  frame->setMimeType(mimeType);
  frame->setType(ID3v2::AttachedPictureFrame::Type(type));
  frame->setDescription(description);
  frame->setPicture(data);
  tag.addFrame(frame);
}

void AddPictures(ID3v2::Tag& tag, const List<FLAC::Picture*>& pictures) {
  for (const FLAC::Picture* p : pictures) AddPicture(tag, p->mimeType(), int(p->type()), p->description(), p->data());
}

String MimeTypeOf(MP4::CoverArt::Format format) {
  switch (format) {
    case MP4::CoverArt::PNG: return "image/png";
    case MP4::CoverArt::BMP: return "image/bmp";
    case MP4::CoverArt::GIF: return "image/gif";
    default: return "image/jpeg";
  }
}

// Moves the frames worth keeping from the ID3v2 tag at the start of `file`, as TagLib `parsed`
// it, or as mended where TagLib stopped reading it.
void TakeId3v2(TagLib::File& file, ID3v2::Tag& parsed, ID3v2::Tag& tag) {
  const ByteVector mended = MendedId3v2(file);
  if (mended.isEmpty()) return TakeFrames(parsed, tag);
  ByteVectorStream bytes(mended);
  MPEG::File tagOnly(&bytes, ID3v2::FrameFactory::instance(), false);
  if (tagOnly.hasID3v2Tag()) TakeFrames(*tagOnly.ID3v2Tag(), tag);
}

template <typename OggFile>
bool ReadOgg(const char* path, ID3v2::Tag& tag) {
  OggFile file(path, false);
  if (!file.isValid()) return false;
  AddXiphTexts(tag, file.tag()->properties());
  AddPictures(tag, file.tag()->pictureList());
  return true;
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

bool OwnTags::Mp4(const char* path, ID3v2::Tag& tag) {
  MP4::File file(path, false);
  if (!file.isValid()) return false;
  PropertyMap texts = file.properties();
  texts.erase("ENCODEDBY");  // the old encoder, in the atom iTunes keeps it in
  AddTexts(tag, texts);
  if (file.hasMP4Tag()) AddFreeFormTexts(tag, *file.tag(), texts.unsupportedData());
  if (file.hasMP4Tag() && file.tag()->contains("covr"))
    for (const MP4::CoverArt& art : file.tag()->item("covr").toCoverArtList())
      AddPicture(tag, MimeTypeOf(art.format()), ID3v2::AttachedPictureFrame::FrontCover, String(), art.data());
  return true;
}

bool OwnTags::Flac(const char* path, ID3v2::Tag& tag) {
  FLAC::File file(path, false);
  if (!file.isValid()) return false;
  if (file.hasID3v2Tag()) TakeId3v2(file, *file.ID3v2Tag(), tag);
  if (file.hasXiphComment()) AddXiphTexts(tag, file.xiphComment()->properties());
  AddPictures(tag, file.pictureList());
  return true;
}

bool OwnTags::Vorbis(const char* path, ID3v2::Tag& tag) {
  return ReadOgg<Ogg::Vorbis::File>(path, tag);
}

bool OwnTags::Opus(const char* path, ID3v2::Tag& tag) {
  return ReadOgg<Ogg::Opus::File>(path, tag);
}

bool OwnTags::Wave(const char* path, ID3v2::Tag& tag) {
  RIFF::WAV::File file(path, false);
  if (!file.isValid()) return false;
  if (file.hasID3v2Tag()) TakeFrames(*file.ID3v2Tag(), tag);
  if (file.hasInfoTag()) AddTexts(tag, file.InfoTag()->properties());
  return true;
}

bool OwnTags::Asf(const char* path, ID3v2::Tag& tag) {
  ASF::File file(path, false);
  if (!file.isValid()) return false;
  AddTexts(tag, file.properties());
  if (file.tag()->contains("WM/Picture"))
    for (const ASF::Attribute& attribute : file.tag()->attribute("WM/Picture")) {
      const ASF::Picture picture = attribute.toPicture();
      AddPicture(tag, picture.mimeType(), int(picture.type()), picture.description(), picture.picture());
    }
  return true;
}

Result SongTags::Read(const QByteArray& path, const QString& fallbackTitle, AudioKind kind) {
  *this = {};
  ID3v2::Tag tag;
  QByteArray sourceV1;
  if (const auto readOwnTags = AudioKindInfo::Of(kind).readTags) {
    if (!readOwnTags(path.constData(), tag)) return Result::Failed(QStringLiteral("cannot read the tags"));
    if (tag.isEmpty()) return {};
  } else {
    MPEG::File file(path.constData(), true, MPEG::Properties::Average);
    if (!file.isOpen()) return Result::Failed(QStringLiteral("cannot read the tags"));

    if (const MPEG::Properties* properties = file.audioProperties()) {
      const MPEG::XingHeader* header = properties->xingHeader();
      if (header && header->isValid()) stream.headerBitrate = properties->bitrate();
    }
    const long first = file.firstFrameOffset();
    long end = file.length();
    if (file.hasID3v1Tag()) end -= 128;
    if (file.hasAPETag()) end -= static_cast<long>(file.APETag()->footer()->completeTagSize());
    if (first >= 0 && end > first) stream.audioBytes = static_cast<std::uint64_t>(end - first);

    if (!file.hasID3v2Tag() && !file.hasAPETag() && !file.hasID3v1Tag()) return {};
    if (file.hasID3v2Tag()) TakeId3v2(file, *file.ID3v2Tag(), tag);
    if (file.hasAPETag()) AddMissing(tag, file.APETag()->properties());
    if (file.hasID3v1Tag()) AddMissing(tag, file.ID3v1Tag()->properties());
    sourceV1 = SourceId3v1(file);
  }
  if (tag.title().isEmpty()) tag.setTitle(String(fallbackTitle.toStdWString()));
  for (ID3v2::Frame* frame : tag.frameList()) PreferLatin1(frame);
  // The new file's encoder, as the encoder's own tag named it.
  auto* encoder = new ID3v2::TextIdentificationFrame("TSSE", String::Latin1);
  encoder->setText(String("LAME ") + get_lame_os_bitness() + " version " + get_lame_version() + " (" + get_lame_url() +
                   ")");
  tag.addFrame(encoder);
  id3v2 = Bytes(tag.render(ID3v2::v3));

  id3v1 = Id3v1Of(tag, sourceV1);
  return {};
}
