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
Result ListFolder(const QByteArray& folder, std::vector<FolderTree>* entries) {
  FileFind find;
  if (find.FindFile(folder + "/*.*")) {
    for (bool more = true; more;) {
      more = find.FindNextFile();
      if (find.IsDots()) continue;
      entries->push_back({find.GetFileName(), IsPlainFolder(find.GetFilePath()), {}});
    }
  }
  // A listing that broke off would leave entries behind, out of order.
  if (find.Error() != 0) return Result::Failed(FileError{find.Error(), folder});
  return {};
}

Result ReadTree(const QByteArray& folder, FolderTree* tree, std::vector<FolderId>& path) {
  Result read = ListFolder(folder, &tree->entries);
  for (auto entry = tree->entries.begin(); read.Ok() && entry != tree->entries.end(); ++entry) {
    if (!entry->folder) continue;
    const QByteArray sub = folder + '/' + entry->name;
    FolderId id;
    // Entries cannot be moved out of another file system, nor a folder out of itself.
    if (!FileFind::GetFolderIdOf(sub, &id) || id.device != path.front().device ||
        std::find(path.begin(), path.end(), id) != path.end())
      return Result::Failed(FileError{EXDEV, sub});
    path.push_back(id);
    read = ReadTree(sub, &*entry, path);
    path.pop_back();
  }
  return read;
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

// The entries of `folder` as listed, and those of its sub-folders; a failure when a folder in
// it cannot be read.
Result ReadFolderTree(const QByteArray& folder, FolderTree* tree) {
  FolderId id;
  if (!FileFind::GetFolderIdOf(folder, &id)) return Result::Failed(FileError{errno, folder});
  std::vector<FolderId> path{id};
  tree->entries.clear();
  tree->folder = true;
  tree->name = FileNameOf(folder);
  return ReadTree(folder, tree, path);
}

QByteArray ScratchIn(const QByteArray& parent) {
  return parent + '/' + SortScratchName;
}

// The scratch folder's journal and the scratch folder go, once nothing else is in it.
Result RemoveScratch(const QByteArray& scratch) {
  const QByteArray journal = scratch + '/' + SortJournalName;
  FileError error;
  if ((Exists(journal) && (!RemoveFile(journal, &error) || !SyncFolder(scratch, &error))) ||
      !RemoveFolder(scratch, &error) || !SyncFolderOf(scratch, &error))
    return Result::Failed(error);
  return {};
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
  // A folder that cannot be read is named by the walk.
  if (!ListFolder(folder, &entries).Ok()) return;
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
  const auto fail = [&](const Result& failed) {
    Failed(QStringLiteral("Could not put the play order right! %1 (%2)").arg(shown, failed.cause));
  };
  FolderTree tree;
  if (const Result read = ReadFolderTree(folder, &tree); !read.Ok()) return fail(read);
  const std::int64_t unit = AllocationUnit(folder);
  const std::int64_t free = FreeSpace(folder);
  if (free >= 0 && free < RoomFor(tree, unit) + 2 * unit) return fail(Result::Failed(FileError{ENOSPC, folder}));

  const QByteArray scratch = ScratchIn(scratchParent);
  if (Exists(scratch)) return fail(Result::Failed(FileError{EEXIST, scratch}));
  FileError error;
  if (!MakeFolder(scratch, &error)) {
    // A FUSE driver may leave the entry of a folder it could not make.
    FileError ignored;
    if (IsPlainFolder(scratch)) RemoveFolder(scratch, &ignored);
    return fail(Result::Failed(error));
  }
  // The journal names the folder, and is on the card before anything is moved.
  {
    File journal;
    const QByteArray named = folder.mid(scratchParent.size() + 1) + '\n';
    if (!journal.CreateNew(scratch + '/' + SortJournalName) || !journal.Write(named.constData(), named.size()) ||
        !journal.Flush() || !journal.Close() || !SyncFolder(scratch, &error) || !SyncFolderOf(scratch, &error)) {
      if (journal.Error().errorCode != 0) error = journal.Error();
      journal.Close();
      RemoveScratch(scratch);
      return fail(Result::Failed(error));
    }
  }
  if (const Result moved = Move(folder, scratch, tree, Order::Listed); !moved.Ok()) {
    // Entries moved out of a folder in its own order go back where they were.
    Result undone = Move(scratch, folder, tree, Order::Listed);
    if (undone.Ok()) undone = RemoveScratch(scratch);
    return fail(undone.Ok() ? moved : undone);
  }
  if (const Result finished = Finish(folder, scratch, tree); !finished.Ok()) {
    // The folder holds the first of its entries in play order: all out and back as they were.
    Result undone = Move(folder, scratch, tree, Order::Listed);
    if (undone.Ok()) undone = Move(scratch, folder, tree, Order::Listed);
    if (undone.Ok()) undone = RemoveScratch(scratch);
    return fail(undone.Ok() ? finished : undone);
  }
  m_counts.sorted += Report(folder, tree);
}

Result PlayOrder::Finish(const QByteArray& folder, const QByteArray& scratch, const FolderTree& tree) {
  // Everything is back in the folder, on the card, before the journal goes.
  if (Result moved = Move(scratch, folder, tree, Order::Play); !moved.Ok()) return moved;
  if (FileError error; !SyncFolder(folder, &error)) return Result::Failed(error);
  return RemoveScratch(scratch);
}

Result PlayOrder::Move(const QByteArray& from, const QByteArray& to, const FolderTree& tree, Order order) {
  FileError error;
  for (const FolderTree& entry : order == Order::Play ? Sorted(tree.entries) : tree.entries) {
    const QByteArray source = from + '/' + entry.name, target = to + '/' + entry.name;
    if (!entry.folder) {
      // An entry not found was moved before the run that moves it now was interrupted.
      if (Exists(source) && !RenameNoReplace(source, target, &error)) return Result::Failed(error);
      continue;
    }
    if (!IsPlainFolder(source)) continue;
    if (!IsPlainFolder(target) && !MakeFolder(target, &error)) return Result::Failed(error);
    if (Result moved = Move(source, target, entry, order); !moved.Ok()) return moved;
    // The entries last in the new folder, and it in its own, before the old one goes.
    if (!SyncFolder(source, &error) || !SyncFolder(target, &error) || !SyncFolder(to, &error) ||
        !RemoveFolder(source, &error))
      return Result::Failed(error);
  }
  return {};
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
  if (const Result read = ReadFolderTree(scratch, &moved); !read.Ok()) {
    Failed(QStringLiteral("Could not put right an interrupted sort! %1 (%2)").arg(shown, read.cause));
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
      if (!m_lookOnly) RemoveScratch(scratch);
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
  Result step = ReadFolderTree(folder, &tree);
  if (step.Ok()) {
    Merge(tree, moved);
    step = Move(folder, scratch, tree, Order::Listed);
  }
  if (step.Ok()) step = Finish(folder, scratch, tree);
  if (!step.Ok()) {
    Failed(QStringLiteral("Could not put right an interrupted sort! %1 (%2)").arg(DisplayPath(folder), step.cause));
    return;
  }
  ++m_counts.sorted;
  m_log(QStringLiteral("Interrupted sort put right! %1").arg(DisplayPath(folder)));
}
