// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Audio of another kind than MPEG under an MP3 name (AAC, ALAC, Vorbis, Opus, FLAC, PCM and
// more), decoded into float samples at 44100 Hz, one or two interleaved channels: what
// a repair needs of it, whichever decoder ran. The decoder's module is loaded at the first song
// that needs it, so that a check of MP3s alone starts without it.

#include "mp3/OtherDecoder.h"
#include "platform/File.h"

#include <memory>

class OtherAudio {
public:
  static constexpr long Rate = OtherDecoder::Rate;

  // Opens the audio of `kind` in `file`, read from its start through this decoder alone until
  // Close. Fails when no decoder knows it, or none could be loaded.
  Result Open(File& file, AudioKind kind);
  Result Next(const float** samples, std::size_t* frames, double* skipped = nullptr) {
    return m_decoder->Next(samples, frames, skipped);
  }
  void Close() {
    if (m_decoder) m_decoder->Close();
  }

  long SourceRate() const { return m_decoder->SourceRate(); }
  int Channels() const { return m_decoder->Channels(); }
  bool Lossless() const { return m_decoder->Lossless(); }
  int AverageBitrate() const { return m_decoder->AverageBitrate(); }

private:
  // The song's open file as the decoder reads it.
  class FileInput : public AudioInput {
  public:
    File* file = nullptr;
    std::int64_t Read(void* buffer, std::size_t size) override { return file->Read(buffer, size); }
    bool Seek(std::uint64_t at) override { return file->Seek(at); }
    std::uint64_t Length() override { return file->Length(); }
    std::uint64_t Position() override { return file->Position(); }
    Result Failure() override { return Result::Failed(QStringLiteral("cannot read the file"), file->Error()); }
  };

  FileInput m_input;
  std::unique_ptr<OtherDecoder> m_decoder;
};
