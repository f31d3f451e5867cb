// SPDX-License-Identifier: GPL-3.0-or-later
#include "mp3/Replacement.h"

#include "platform/Faults.h"

namespace {
QString Because(const QString& what, const FileError& error) {
  return QStringLiteral("%1: %2").arg(what, error.Cause());
}

QString Shown(const QByteArray& path) {
  return DisplayPath(FileNameOf(path));
}
}  // namespace

QByteArray SongOfScratchName(const QByteArray& name) {
  static const QByteArray earlierSuffix = QByteArray(BackupSuffix) + EarlierSuffix;
  QByteArray song;
  if (name.endsWith(NewFileSuffix)) song = name.chopped(static_cast<qsizetype>(qstrlen(NewFileSuffix)));
  else if (name.endsWith(earlierSuffix)) song = name.chopped(earlierSuffix.size());
  return song;
}

Replacement::Replacement(const QByteArray& song, const std::atomic<bool>* keepOriginals)
    : m_song(song), m_paths(song), m_keepOriginals(keepOriginals) {}

Replacement::Stage Replacement::FindOnCard() {
  const bool song = IsPlainFile(m_song), fresh = IsPlainFile(m_paths.fresh), backup = IsPlainFile(m_paths.backup),
             earlier = IsPlainFile(m_paths.earlier);
  m_earlierAside = earlier;
  if (fresh && song) m_stage = earlier && !backup ? Stage::EarlierAside : Stage::Writing;
  else if (fresh && backup) m_stage = Stage::SongAside;
  // A step back that failed after the new file went, before the earlier backup came back.
  else if (!fresh && song && earlier && !backup) m_stage = Stage::EarlierAside;
  else if (!fresh && song && earlier) m_stage = Stage::Swapped;
  else m_stage = Stage::Untouched;  // nothing, or not a state a replacement leaves
  if (m_stage == Stage::Writing) m_earlierAside = false;
  return m_stage;
}

bool Replacement::Begin(File& fresh) {
  if (!fresh.CreateNew(m_paths.fresh)) return false;
  m_stage = Stage::Writing;
  return true;
}

StepResult Replacement::Commit(File& fresh, File& source) {
  // The new file is on the card, whole, before the original moves.
  if (!fresh.Flush() || !fresh.Close())
    return StepResult::Failed(QStringLiteral("cannot write the new file: %1").arg(fresh.Error().Cause()));
  // An earlier run's backup gives way, but waits under a scratch name until the new file has
  // the song's name, so that a failure can put it back.
  FileError error;
  if (File().OpenRead(m_paths.backup)) {
    if (!RenameNoReplace(m_paths.backup, m_paths.earlier, &error))
      return StepResult::Failed(Because(QStringLiteral("cannot move the old backup aside"), error));
    m_earlierAside = true;
  }
  m_stage = Stage::EarlierAside;
  if (!source.Close()) return StepResult::Failed(Because(QStringLiteral("cannot close the file"), source.Error()));
  Faults::Reached(FaultPoint::SetAside);
  m_keep = KeepOriginal();
  if (!RenameNoReplace(m_song, m_paths.backup, &error))
    return StepResult::Failed(Because(QStringLiteral("cannot rename the file to .old"), error));
  m_stage = Stage::SongAside;
  if (!RenameNoReplace(m_paths.fresh, m_song, &error))
    return StepResult::Failed(Because(QStringLiteral("cannot give the new file the song's name"), error));
  m_stage = Stage::Swapped;
  // The renames last only once the folder's entries are on the card.
  if (!SyncFolderOf(m_song, &error))
    return StepResult::Failed(Because(QStringLiteral("cannot write the new file"), error));
  return {};
}

QStringList Replacement::Finish() {
  QStringList notes;
  auto remove = [&notes](const QByteArray& path) {
    FileError error;
    if (!RemoveFile(path, &error))
      notes << QStringLiteral("Could not remove backup! %1 (%2)").arg(Shown(path), error.Cause());
  };
  if (m_earlierAside) remove(m_paths.earlier);
  if (!m_keep) remove(m_paths.backup);
  m_earlierAside = false;
  m_stage = Stage::Untouched;
  return notes;
}

bool Replacement::StepBack(FileError* error) {
  switch (m_stage) {
    case Stage::Untouched: return true;
    case Stage::Writing:
      if (IsPlainFile(m_paths.fresh) && !RemoveFile(m_paths.fresh, error)) return false;
      m_stage = Stage::Untouched;
      return true;
    case Stage::EarlierAside:
      if (m_earlierAside && !RenameNoReplace(m_paths.earlier, m_paths.backup, error)) return false;
      m_earlierAside = false;
      m_stage = Stage::Writing;
      return true;
    case Stage::SongAside:
      if (!RenameNoReplace(m_paths.backup, m_song, error)) return false;
      m_stage = Stage::EarlierAside;
      return true;
    case Stage::Swapped:
      if (!RenameNoReplace(m_song, m_paths.fresh, error)) return false;
      m_stage = Stage::SongAside;
      return true;
  }
  return false;
}

QString Replacement::Undo() {
  FileError error;
  while (m_stage != Stage::Untouched)
    if (!StepBack(&error)) break;
  QString left;
  if (m_stage >= Stage::SongAside) left += QStringLiteral("; the original is kept as %1").arg(Shown(m_paths.backup));
  else if (m_stage == Stage::Writing) left += QStringLiteral("; the unfinished new file could not be removed");
  if (m_stage >= Stage::EarlierAside && m_earlierAside)
    left += QStringLiteral("; the earlier backup is kept as %1").arg(Shown(m_paths.earlier));
  return left;
}

Replacement::Recovery Replacement::Recover(bool lookOnly, QString* failure, QStringList* notes) {
  const Stage found = FindOnCard();
  if (found == Stage::Untouched) return Recovery::Nothing;
  if (lookOnly) return Recovery::PutRight;
  FileError error;
  auto failed = [&](const QString& what) {
    if (failure) *failure = Because(what, error);
    return Recovery::Failed;
  };
  if (found < Stage::SongAside) {
    // Cut off before the song moved: the song is the original, the new file may be partial.
    while (m_stage != Stage::Untouched) {
      const Stage from = m_stage;
      if (StepBack(&error)) continue;
      return failed(from == Stage::Writing ? QStringLiteral("cannot remove the unfinished new file")
                                           : QStringLiteral("cannot put the earlier backup back"));
    }
    return Recovery::PutRight;
  }
  // Cut off after the song moved: the new file was synced whole before, and takes the song's
  // name if it has not yet; the folder may not say so yet.
  if ((found == Stage::SongAside && !RenameNoReplace(m_paths.fresh, m_song, &error)) || !SyncFolderOf(m_song, &error))
    return failed(QStringLiteral("cannot give the new file the song's name"));
  m_keep = KeepOriginal();
  if (notes) *notes << Finish();
  return Recovery::PutRight;
}
