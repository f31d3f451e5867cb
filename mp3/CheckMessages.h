// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The events of a check run: a song's repair posts the per-file ones, the check job the rest. A
// new kind is added here, and handled by the front ends that show it.

#include "platform/Messages.h"

enum CheckMessage : int {
  WM_CHECK_LOG = WM_APP,           // text: one line for the log
  WM_CHECK_ALERT = WM_APP + 1,     // text: a log line that is also shown in a box
  WM_CHECK_STATUS = WM_APP + 2,    // text: the overall status, replacing the last one
  WM_CHECK_PROGRESS = WM_APP + 3,  // value: the overall progress, per mille
  WM_FILE_STATUS = WM_APP + 4,     // text: the per-file status, replacing the last one
  WM_FILE_PROGRESS = WM_APP + 5,   // value: the per-file progress, per mille
  WM_FILE_ERROR = WM_APP + 6,      // text: a file that could not be opened, and why
  WM_CHECK_FINISHED = WM_APP + 7,  // the run's last event: the worker has ended
  WM_STRETCH_END = WM_APP + 8,     // the last event of a stretch of songs repaired side by side
  WM_SONG_DONE = WM_APP + 9,       // kind: what became of a song (SongOutcome), subject: the song,
                                   // text: the cause of a failure, or the name the original is kept as
};

// What a log line (WM_CHECK_LOG) is, for a front end that shows less or more than the lines.
enum LineKind : int {
  LINE_PLAIN = 0,          // a further line about the song under way, or about nothing in particular
  LINE_CD_FOLDER,          // a CD folder begins
  LINE_SONG,               // a song begins ("checking NAME"), subject: the song
  LINE_VERDICT,            // what the check found in the song under way
  LINE_ACTION,             // what was done to a song, subject: the song
  LINE_OUTCOME,            // what a song came to, with its cause where it failed, subject: the song
  LINE_FOLDER_UNREADABLE,  // a folder that could not be read, subject: the folder
  LINE_LINK,               // a link left as it is, subject: the link
  LINE_FOLDER,             // what was found or done in a folder (its play order), naming it
  LINE_END,                // the run's last line
};

// A state rather than a line: only its latest value counts once it is shown.
inline bool IsState(int message) {
  return message == WM_CHECK_STATUS || message == WM_CHECK_PROGRESS || message == WM_FILE_STATUS ||
         message == WM_FILE_PROGRESS;
}
