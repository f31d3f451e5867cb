// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// How a repaired song takes the place of the original on the card, so that no moment leaves
// the song missing or cut short: the stages a replacement goes through, each with its step
// forward and its step back, for the repair and for the recovery of an interrupted one alike.

#include "mp3/CheckResult.h"
#include "platform/File.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>

// What a replacement leaves beside a song Song.mp3 on the card, by name: the new file while it
// is written (Song.mp3.murvel-new), the original (Song.mp3.old) and an earlier run's backup while
// the new file is not yet in place (Song.mp3.old.earlier). None is an MP3 name.
inline constexpr char NewFileSuffix[] = ".murvel-new";
inline constexpr char BackupSuffix[] = ".old";
inline constexpr char EarlierSuffix[] = ".earlier";

// Those three names beside the song at `song`.
struct ScratchPaths {
  explicit ScratchPaths(const QByteArray& song)
      : fresh(song + NewFileSuffix), backup(song + BackupSuffix), earlier(backup + EarlierSuffix) {}
  QByteArray fresh, backup, earlier;
};

// The song a replacement's new file or earlier backup (a name or a path) would belong to;
// empty for any other name.
QByteArray SongOfScratchName(const QByteArray& name);

class Replacement {
public:
  // In the order a repair goes through them; each is told apart on the card by its names.
  enum class Stage {
    Untouched,     // the song under its name, nothing of a repair beside it
    Writing,       // + the new file, complete once it is synced
    EarlierAside,  // + an earlier run's backup under its scratch name, if there was one
    SongAside,     // the song is the backup, the new file beside it
    Swapped,       // the new file has the song's name
  };
  enum class Recovery { Nothing, PutRight, Failed };

  // `keepOriginals` is read when the song is set aside; without one, originals are kept.
  Replacement(const QByteArray& song, const std::atomic<bool>* keepOriginals);

  // Where an interrupted replacement of this song stands, by the names on the card.
  Stage FindOnCard();
  Stage At() const { return m_stage; }
  const ScratchPaths& Paths() const { return m_paths; }

  // Untouched to Writing: the new file is created for writing, beside the song.
  bool Begin(File& fresh);
  // Writing to Swapped: the complete new file is synced, then takes the song's name, and the
  // folder is synced. `source`, the song's own open file, is closed before the song moves.
  StepResult Commit(File& fresh, File& source);
  // After Swapped: the earlier backup goes, and the original unless it is kept. A backup that
  // cannot go stays, which loses nothing: a log line for each.
  QStringList Finish();
  // Back to Untouched, stage by stage; where a step back fails, the card stays at a stage a
  // later run recovers from, and the text (to add to the cause) says what is left.
  QString Undo();

  // Puts right what an interrupted replacement left: back to the original before the song was
  // set aside, forward to the new file after. `notes` gets the log lines of Finish. With
  // `lookOnly`, only tells whether there is anything to put right.
  Recovery Recover(bool lookOnly, QString* failure, QStringList* notes);

private:
  bool StepBack(FileError* error);
  // Whether the original stays as the backup, as the setting stands now.
  bool KeepOriginal() const { return !m_keepOriginals || m_keepOriginals->load(); }

  QByteArray m_song;
  ScratchPaths m_paths;
  const std::atomic<bool>* m_keepOriginals;
  Stage m_stage = Stage::Untouched;
  bool m_earlierAside = false;  // an earlier backup waits under its scratch name
  bool m_keep = true;           // the original stays as the backup
};
