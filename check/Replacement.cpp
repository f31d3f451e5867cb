// SPDX-License-Identifier: GPL-3.0-or-later
#include "check/Replacement.h"

#include "platform/Faults.h"
#include "platform/FileFind.h"

#include <QCryptographicHash>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {
// No card file system takes a name of more than 255 UTF-16 units, whatever it says in bytes.
constexpr qsizetype MaxNameUnits = 255;
constexpr qsizetype HashDigits = 12;

QString Shown(const QByteArray& path) {
  return DisplayPath(FileNameOf(path));
}

bool Fits(const QByteArray& name, long limit) {
  return name.size() <= limit && QString::fromUtf8(name).size() <= MaxNameUnits;
}

// `name` with `suffix`; where that is too long, as much of `name` as fits, then a hash of all of it.
QByteArray ScratchName(const QByteArray& name, const QByteArray& suffix, long limit, bool* shortened = nullptr) {
  if (shortened) *shortened = false;
  if (Fits(name + suffix, limit)) return name + suffix;
  if (shortened) *shortened = true;
  const QByteArray tail =
      '~' + QCryptographicHash::hash(name, QCryptographicHash::Sha1).toHex().left(HashDigits) + suffix;
  qsizetype n = name.size();
  // Cut between characters, so that the name stays as valid as the song's.
  while (n > 0 && ((n < name.size() && (name[n] & 0xC0) == 0x80) || !Fits(name.left(n) + tail, limit))) --n;
  return name.left(n) + tail;
}

