// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the probe, the verdict and the walk over every frame on a file of arbitrary bytes.

#include "fixtures/Fixtures.h"
#include "fuzz/FuzzTarget.h"
#include "mp3/Mp3Checker.h"

#include <QFile>
#include <QTemporaryDir>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static QTemporaryDir folder;
  const QString path = folder.filePath(QStringLiteral("song.mp3"));
  Require(Fixtures::WriteFile(path, InputBytes(data, size)), "the input can be written to a file");

  Mp3Checker checker;
  checker.Prepare(nullptr);
  if (checker.Probe(QFile::encodeName(path)) == CHECK_OK) {
    QString message;
    const CheckResult verdict = checker.Verdict(&message);
    Require((verdict == CHECK_OK) == message.isEmpty(), "a broken rule is named, a kept one is not");
    QString walked;
    const CheckResult walk = checker.WalkStream(&walked);
    Require((walk == CHECK_OK) == walked.isEmpty(), "the walk names the rule it finds broken");
  }
  checker.Release();
  return 0;
}
