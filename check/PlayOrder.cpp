// SPDX-License-Identifier: GPL-3.0-or-later
#include "check/PlayOrder.h"

#include "check/FolderWalk.h"
#include "platform/FileFind.h"
#include "platform/Folder.h"

#include <QFile>
#include <QLocale>

#include <algorithm>
#include <cerrno>

namespace {
// The journal holds one path, as long as the system takes.
constexpr qsizetype JournalLimit = 4096 + 1;

// The entries of one folder, as listed, dots aside.
bool ListFolder(const QByteArray& folder, std::vector<FolderTree>* entries, FileError* error) {
  FileFind find;
  if (!find.FindFile(folder + "/*.*")) {
    *error = {find.Error(), folder};
    return find.Error() == 0;
  }
  for (bool more = true; more;) {
    more = find.FindNextFile();
    if (find.IsDots()) continue;
    entries->push_back({find.GetFileName(), IsPlainFolder(find.GetFilePath()), {}});
  }
  // A listing that broke off would leave entries behind, out of order.
  *error = {find.Error(), folder};
  return find.Error() == 0;
}

bool ReadTree(const QByteArray& folder, FolderTree* tree, std::vector<FolderId>& path, FileError* error) {
  if (!ListFolder(folder, &tree->entries, error)) return false;
  for (FolderTree& entry : tree->entries) {
    if (!entry.folder) continue;
    const QByteArray sub = folder + '/' + entry.name;
    FolderId id;
    // Entries cannot be moved out of another file system, nor a folder out of itself.
    if (!FileFind::GetFolderIdOf(sub, &id) || id.device != path.front().device ||
        std::find(path.begin(), path.end(), id) != path.end()) {
      *error = {EXDEV, sub};
      return false;
    }
    path.push_back(id);
    const bool read = ReadTree(sub, &entry, path, error);
    path.pop_back();
    if (!read) return false;
  }
  return true;
}

// Adds what `more` holds to `tree`, folders of the same name merged.
void Merge(FolderTree& tree, const FolderTree& more) {
  for (const FolderTree& entry : more.entries) {
    auto same = std::find_if(tree.entries.begin(), tree.entries.end(),
                             [&](const FolderTree& e) { return e.name == entry.name; });
    if (same == tree.entries.end()) tree.entries.push_back(entry);
    else if (same->folder && entry.folder) Merge(*same, entry);
  }
}

// The room the scratch folder and the folders made anew may take at most beside the old ones.
std::int64_t RoomFor(const FolderTree& tree, std::int64_t unit) {
  std::int64_t bytes = 64;  // "." and ".."
  // A FAT entry of 13 letters a slot, its short name and a slot to spare; exFAT's take fewer.
  for (const FolderTree& entry : tree.entries) bytes += 32 * (3 + QFile::decodeName(entry.name).size() / 13);
  std::int64_t room = (bytes + unit - 1) / unit * unit;
  for (const FolderTree& entry : tree.entries)
    if (entry.folder) room += RoomFor(entry, unit);
  return room;
}

// The entries of `folder` as listed, and those of its sub-folders; false, with the cause, when
// a folder in it cannot be read.
bool ReadFolderTree(const QByteArray& folder, FolderTree* tree, FileError* error) {
  FolderId id;
  if (!FileFind::GetFolderIdOf(folder, &id)) {
    *error = {errno, folder};
    return false;
  }
  std::vector<FolderId> path{id};
  tree->entries.clear();
  tree->folder = true;
  tree->name = FileNameOf(folder);
  return ReadTree(folder, tree, path, error);
}

QByteArray ScratchIn(const QByteArray& parent) {
  return parent + '/' + SortScratchName;
}

// The scratch folder's journal and the scratch folder go, once nothing else is in it.
bool RemoveScratch(const QByteArray& scratch, FileError* error) {
  const QByteArray journal = scratch + '/' + SortJournalName;
  if (Exists(journal) && (!RemoveFile(journal, error) || !SyncFolder(scratch, error))) return false;
  return RemoveFolder(scratch, error) && SyncFolderOf(scratch, error);
}
}  // namespace

PlayOrder::PlayOrder(std::function<void(const QString&)> log, std::function<bool()> cardGone, bool lookOnly)
    : m_log(std::move(log)),
      m_cardGone(std::move(cardGone)),
      m_lookOnly(lookOnly),
      // One order on every machine, whatever its language: a card sorted twice stays as it is.
      m_collator(QLocale(QLocale::English, QLocale::UnitedStates)) {
  m_collator.setNumericMode(true);
  m_collator.setCaseSensitivity(Qt::CaseInsensitive);
}

