// SPDX-License-Identifier: GPL-3.0-or-later
#include "check/CheckJob.h"

#include <chrono>
#include <system_error>

CheckJob::~CheckJob() {
  // Nothing of the job may go while its worker still runs.
  Wait();
}

void CheckJob::SetListener(QObject* receiver, CheckListener* listener) {
  dialog = MessageTarget::For(receiver, [this, listener](QEvent* event) { Deliver(*listener, event, m_summary); });
  checker.Prepare(dialog);
}

void CheckJob::Wait() {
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
  if (windowPauses) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

bool CheckJob::StartWorker() {
  Wait();  // the last run's worker has made its last act
  // Busy from here on, before the thread exists, so a second start is always refused.
  busy = true;
  runFlag = 1;
  checker.windowPauses = windowPauses;
  try {
    threadHandle = std::thread(CheckThreadProc, this);
  } catch (const std::system_error&) {
    busy = false;
    return false;
  }
  return true;
}

void CheckJob::Finish() {
  m_counts.stopped = runFlag == 0 && m_counts.checkedFiles < m_counts.totalFiles;
  m_summary = m_counts;
  busy = false;  // first, so that the listener hears of the end from an idle job
  if (dialog) dialog->Post(WM_CHECK_FINISHED, 0);
}
