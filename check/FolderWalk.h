// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The walk over a folder and every folder below it, in the file system's own order, that the
// counting pass and the checking pass both make.

#include "platform/FileFind.h"

#include <QByteArray>

#include <functional>
#include <vector>

// What a walk does along the way; each step may be left empty but `file`.
struct WalkSteps {
  std::function<bool()> goOn;                             // asked before every entry
  std::function<void(const QByteArray& folder)> listing;  // before a folder is listed
  // A folder that cannot be listed, or whose listing broke off after the entries already met.
  std::function<void(const QByteArray& folder, int error)> unreadable;
  std::function<void(const FileFind& entry)> file;  // every entry that is not a folder or a link
  std::function<void(const FileFind& entry)> link;  // a link, which is never followed
};

// Walks `folder` on the card at `root`; folders on `path`, from the root down, are not entered
// again, so a folder mounted below itself cannot make the walk endless. Links are not followed:
// what they lead to may lie outside the card.
void WalkFolder(const QByteArray& root, const QByteArray& folder, std::vector<FolderId>& path, const WalkSteps& steps);
bool IsMp3Name(const QByteArray& name);
// Whether a folder may be entered from `path`; adds it if so.
bool EnterFolder(const FileFind& entry, std::vector<FolderId>& path);
