// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/LiveLine.h"

#include "platform/File.h"
#include "platform/Process.h"

#include <QStringView>

#include <algorithm>

namespace {
constexpr int DrawInterval = 100;   // milliseconds: at most ten draws a second
constexpr int MinFileColumns = 12;  // less of the song's text says nothing

bool IsWide(char32_t c) {
  // East Asian wide and full-width characters, and the emoji blocks terminals draw two wide.
  return (c >= 0x1100 && c <= 0x115F) || c == 0x2329 || c == 0x232A || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE10 && c <= 0xFE19) ||
         (c >= 0xFE30 && c <= 0xFE6F) || (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) ||
         (c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

int CharColumns(char32_t c) {
  switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_Enclosing:
    case QChar::Other_Format: return 0;
    default: return IsWide(c) ? 2 : 1;
  }
}

void Written(std::FILE* stream, const QByteArray& bytes) {
  std::fwrite(bytes.constData(), 1, bytes.size(), stream);
  std::fflush(stream);
}
}  // namespace

void PrintLine(std::FILE* stream, const QString& text) {
  Written(stream, DisplayText(text).toLocal8Bit() + '\n');
}

LiveLine::LiveLine(std::FILE* stream, bool wanted)
    : m_stream(stream), m_live(wanted && IsTerminal(stream) && qgetenv("TERM") != "dumb") {
  m_pending.setSingleShot(true);
  m_pending.setTimerType(Qt::PreciseTimer);  // never early
  QObject::connect(&m_pending, &QTimer::timeout, [this] { Draw(); });
}

void LiveLine::Print(std::FILE* out, const QString& text) {
  if (out == m_stream || IsTerminal(out)) Clear();
  PrintLine(out, text);
  Changed();
}

void LiveLine::SetStatus(const QString& text) {
  m_status = text;
  Changed();
}

void LiveLine::SetProgress(int perMille) {
  m_progress = perMille;
  Changed();
}

void LiveLine::SetFileStatus(const QString& text) {
  m_fileStatus = text;
  Changed();
}

void LiveLine::SetFileProgress(int perMille) {
  m_fileProgress = perMille;
  Changed();
}

void LiveLine::Close() {
  Clear();
  m_live = false;
  m_pending.stop();
}

int LiveLine::Columns(const QString& text) {
  int columns = 0;
  for (char32_t c : text.toUcs4()) columns += CharColumns(c);
  return columns;
}

QString LiveLine::Cut(const QString& text, int columns) {
  if (Columns(text) <= columns) return text;
  const QList<uint> chars = text.toUcs4();
  int used = 0;
  qsizetype kept = 0;
  for (; kept < chars.size(); ++kept) {
    const int width = CharColumns(chars[kept]);
    if (used + width > columns - 1) break;
    used += width;
  }
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()), kept) + QChar(0x2026);
}

// "3 of 14 files checked (21%) decoding file... (40%)": the song's part only while one is under
// way. Where the terminal is too narrow, the song's text gives way first, so that both
// percentages stay in view.
QString LiveLine::Text(int columns) const {
  const QString overall = DisplayText(QStringLiteral("%1 (%2%)").arg(m_status).arg(m_progress / 10));
  if (m_fileStatus.isEmpty()) return Cut(overall, columns);
  const QString file = DisplayText(m_fileStatus);
  const QString percent = QStringLiteral(" (%1%)").arg(m_fileProgress / 10);
  const int room = columns - Columns(overall) - 1 - Columns(percent);
  if (room < MinFileColumns) return Cut(overall + QLatin1Char(' ') + file + percent, columns);
  return overall + QLatin1Char(' ') + Cut(file, room) + percent;
}

// COLUMNS stands in where the terminal does not say; the last column stays free, so that the
// cursor never waits at the edge to wrap.
int LiveLine::TerminalWidth() const {
  int columns = TerminalColumns(m_stream);
  if (columns <= 0) columns = qEnvironmentVariableIntValue("COLUMNS");
  if (columns <= 0) columns = 80;
  return std::max(columns - 1, 1);
}

// Drawn at once when the last draw is a tenth of a second ago, else when it will be.
void LiveLine::Changed() {
  if (!m_live || m_status.isEmpty() || m_pending.isActive()) return;
  const qint64 wait = m_lastDraw.isValid() ? DrawInterval - m_lastDraw.elapsed() : 0;
  if (wait > 0) m_pending.start(int(wait));
  else Draw();
}

// Only what changed is written: the cursor skips the columns that stay, mostly all but a
// percentage.
void LiveLine::Draw() {
  if (!m_live) return;
  const QString text = Text(TerminalWidth());
  if (text == m_drawn) return;
  // Nothing is the same as a row that holds no live line.
  qsizetype same = 0;
  const qsizetype most = std::min(text.size(), m_drawn.size());
  while (same < most && text[same] == m_drawn[same]) ++same;
  // The rewrite begins at a character of its own in both texts: never at a combining mark or
  // the second half of a surrogate pair, which belong to the cell before.
  const auto begins = [&same](const QString& line) {
    return same >= line.size() || (!line[same].isLowSurrogate() && CharColumns(line[same].unicode()) > 0);
  };
  while (same > 0 && !(begins(text) && begins(m_drawn))) --same;
  const int skip = Columns(text.left(same));
  QByteArray bytes = "\r";
  if (skip > 0) bytes += "\033[" + QByteArray::number(skip) + 'C';
  Written(m_stream, bytes + QStringView(text).mid(same).toLocal8Bit() + "\033[K");
  m_drawn = text;
  m_lastDraw.start();
}

void LiveLine::Clear() {
  if (m_drawn.isEmpty()) return;
  Written(m_stream, "\r\033[K");
  m_drawn.clear();
}
