// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What murvel-cli prints of the run's log lines: all of them, or with --quiet only the troubles
// and every song that needs repair or failed, each named by its "checking NAME" line first.

#include "platform/Messages.h"

#include <QString>
#include <QStringList>

class QuietLog {
public:
  explicit QuietLog(bool quiet) : m_quiet(quiet) {}

  // The lines to print for the run's next log line (a WM_CHECK_LOG event), in order.
  QStringList Lines(const RunEvent& line);

private:
  const bool m_quiet;
  QString m_song;        // the "checking NAME" line of the song the next lines are about, not yet printed
  QByteArray m_subject;  // that song
};
