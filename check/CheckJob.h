// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The record that the window and the worker of a check run share.

#include "check/EventOrder.h"
#include "check/FolderWalk.h"
#include "check/RepairPool.h"
#include "mp3/Mp3Checker.h"
#include "platform/FileFind.h"
#include "platform/Messages.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

struct CheckJob {
  CheckJob() = default;
  ~CheckJob();
  CheckJob(const CheckJob&) = delete;
  CheckJob& operator=(const CheckJob&) = delete;

  // Posts one log line, its own copy of the text.
  void PostLog(const QString& text) const;
  void Post(int message, const QString& text) const;
  void Post(int message, int value) const;
  // Where the walk posts: its stretch of the run's events, else the window.
  MessageTarget* Out() const { return events ? events.get() : dialog.get(); }

  // Accepts a run and starts the worker on it; false, and not busy, when no thread could start.
  bool StartWorker();

  // The walk of one run, on the worker thread.
  void CheckCdFolder(const QByteArray& root, const FolderId& rootId, int digit);
  void CheckFolder(const QByteArray& folder, std::vector<FolderId>& path);
  // Puts right what interrupted re-encodings left in the folder, before its songs are judged.
  void PutRightFolder(const QByteArray& folder);
  void CheckFile(const QByteArray& name, const QByteArray& filePath);
  // Hands a faulty song to a free repair worker; its lines keep their place in the log.
  void RepairAside(const QByteArray& filePath, const QString& shown);
  // The song numbered `number` of the run is done: the overall state, then the pause.
  void FileDone(MessageTarget* target, int number) const;
  void Pause(int milliseconds) const;

  std::atomic<int> runFlag{0};    // 1: the run may go on; 0: stop
  std::atomic<bool> busy{false};  // a run is under way
  std::thread threadHandle;
  QByteArray rootPath;  // the card's root folder, as the file system names it
  std::shared_ptr<MessageTarget> dialog;
  int totalFiles = 0;
  int checkedFiles = 0;
  Mp3Checker checker;

  bool dryRun = false;      // probe and judge only: nothing on the card is touched
  bool readOnly = false;    // the card cannot be written: checked as with dryRun
  QByteArray cardRoot;      // the root of the run under way, without a final separator
  int unresolvedFiles = 0;  // files or folders of the last run left unread, faulty or unrepaired
  int jobs = 1;             // songs repaired side by side; with 1, each inside the walk

  // With several workers, the walk's stretch of the run's events; else empty.
  std::shared_ptr<MessageTarget> events;
  std::shared_ptr<EventOrder> order;
  RepairPool pool;
  std::atomic<int> failedRepairs{0};  // by the workers, added to unresolvedFiles at the end
};

// The worker thread's routine: one check run over the card.
void CheckThreadProc(CheckJob* job);
// The MP3 files in a folder and all folders below it, on the card at `root`, with each song an
// interrupted re-encoding left without its name; folders on `path` are not entered again.
// Each folder that cannot be read adds 1 to `unread`.
int CountMp3Files(const QByteArray& root, const QByteArray& folder, std::vector<FolderId>& path, int& unread);
