// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// murvel-cli --json: the run as JSON Lines, one object for each song, alert, folder that could
// not be read, link and further note, and the summary last.

#include "check/CheckListener.h"

#include <QByteArray>
#include <QJsonObject>
#include <QStringList>

class JsonLog {
public:
  // The lines (each one JSON object, without its line break) for the run's next event.
  QStringList Lines(const RunEvent& event);
  // The summary's line, with the program's exit code.
  static QString SummaryLine(const CheckSummary& summary, int exitCode);
  // One object as one line: control characters, DEL and C1 escaped as \uXXXX, so that no raw
  // one reaches a terminal.
  static QString Line(const QJsonObject& object);

private:
  void StartSong(const QByteArray& song);

  QJsonObject m_song;    // the song under way, from its "checking NAME" line on
  QByteArray m_subject;  // that song
  QStringList m_lines;   // its log lines after that one
};
