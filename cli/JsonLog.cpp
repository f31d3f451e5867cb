// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/JsonLog.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {
// A path as JSON names it: as UTF-8; a name that is not UTF-8 shows its bad bytes as U+FFFD,
// and its real bytes go beside it, base64-encoded, so that a script can still find the file.
void PutPath(QJsonObject& object, const QByteArray& path) {
  const QString text = QString::fromUtf8(path);
  object.insert(QStringLiteral("path"), text);
  // Decoding puts U+FFFD in place of bad bytes, so encoding the text again gives back the same
  // bytes only for valid UTF-8. A lone byte E9 comes back as EF BF BD, differs, and brings in the
  // second key; a valid name gets "path" alone.
  if (text.toUtf8() != path) object.insert(QStringLiteral("path_base64"), QString::fromLatin1(path.toBase64()));
}

// QJsonObject keeps its keys sorted, so "type" is not the first key of the printed line, and the
// order of later inserts has no effect on the output.
QJsonObject Object(const char* type) {
  return {{QStringLiteral("type"), QLatin1String(type)}};
}

const char* OutcomeName(SongOutcome outcome) {
  switch (outcome) {
    case SongOutcome::Fine: return "conforms";
    case SongOutcome::NeedsRepair: return "needs_repair";
    case SongOutcome::Repaired: return "repaired";
    case SongOutcome::Unreadable: return "unreadable";
    case SongOutcome::Unrepaired: return "unrepaired";
    case SongOutcome::MacosFile: return "macos_file";
    case SongOutcome::MacosFileRemoved: return "macos_file_removed";
    case SongOutcome::CutOff: return "not_checked";
  }
  // Reached for a value that has no case above, which the unchecked cast of event.kind in Lines
  // lets through.
  return "";
}

// What was done to the song: nothing, a re-encoding, a removal; none for a song not checked.
QJsonValue ActionOf(SongOutcome outcome) {
  // A repair that failed shares its action with one that succeeded; the "outcome" key tells the
  // two apart.
  switch (outcome) {
    case SongOutcome::Repaired:
    case SongOutcome::Unrepaired: return QStringLiteral("re-encoded");
    case SongOutcome::MacosFileRemoved: return QStringLiteral("removed");
    case SongOutcome::CutOff: return QJsonValue::Null;
    default: return QStringLiteral("none");
  }
}
}  // namespace

QString JsonLog::Line(const QJsonObject& object) {
  const QString json = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
  QString line;
  line.reserve(json.size());
  for (QChar c : json) {
    if (c.unicode() >= 0x7f && c.unicode() <= 0x9f)
      line += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    else line += c;
  }
  return line;
}

void JsonLog::StartSong(const QByteArray& song) {
  m_song = Object("song");
  PutPath(m_song, song);
  // Set to null at once, so that the key is there even when no verdict line follows.
  m_song.insert(QStringLiteral("verdict"), QJsonValue::Null);
  m_subject = song;
  m_lines.clear();
}

// Works as a small state machine: a song's events gather in m_song and m_lines and give an empty
// list, until WM_SONG_DONE turns them into one object. Alerts, and lines that belong to no open
// song, go out at once, so they can come before the object of a song that began earlier.
QStringList JsonLog::Lines(const RunEvent& event) {
  if (event.message == WM_CHECK_ALERT) {
    QJsonObject alert = Object("alert");
    alert.insert(QStringLiteral("text"), event.text);
    return {Line(alert)};
  }
  if (event.message == WM_SONG_DONE) {
    if (event.subject != m_subject) StartSong(event.subject);  // a song cut short before its line
    QJsonObject song = m_song;
    const auto outcome = SongOutcome(event.kind);
    const bool failed = outcome == SongOutcome::Unreadable || outcome == SongOutcome::Unrepaired;
    song.insert(QStringLiteral("action"), ActionOf(outcome));
    song.insert(QStringLiteral("outcome"), QLatin1String(OutcomeName(outcome)));
    // The event's one text has two uses: the cause for a failed song, the original for a repaired
    // one. The key that does not apply is null, not left out.
    song.insert(QStringLiteral("cause"), failed && !event.text.isEmpty() ? QJsonValue(event.text) : QJsonValue::Null);
    song.insert(QStringLiteral("original"),
                outcome == SongOutcome::Repaired && !event.text.isEmpty() ? QJsonValue(event.text) : QJsonValue::Null);
    song.insert(QStringLiteral("log"), QJsonArray::fromStringList(m_lines));
    m_song = {};
    // With no subject, log lines that come before the next song become notes instead of joining
    // this one.
    m_subject.clear();
    m_lines.clear();
    return {Line(song)};
  }
  if (event.message != WM_CHECK_LOG) return {};
  QJsonObject other;
  switch (event.kind) {
    case LINE_SONG: StartSong(event.subject); return {};
    case LINE_CD_FOLDER:
    case LINE_END: return {};
    case LINE_VERDICT:
      // The verdict also goes on to the song's log below; one for a different song becomes a note.
      if (event.subject == m_subject) m_song.insert(QStringLiteral("verdict"), event.text);
      break;
    // A filled `other` keeps these three kinds out of the log of a song under way.
    case LINE_FOLDER_UNREADABLE: other = Object("unreadable_folder"); break;
    case LINE_LINK: other = Object("link"); break;
    case LINE_FOLDER: other = Object("folder"); break;
    default: break;
  }
  // A line about the song under way is one of its lines; any other stands on its own.
  if (other.isEmpty() && !m_subject.isEmpty() && (event.subject.isEmpty() || event.subject == m_subject)) {
    m_lines << event.text;
    return {};
  }
  if (other.isEmpty()) other = Object("note");
  if (!event.subject.isEmpty()) PutPath(other, event.subject);
  other.insert(QStringLiteral("text"), event.text);
  return {Line(other)};
}

// Uses no state of the log. The caller passes the exit code in, so that this line and the process
// can report the same one.
QString JsonLog::SummaryLine(const CheckSummary& summary, int exitCode) {
  QJsonObject object = Object("summary");
  object.insert(QStringLiteral("text"), summary.Text());
  object.insert(QStringLiteral("songs"), summary.totalFiles);
  object.insert(QStringLiteral("checked"), summary.checkedFiles);
  object.insert(QStringLiteral("repaired"), summary.repaired);
  object.insert(QStringLiteral("need_repair"), summary.needRepair);
  object.insert(QStringLiteral("unreadable"), summary.unreadable);
  object.insert(QStringLiteral("unrepaired"), summary.unrepaired);
  object.insert(QStringLiteral("macos_files"), summary.macosFiles);
  object.insert(QStringLiteral("macos_files_removed"), summary.macosFilesRemoved);
  object.insert(QStringLiteral("unreadable_folders"), summary.unreadableFolders);
  object.insert(QStringLiteral("skipped_folders"), summary.skippedFolders);
  object.insert(QStringLiteral("links"), summary.links);
  object.insert(QStringLiteral("not_checked"), summary.notChecked);
  object.insert(QStringLiteral("stopped"), summary.stopped);
  object.insert(QStringLiteral("card_removed"), summary.cardGone);
  object.insert(QStringLiteral("changed_nothing"), summary.lookOnly);
  object.insert(QStringLiteral("exit_code"), exitCode);
  return Line(object);
}
