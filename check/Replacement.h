// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// How a repaired song takes the place of the original on the card, so that no moment leaves
// the song missing or cut short, and the song keeps its entry in its folder (the player plays
// a folder in the order of its entries): the new file is written beside the song, then its
// bytes are written over the song's own file. The stages a replacement goes through, each with
// its way back or forward, serve the repair and the recovery of an interrupted one alike.

#include "mp3/CheckResult.h"
#include "platform/File.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>

// What a replacement leaves beside a song Song.mp3 on the card, by name: the new file while it
// is written (Song.mp3.murvel-new) and once it is complete (Song.mp3.murvel-done; a seal at its
// end gives its length, a checksum of all of it and the song it is for), a sealed copy of
// the original while the song is overwritten (Song.mp3.murvel-old), and the kept original
// (Song.mp3.old). Song.mp3.old.earlier is an earlier backup that older versions of Murvel set
// aside while they moved the song. None is an MP3 name.
inline constexpr char NewFileSuffix[] = ".murvel-new";
inline constexpr char DoneSuffix[] = ".murvel-done";
inline constexpr char CopySuffix[] = ".murvel-old";
inline constexpr char BackupSuffix[] = ".old";
inline constexpr char EarlierSuffix[] = ".earlier";

// Those names beside the song at `song`. Where the song's name and a suffix together are too
// long for the file system, the name is shortened and carries a hash of the song's full name:
// "Long na~0123456789ab.murvel-new", still Murvel's own and still the song's alone.
struct ScratchPaths {
  explicit ScratchPaths(const QByteArray& song);
  // `nameLimit`: the folder's longest name in bytes.
  ScratchPaths(const QByteArray& song, long nameLimit);
  QByteArray fresh, done, copy, backup, earlier;
  bool backupShortened = false;  // the backup does not carry the song's full name
};

// The song (a path) that the scratch file at `path` belongs to; empty for any other name. A
// shortened name is looked up among the files of its folder.
QByteArray SongOfScratchName(const QByteArray& path);

// What the complete new file of a song must be.
struct Proof {
  std::uint64_t length = 0;
  QByteArray checksum;  // SHA-256 of its `length` bytes

  bool operator==(const Proof&) const = default;
};

// The complete new file of `song` that holds `content`, sealed as a repair leaves it.
QByteArray SealedNewFile(const QByteArray& content, const QByteArray& song);
// The copy of the original `content` of `song`, sealed as a repair leaves it.
QByteArray SealedCopy(const QByteArray& content, const QByteArray& song);

// What the tidy-up after a replacement could not do, or did otherwise than asked. It loses
// nothing: what stays on the card, the next run tidies.
struct TidyNote {
  enum class Kind {
    BackupNotRemoved,   // a backup that was to go stays
    BackupNotKept,      // the backup could not be written from the original's copy, which stays
    ScratchNotRemoved,  // a scratch file stays
    ShorterName,        // the original is kept under a shortened name
  };
  Kind kind;
  QByteArray path;
  QString cause;  // why it could not be done; none for a shorter name

  QString Line() const;  // the note as the log says it
};

class Replacement {
public:
  // In the order a repair goes through them; each is told apart on the card by its names.
  enum class Stage {
    Untouched,    // the song under its name, nothing of a repair beside it
    Writing,      // + the new file, complete once it is synced, then the original's copy if kept
    Complete,     // the new file complete under its done name: from here on only forward
    Overwriting,  // the song's bytes are being replaced by the new file's
    Overwritten,  // the song holds the new bytes; the done name and the copy wait to be tidied
    // Left only by older versions of Murvel, which moved the song aside:
    EarlierAside,  // an earlier backup under its scratch name
    SongAside,     // the song is the backup, the new file beside it
  };
  // What putting right an interrupted replacement came to: whether there was one, how it went,
  // and the notes of its tidy-up.
  struct Recovery {
    bool found = false;
    Result result;
    QList<TidyNote> notes;
  };

  // `keepOriginals` is read when the original is set aside; without one, originals are kept.
  Replacement(const QByteArray& song, const std::atomic<bool>* keepOriginals);
  // The repair of the song open as `source`: the song is written over only while it is still
  // the file it was now, with no other name.
  Replacement(const File& source, const std::atomic<bool>* keepOriginals);

  // Where an interrupted replacement of this song stands, by the names on the card.
  Stage FindOnCard();
  Stage At() const { return m_stage; }
  const ScratchPaths& Paths() const { return m_paths; }

  // Untouched to Writing: the new file is created for writing, beside the song.
  Result Begin(File& fresh);
  // Writing to Overwritten: the new file is sealed and synced, and read back from the card; the
  // original is copied aside if it is kept, and read back; the new file is marked complete, its
  // bytes are written over the song's own file, and the song is read back from the card.
  // `source`, the song's own open file, is closed on the way. CHECK_WRITE_FAILED when the card
  // holds other bytes than were written.
  Result Commit(File& fresh, File& source);
  // After Overwritten: the backup is written anew from the copy and read back (an earlier
  // backup gives way), or the copy goes with the original, and the done name goes. What cannot
  // be tidied stays, which loses nothing: a note for each, as for a backup kept under a
  // shortened name.
  QList<TidyNote> Finish();
  // Back to Untouched where the song still holds the original, after the repair came to
  // `failure`: that failure, its cause telling what is left for the next run.
  Result Undo(Result failure);

  // Puts right what an interrupted replacement left: back to the original before the new file
  // was marked complete, forward to the new file after, where it proves to be whole and the
  // song's; a song that already holds it is not written again. With `lookOnly`, only tells
  // whether there is anything to put right.
  Recovery Recover(bool lookOnly);

private:
  Result Seal(File& fresh);
  Result CopyOriginal(File& source);
  Result Overwrite();
  // The proof the original's copy carries; none when it is not whole.
  Proof CopyProof() const;
  // Whether the song, read back from the card, is what `proof` says.
  bool SongHolds(const Proof& proof) const;
  // The backup written anew from the copy, and read back.
  Result MakeBackup(const Proof& kept);
  // The scratch files go; `what` names the step in the cause when one cannot.
  Result RemoveScratch(const QString& what);
  Result RecoverEarlierVersion(Stage found, QList<TidyNote>* notes);
  // Whether the original stays as the backup, as the setting stands now.
  bool KeepOriginal() const { return !m_keepOriginals || m_keepOriginals->load(); }

  QByteArray m_song;
  ScratchPaths m_paths;
  const std::atomic<bool>* m_keepOriginals;
  Stage m_stage = Stage::Untouched;
  Proof m_proof;                 // of the new file, once sealed or found
  Proof m_kept;                  // of the original's copy, once read back from the card
  FileStamp m_begun;             // the song as the repair began
  bool m_watching = false;       // the song must still be as it began
  bool m_copying = false;        // this replacement made the copy
  bool m_earlierBackup = false;  // a backup of an earlier run gives way
  bool m_keep = true;            // the original stays as the backup
};
