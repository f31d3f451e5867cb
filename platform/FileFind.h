// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Folder enumeration with a wildcard pattern, in the file system's own order (never sorted:
// on a FAT card that is the order the player uses).

#include <QByteArray>

#include <cstdint>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

// Identifies a folder on its device, so that a walk can tell it has been there.
struct FolderId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderId&) const = default;
};

class FileFind {
public:
  // Within a card, a pattern's length is counted from the card root as from a drive root.
  explicit FileFind(QByteArray cardRoot = {}) : m_cardRoot(std::move(cardRoot)) {}
  ~FileFind();
  FileFind(const FileFind&) = delete;
  FileFind& operator=(const FileFind&) = delete;

  // Starts on "folder/mask". `*` matches any run of characters and `?` one character, letter
  // case aside; a final `*.*` matches every name. False when nothing matches, the folder cannot
  // be read, or the pattern is 260 UTF-16 units or longer: below the card root, "E:\" and
  // the path under the root count, the mount point does not.
  bool FindFile(const QByteArray& pattern);
  // Why the enumeration ended: 0 when the folder was listed to its end, else the system's error
  // code, from FindFile (the folder could not be read) or from the FindNextFile that returned
  // false (the listing broke off after the entry it made current).
  int Error() const { return m_error; }
  // Makes the next entry current; returns whether yet another follows.
  bool FindNextFile();

  bool IsDirectory() const;  // links followed
  // A symbolic link to a file or folder. One that leads nowhere is no way out of the card: it is
  // met like a file that cannot be opened.
  bool IsLink() const;
  bool IsDots() const;
  // How many names the entry has (a link is not followed); 0 when it cannot be looked at.
  std::uint64_t Links() const;
  QByteArray GetFileName() const { return m_current; }
  QByteArray GetFilePath() const;
  // The current entry's folder identity (links followed); false when it cannot be looked at.
  bool GetFolderId(FolderId* id) const;

  static bool GetFolderIdOf(const QByteArray& path, FolderId* id);
  // Whether the folder that was `id` at `path` can no longer be reached: its file system gone
  // (a card pulled from its reader, its FUSE daemon ended), the folder removed, or another one
  // in its place (a mount point left behind).
  static bool IsFolderGone(const QByteArray& path, const FolderId& id);

private:
  // What the current entry's lstat and stat said, each asked once: a run asks several
  // questions of every entry, and a FUSE card answers each with a round trip.
  struct Looked {
    bool asked = false, found = false;
    struct stat st {};
  };
  const Looked& Lstat() const;
  const Looked& Stat() const;

  bool Advance();
  void Close();

  DIR* m_dir = nullptr;
  QByteArray m_cardRoot;
  QByteArray m_folder;
  QByteArray m_mask;
  QByteArray m_current;
  QByteArray m_next;
  bool m_hasNext = false;
  int m_error = 0;
  mutable Looked m_lstat, m_stat;
};
