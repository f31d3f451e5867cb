// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The file checker: reads an MP3 file's first frame header, judges it against the player's
// rules, and re-encodes a file that breaks one.

#include "mp3/CheckMessages.h"
#include "mp3/CheckResult.h"
#include "mp3/FrameHeader.h"
#include "mp3/OtherAudio.h"
#include "mp3/Replacement.h"
#include "mp3/Tags.h"
#include "platform/File.h"

#include <QString>

#include <lame/lame.h>
#include <mpg123.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class FrameFeed;
class SongEncoder;

// What the player's rules look at in a stream or one of its frames.
struct StreamFormat {
  int bitrate;  // kbit/s, the real one of free format
  long rate;
  int mode;  // mpg123_mode
  int layer;
  bool freeFormat;
};
// The first of the player's rules that audio of this format breaks, with its log text.
CheckResult BrokenRule(const StreamFormat& format, QString* text);
// A moment in a song as its log lines name it: "M:SS".
QString SongMoment(double seconds);

class Mp3Checker {
public:
  Mp3Checker();
  ~Mp3Checker();
  Mp3Checker(const Mp3Checker&) = delete;
  Mp3Checker& operator=(const Mp3Checker&) = delete;

  // Sets up the codec libraries, the window to report to and the keep-originals setting that
  // a repair reads when it sets a song aside (none: originals are kept), once before the first file.
  void Prepare(std::shared_ptr<MessageTarget> window, const std::atomic<bool>* keepOriginals = nullptr);
  // Where the next files' events go; none: nothing is told.
  void ReportTo(std::shared_ptr<MessageTarget> window) { dialog = std::move(window); }

  // Opens the file and feeds its beginning to the decoder until the first frame header is
  // known. On CHECK_OK the header is in frameInfo, the decoder is held and the file open. The
  // first frame is where the audio starts, as the player's decoder syncs: the first header that
  // the next frames follow header to header, whatever stands before it; else `cause`, where it can be told, says what
  // the file is instead, and OpenFailure() why a file that could not be opened could not. CHECK_MACOS_FILE: it is
  // macOS's metadata, no song. Audio of another kind that decodes passes, its rate and channels in frameInfo, for the
  // verdict to name.
  CheckResult Probe(const QByteArray& path, QString* cause = nullptr);
  // Why the last probe could not open its file, for the user's report; no error code when it could.
  const FileError& OpenFailure() const { return m_openFailure; }
  // The most room on the card a repair of the probed song can take at once, in bytes.
  std::int64_t RepairRoom() const;
  // Judges frameInfo against the rules; names the first one broken, with its log text.
  CheckResult Verdict(QString* message = nullptr) const;
  // Judges every frame of the probed file, reading it once from its first frame to its end:
  // each must keep the rules, and the frames must follow each other with nothing but tags
  // around them. Names the first rule broken and where in the song, as the verdict does.
  CheckResult WalkStream(QString* message = nullptr);
  // Re-encodes the probed file as 44100 Hz joint stereo under its own name, the original
  // set aside as ".old" and removed unless kept. On failure the original is back in place,
  // untouched, and `failure` says what went wrong. `notes`, where given, gets the log lines of
  // the tidy-up after the song is replaced, instead of their being posted.
  CheckResult Reencode(QString* failure = nullptr, QStringList* notes = nullptr);
  // A re-encoding is given up, the song untouched, once `goOn` is 0 before its new file is complete.
  void AbandonWhen(const std::atomic<int>* goOn) { m_goOn = goOn; }
  // Gives back what the probe took: after every file, whatever happened to it.
  void Release();
  // Posts an event where this checker's events go.
  void Post(int message, const QString& text, int kind = LINE_PLAIN, const QByteArray& subject = {}) const;
  void Post(int message, int value) const;

private:
  friend struct CheckerAccess;  // what tests look at inside

  struct DecoderDelete {
    void operator()(mpg123_handle* handle) const { mpg123_delete(handle); }
  };
  struct EncoderDelete {
    void operator()(lame_global_flags* flags) const { lame_close(flags); }
  };

