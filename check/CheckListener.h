// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What a front end hears of a check run: its events, on the front end's own thread, in the run's
// order, and its summary at the end.

#include "mp3/CheckMessages.h"

#include <QString>

// What became of one song (WM_SONG_DONE); CutOff: the run ended during its check or repair.
enum class SongOutcome { Fine, NeedsRepair, Repaired, Unreadable, Unrepaired, MacosFile, MacosFileRemoved, CutOff };

// What a finished run did, for the front end's closing words and murvel-cli's exit code.
struct CheckSummary {
  int totalFiles = 0;         // songs the counting pass found
  int checkedFiles = 0;       // songs judged
  int repaired = 0;           // songs re-encoded, or whose interrupted repair was finished
  int needRepair = 0;         // faulty songs, or interrupted repairs, left as they were (lookOnly)
  int unreadable = 0;         // songs that could not be read
  int unrepaired = 0;         // songs that could not be repaired
  int macosFiles = 0;         // macOS metadata files met as songs, left on the card
  int macosFilesRemoved = 0;  // macOS metadata files met as songs, removed
  int unreadableFolders = 0;  // folders that could not be read
  int skippedFolders = 0;     // CD folders passed over for sharing a digit with another
  int links = 0;              // links to songs or folders, left as they are
  int foldersSorted = 0;      // folders put into play order, or whose interrupted sort was finished
  int foldersOutOfOrder = 0;  // folders out of play order, or an interrupted sort, left as they were
  int foldersUnsorted = 0;    // folders that could not be put into play order
  int notChecked = 0;         // songs the run did not come to, or whose check was cut short
  bool stopped = false;       // the run was stopped before its last song
  bool cardGone = false;      // the card was removed during the run, which stopped it
  bool lookOnly = false;      // nothing was changed: a dry run, or a read-only card
  bool cardInUse = false;     // another run held the card: this one touched nothing

  // Files and folders that leave the card short of conforming.
  int Unresolved() const {
    return needRepair + unreadable + unrepaired + macosFiles + unreadableFolders + skippedFolders + links + notChecked +
           foldersOutOfOrder + foldersUnsorted;
  }
  // One line for the user, e.g. "4 songs checked: 1 repaired, 1 could not be read"; the
  // troubles only where there were any.
  QString Text() const;
};

class CheckListener {
public:
  virtual ~CheckListener() = default;
  // Every event of a run (mp3/CheckMessages.h) but the last, in the run's order.
  virtual void OnRunEvent(const RunEvent& event) = 0;
  // The run's last call: the worker has ended and everything it posted has been heard.
  virtual void OnCheckFinished(const CheckSummary& summary) = 0;
};
