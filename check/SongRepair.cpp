// SPDX-License-Identifier: GPL-3.0-or-later
#include "check/SongRepair.h"

#include "check/Replacement.h"

void SongRepair::ReportTo(std::shared_ptr<MessageTarget> target) {
  m_transcoder.ReportTo(target);
  m_target = std::move(target);
}

void SongRepair::Post(int message, const QString& text, int kind, const QByteArray& subject) const {
  if (m_target) m_target->Post(message, text, kind, subject);
}

Result SongRepair::Reencode(const std::atomic<bool>* keepOriginals, QStringList* notes) {
  File& source = m_probe.Source();
  Replacement replacement(source, keepOriginals);
  File target;
  Result step = m_transcoder.Start(source, m_probe.Facts());
  // Made into a scratch file beside the song: the song keeps its name until the new file is
  // complete on the card, so no moment leaves it cut short, and a stream that breaks off midway
  // leaves the song as it was.
  if (step.Ok()) step = replacement.Begin(target);
  if (step.Ok()) step = m_transcoder.WriteTo(target);
  if (step.Ok()) step = replacement.Commit(target, source);
  if (step.Ok()) {
    if (!m_transcoder.Damage().isEmpty()) Post(WM_CHECK_LOG, m_transcoder.Damage());
    for (const TidyNote& note : replacement.Finish()) {
      if (notes) *notes << note.Line();
      else Post(WM_CHECK_LOG, note.Line());
    }
  } else {
    target.Close();
    step = replacement.Undo(step);
  }
  Post(WM_FILE_STATUS, QString());
  return step;
}
