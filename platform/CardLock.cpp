// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/CardLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

bool CardLock::Take(const QByteArray& root) {
  Release();
  // A folder opened for reading only: a read-only card, and a card of another user that this
  // one may read, are locked alike. The kernel keeps a lock on a folder itself, also where FUSE
  // serves the card (no card driver is asked), so it holds between the runs of one machine.
  const int fd = ::open(root.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    m_fd = fd;
    return true;
  }
  const bool held = errno == EWOULDBLOCK;
  ::close(fd);
  return !held;
}

void CardLock::Release() {
  // Closing the folder's only descriptor drops the lock.
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}