// Whether a scratch name's stem is a shortened one: it ends in '~' and the hash.
bool IsShortenedStem(const QByteArray& stem) {
  if (stem.size() <= HashDigits || stem[stem.size() - HashDigits - 1] != '~') return false;
  return std::all_of(stem.end() - HashDigits, stem.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The file beside the scratch file at `path` whose scratch names include that one's.
QByteArray SongOfShortened(const QByteArray& path) {
  const QByteArray folder = path.left(path.lastIndexOf('/') + 1), name = FileNameOf(path), listed = FolderOf(path);
  FileFind find(listed);
  if (!find.FindFile(listed + "/*.*")) return {};
  const long limit = NameLimit(listed);
  bool more;
  do {
    more = find.FindNextFile();
    const ScratchPaths paths(folder + find.GetFileName(), limit);
    for (const QByteArray* scratch : {&paths.fresh, &paths.done, &paths.copy})
      if (FileNameOf(*scratch) == name) return folder + find.GetFileName();
  } while (more);
  return {};
}

// Pieces of 64 KiB: each read or write is a round trip to a FUSE card's driver.
constexpr std::size_t Piece = 65536;

// fusefat loses part of a write that lengthens a file from a cluster boundary, or from within
// the last cluster of a file written elsewhere since it was opened: a file is lengthened only
// once opened anew, by a write that begins one byte before its end, with that byte again. The
// byte at `at` - 1 of `file`, or none at 0.
bool ByteBefore(File& file, std::uint64_t at, QByteArray* byte) {
  byte->resize(at > 0 ? 1 : 0);
  return at == 0 || (file.Seek(at - 1) && file.Read(byte->data(), 1) == 1);
}

// Copies bytes [begin, end) of `from` to the same place in `to`, adding them to `sum` if given;
// `lead`, the byte before `begin` in `to` (or nothing), is written again first. No error code
// when all of it is copied.
FileError CopyRange(File& from, File& to, std::uint64_t begin, std::uint64_t end, QCryptographicHash* sum = nullptr,
                    const QByteArray& lead = {}) {
  char buffer[Piece];
  std::size_t held = std::size_t(lead.size());
  std::memcpy(buffer, lead.constData(), held);
  if (!from.Seek(begin)) return from.Error();
  if (!to.Seek(begin - held)) return to.Error();
  while (begin < end) {
    const std::int64_t n = from.Read(buffer + held, std::min<std::uint64_t>(sizeof buffer - held, end - begin));
    if (n < 0) return from.Error();
    // A file shorter than it was a moment ago: someone else's hand.
    if (n == 0) return {EIO, from.GetFilePath()};
    if (sum) sum->addData(QByteArrayView(buffer + held, n));
    if (!to.Write(buffer, held + std::size_t(n))) return to.Error();
    begin += std::uint64_t(n);
    held = 0;
  }
  return {};
}

// The checksum of the first `length` bytes of `file`; empty when it cannot be read or ends before.
QByteArray ChecksumOf(File& file, std::uint64_t length, FileError* error) {
  char buffer[Piece];
  QCryptographicHash sum(QCryptographicHash::Sha256);
  if (!file.SeekToBegin()) {
    *error = file.Error();
    return {};
  }
  for (std::uint64_t left = length; left > 0;) {
    const std::int64_t n = file.Read(buffer, std::min<std::uint64_t>(sizeof buffer, left));
    if (n < 0) {
      *error = file.Error();
      return {};
    }
    if (n == 0) return {};
    sum.addData(QByteArrayView(buffer, n));
    left -= std::uint64_t(n);
  }
  return sum.result();
}

// The seal at the end of a complete new file or original's copy: a mark, the length of what
// comes before it, its checksum, and a hash of the song's name and of which of the two it is,
// so that nothing else is ever taken for it.
constexpr char SealMark[] = "MURVEL-COMPLETE1";
constexpr qsizetype MarkSize = sizeof SealMark - 1, NameTagSize = 16;
constexpr qsizetype SealSize = MarkSize + 8 + 32 + NameTagSize;

enum class Sealed { NewFile, Copy };

QByteArray NameTag(const QByteArray& song, Sealed what) {
  const QByteArray named = FileNameOf(song) + (what == Sealed::Copy ? CopySuffix : DoneSuffix);
  return QCryptographicHash::hash(named, QCryptographicHash::Sha256).left(NameTagSize);
}

QByteArray SealOf(const Proof& proof, const QByteArray& song, Sealed what) {
  QByteArray seal(SealMark, MarkSize);
  for (int i = 0; i < 8; ++i) seal += char(proof.length >> (8 * i));
  return seal + proof.checksum + NameTag(song, what);
}

QByteArray SealedContent(const QByteArray& content, const QByteArray& song, Sealed what) {
  return content +
         SealOf({std::uint64_t(content.size()), QCryptographicHash::hash(content, QCryptographicHash::Sha256)}, song,
                what);
}

// The proof that `file` carries at its end for `song`, checked against all of it; without a
// checksum when it has none or the file does not match it: no complete new file of this song.
Proof ProofIn(File& file, const QByteArray& song, Sealed what, FileError* error) {
  const std::uint64_t size = file.Length();
  QByteArray seal(SealSize, '\0');
  if (size < std::uint64_t(SealSize) || !file.Seek(size - SealSize) || file.Read(seal.data(), SealSize) != SealSize) {
    if (file.Error().errorCode != 0) *error = file.Error();
    return {};
  }
  Proof proof{size - SealSize, seal.mid(MarkSize + 8, 32)};
  std::uint64_t length = 0;
  for (int i = 0; i < 8; ++i) length |= std::uint64_t(uchar(seal[MarkSize + i])) << (8 * i);
  if (!seal.startsWith(QByteArray(SealMark, MarkSize)) || seal.right(NameTagSize) != NameTag(song, what) ||
      length != proof.length || ChecksumOf(file, length, error) != proof.checksum)
    return {};
  return proof;
}

// Reads `file` back from the card: whether it holds exactly what `expected` says.
Result ReadBack(File& file, const Proof& expected, const QString& what) {
  // The card's bytes, not the ones the system still holds from the writing.
  FileError error;
  const QByteArray sum = file.DropCache() ? ChecksumOf(file, expected.length, &error) : QByteArray();
  if (file.Length() == expected.length && sum == expected.checksum) return {};
  if (error.errorCode != 0 || file.Error().errorCode != 0)
    return Result::Failed(QStringLiteral("cannot read back %1").arg(what), error.errorCode != 0 ? error : file.Error());
  return {CHECK_WRITE_FAILED, QStringLiteral("what the card holds differs from what was written")};
}

// Removes a backup; a note when it cannot go.
void RemoveBackup(const QByteArray& path, QList<TidyNote>* notes) {
  FileError error;
  if (!RemoveFile(path, &error)) *notes << TidyNote{TidyNote::Kind::BackupNotRemoved, path, error.Cause()};
}
}  // namespace

ScratchPaths::ScratchPaths(const QByteArray& song) : ScratchPaths(song, NameLimit(FolderOf(song))) {}

ScratchPaths::ScratchPaths(const QByteArray& song, long nameLimit) {
  const QByteArray folder = song.left(song.lastIndexOf('/') + 1), name = FileNameOf(song);
  fresh = folder + ScratchName(name, NewFileSuffix, nameLimit);
  done = folder + ScratchName(name, DoneSuffix, nameLimit);
  copy = folder + ScratchName(name, CopySuffix, nameLimit);
  backup = folder + ScratchName(name, BackupSuffix, nameLimit, &backupShortened);
  earlier = song + BackupSuffix + EarlierSuffix;
}

QByteArray SongOfScratchName(const QByteArray& path) {
  const QByteArray folder = path.left(path.lastIndexOf('/') + 1), name = FileNameOf(path);
  for (const QByteArray& suffix : {QByteArray(NewFileSuffix), QByteArray(DoneSuffix), QByteArray(CopySuffix),
                                   QByteArray(BackupSuffix) + EarlierSuffix}) {
    if (!name.endsWith(suffix)) continue;
    const QByteArray stem = name.chopped(suffix.size());
    return IsShortenedStem(stem) ? SongOfShortened(path) : folder + stem;
  }
  return {};
}

QString TidyNote::Line() const {
  const QString shown = Shown(path);
  switch (kind) {
    case Kind::BackupNotRemoved: return QStringLiteral("Could not remove backup! %1 (%2)").arg(shown, cause);
    case Kind::BackupNotKept: return QStringLiteral("Could not keep backup! %1 (%2)").arg(shown, cause);
    case Kind::ScratchNotRemoved: return QStringLiteral("Could not remove scratch file! %1 (%2)").arg(shown, cause);
    case Kind::ShorterName: return QStringLiteral("Original kept under a shorter name! %1").arg(shown);
  }
  return {};
}

QByteArray SealedNewFile(const QByteArray& content, const QByteArray& song) {
  return SealedContent(content, song, Sealed::NewFile);
}

QByteArray SealedCopy(const QByteArray& content, const QByteArray& song) {
  return SealedContent(content, song, Sealed::Copy);
}

Replacement::Replacement(const QByteArray& song, const std::atomic<bool>* keepOriginals)
    : m_song(song), m_paths(song), m_keepOriginals(keepOriginals) {}

Replacement::Replacement(const File& source, const std::atomic<bool>* keepOriginals)
    : Replacement(source.GetFilePath(), keepOriginals) {
  m_begun = source.Stamp();
  m_watching = true;
}

Replacement::Stage Replacement::FindOnCard() {
  const bool song = IsPlainFile(m_song), fresh = IsPlainFile(m_paths.fresh), done = IsPlainFile(m_paths.done),
             copy = IsPlainFile(m_paths.copy), backup = IsPlainFile(m_paths.backup),
             earlier = IsPlainFile(m_paths.earlier);
  if (done) m_stage = Stage::Complete;
  else if (song && (fresh || copy)) m_stage = Stage::Writing;
  else if (!song && fresh && backup) m_stage = Stage::SongAside;
  else if (song && earlier) m_stage = Stage::EarlierAside;
  else m_stage = Stage::Untouched;  // nothing, or not a state a replacement leaves
  return m_stage;
}

Result Replacement::Begin(File& fresh) {
  if (!fresh.CreateNew(m_paths.fresh))
    return Result::Failed(QStringLiteral("cannot create the new file"), fresh.Error());
  m_stage = Stage::Writing;
  return {};
}

Result Replacement::Seal(File& fresh) {
  // The proof is taken from the bytes as they were written, before the card is asked for them.
  m_proof.length = fresh.Length();
  if (!fresh.Close()) return Result::Failed(QStringLiteral("cannot write the new file"), fresh.Error());
  File written;
  FileError error;
  if (!written.OpenRead(m_paths.fresh) || (m_proof.checksum = ChecksumOf(written, m_proof.length, &error)).isEmpty())
    return Result::Failed(QStringLiteral("cannot read the new file"), error.errorCode != 0 ? error : written.Error());
  QByteArray seal;
  if (!ByteBefore(written, m_proof.length, &seal))
    return Result::Failed(QStringLiteral("cannot read the new file"), written.Error());
  seal += SealOf(m_proof, m_song, Sealed::NewFile);
  // Opened again for the seal: fusefat keeps the growth of a file open anew (see ByteBefore).
  File tail;
  if (!tail.OpenWrite(m_paths.fresh) || !tail.Seek(m_proof.length - std::uint64_t(seal.size() - SealSize)) ||
      !tail.Write(seal.constData(), std::size_t(seal.size())) || !tail.Flush() || !tail.Close())
    return Result::Failed(QStringLiteral("cannot write the new file"), tail.Error());
  // The whole new file is on the card, sealed, before anything depends on it.
  File onCard;
  if (!onCard.OpenRead(m_paths.fresh) || !onCard.DropCache())
    return Result::Failed(QStringLiteral("cannot read back the new file"), onCard.Error());
  if (ProofIn(onCard, m_song, Sealed::NewFile, &error) == m_proof) return {};
  if (error.errorCode != 0) return Result::Failed(QStringLiteral("cannot read back the new file"), error);
  return {CHECK_WRITE_FAILED, QStringLiteral("the new file on the card differs from what was written")};
}

Result Replacement::CopyOriginal(File& source) {
  // A kept original needs its backup name: a folder or other non-file there stays the user's.
  File taken;
  if (!taken.OpenRead(m_paths.backup) && taken.Error().errorCode != ENOENT)
    return Result::Failed(QStringLiteral("cannot keep the original as %1").arg(Shown(m_paths.backup)), taken.Error());
  taken.Close();
  File copy;
  if (!copy.CreateNew(m_paths.copy)) return Result::Failed(QStringLiteral("cannot copy the original"), copy.Error());
  m_copying = true;
  QCryptographicHash sum(QCryptographicHash::Sha256);
  const std::uint64_t length = source.Length();
  if (const FileError error = CopyRange(source, copy, 0, length, &sum); error.errorCode != 0)
    return Result::Failed(QStringLiteral("cannot copy the original"), error);
  // Sealed as the new file is: only a whole copy ever becomes the backup.
  const Proof proof{length, sum.result()};
  const QByteArray seal = SealOf(proof, m_song, Sealed::Copy);
  if (!copy.Write(seal.constData(), std::size_t(seal.size())) || !copy.Flush() || !copy.Close())
    return Result::Failed(QStringLiteral("cannot copy the original"), copy.Error());
  if (CopyProof() != proof)
    return {CHECK_WRITE_FAILED, QStringLiteral("the original's copy on the card differs from what was written")};
  m_kept = proof;  // for the backup, made from the copy once the song is overwritten
  return {};
}

Proof Replacement::CopyProof() const {
  File copy;
  FileError error;
  return copy.OpenRead(m_paths.copy) && copy.DropCache() ? ProofIn(copy, m_song, Sealed::Copy, &error) : Proof{};
}

bool Replacement::SongHolds(const Proof& proof) const {
  File song;
  return song.OpenRead(m_song) && ReadBack(song, proof, {}).Ok();
}

Result Replacement::MakeBackup(const Proof& kept) {
  File copy, backup;
  if (!copy.OpenRead(m_paths.copy) || !backup.CreateNew(m_paths.backup))
    return Result::Failed(copy.IsOpen() ? backup.Error() : copy.Error());
  if (const FileError error = CopyRange(copy, backup, 0, kept.length); error.errorCode != 0)
    return Result::Failed(error);
  if (!backup.Flush() || !backup.Close()) return Result::Failed(backup.Error());
  File written;
  if (!written.OpenRead(m_paths.backup)) return Result::Failed(written.Error());
  return ReadBack(written, kept, QStringLiteral("the backup"));
}

Result Replacement::Commit(File& fresh, File& source) {
  Result step = Seal(fresh);
  if (!step.Ok()) return step;
  // A backup of an earlier run gives way once the song holds the new bytes; what turns up at
  // its name later is not replaced.
  m_earlierBackup = IsPlainFile(m_paths.backup);
  Faults::Reached(FaultPoint::SetAside);
  m_keep = KeepOriginal();
  if (m_keep && !(step = CopyOriginal(source)).Ok()) return step;
  if (!source.Close()) return Result::Failed(QStringLiteral("cannot close the file"), source.Error());
  // The done name tells a later run that the new file (and the copy) are whole: from here on
  // the song is finished from the new file, never given up.
  FileError error;
  if (!RenameNoReplace(m_paths.fresh, m_paths.done, &error))
    return Result::Failed(QStringLiteral("cannot mark the new file complete"), error);
  m_stage = Stage::Complete;
  if (!SyncFolderOf(m_song, &error)) return Result::Failed(QStringLiteral("cannot write the new file"), error);
  return Overwrite();
}

Result Replacement::Overwrite() {
  File done, song;
  if (!done.OpenRead(m_paths.done)) return Result::Failed(QStringLiteral("cannot read the new file"), done.Error());
  // The song's own file, so that it keeps its entry and its place in the folder.
  if (!song.OpenWrite(m_song)) return Result::Failed(QStringLiteral("cannot write the file"), song.Error());
  // Another program's hand, or a name elsewhere, since the repair began: the song stays theirs.
  const FileStamp now = song.Stamp();
  if (m_watching && now.links > 1)
    return Result::Failed(QStringLiteral("the song has another link, and is left as it is"));
  if (m_watching && !now.SameFile(m_begun))
    return Result::Failed(QStringLiteral("the song changed while it was repaired, and is left as it is"));
  const std::uint64_t before = now.size, length = m_proof.length;
  m_stage = Stage::Overwriting;
  // What lies beyond the song's end goes first: a card without room for it fails here, and
  // the song is cut back to its own bytes, unchanged.
  File own;
  QByteArray last;
  if (length > before && (!own.OpenRead(m_song) || !ByteBefore(own, before, &last)))
    return Result::Failed(QStringLiteral("cannot read the file"), own.Error());
  if (const FileError error = length > before ? CopyRange(done, song, before, length, nullptr, last) : FileError{};
      error.errorCode != 0) {
    if (song.Truncate(before) && song.Flush()) m_stage = Stage::Complete;
    return Result::Failed(QStringLiteral("cannot write the file"), error);
  }
  if (const FileError error = CopyRange(done, song, 0, std::min(before, length)); error.errorCode != 0)
    return Result::Failed(QStringLiteral("cannot write the file"), error);
  // Only a cut: fusefat refuses to lengthen a file by truncating, even to its own length.
  if ((length < before && !song.Truncate(length)) || !song.Flush() || !song.Close())
    return Result::Failed(QStringLiteral("cannot write the file"), song.Error());
  Faults::Reached(FaultPoint::ReadBack);
  File written;
  if (!written.OpenRead(m_song)) return Result::Failed(QStringLiteral("cannot read back the file"), written.Error());
  Result step = ReadBack(written, m_proof, QStringLiteral("the file"));
  if (step.Ok()) m_stage = Stage::Overwritten;
  return step;
}

QList<TidyNote> Replacement::Finish() {
  QList<TidyNote> notes;
  FileError error;
  // The backup is made from the copy while the done name still says the repair is under way,
  // so that a run cut off meanwhile finishes it rather than take the copy for an unfinished one.
  bool tidy = true;
  // A copy that does not prove itself is what its removal left: the backup was made from it.
  const Proof kept = !m_copying ? Proof{} : !m_kept.checksum.isEmpty() ? m_kept : CopyProof();
  if (m_copying && kept.checksum.isEmpty()) {
    m_copying = false;
    if (!RemoveFile(m_paths.copy, &error)) return {{TidyNote::Kind::ScratchNotRemoved, m_paths.copy, error.Cause()}};
  }
  if (m_earlierBackup && (m_copying || !m_keep)) RemoveBackup(m_paths.backup, &notes);
  if (m_copying && !m_keep) RemoveBackup(m_paths.copy, &notes);
  // Gone from the card before the done name: the next run would not know them for a repair's.
  if (!m_keep && (m_earlierBackup || m_copying) && !SyncFolderOf(m_song, &error))
    notes << TidyNote{TidyNote::Kind::BackupNotRemoved, m_paths.backup, error.Cause()};
  if (m_copying && m_keep) {
    // The backup is written anew from the copy rather than renamed: a rename cut off by a power
    // cut can lose both names on a FAT or exFAT card.
    Result made = MakeBackup(kept);
    if (made.Ok() && !(RemoveFile(m_paths.copy, &error) && SyncFolderOf(m_song, &error))) made = Result::Failed(error);
    tidy = made.Ok();
    if (!tidy) notes << TidyNote{TidyNote::Kind::BackupNotKept, m_paths.backup, made.cause};
    else if (m_paths.backupShortened) notes << TidyNote{TidyNote::Kind::ShorterName, m_paths.backup, {}};
  }
  // Left in place, the done name has the next run try the backup again. Its removal is synced
  // too: a card pulled at once must not find it half gone.
  if (tidy && !(RemoveFile(m_paths.done, &error) && SyncFolderOf(m_song, &error)))
    notes << TidyNote{TidyNote::Kind::ScratchNotRemoved, m_paths.done, error.Cause()};
  m_copying = m_earlierBackup = false;
  m_kept = {};
  m_stage = Stage::Untouched;
  return notes;
}

Result Replacement::RemoveScratch(const QString& what) {
  FileError error;
  // The done name first: a copy without it is never taken for a whole one.
  if ((m_stage >= Stage::Complete && IsPlainFile(m_paths.done) && !RemoveFile(m_paths.done, &error)) ||
      (IsPlainFile(m_paths.fresh) && !RemoveFile(m_paths.fresh, &error)) ||
      (m_copying && IsPlainFile(m_paths.copy) && !RemoveFile(m_paths.copy, &error)) || !SyncFolderOf(m_song, &error))
    return Result::Failed(what, error);
  m_copying = false;
  m_stage = Stage::Untouched;
  return {};
}

Result Replacement::Undo(Result failure) {
  if (m_stage == Stage::Untouched ||
      ((m_stage == Stage::Writing || m_stage == Stage::Complete) && RemoveScratch({}).Ok()))
    return failure;
  if (m_stage == Stage::Writing)
    return {failure.kind, QStringLiteral("%1; the unfinished new file could not be removed").arg(failure.cause)};
  return {failure.kind,
          QStringLiteral("%1; the next run finishes the repair from %2").arg(failure.cause, Shown(m_paths.done))};
}

Result Replacement::RecoverEarlierVersion(Stage found, QList<TidyNote>* notes) {
  FileError error;
  // Older versions moved the song to its backup name after the new file was synced whole.
  if (found == Stage::SongAside && (!RenameNoReplace(m_paths.fresh, m_song, &error) || !SyncFolderOf(m_song, &error)))
    return Result::Failed(QStringLiteral("cannot give the new file the song's name"), error);
  if (!IsPlainFile(m_paths.backup)) {
    // The song is the original: the earlier backup it set aside comes back.
    if (IsPlainFile(m_paths.earlier) && !RenameNoReplace(m_paths.earlier, m_paths.backup, &error))
      return Result::Failed(QStringLiteral("cannot put the earlier backup back"), error);
    return {};
  }
  // The new file has the song's name: the earlier backup goes, and the original unless kept.
  if (IsPlainFile(m_paths.earlier)) RemoveBackup(m_paths.earlier, notes);
  if (!KeepOriginal()) RemoveBackup(m_paths.backup, notes);
  return {};
}

Replacement::Recovery Replacement::Recover(bool lookOnly) {
  const Stage found = FindOnCard();
  if (found == Stage::Untouched) return {};
  Recovery recovery{true, {}, {}};
  if (lookOnly) return recovery;
  if (found == Stage::Writing) {
    // Cut off before the new file was marked complete: the song is the original.
    m_copying = true;
    recovery.result = RemoveScratch(QStringLiteral("cannot remove the unfinished new file"));
    if (recovery.result.Ok() && IsPlainFile(m_paths.earlier) && !IsPlainFile(m_paths.backup))
      recovery.result = RecoverEarlierVersion(Stage::EarlierAside, &recovery.notes);
    return recovery;
  }
  if (found != Stage::Complete) {
    recovery.result = RecoverEarlierVersion(found, &recovery.notes);
    return recovery;
  }
  // Cut off once the new file (and the copy of a kept original) was whole on the card: the
  // song, perhaps partly overwritten, is finished from the new file. A done name that does
  // not prove itself (a removal cut off, which fsck leaves empty, short or with another
  // file's clusters) was never used: the song is whole, and only the scratch files go.
  File done;
  if (!done.OpenRead(m_paths.done) || !done.DropCache()) {
    recovery.result = Result::Failed(QStringLiteral("cannot read the new file"), done.Error());
    return recovery;
  }
  FileError error;
  m_proof = ProofIn(done, m_song, Sealed::NewFile, &error);
  done.Close();
  m_copying = IsPlainFile(m_paths.copy);
  if (m_proof.checksum.isEmpty() && error.errorCode != 0) {
    recovery.result = Result::Failed(QStringLiteral("cannot read the new file"), error);
    return recovery;
  }
  if (m_proof.checksum.isEmpty()) {
    // The copy of a kept original, whole once the done name was given, says which: a song
    // that still holds the original's bytes was not replaced.
    m_kept = m_copying ? CopyProof() : Proof{};
    if (m_kept.checksum.isEmpty() || SongHolds(m_kept)) {
      recovery.result = RemoveScratch(QStringLiteral("cannot remove the scratch files"));
      return recovery;
    }
  }
  m_earlierBackup = IsPlainFile(m_paths.backup);
  m_keep = KeepOriginal();
  if (!m_proof.checksum.isEmpty()) {
    // A song that already holds the new file is not written again.
    if (!SongHolds(m_proof)) recovery.result = Overwrite();
    if (!recovery.result.Ok()) return recovery;
    if (IsPlainFile(m_paths.fresh)) RemoveFile(m_paths.fresh, &error);
  }
  recovery.notes = Finish();
  return recovery;
}
