#pragma once
// The record that the window and the worker of a check run share.

#include "mp3/Mp3Checker.h"
#include "platform/Messages.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

struct CheckJob {
  CheckJob() = default;
  ~CheckJob();
  CheckJob(const CheckJob&) = delete;
  CheckJob& operator=(const CheckJob&) = delete;

  // Posts one log line, its own copy of the text.
  void PostLog(const QString& text) const;

  std::atomic<int> runFlag{0};   // 1: the run may go on; 0: stop
  std::atomic<bool> busy{false};  // a run is under way
  std::uint32_t threadId = 0;
  std::thread threadHandle;
  QByteArray rootPath;  // the card's root folder, as the file system names it
  std::shared_ptr<MessageTarget> dialog;
  int totalFiles = 0;
  int checkedFiles = 0;
  Mp3Checker checker;
};
