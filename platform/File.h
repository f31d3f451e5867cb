// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Files by their real path bytes: a name that is not valid UTF-8 is still reachable.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

// Why an operation on a file failed: the system's error code and the path.
struct FileError {
  static constexpr int NotAFile = -1;  // the path names a folder, pipe or device

  int errorCode = 0;
  QByteArray path;

  QString Cause() const;   // the system's text for the error code
  QString Report() const;  // one text naming the file and the cause, for the user
};

// A path as the user reads it; bytes that are not UTF-8 show as replacement characters, and
// control characters as DisplayText shows them.
QString DisplayPath(const QByteArray& path);
// A name or tag text as it may be printed or shown: a control character (C0, DEL, C1) shows as
// \t, \n, \r or \xHH, so that it can neither split, colour nor forge a line. A text without
// one comes back unchanged.
QString DisplayText(const QString& text);
// The last component of a path.
QByteArray FileNameOf(const QByteArray& path);
// The folder that holds what is at a path: "." for a bare name, "/" for one in the root.
QByteArray FolderOf(const QByteArray& path);

// What tells one state of a file from another: which file it is, its size, when it last
// changed, and how many names it has.
struct FileStamp {
  std::uint64_t device = 0, inode = 0, size = 0, links = 0;
  std::int64_t modified = 0;  // nanoseconds

  bool SameFile(const FileStamp& other) const {
    return device == other.device && inode == other.inode && size == other.size && modified == other.modified;
  }
};

class File {
public:
  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens an existing plain file for reading; a folder, pipe or device is refused.
  bool OpenRead(const QByteArray& path);
  // Creates the file, or truncates it, for writing.
  bool CreateWrite(const QByteArray& path);
  // Creates a file that must not exist yet, for writing; a link at the path is not followed.
  bool CreateNew(const QByteArray& path);
  // Opens an existing plain file for writing in place, keeping its content and its entry in
  // the folder; a link at the path is not followed.
  bool OpenWrite(const QByteArray& path);

  // Bytes read, 0 at the end of the file, -1 on failure.
  std::int64_t Read(void* buffer, std::size_t size);
  // Writes all of it or fails.
  bool Write(const void* data, std::size_t size);
  // Writes the file's data through to the device.
  bool Flush();
  // Forgets the file's cached pages, once flushed: what is read next comes from the device.
  bool DropCache();
  bool SeekToBegin() { return Seek(0); }
  bool Seek(std::uint64_t position);
  // Cuts the file to `length` bytes.
  bool Truncate(std::uint64_t length);
  std::uint64_t Position() const;
  std::uint64_t Length() const;
  FileStamp Stamp() const;
  bool Close();
  bool IsOpen() const { return m_fd >= 0; }

  const QByteArray& GetFilePath() const { return m_path; }
  QByteArray GetFileName() const { return FileNameOf(m_path); }
  // The failure of the last operation that failed.
  FileError Error() const { return {m_errorCode, m_path}; }

private:
  bool Fail(int errorCode);
  bool Refuse(int errorCode);  // closes a file just opened that cannot be used
  bool Open(const QByteArray& path, int flags);
  bool OpenPlain(const QByteArray& path, int flags);  // a folder, pipe or device is refused

  int m_fd = -1;
  int m_errorCode = 0;
  QByteArray m_path;
};

// Renames a file; fails when the target path is taken, never replacing it.
bool RenameNoReplace(const QByteArray& from, const QByteArray& to, FileError* error);
bool RemoveFile(const QByteArray& path, FileError* error);
// Whether a plain file is at the path (a link is not followed).
bool IsPlainFile(const QByteArray& path);
// Whether the file system holding the path takes changes; false for a read-only mount.
bool IsWritableFileSystem(const QByteArray& path);
// The bytes that can still be written in the folder's file system; -1 when it cannot be told.
std::int64_t FreeSpace(const QByteArray& folder);
// The longest name the folder's file system takes, in bytes.
long NameLimit(const QByteArray& folder);
// Writes a folder's entries through to the device, so a rename or a new file in it lasts.
bool SyncFolderOf(const QByteArray& path, FileError* error);
