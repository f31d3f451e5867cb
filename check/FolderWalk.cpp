// SPDX-License-Identifier: GPL-3.0-or-later
#include "check/FolderWalk.h"

#include <algorithm>

// Walks a folder tree depth first, handing files, links and failures to the caller's steps, while
// `path` carries the identities of the folders being walked to break loops.
bool IsMp3Name(const QByteArray& name) {
  QByteArray tail = name.right(4);
  for (char& c : tail)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return tail == ".MP3";
}

bool EnterFolder(const FileFind& entry, std::vector<FolderId>& path) {
  FolderId id;
  // A folder whose identity cannot be told is refused too, as a loop through it would go
  // unnoticed.
  if (!entry.GetFolderId(&id) || std::find(path.begin(), path.end(), id) != path.end()) return false;
  path.push_back(id);
  return true;
}

void WalkFolder(const QByteArray& root, const QByteArray& folder, std::vector<FolderId>& path, const WalkSteps& steps) {
  if (steps.listing) steps.listing(folder);
  FileFind find(root);
  if (!find.FindFile(folder + "/*.*")) {
    if (find.Error() != 0 && steps.unreadable) steps.unreadable(folder, find.Error());
    return;
  }
  // `more` tells whether another entry follows, so the last one is still handled after it turns
  // false.
  for (bool more = true; more && (!steps.goOn || steps.goOn());) {
    more = find.FindNextFile();
    if (find.IsDots()) continue;
    if (find.IsLink()) {
      if (steps.link) steps.link(find);
    } else if (!find.IsDirectory()) {
      steps.file(find);
    } else if (EnterFolder(find, path)) {
      WalkFolder(root, find.GetFilePath(), path, steps);
      // Only ancestors stay on `path`.
      path.pop_back();
    }
  }
  // A listing that broke off is no end of the folder: the entries after the break are not met.
  if (find.Error() != 0 && steps.unreadable) steps.unreadable(folder, find.Error());
}