  // What the encoder must be told before the first sample, from a walk over the whole song
  // first; and what the decoding then finds.
  struct Decoded {
    long rate = 0;               // the encoder's input: the first frame's rate and channels, or
    int channels = 0;            // 44100 Hz stereo for a song whose format changes
    bool converted = false;      // the format changes: every stretch goes through the converter
    bool bitrateVaries = false;  // frames of another bit rate than the first one's
    std::uint64_t frames = 0;    // the song's length in frames of its first format
    int requested = 0;           // kbit/s to ask of the encoder when the walk tells it
    QString damage;              // the log line that names the stretches skipped as damaged, if any
  };
  // Finds the stream's first frame in the first bytes of its audio; false with a cause when
  // the file is empty or holds audio of another kind, false alone when it holds no MPEG audio.
  bool LookAtStream(QString* cause);
  // Whether the file's audio of another kind decodes; its rate and channels go to frameInfo.
  bool ProbeOther();

  // The steps of a re-encoding, in their order. The walk reads the whole song and decodes no
  // MPEG audio (a song of another kind is decoded, and nothing of it kept); then the song is
  // decoded again straight into the encoder, whose new file on the card is the only scratch.
  Result WalkFrames(Decoded* decoded);
  Result WalkOther(Decoded* decoded);
  Result StartEncoder(const Decoded& decoded, const StreamFacts& stream);
  Result DecodeInto(SongEncoder& song, Decoded* decoded);
  Result DecodeOtherInto(SongEncoder& song, Decoded* decoded);
  // A new decoder for a pass over the source, fed by FeedDecoder; none when it cannot start.
  mpg123_handle* FreshDecoder();
  // Feeds the song's frames to the decoder, slice by slice; after each slice `take` empties the
  // decoder, saying in `got` whether it had anything. At the song's end it is called until it
  // has nothing more.
  Result FeedDecoder(FrameFeed& feed, const std::function<Result(bool* got)>& take);
  // The per-file bar: a value is posted only when it changes. Every step of a repair passes
  // here often, as the song's bytes go by.
  void StartProgress();
  void ShowProgress(int perMille);

  std::unique_ptr<mpg123_handle, DecoderDelete> decoder;  // held from a probe to the release
  mpg123_frameinfo frameInfo{};
  FrameHeader m_first;               // the first frame's header as read by hand: layer, free format
  std::uint64_t m_firstFrameAt = 0;  // where the audio starts: its first frame
  int m_firstBitrate = 0;            // kbit/s of a free-format first frame, from its length

  AudioKind m_kind = AudioKind::Mpeg;  // what the file holds
  OtherAudio m_other;                  // its decoder, for audio of another kind

  std::unique_ptr<lame_global_flags, EncoderDelete> encoder;
  File sourceFile;
  FileError m_openFailure;
  std::shared_ptr<MessageTarget> dialog;
  const std::atomic<bool>* m_keepOriginals = nullptr;
  const std::atomic<int>* m_goOn = nullptr;
  // Polled as the decoding goes: the run was stopped, and the song not yet touched.
  Result Abandoned() const {
    if (m_goOn && m_goOn->load() == 0) return {CHECK_ABANDONED, QStringLiteral("the run was stopped")};
    return {};
  }
  bool m_libraryReady = false;

  // Fixed buffers that serve every file: no allocation per piece or per file.
  unsigned char m_input[2048];
  unsigned char m_look[16384];        // the beginning of the stream, for its first frames
  std::vector<unsigned char> m_walk;  // a stretch of the stream, for the walk over its frames
  unsigned char m_decoded[8192];
  std::vector<unsigned char> m_read;  // the source, read in large pieces while it is repaired
  std::vector<unsigned char> m_out;   // the new file, gathered into large writes
  float m_pcm[2048];                  // the samples of one encoder call
  unsigned char m_mp3[13320];
  int m_progress = 0;  // the value the per-file bar shows
};

// The bit rate asked of the encoder for a source of `bitrate` kbit/s.
int RequestedBitrate(int bitrate);
// The bit rate a source really has, in kbit/s: its first frame's when every frame has it,
// else the average, from a Xing or VBRI header or from the audio bytes over the decoded length.
int SourceBitrate(const mpg123_frameinfo& first, bool varies, const StreamFacts& stream, std::uint64_t decodedFrames);
