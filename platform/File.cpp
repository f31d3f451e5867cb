// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/File.h"

#include "platform/Faults.h"
#include "platform/Folder.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

// Wraps one POSIX descriptor, and a few calls on paths, so that a failure comes back as a plain
// value with its error code kept. OpenRead, CreateWrite, CreateNew and OpenWrite end in Open,
// which first closes the file held before; Read, Write and the rest then work on m_fd. Fail stores
// the code that Error() pairs with m_path, and a later success does not clear it. RenameNoReplace
// and RemoveFile fill the caller's FileError instead, with code 0 on success. Where Faults::Hit
// answers true, the operation reports EIO.
QString FileError::Cause() const {
  switch (errorCode) {
    // NotAFile is -1, which is no errno value, so strerror has no text for it.
    case NotAFile: return QStringLiteral("Not a regular file");
  }
  return QString::fromLocal8Bit(std::strerror(errorCode));
}

QString FileError::Report() const {
  return QStringLiteral("%1 could not be opened: %2").arg(DisplayPath(path), Cause());
}

QString DisplayPath(const QByteArray& path) {
  return DisplayText(QFile::decodeName(path));
}

namespace {
bool IsControl(QChar c) {
  return c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() <= 0x9f);
}
}  // namespace

QString DisplayText(const QString& text) {
  if (std::none_of(text.begin(), text.end(), IsControl)) return text;
  // Backslashes are doubled only in a text that has escapes: ordinary names print as they are,
  // and in an escaped text every backslash begins an escape, so it reads back one way only.
  QString shown;
  for (QChar c : text) {
    // Tab, newline and return come before the IsControl test, which matches them too. That test
    // ends at 0x9f, so two hex digits are enough: ESC shows as \x1b.
    if (c == u'\\') shown += QStringLiteral("\\\\");
    else if (c == u'\t') shown += QStringLiteral("\\t");
    else if (c == u'\n') shown += QStringLiteral("\\n");
    else if (c == u'\r') shown += QStringLiteral("\\r");
    else if (IsControl(c)) shown += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QChar(u'0'));
    else shown += c;
  }
  return shown;
}

QByteArray FileNameOf(const QByteArray& path) {
  // Without a slash lastIndexOf gives -1 and the name starts at 0; "a/b/" gives an empty name.
  return path.mid(path.lastIndexOf('/') + 1);
}

QByteArray FolderOf(const QByteArray& path) {
  const qsizetype slash = path.lastIndexOf('/');
  // For "/song" the slash is at 0 and left(0) would be empty, so the root is named outright.
  return slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
}

File::~File() {
  Close();
}

// Returns false so that callers can write "succeeded || Fail(errno)" and have the code stored on
// the way out.
bool File::Fail(int errorCode) {
  m_errorCode = errorCode;
  return false;
}

// The code is passed in because ::close may change errno. With m_fd at -1, a later Close cannot
// close a number that has since gone to another file.
bool File::Refuse(int errorCode) {
  ::close(m_fd);
  m_fd = -1;
  return Fail(errorCode);
}

bool File::Open(const QByteArray& path, int flags) {
  Close();
  // Set after Close, which still uses the old path, and before the open, so that Error() names the
  // file even when opening fails.
  m_path = path;
  m_fd = ::open(path.constData(), flags | O_CLOEXEC, 0644);
  return m_fd >= 0 || Fail(errno);
}

bool File::OpenPlain(const QByteArray& path, int flags) {
  // Without O_NONBLOCK a pipe named like a song would hold the run forever.
  if (!Open(path, flags | O_NONBLOCK)) return false;
  struct stat st {};
  // Asks the open descriptor, not the path, so the answer holds for the very file that will be
  // used.
  int error = ::fstat(m_fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : FileError::NotAFile;
  // Clears O_NONBLOCK again; F_SETFL leaves the access mode as it was opened.
  if (error == 0 && ::fcntl(m_fd, F_SETFL, 0) != 0) error = errno;
  return error == 0 || Refuse(error);
}

bool File::OpenRead(const QByteArray& path) {
  return OpenPlain(path, O_RDONLY);
}

bool File::CreateWrite(const QByteArray& path) {
  return Open(path, O_WRONLY | O_CREAT | O_TRUNC);
}

bool File::CreateNew(const QByteArray& path) {
  return Open(path, O_WRONLY | O_CREAT | O_EXCL);
}

bool File::OpenWrite(const QByteArray& path) {
  // O_NOFOLLOW bars a link only as the last component; links among the folders above it are
  // followed.
  return OpenPlain(path, O_WRONLY | O_NOFOLLOW);
}

std::int64_t File::Read(void* buffer, std::size_t size) {
  int error = Faults::Hit(FaultPoint::Read, m_path) ? EIO : 0;
  while (error == 0) {
    ssize_t n = ::read(m_fd, buffer, size);
    // May be fewer bytes than asked for: only 0 means the end. A call interrupted by a signal is
    // repeated.
    if (n >= 0) return n;
    if (errno != EINTR) error = errno;
  }
  Fail(error);
  return -1;
}

bool File::Write(const void* data, std::size_t size) {
  if (Faults::Hit(FaultPoint::Write, m_path)) return Fail(EIO);
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(m_fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errno);
    // Taken as a full device; going round again without progress might never end.
    if (n == 0) return Fail(ENOSPC);
    // Of 10 bytes with 4 taken, the next round writes 6 from p + 4. After a failure the part
    // already taken stays in the file.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool File::Flush() {
  if (Faults::Hit(FaultPoint::Flush, m_path)) return Fail(EIO);
  return ::fsync(m_fd) == 0 || Fail(errno);
}

bool File::DropCache() {
  // posix_fadvise returns its error code and does not set errno; a length of 0 reaches to the end
  // of the file.
  const int error = ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_DONTNEED);
  return error == 0 || Fail(error);
}

