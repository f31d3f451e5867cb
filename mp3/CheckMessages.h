// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The messages of a check run: the checker posts the per-file ones, the check job the rest.

#include "platform/Messages.h"

// The progress events; each is also the QEvent type that carries it.
enum CheckMessage : int {
  WM_CHECK_LOG = WM_APP,
  WM_CHECK_ALERT = WM_APP + 1,
  WM_CHECK_STATUS = WM_APP + 2,
  WM_CHECK_PROGRESS = WM_APP + 3,
  WM_FILE_STATUS = WM_APP + 4,
  WM_FILE_PROGRESS = WM_APP + 5,
  WM_CHECK_FINISHED = WM_APP + 6,  // the run's last event: the worker has ended
};

// The worker's synchronous requests to the receiver's thread.
enum CheckRequest : int {
  WM_QUERY_KEEP_ORIGINALS = WM_APP + 0x10,  // answer: whether the keep-originals box is checked
  WM_REPORT_FILE_ERROR = WM_APP + 0x11,     // text: the file-error report; answered once it was shown
};
