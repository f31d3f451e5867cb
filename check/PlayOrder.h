// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Putting the folders of a CD folder into play order on the mounted card. The player plays a
// folder in the order of its entries, and a FAT or exFAT driver gives a new entry the first
// free slots of its folder: a folder emptied of all its entries takes them back one after the
// other, in the order they come. So a folder out of order has its entries moved out into a
// scratch folder of Murvel's own and moved back in name order. A sub-folder is never renamed or
// moved (a FAT driver through FUSE loses the contents of a folder moved so): it is made anew in
// turn and its entries are moved into it, so the whole tree below a folder out of order comes
// back in order. The folder itself stays where it is, and so its place in its own folder.
//
// What a sort leaves on the card, by name: the scratch folder ".murvel-sort" beside the tree
// it sorts (in the card's root for a CD folder, else in the CD folder), and in it the file
// ".murvel-sort-folder", which names the folder sorted and is on the card before anything is
// moved. Every entry is always under its own name in the sorted folder or in the scratch
// folder; the next run moves everything back in order before anything else.

#include "mp3/CheckResult.h"
#include "platform/File.h"

#include <QByteArray>
#include <QCollator>
#include <QString>

#include <functional>
#include <vector>

inline constexpr char SortScratchName[] = ".murvel-sort";
inline constexpr char SortJournalName[] = ".murvel-sort-folder";

// A folder's entries, with those of its sub-folders, in the order the file system lists them.
struct FolderTree {
  QByteArray name;
  bool folder = false;  // a folder, not a link to one
  std::vector<FolderTree> entries;
};

class PlayOrder {
public:
  // What became of a folder, for the run's counts.
  struct Counts {
    int sorted = 0;      // folders put into play order
    int outOfOrder = 0;  // folders out of order, or an interrupted sort, left as they are
    int failed = 0;      // folders that could not be sorted, or an interrupted sort not put right
  };

  // `log` gets each line for the user; `cardGone` tells, after a failure, whether the card was
  // removed (then nothing more is said). With `lookOnly` nothing on the card changes.
  PlayOrder(std::function<void(const QString&)> log, std::function<bool()> cardGone, bool lookOnly);

  // Finishes a sort that a run left under way in `parent`, the card's root or a CD folder.
  void Recover(const QByteArray& parent);
  // Puts every folder of the CD folder at `cdFolder`, itself included, into play order; the
  // card's root, whose order decides which folder is a CD folder, is left as it is.
  void SortCdFolder(const QByteArray& root, const QByteArray& cdFolder);
  const Counts& Done() const { return m_counts; }

  // Whether `a` plays before `b`: folders first, then by name as a file manager lists them
  // ("2 Song" before "10 Song", letters without regard to case).
  bool Before(const FolderTree& a, const FolderTree& b) const;
  // The entries in play order.
  std::vector<FolderTree> Sorted(const std::vector<FolderTree>& entries) const;

private:
  enum class Order { Listed, Play };

  // Judges `folder` and, where it is in order, its sub-folders in turn.
  void Visit(const QByteArray& folder, const QByteArray& scratchParent, const QByteArray& cdFolder);
  // Sorts the tree at `folder` through the scratch folder in `scratchParent`.
  void Sort(const QByteArray& folder, const QByteArray& scratchParent);
  // Moves every entry of `tree` found in `from` into `to`, in `order`; folders are made anew
  // in `to` and removed from `from` once empty.
  Result Move(const QByteArray& from, const QByteArray& to, const FolderTree& tree, Order order);
  // Moves everything back into `folder` in play order and removes the scratch folder.
  Result Finish(const QByteArray& folder, const QByteArray& scratch, const FolderTree& tree);
  // A line for each folder of the sorted tree whose entries were not in play order; their count.
  int Report(const QByteArray& folder, const FolderTree& tree);
  bool InOrder(const std::vector<FolderTree>& entries) const;
  void Failed(const QString& line);

  std::function<void(const QString&)> m_log;
  std::function<bool()> m_cardGone;
  bool m_lookOnly;
  QCollator m_collator;
  Counts m_counts;
};