bool PlayOrder::Before(const FolderTree& a, const FolderTree& b) const {
  if (a.folder != b.folder) return a.folder;
  const int order = m_collator.compare(QFile::decodeName(a.name), QFile::decodeName(b.name));
  // Names the collation holds equal ("2" and "02") keep one order all the same.
  return order != 0 ? order < 0 : a.name < b.name;
}

std::vector<FolderTree> PlayOrder::Sorted(const std::vector<FolderTree>& entries) const {
  std::vector<FolderTree> sorted = entries;
  std::sort(sorted.begin(), sorted.end(), [this](const FolderTree& a, const FolderTree& b) { return Before(a, b); });
  return sorted;
}

bool PlayOrder::InOrder(const std::vector<FolderTree>& entries) const {
  for (std::size_t i = 1; i < entries.size(); ++i)
    if (Before(entries[i], entries[i - 1])) return false;
  return true;
}

void PlayOrder::Failed(const QString& line) {
  ++m_counts.failed;
  if (!m_cardGone || !m_cardGone()) m_log(line);
}

void PlayOrder::SortCdFolder(const QByteArray& root, const QByteArray& cdFolder) {
  Visit(cdFolder, root, cdFolder);
}

void PlayOrder::Visit(const QByteArray& folder, const QByteArray& scratchParent, const QByteArray& cdFolder) {
  std::vector<FolderTree> entries;
  FileError error;
  // A folder that cannot be read is named by the walk.
  if (!ListFolder(folder, &entries, &error)) return;
  // What a sort that could not be put right left stays as it is.
  std::erase_if(entries, [](const FolderTree& e) { return e.name == SortScratchName; });
  const bool inOrder = InOrder(entries);
  if (!inOrder && !m_lookOnly) {
    Sort(folder, scratchParent);
    return;
  }
  if (!inOrder) {
    ++m_counts.outOfOrder;
    m_log(QStringLiteral("play order differs from the names! %1").arg(DisplayPath(folder)));
  }
  for (const FolderTree& entry : Sorted(entries))
    if (entry.folder) Visit(folder + '/' + entry.name, cdFolder, cdFolder);
}

void PlayOrder::Sort(const QByteArray& folder, const QByteArray& scratchParent) {
  const QString shown = DisplayPath(folder);
  const auto fail = [&](const FileError& error) {
    Failed(QStringLiteral("Could not put the play order right! %1 (%2)").arg(shown, error.Cause()));
  };
  FolderTree tree;
  FileError error;
  if (!ReadFolderTree(folder, &tree, &error)) return fail(error);
  const std::int64_t unit = AllocationUnit(folder);
  const std::int64_t free = FreeSpace(folder);
  if (free >= 0 && free < RoomFor(tree, unit) + 2 * unit) return fail({ENOSPC, folder});

  const QByteArray scratch = ScratchIn(scratchParent);
  if (Exists(scratch)) return fail({EEXIST, scratch});
  if (!MakeFolder(scratch, &error)) {
    // A FUSE driver may leave the entry of a folder it could not make.
    FileError ignored;
    if (IsPlainFolder(scratch)) RemoveFolder(scratch, &ignored);
    return fail(error);
  }
  // The journal names the folder, and is on the card before anything is moved.
  {
    File journal;
    const QByteArray named = folder.mid(scratchParent.size() + 1) + '\n';
    if (!journal.CreateNew(scratch + '/' + SortJournalName) || !journal.Write(named.constData(), named.size()) ||
        !journal.Flush() || !journal.Close() || !SyncFolder(scratch, &error) || !SyncFolderOf(scratch, &error)) {
      if (journal.Error().errorCode != 0) error = journal.Error();
      journal.Close();
      FileError ignored;
      RemoveScratch(scratch, &ignored);
      return fail(error);
    }
  }
  FileError undo;
  if (!Move(folder, scratch, tree, Order::Listed, &error)) {
    // Entries moved out of a folder in its own order go back where they were.
    if (!Move(scratch, folder, tree, Order::Listed, &undo) || !RemoveScratch(scratch, &undo)) error = undo;
    return fail(error);
  }
  if (!Finish(folder, scratch, tree, &error)) {
    // The folder holds the first of its entries in play order: all out and back as they were.
    if (!Move(folder, scratch, tree, Order::Listed, &undo) || !Move(scratch, folder, tree, Order::Listed, &undo) ||
        !RemoveScratch(scratch, &undo))
      error = undo;
    return fail(error);
  }
  m_counts.sorted += Report(folder, tree);
}

