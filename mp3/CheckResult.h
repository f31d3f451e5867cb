// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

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
};
