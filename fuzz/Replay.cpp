// SPDX-License-Identifier: GPL-3.0-or-later
// Runs a fuzz target outside libFuzzer over saved inputs: each argument a file or a folder of
// them. Fails when there was nothing to replay; a broken promise aborts, as under the fuzzer.

#include "fixtures/Fixtures.h"
#include "fuzz/FuzzTarget.h"

#include <QDir>
#include <QFileInfo>

int main(int argc, char** argv) {
  int replayed = 0;
  for (int i = 1; i < argc; ++i) {
    const QFileInfo argument(QFile::decodeName(argv[i]));
    const QFileInfoList inputs =
        argument.isDir() ? QDir(argument.filePath()).entryInfoList(QDir::Files, QDir::Name) : QFileInfoList{argument};
    for (const QFileInfo& input : inputs) {
      Require(input.isFile(), "every input named exists");
      const QByteArray bytes = Fixtures::ReadFile(input.filePath());
      std::printf("%s (%lld bytes)\n", qPrintable(input.filePath()), static_cast<long long>(bytes.size()));
      std::fflush(stdout);
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                             static_cast<std::size_t>(bytes.size()));
      ++replayed;
    }
  }
  std::printf("%d inputs replayed\n", replayed);
  return replayed > 0 ? 0 : 1;
}
