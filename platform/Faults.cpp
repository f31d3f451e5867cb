// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Faults.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace {
// One fault slot serves all threads: Arm or Call fills it, replacing what was there, and a
// matching Hit or Reached empties it. The mutex guards the details, while the atomic flag lets
// callers leave before locking.
std::atomic<bool> armed{false};
std::mutex mutex;
FaultPoint armedPoint;
QByteArray armedSuffix;
int remainingSkips = 0;
std::function<void()> armedAction;
}  // namespace

void Faults::Arm(FaultPoint point, const QByteArray& pathSuffix, int skip) {
  std::lock_guard lock(mutex);
  armedPoint = point;
  armedSuffix = pathSuffix;
  remainingSkips = skip;
  armedAction = {};
  armed = true;
}

void Faults::Call(FaultPoint point, std::function<void()> action) {
  Arm(point);
  std::lock_guard lock(mutex);
  armedAction = std::move(action);
}

void Faults::Reached(FaultPoint point) {
  if (!armed.load(std::memory_order_relaxed)) return;
  std::function<void()> action;
  {
    std::lock_guard lock(mutex);
    // Checked again under the lock, since another thread may have taken the fault meanwhile;
    // without an action it is Hit's to take.
    if (!armed || point != armedPoint || !armedAction) return;
    armed = false;
    action = std::exchange(armedAction, {});
  }
  // Run with the mutex released, so the action may itself call Arm or pass other fault points
  // without deadlock.
  action();
}

void Faults::Disarm() {
  std::lock_guard lock(mutex);
  armed = false;
}

bool Faults::Hit(FaultPoint point, const QByteArray& path) {
  if (!armed.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(mutex);
  if (!armed || point != armedPoint || armedAction || !path.endsWith(armedSuffix)) return false;
  // Only matching calls count: with a skip of 2 they find 2, 1, then 0, and the third fails.
  if (remainingSkips-- > 0) return false;
  armed = false;
  return true;
}
