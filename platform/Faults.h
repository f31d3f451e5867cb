// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A seam for tests: makes one chosen operation fail where the file system or the encoder
// cannot be made to fail for real. Disarmed, it costs a relaxed atomic load.

#include <QByteArray>

#include <functional>

enum class FaultPoint {
  Read,           // File::Read
  Write,          // File::Write
  Flush,          // File::Flush
  Seek,           // File::Seek, File::SeekToBegin
  Close,          // File::Close
  Truncate,       // File::Truncate
  Rename,         // RenameNoReplace
  Remove,         // RemoveFile
  EncoderInit,    // lame_init gives no handle
  EncoderParams,  // lame_init_params fails
  Encode,         // an encode call fails
  EncoderFlush,   // the encoder's flush fails
  ThreadStart,    // StartThread: the system has no thread to give
  SetAside,       // a repair sets the original aside (for Call only)
  ReadBack,       // a repair reads back the song it wrote over (for Call only)
};

namespace Faults {
// The (skip + 1)-th call at `point` on a path ending in `pathSuffix` fails (any path when empty).
void Arm(FaultPoint point, const QByteArray& pathSuffix = {}, int skip = 0);
void Disarm();
// True when this call is the one to fail; the fault then disarms itself.
bool Hit(FaultPoint point, const QByteArray& path = {});
// Runs `action` on the thread that next reaches `point`, in place of a failure: a test's way to
// change the world at that very moment.
void Call(FaultPoint point, std::function<void()> action);
void Reached(FaultPoint point);
}  // namespace Faults
