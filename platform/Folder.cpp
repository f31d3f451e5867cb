// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Folder.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

// Makes, removes, syncs and examines folders with direct system calls. The calls that take a
// FileError overwrite it each time, with code 0 on success, and return whether it is 0. The checks
// that take only a path use lstat, so a link is judged as itself.
bool MakeFolder(const QByteArray& path, FileError* error) {
  *error = {::mkdir(path.constData(), 0755) == 0 ? 0 : errno, path};
  return error->errorCode == 0;
}

bool RemoveFolder(const QByteArray& path, FileError* error) {
  *error = {::rmdir(path.constData()) == 0 ? 0 : errno, path};
  return error->errorCode == 0;
}

bool SyncFolder(const QByteArray& folder, FileError* error) {
  *error = {0, folder};
  const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // errno is read here because the ::close below may change it.
  if (fd < 0 || ::fsync(fd) != 0) error->errorCode = errno;
  if (fd >= 0) ::close(fd);
  return error->errorCode == 0;
}

bool IsPlainFolder(const QByteArray& path) {
  struct stat st {};
  return ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const QByteArray& path) {
  struct stat st {};
  return ::lstat(path.constData(), &st) == 0;
}

std::int64_t AllocationUnit(const QByteArray& folder) {
  struct statvfs fs {};
  if (::statvfs(folder.constData(), &fs) != 0 || fs.f_bsize == 0) return 4096;
  return static_cast<std::int64_t>(fs.f_bsize);
}
