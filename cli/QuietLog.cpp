// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/QuietLog.h"

#include "mp3/CheckMessages.h"

QStringList QuietLog::Lines(const RunEvent& line) {
  if (!m_quiet) return {line.text};
  switch (line.kind) {
    case LINE_SONG:
      m_song = line.text;
      m_subject = line.subject;
      return {};
    case LINE_CD_FOLDER:
    case LINE_END: m_song.clear(); return {};
    default: break;
  }
  // A line about another song or a folder than the one named last stands on its own.
  const bool ofTheSong = line.kind != LINE_FOLDER && (line.subject.isEmpty() || line.subject == m_subject);
  QStringList lines;
  if (!m_song.isEmpty() && ofTheSong) lines << m_song;
  m_song.clear();
  return lines << line.text;
}
