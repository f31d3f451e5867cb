// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One run per card: a lock on the card's root folder that the kernel holds for this process
// until it is released or the process ends, however it ends (a kill too).

#include <QByteArray>

class CardLock {
public:
  CardLock() = default;
  ~CardLock() { Release(); }
  CardLock(const CardLock&) = delete;
  CardLock& operator=(const CardLock&) = delete;

  // Takes the lock on the folder at `root` without waiting: false when another holder has it,
  // in this process or another, of this user or another. A folder that cannot be opened, or
  // whose file system takes no lock, is not held and not refused: the run meets it as it is.
  bool Take(const QByteArray& root);
  void Release();

private:
  int m_fd = -1;
};
