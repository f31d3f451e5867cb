// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What a front end hears of a check run: typed calls on its own thread, in the run's order.

#include <QString>

class QEvent;

// What a finished run did, for the front end's closing words and murvel-cli's exit code.
struct CheckSummary {
  int totalFiles = 0;         // songs the counting pass found
  int checkedFiles = 0;       // songs judged
  int repaired = 0;           // songs re-encoded, or whose interrupted repair was finished
  int needRepair = 0;         // faulty songs, or interrupted repairs, left as they were (lookOnly)
  int unreadable = 0;         // songs that could not be read
  int unrepaired = 0;         // songs that could not be repaired
  int unreadableFolders = 0;  // folders that could not be read
  int skippedFolders = 0;     // CD folders passed over for sharing a digit with another
  bool stopped = false;       // the run was stopped before its last song
  bool lookOnly = false;      // nothing was changed: a dry run, or a read-only card

  // Files and folders that leave the card short of conforming.
  int Unresolved() const { return needRepair + unreadable + unrepaired + unreadableFolders + skippedFolders; }
  // One line for the user, e.g. "4 songs checked: 1 repaired, 1 could not be read"; the
  // troubles only where there were any.
  QString Text() const;
};

class CheckListener {
public:
  virtual ~CheckListener() = default;
  virtual void OnCheckLog(const QString& text) = 0;
  virtual void OnCheckAlert(const QString& text) = 0;
  virtual void OnCheckStatus(const QString& text) = 0;
  virtual void OnCheckProgress(int value) = 0;  // per mille
  virtual void OnFileStatus(const QString& text) = 0;
  virtual void OnFileProgress(int value) = 0;  // per mille
  // The worker waits for these two: whether to keep the original of the song being set aside,
  // and a file-error report, answered once the user has seen it.
  virtual bool OnQueryKeepOriginals() = 0;
  virtual void OnFileError(const QString& report) = 0;
  // The run's last call: the worker has ended and everything it posted has been heard.
  virtual void OnCheckFinished(const CheckSummary& summary) = 0;
};

// Hands one of a run's events to the listener's call for it; the summary goes with the last.
void Deliver(CheckListener& listener, QEvent* event, const CheckSummary& summary);
