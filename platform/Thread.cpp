// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Thread.h"

#include "platform/Faults.h"

#include <cerrno>
#include <system_error>

// Turns a thread that cannot start into a false return with its error number; an armed fault
// throws into the same handler as a real refusal.
bool StartThread(std::thread& thread, std::function<void()> routine, int* error) {
  try {
    if (Faults::Hit(FaultPoint::ThreadStart)) throw std::system_error(EAGAIN, std::generic_category());
    thread = std::thread(std::move(routine));
  } catch (const std::system_error& e) {
    *error = e.code().value();
    return false;
  }
  return true;
}
