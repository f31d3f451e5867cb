// SPDX-License-Identifier: GPL-3.0-or-later
#include "check/CheckListener.h"

#include <QStringList>

// Builds the line from the counters alone: a head telling how far the run came, a colon, then the
// outcomes joined by commas in a fixed order.
QString CheckSummary::Text() const {
  // Only 1 takes the singular, so zero reads "0 songs"; wordings that do not change with the
  // number are passed twice.
  auto count = [](int n, const char* one, const char* many) {
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
  };
  // Comes first, since a run that touched nothing has zeros that would read as "0 songs checked: 0
  // repaired".
  if (cardInUse) return QStringLiteral("Not checked: another check is running on this card");
  QStringList parts;
  // Added even at zero, so that something always follows the colon.
  if (lookOnly) parts << count(needRepair, "needs repair", "need repair");
  else parts << count(repaired, "repaired", "repaired");
  // Troubles only where there were any.
  if (unreadable > 0) parts << count(unreadable, "could not be read", "could not be read");
  if (unrepaired > 0) parts << count(unrepaired, "could not be repaired", "could not be repaired");
  if (macosFiles > 0) parts << count(macosFiles, "macOS metadata file", "macOS metadata files");
  if (macosFilesRemoved > 0)
    parts << count(macosFilesRemoved, "macOS metadata file removed", "macOS metadata files removed");
  if (skippedFolders > 0) parts << count(skippedFolders, "CD folder skipped", "CD folders skipped");
  if (unreadableFolders > 0) parts << count(unreadableFolders, "folder could not be read", "folders could not be read");
  if (foldersSorted > 0) parts << count(foldersSorted, "folder sorted", "folders sorted");
  if (foldersOutOfOrder > 0) parts << count(foldersOutOfOrder, "folder out of play order", "folders out of play order");
  if (foldersUnsorted > 0) parts << count(foldersUnsorted, "folder could not be sorted", "folders could not be sorted");
  if (links > 0) parts << count(links, "link left as it is", "links left as they are");
  if (notChecked > 0) parts << count(notChecked, "not checked", "not checked");
  QString checked = count(checkedFiles, "song checked", "songs checked");
  // With 3 of 10 songs judged the head becomes "Stopped: 3 of 10 songs"; the noun follows the
  // total, and cardGone counts only together with stopped.
  if (stopped)
    checked = QStringLiteral("%1: %2 of %3")
                  .arg(cardGone ? QStringLiteral("Card removed") : QStringLiteral("Stopped"))
                  .arg(checkedFiles)
                  .arg(count(totalFiles, "song", "songs"));
  return QStringLiteral("%1: %2").arg(checked, parts.join(QStringLiteral(", ")));
}
