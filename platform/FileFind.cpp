// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/FileFind.h"

#include <QFile>

#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace {
// Windows searches no pattern of MAX_PATH (260 UTF-16 units) or more, counted from a drive
// root: a card is walked here as a Windows run walks it, no deeper.
constexpr qsizetype MaxPattern = 260;

char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool Match(const char* name, const char* mask) {
  for (; *mask; ++mask, ++name) {
    if (*mask == '*') {
      while (mask[1] == '*') ++mask;
      if (!mask[1]) return true;
      for (const char* rest = name; *rest; ++rest)
        if (Match(rest, mask + 1)) return true;
      return false;
    }
    if (!*name) return false;
    if (*mask != '?' && Upper(*mask) != Upper(*name)) return false;
  }
  return !*name;
}
}  // namespace

FileFind::~FileFind() {
  Close();
}

void FileFind::Close() {
  if (m_dir) closedir(m_dir);
  m_dir = nullptr;
  m_hasNext = false;
  m_lstat = m_stat = {};
}

bool FileFind::FindFile(const QByteArray& pattern) {
  Close();
  m_error = 0;
  qsizetype units = QFile::decodeName(pattern).size();
  // "E:" stands for the card root; the path below it starts with its separator.
  if (!m_cardRoot.isEmpty() && pattern.startsWith(m_cardRoot))
    units = 2 + QFile::decodeName(pattern.mid(m_cardRoot.size())).size();
  if (units >= MaxPattern) {
    m_error = ENAMETOOLONG;
    return false;
  }
  qsizetype slash = pattern.lastIndexOf('/');
  m_folder = slash < 0 ? QByteArray(".") : pattern.left(slash);
  m_mask = pattern.mid(slash + 1);
  // "*.*" at the end also matches a name without a dot.
  if (m_mask.endsWith("*.*")) m_mask = m_mask.chopped(3) + '*';
  // A root that ends in "/" gives the same entry paths as one that does not.
  while (m_folder.size() > 1 && m_folder.endsWith('/')) m_folder.chop(1);
  if (m_folder.isEmpty()) m_folder = "/";
  m_dir = opendir(m_folder.constData());
  if (!m_dir) {
    m_error = errno;
    return false;
  }
  if (!Advance()) {
    Close();
    return false;
  }
  return true;
}

bool FileFind::Advance() {
  for (;;) {
    // readdir returns NULL at the end and on a failure alike (a bad sector in a FAT folder):
    // only errno tells a listing that broke off from a whole one.
    errno = 0;
    const dirent* entry = readdir(m_dir);
    if (!entry) {
      m_error = errno;
      return m_hasNext = false;
    }
    if (Match(entry->d_name, m_mask.constData())) {
      m_next = entry->d_name;
      return m_hasNext = true;
    }
  }
}

bool FileFind::FindNextFile() {
  if (!m_hasNext) return false;
  m_current = m_next;
  m_lstat = m_stat = {};
  return Advance();
}

const FileFind::Looked& FileFind::Lstat() const {
  if (!m_lstat.asked) {
    m_lstat.asked = true;
    m_lstat.found = lstat(GetFilePath().constData(), &m_lstat.st) == 0;
  }
  return m_lstat;
}

const FileFind::Looked& FileFind::Stat() const {
  if (m_stat.asked) return m_stat;
  // Anything but a link is what its own lstat says.
  if (Lstat().found && !S_ISLNK(m_lstat.st.st_mode)) return m_stat = m_lstat;
  m_stat.asked = true;
  m_stat.found = stat(GetFilePath().constData(), &m_stat.st) == 0;
  return m_stat;
}

QByteArray FileFind::GetFilePath() const {
  return m_folder.endsWith('/') ? m_folder + m_current : m_folder + '/' + m_current;
}

bool FileFind::IsDirectory() const {
  return Stat().found && S_ISDIR(m_stat.st.st_mode);
}

bool FileFind::IsLink() const {
  return Lstat().found && S_ISLNK(m_lstat.st.st_mode) && Stat().found;
}

std::uint64_t FileFind::Links() const {
  return Lstat().found ? std::uint64_t(m_lstat.st.st_nlink) : 0;
}

bool FileFind::IsDots() const {
  return m_current == "." || m_current == "..";
}

bool FileFind::GetFolderIdOf(const QByteArray& path, FolderId* id) {
  struct stat st {};
  if (stat(path.constData(), &st) != 0) return false;
  *id = {st.st_dev, st.st_ino};
  return true;
}

bool FileFind::IsFolderGone(const QByteArray& path, const FolderId& id) {
  struct stat st {};
  struct statvfs fs {};
  // A folder's attributes may come from a cache; its file system's state is asked of its driver
  // (a FUSE daemon), which must still be there to answer.
  if (stat(path.constData(), &st) == 0 && statvfs(path.constData(), &fs) == 0)
    return FolderId{st.st_dev, st.st_ino} != id;
  // Other failures (no permission, no memory) say nothing of where the folder is.
  switch (errno) {
    case ENOTCONN:
    case ECONNABORTED:
    case ENODEV:
    case ENXIO:
    case EIO:
    case ESTALE:
    case ENOENT:
    case ENOTDIR: return true;
  }
  return false;
}

bool FileFind::GetFolderId(FolderId* id) const {
  if (!Stat().found) return false;
  *id = {m_stat.st.st_dev, m_stat.st.st_ino};
  return true;
}
