// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the probe, the verdict and the walk over every frame on a file of arbitrary bytes.

#include "fixtures/Fixtures.h"
#include "fuzz/FuzzTarget.h"
#include "mp3/SongProbe.h"

#include <QFile>
#include <QTemporaryDir>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static QTemporaryDir folder;
  const QString path = folder.filePath(QStringLiteral("song.mp3"));
  Require(Fixtures::WriteFile(path, InputBytes(data, size)), "the input can be written to a file");

  SongProbe probe;
  if (probe.Probe(QFile::encodeName(path)).Ok()) {
    const Result verdict = probe.Verdict();
    Require(verdict.Ok() == verdict.cause.isEmpty(), "a broken rule is named, a kept one is not");
    const Result walk = probe.WalkStream();
    Require(walk.Ok() == walk.cause.isEmpty(), "the walk names the rule it finds broken");
  }
  probe.Release();
  return 0;
}
