// SPDX-License-Identifier: GPL-3.0-or-later
#include "mp3/PcmConverter.h"

#include <algorithm>
#include <iterator>

// Passes each stretch on to the sink as stereo: Take sends samples already at 44100 Hz straight to
// Write and others through the resampler first, and Write doubles a mono channel. End must follow
// the last stretch, since it drains the resampler; destruction drops whatever is still held.
PcmConverter::~PcmConverter() {
  soxr_delete(m_resampler);
}

Result PcmConverter::Begin(long rate, int channels) {
  // Must run before m_channels changes: draining the old stretch still lays out its samples by the
  // old channel count.
  Result ended = End();
  if (!ended.Ok()) return ended;
  m_channels = channels;
  if (rate == Rate) return {};
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t error = nullptr;
  m_resampler = soxr_create(double(rate), double(Rate), unsigned(channels), &error, &io, &quality, nullptr);
  if (error) return Result::Failed(QStringLiteral("the resampler cannot start: %1").arg(QString::fromUtf8(error)));
  return {};
}

Result PcmConverter::Take(const float* samples, std::size_t frames) {
  return m_resampler ? Resample(samples, frames) : Write(samples, frames);
}

Result PcmConverter::End() {
  if (!m_resampler) return {};
  Result step = Resample(nullptr, 0);
  soxr_delete(m_resampler);
  m_resampler = nullptr;
  return step;
}

Result PcmConverter::Resample(const float* samples, std::size_t frames) {
  // Without input the resampler is told that the stretch ends, and drained.
  const std::size_t room = std::size(m_resampled) / std::size_t(m_channels);
  std::size_t used = 0, made = 0;
  do {
    std::size_t took = 0;
    const float* in = samples ? samples + used * std::size_t(m_channels) : nullptr;
    if (soxr_error_t error = soxr_process(m_resampler, in, frames - used, &took, m_resampled, room, &made))
      return Result::Failed(QStringLiteral("the resampler failed: %1").arg(QString::fromUtf8(error)));
    used += took;
    Result written = Write(m_resampled, made);
    // A full buffer may mean more output is waiting, so a stereo call that made 2048 frames goes
    // round again; a drain goes on until a call makes nothing.
    if (!written.Ok()) return written;
  } while (used < frames || made == room || (!samples && made > 0));
  return {};
}

Result PcmConverter::Write(const float* samples, std::size_t frames) {
  m_frames += frames;
  if (m_channels == 2) return m_out.Take(samples, frames);
  for (std::size_t done = 0; done < frames;) {
    // A mono piece of 5000 frames goes out as 2048, 2048 and 904.
    const std::size_t n = std::min(frames - done, std::size(m_stereo) / 2);
    for (std::size_t i = 0; i < n; ++i) m_stereo[2 * i] = m_stereo[2 * i + 1] = samples[done + i];
    Result taken = m_out.Take(m_stereo, n);
    if (!taken.Ok()) return taken;
    done += n;
  }
  return {};
}
