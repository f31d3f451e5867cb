// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Threads that may fail to start, as a value rather than an exception.

#include <functional>
#include <thread>

// Starts `routine` on `thread`; false, with the system's error code in `error`, when the
// system has no thread to give.
bool StartThread(std::thread& thread, std::function<void()> routine, int* error);
