// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Turns decoded audio whose rate or channel count changes along the song into one layout,
// 44100 Hz stereo, stretch by stretch, resampled with libsoxr. Samples are floats where full
// scale is 1; louder ones are kept as they are, never clipped.

#include "mp3/CheckResult.h"

#include <soxr.h>

#include <cstddef>
#include <cstdint>

// Where decoded audio goes as it comes: interleaved float frames of a fixed layout.
class PcmSink {
public:
  virtual Result Take(const float* samples, std::size_t frames) = 0;

protected:
  ~PcmSink() = default;
};

class PcmConverter final : public PcmSink {
public:
  static constexpr long Rate = 44100;

  explicit PcmConverter(PcmSink& out) : m_out(out) {}
  ~PcmConverter();
  PcmConverter(const PcmConverter&) = delete;
  PcmConverter& operator=(const PcmConverter&) = delete;

  // Ends the stretch before, if any, and starts one of `rate` Hz and 1 or 2 channels.
  Result Begin(long rate, int channels);
  // Takes `frames` interleaved frames of the current stretch.
  Result Take(const float* samples, std::size_t frames) override;
  // Ends the current stretch: the resampler gives out what it still holds.
  Result End();
  // Stereo frames given out so far.
  std::uint64_t Frames() const { return m_frames; }

private:
  Result Resample(const float* samples, std::size_t frames);
  Result Write(const float* samples, std::size_t frames);

  PcmSink& m_out;
  soxr_t m_resampler = nullptr;  // none while the stretch is at 44100 Hz already
  int m_channels = 2;
  std::uint64_t m_frames = 0;
  float m_resampled[4096];  // resampler output, in the stretch's channels
  float m_stereo[4096];     // a mono stretch with its channel doubled
};
