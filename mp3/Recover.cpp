// SPDX-License-Identifier: GPL-3.0-or-later
#include "mp3/Mp3Checker.h"

// A re-encoding changes the card in this order: the new file is written and synced under its
// scratch name; an earlier backup moves to its scratch name; the song becomes the backup; the
// new file takes the song's name; the earlier backup, and the backup unless kept, go. Each
// state a kill can leave is told apart by which of these names are there.
Mp3Checker::Recovery Mp3Checker::Recover(const QByteArray& songPath, bool lookOnly, QString* failure) {
  const ScratchPaths scratch(songPath);
  const QByteArray& newPath = scratch.fresh;
  const QByteArray& backupPath = scratch.backup;
  const QByteArray& earlierPath = scratch.earlier;
  const bool song = IsPlainFile(songPath), fresh = IsPlainFile(newPath), backup = IsPlainFile(backupPath),
             earlier = IsPlainFile(earlierPath);

  FileError error;
  auto failed = [&](const QString& what) {
    if (failure) *failure = QStringLiteral("%1: %2").arg(what, error.Cause());
    return Recovery::Failed;
  };

  if (fresh && song) {
    if (lookOnly) return Recovery::PutRight;
    // Cut off before the song moved: the song is the original, the new file may be partial.
    if (!RemoveFile(newPath, &error)) return failed(QStringLiteral("cannot remove the unfinished new file"));
    if (earlier && !backup && !RenameNoReplace(earlierPath, backupPath, &error))
      return failed(QStringLiteral("cannot put the earlier backup back"));
    return Recovery::PutRight;
  }
  if (fresh && backup) {
    if (lookOnly) return Recovery::PutRight;
    // Cut off between the two renames: the new file was synced whole before the song moved.
    if (!RenameNoReplace(newPath, songPath, &error) || !SyncFolderOf(songPath, &error))
      return failed(QStringLiteral("cannot give the new file the song's name"));
    if (earlier) RemoveBackup(earlierPath);
    const bool keep = !dialog || dialog->Send(WM_QUERY_KEEP_ORIGINALS).value_or(true);
    if (!keep) RemoveBackup(backupPath);
    return Recovery::PutRight;
  }
  if (fresh || !earlier || (backup && !song)) return Recovery::Nothing;  // not a state a re-encoding leaves
  if (lookOnly) return Recovery::PutRight;
  if (!backup) {
    // Cut off after the earlier backup moved aside, before the song did.
    if (!RenameNoReplace(earlierPath, backupPath, &error))
      return failed(QStringLiteral("cannot put the earlier backup back"));
    return Recovery::PutRight;
  }
  // Cut off after the new file took the song's name: the earlier backup has given way.
  if (!RemoveFile(earlierPath, &error)) return failed(QStringLiteral("cannot remove the earlier backup"));
  return Recovery::PutRight;
}