bool PlayOrder::Finish(const QByteArray& folder, const QByteArray& scratch, const FolderTree& tree, FileError* error) {
  // Everything is back in the folder, on the card, before the journal goes.
  return Move(scratch, folder, tree, Order::Play, error) && SyncFolder(folder, error) && RemoveScratch(scratch, error);
}

bool PlayOrder::Move(const QByteArray& from, const QByteArray& to, const FolderTree& tree, Order order,
                     FileError* error) {
  for (const FolderTree& entry : order == Order::Play ? Sorted(tree.entries) : tree.entries) {
    const QByteArray source = from + '/' + entry.name, target = to + '/' + entry.name;
    if (!entry.folder) {
      // An entry not found was moved before the run that moves it now was interrupted.
      if (Exists(source) && !RenameNoReplace(source, target, error)) return false;
      continue;
    }
    if (!IsPlainFolder(source)) continue;
    if (!IsPlainFolder(target) && !MakeFolder(target, error)) return false;
    if (!Move(source, target, entry, order, error)) return false;
    // The entries last in the new folder, and it in its own, before the old one goes.
    if (!SyncFolder(source, error) || !SyncFolder(target, error) || !SyncFolder(to, error) ||
        !RemoveFolder(source, error))
      return false;
  }
  return true;
}

int PlayOrder::Report(const QByteArray& folder, const FolderTree& tree) {
  int count = 0;
  if (!InOrder(tree.entries)) {
    ++count;
    const auto songs = std::count_if(tree.entries.begin(), tree.entries.end(),
                                     [](const FolderTree& e) { return !e.folder && IsMp3Name(e.name); });
    m_log(QStringLiteral("Play order put right! %1 (%2 %3)")
              .arg(DisplayPath(folder))
              .arg(songs)
              .arg(songs == 1 ? QStringLiteral("song") : QStringLiteral("songs")));
  }
  for (const FolderTree& entry : Sorted(tree.entries))
    if (entry.folder) count += Report(folder + '/' + entry.name, entry);
  return count;
}

void PlayOrder::Recover(const QByteArray& parent) {
  const QByteArray scratch = ScratchIn(parent);
  if (!IsPlainFolder(scratch)) return;
  const QString shown = DisplayPath(scratch);
  FolderTree moved;
  FileError error;
  if (!ReadFolderTree(scratch, &moved, &error)) {
    Failed(QStringLiteral("Could not put right an interrupted sort! %1 (%2)").arg(shown, error.Cause()));
    return;
  }
  std::erase_if(moved.entries, [](const FolderTree& e) { return e.name == SortJournalName; });
  QByteArray named;
  {
    File journal;
    QByteArray text(JournalLimit, '\0');
    const std::int64_t size =
        journal.OpenRead(scratch + '/' + SortJournalName) ? journal.Read(text.data(), JournalLimit) : -1;
    text.truncate(std::max<std::int64_t>(size, 0));
    // Whole, and a folder below the scratch folder's own.
    if (text.endsWith('\n')) named = text.chopped(1);  // a name may hold a line break of its own
    if (named.startsWith('/') || ('/' + named + '/').contains("/../")) named.clear();
  }
  if (named.isEmpty()) {
    // Interrupted before anything was moved: only the scratch folder is left.
    if (moved.entries.empty()) {
      if (!m_lookOnly) RemoveScratch(scratch, &error);
      return;
    }
    Failed(QStringLiteral("Could not put right an interrupted sort! %1 (%2)")
               .arg(shown, QStringLiteral("it does not name its folder")));
    return;
  }
  const QByteArray folder = parent + '/' + named;
  if (m_lookOnly) {
    ++m_counts.outOfOrder;
    m_log(QStringLiteral("Interrupted sort found! %1").arg(DisplayPath(folder)));
    return;
  }
  // Whatever the interrupted run had done, the folder is emptied and filled again in order.
  FolderTree tree;
  bool done = ReadFolderTree(folder, &tree, &error);
  if (done) Merge(tree, moved);
  done = done && Move(folder, scratch, tree, Order::Listed, &error) && Finish(folder, scratch, tree, &error);
  if (!done) {
    Failed(QStringLiteral("Could not put right an interrupted sort! %1 (%2)").arg(DisplayPath(folder), error.Cause()));
    return;
  }
  ++m_counts.sorted;
  m_log(QStringLiteral("Interrupted sort put right! %1").arg(DisplayPath(folder)));
}
