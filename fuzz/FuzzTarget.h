// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the fuzz targets share: libFuzzer's entry point, also called by the replay program,
// and the check that stops a run on a broken promise.

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// An abort is what libFuzzer records as a finding, with the input that caused it. The text goes
// to standard output: the fuzz runs close the target's standard error, full of decoder notes.
inline void Require(bool condition, const char* promise) {
  if (condition) return;
  std::printf("Broken: %s\n", promise);
  std::fflush(stdout);
  std::abort();
}

inline QByteArray InputBytes(const std::uint8_t* data, std::size_t size) {
  return QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}
