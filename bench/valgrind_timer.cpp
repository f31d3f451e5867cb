// SPDX-License-Identifier: GPL-3.0-or-later
// Preloaded under callgrind only: FFmpeg's libraries pull in libhwy, whose start-up asks the
// processor for rdtscp, which valgrind 3.19 cannot run. This answers in its place.
namespace hwy::platform {
double TimerResolution();
double TimerResolution() {
  return 1e-9;
}
}  // namespace hwy::platform
