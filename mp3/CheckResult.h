// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/File.h"

#include <QString>

// Results of the probe, the verdict and the re-encoding: 0 for success, negative otherwise.
enum CheckResult : int {
  CHECK_OK = 0,
  CHECK_BAD_MODE = -4,
  CHECK_UNREADABLE = -5,
  CHECK_BUSY = -6,
  CHECK_RATE_LOW = -8,
  CHECK_RATE_HIGH = -9,
  CHECK_HIGH_BITRATE = -11,
  CHECK_REENCODE_FAILED = -12,
  CHECK_BAD_LAYER = -13,    // not Layer III
  CHECK_FREE_FORMAT = -14,  // free format: a player's decoder need not play it
  CHECK_DAMAGED = -15,      // bytes between frames that are neither frames nor tags
  CHECK_MACOS_FILE = -16,   // no song: the metadata macOS keeps beside a file (AppleDouble)
  // Audio of another kind under an MP3 name.
  CHECK_OTHER_FORMAT = -17,
  // The card holds other bytes than were written to it.
  CHECK_WRITE_FAILED = -18,
  // A repair given up at a stop, before the song was touched.
  CHECK_ABANDONED = -19,
};

// What an operation came to: CHECK_OK, or the kind of failure and its cause for the log.
struct Result {
  CheckResult kind = CHECK_OK;
  QString cause;

  bool Ok() const { return kind == CHECK_OK; }
  static Result Failed(QString why) { return {CHECK_REENCODE_FAILED, std::move(why)}; }
  // A step on a file that failed, told by the system's cause alone.
  static Result Failed(const FileError& error) { return Failed(error.Cause()); }
  // A step on a file that failed: what was being done, and the system's cause.
  static Result Failed(const QString& what, const FileError& error) {
    return Failed(QStringLiteral("%1: %2").arg(what, error.Cause()));
  }
};
