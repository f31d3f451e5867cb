// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The file checker: reads an MP3 file's first frame header, judges it against the player's
// rules, and re-encodes a file that breaks one.

#include "mp3/CheckMessages.h"
#include "mp3/CheckResult.h"
#include "mp3/Tags.h"
#include "platform/File.h"

#include <QString>

#include <lame/lame.h>
#include <mpg123.h>

#include <memory>

class Mp3Checker {
public:
  Mp3Checker();
  ~Mp3Checker();
  Mp3Checker(const Mp3Checker&) = delete;
  Mp3Checker& operator=(const Mp3Checker&) = delete;

  // Sets up the codec libraries and the window to report to, once before the first file.
  void Prepare(std::shared_ptr<MessageTarget> window);
  // Where the next files' events and requests go; none: nothing is told, originals are kept.
  void ReportTo(std::shared_ptr<MessageTarget> window) { dialog = std::move(window); }

  // Opens the file and feeds its beginning to the decoder until the first frame header is
  // known. On CHECK_OK the header is in frameInfo, the decoder is held and the file open.
  CheckResult Probe(const QByteArray& path);
  // Judges frameInfo against the rules; names the first one broken, with its log text.
  CheckResult Verdict(QString* message = nullptr) const;
  // Re-encodes the probed file as 44100 Hz joint stereo under its own name, the original
  // set aside as ".old" and removed unless kept. On failure the original is back in place,
  // untouched, and `failure` says what went wrong.
  CheckResult Reencode(QString* failure = nullptr);
  // Puts right what an interrupted re-encoding of the song at `songPath` left on the card, by
  // the scratch names beside it; nothing else is touched. Asks the keep-originals query when it
  // finishes a repair. With `lookOnly`, only tells whether there is anything to put right.
  enum class Recovery { Nothing, PutRight, Failed };
  Recovery Recover(const QByteArray& songPath, bool lookOnly, QString* failure = nullptr);
  // Gives back what the probe took: after every file, whatever happened to it.
  void Release();

  // The short pauses of a run pace a window's redraws; a front end without one turns them off.
  bool windowPauses = true;

private:
  friend struct CheckerAccess;  // what tests look at inside

  struct DecoderDelete {
    void operator()(mpg123_handle* handle) const { mpg123_delete(handle); }
  };
  struct EncoderDelete {
    void operator()(lame_global_flags* flags) const { lame_close(flags); }
  };

  // Removes a backup after a repair; one that stays gets a log line, as the user did not ask
  // for it.
  void RemoveBackup(const QByteArray& path);

  std::unique_ptr<mpg123_handle, DecoderDelete> decoder;  // held from a probe to the release
  mpg123_frameinfo frameInfo{};
  std::unique_ptr<lame_global_flags, EncoderDelete> encoder;
  File sourceFile;
  std::shared_ptr<MessageTarget> dialog;
  bool m_libraryReady = false;

  // Fixed buffers that serve every file: no allocation per piece or per file.
  unsigned char m_input[2048];
  unsigned char m_decoded[8192];
  short m_pcm[2048];  // 4096 bytes of PCM per encoder call
  unsigned char m_mp3[13320];
};

// What a re-encoding leaves beside a song Song.mp3 on the card, by name: the new file while it
// is written (Song.mp3.murvel-new), the original (Song.mp3.old) and an earlier run's backup while
// the new file is not yet in place (Song.mp3.old.earlier). None is an MP3 name.
inline constexpr char NewFileSuffix[] = ".murvel-new";
inline constexpr char BackupSuffix[] = ".old";
inline constexpr char EarlierSuffix[] = ".earlier";

// Those three names beside the song at `song`.
struct ScratchPaths {
  explicit ScratchPaths(const QByteArray& song)
      : fresh(song + NewFileSuffix), backup(song + BackupSuffix), earlier(backup + EarlierSuffix) {}
  QByteArray fresh, backup, earlier;
};

// The bit rate asked of the encoder for a source of `bitrate` kbit/s.
int RequestedBitrate(int bitrate);
// The bit rate a source really has, in kbit/s: its first frame's when every frame has it,
// else the average, from a Xing or VBRI header or from the audio bytes over the decoded length.
int SourceBitrate(const mpg123_frameinfo& first, bool varies, const StreamFacts& stream, std::uint64_t decodedFrames);
