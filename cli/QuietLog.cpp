// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/QuietLog.h"

namespace {
bool StartsWith(const QString& line, const char* start) {
  return line.startsWith(QLatin1String(start));
}
}  // namespace

QStringList QuietLog::Lines(const QString& line) {
  if (!m_quiet) return {line};
  if (StartsWith(line, "checking ")) {
    m_song = line;
    return {};
  }
  // The run's landmarks, and lines that name their own folder or song, end a song's lines.
  const bool landmark = StartsWith(line, "Checking CD Folder Nr. ") || line == QLatin1String("Check finished!");
  if (landmark || StartsWith(line, "Could not read folder! ") || StartsWith(line, "Interrupted repair ") ||
      StartsWith(line, "Could not put right an interrupted repair! ")) {
    m_song.clear();
    return landmark ? QStringList() : QStringList{line};
  }
  // A verdict or a failure of the song whose name came last.
  QStringList lines;
  if (!m_song.isEmpty()) lines << m_song;
  m_song.clear();
  return lines << line;
}