bool File::Seek(std::uint64_t position) {
  if (Faults::Hit(FaultPoint::Seek, m_path)) return Fail(EIO);
  const auto offset = static_cast<off_t>(position);
  return ::lseek(m_fd, offset, SEEK_SET) == offset || Fail(errno);
}

bool File::Truncate(std::uint64_t length) {
  if (Faults::Hit(FaultPoint::Truncate, m_path)) return Fail(EIO);
  // The file position does not move, so writing on at the new end needs a Seek first.
  return ::ftruncate(m_fd, static_cast<off_t>(length)) == 0 || Fail(errno);
}

std::uint64_t File::Position() const {
  off_t pos = ::lseek(m_fd, 0, SEEK_CUR);
  return pos < 0 ? 0 : static_cast<std::uint64_t>(pos);
}

std::uint64_t File::Length() const {
  struct stat st {};
  return ::fstat(m_fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

FileStamp File::Stamp() const {
  struct stat st {};
  if (::fstat(m_fd, &st) != 0) return {};
  // Seconds are widened before the product: 2 s and 5 ns give 2000000005.
  return {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size), std::uint64_t(st.st_nlink),
          std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

bool File::Close() {
  if (m_fd < 0) return true;
  int result = ::close(m_fd);
  // Saved before Faults::Hit runs, since calls in between may change errno.
  int error = errno;
  m_fd = -1;
  // Asked after the real close, so a simulated failure leaves no descriptor open.
  if (Faults::Hit(FaultPoint::Close, m_path)) return Fail(EIO);
  return result == 0 || Fail(error);
}

namespace {
// The system's error code of renaming `from` to `to`, 0 when it was renamed.
int RenameError(const QByteArray& from, const QByteArray& to) {
  if (Faults::Hit(FaultPoint::Rename, from)) return EIO;
  // Check and rename are one step in the kernel here, so nothing can appear at `to` in between.
  if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) return 0;
  // FUSE cards (exFAT, FAT) and network file systems refuse the flag itself.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // Race left: a file made at `to` by another program between this look and the rename is replaced.
  struct stat st {};
  // lstat, so that even a dangling link counts as taking the name.
  if (::lstat(to.constData(), &st) == 0) return EEXIST;
  // Only ENOENT shows that the name is free; after another failure the rename is not tried.
  if (errno != ENOENT) return errno;
  return ::rename(from.constData(), to.constData()) == 0 ? 0 : errno;
}
}  // namespace

bool RenameNoReplace(const QByteArray& from, const QByteArray& to, FileError* error) {
  *error = {RenameError(from, to), from};
  return error->errorCode == 0;
}

bool RemoveFile(const QByteArray& path, FileError* error) {
  *error = {Faults::Hit(FaultPoint::Remove, path) ? EIO : ::unlink(path.constData()) == 0 ? 0 : errno, path};
  return error->errorCode == 0;
}

bool IsPlainFile(const QByteArray& path) {
  struct stat st {};
  return ::lstat(path.constData(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsWritableFileSystem(const QByteArray& path) {
  struct statvfs fs {};
  // A file system that cannot be asked counts as writable.
  return ::statvfs(path.constData(), &fs) != 0 || (fs.f_flag & ST_RDONLY) == 0;
}

std::int64_t FreeSpace(const QByteArray& folder) {
  struct statvfs fs {};
  // Some FUSE file systems report no size at all: then nothing can be told.
  if (::statvfs(folder.constData(), &fs) != 0 || fs.f_blocks == 0) return -1;
  // f_bavail leaves out blocks reserved for root and counts in f_frsize units: 1000 blocks of 4096
  // give 4096000 bytes.
  return static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize);
}

long NameLimit(const QByteArray& folder) {
  const long limit = ::pathconf(folder.constData(), _PC_NAME_MAX);
  // pathconf gives -1 both for an error and for no limit; 255 stands in for either.
  return limit > 0 ? limit : 255;
}

bool SyncFolderOf(const QByteArray& path, FileError* error) {
  return SyncFolder(FolderOf(path), error);
}
