// SPDX-License-Identifier: GPL-3.0-or-later
#include "check/CheckJob.h"

#include <chrono>
#include <system_error>

CheckJob::~CheckJob() {
  // Nothing of the job may go while its worker still runs.
  if (threadHandle.joinable()) threadHandle.join();
}

void CheckJob::PostLog(const QString& text) const {
  Post(WM_CHECK_LOG, text);
}

void CheckJob::Post(int message, const QString& text) const {
  if (MessageTarget* target = Out()) target->Post(message, text);
}

void CheckJob::Post(int message, int value) const {
  if (MessageTarget* target = Out()) target->Post(message, value);
}

void CheckJob::Pause(int milliseconds) const {
  if (checker.windowPauses) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

bool CheckJob::StartWorker() {
  // Busy from here on, before the thread exists, so a second start is always refused.
  busy = true;
  runFlag = 1;
  if (threadHandle.joinable()) threadHandle.join();  // the last run's worker has done its last act
  try {
    threadHandle = std::thread(CheckThreadProc, this);
  } catch (const std::system_error&) {
    busy = false;
    return false;
  }
  return true;
}
