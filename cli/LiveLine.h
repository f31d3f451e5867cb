// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// murvel-cli's live line: the run's state in one row of the terminal that standard error writes
// to, never wider than the terminal, redrawn at most ten times a second, and taken off the
// screen before any other line is printed.

#include <QElapsedTimer>
#include <QString>
#include <QTimer>

#include <cstdio>

// One whole line on `stream`; a control character in it can neither split nor colour it.
void PrintLine(std::FILE* stream, const QString& text);

class LiveLine {
public:
  // Live only where `wanted`, `stream` is a terminal and that terminal is not a dumb one.
  LiveLine(std::FILE* stream, bool wanted);
  LiveLine(const LiveLine&) = delete;
  LiveLine& operator=(const LiveLine&) = delete;

  // A whole line on `out`, the live line first taken off a terminal it shares.
  void Print(std::FILE* out, const QString& text);
  // The run's state: the overall status and per mille, the song under way's status and per mille.
  void SetStatus(const QString& text);
  void SetProgress(int perMille);
  void SetFileStatus(const QString& text);
  void SetFileProgress(int perMille);
  // The line off the screen for good.
  void Close();

private:
  // The columns a terminal gives `text`: two for a wide character, none for a combining one.
  static int Columns(const QString& text);
  // `text` in at most `columns` columns, ending in "…" where it was cut.
  static QString Cut(const QString& text, int columns);
  QString Text(int columns) const;
  int TerminalWidth() const;
  void Changed();
  void Draw();
  void Clear();

  std::FILE* m_stream;
  bool m_live;
  QString m_status, m_fileStatus;
  int m_progress = 0, m_fileProgress = 0;
  QString m_drawn;  // what the row shows; empty while it holds no live line
  QElapsedTimer m_lastDraw;
  QTimer m_pending;  // a draw put off until a tenth of a second has passed
};
