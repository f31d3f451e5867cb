// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The repair of a faulty song on the card, in one place: the probe's facts, the transcoder's new
// file beside the song, and the replacement that puts it in the song's place, the original kept
// or removed as the run's setting says when it is set aside.

#include "mp3/CheckMessages.h"
#include "mp3/CheckResult.h"
#include "mp3/SongProbe.h"
#include "mp3/Transcoder.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

class SongRepair {
public:
  // Where the song's events go: its status, its bar and its log lines; none: nothing is told.
  void ReportTo(std::shared_ptr<MessageTarget> target);
  // A repair is given up, the song untouched, once `goOn` is 0 before its new file is complete.
  void AbandonWhen(const std::atomic<int>* goOn) { m_transcoder.AbandonWhen(goOn); }
  // The probe that judges a song before its repair, and holds it open for the repair.
  SongProbe& Probe() { return m_probe; }

  // Re-encodes the song the probe holds as 44100 Hz joint stereo under its own name, the
  // original set aside as ".old" and removed unless `keepOriginals` (read as it is set aside;
  // none: kept). On failure the original is back in place, untouched, and the cause says what
  // went wrong and what is left for the next run. `notes`, where given, gets the log lines of
  // the tidy-up after the song is replaced, instead of their being posted.
  Result Reencode(const std::atomic<bool>* keepOriginals, QStringList* notes = nullptr);
  // Posts an event where this repair's events go.
  void Post(int message, const QString& text, int kind = LINE_PLAIN, const QByteArray& subject = {}) const;

private:
  SongProbe m_probe;
  Transcoder m_transcoder;
  std::shared_ptr<MessageTarget> m_target;
};
