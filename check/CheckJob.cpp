#include "check/CheckJob.h"

CheckJob::~CheckJob() {
  // Nothing of the job may go while its worker still runs.
  if (threadHandle.joinable()) threadHandle.join();
}

void CheckJob::PostLog(const QString& text) const {
  if (dialog) dialog->Post(WM_CHECK_LOG, text);
}
