// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: a whole re-encoding of a file of arbitrary bytes, whatever the verdict, and
// the promise behind it: the file's exact bytes stay on the card and nothing else is left.

#include "check/SongRepair.h"
#include "fixtures/Fixtures.h"
#include "fuzz/FuzzTarget.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One folder is the card folder and the temporary folder: every stray file shows in it.
  static QTemporaryDir base;
  static const QString folder = base.filePath(QStringLiteral("card"));
  static const bool tempSet = qputenv("TMPDIR", QFile::encodeName(folder));
  Require(tempSet, "the temporary folder can be set");
  QDir(folder).removeRecursively();  // what the last input left; the song's writing makes it anew

  const QByteArray source = InputBytes(data, size);
  const QString path = folder + QStringLiteral("/song.mp3");
  const QString backup = path + QStringLiteral(".old");
  Require(Fixtures::WriteFile(path, source), "the input can be written to a file");

  SongRepair repair;
  bool replaced = false;
  if (repair.Probe().Probe(QFile::encodeName(path)).Ok()) {
    const Result reencoded = repair.Reencode(nullptr);  // no setting: the original is kept
    replaced = reencoded.Ok();
    Require(replaced || !reencoded.cause.isEmpty(), "a failed re-encoding says why");
  }
  repair.Probe().Release();

  const QStringList left =
      QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
  for (const QString& name : left)
    Require(name == QLatin1String("song.mp3") || name == QLatin1String("song.mp3.old"),
            "no file besides the song and its backup: no new file, no decoded audio");
  const QString kept = replaced ? backup : path;
  Require(QFileInfo(kept).isFile() && Fixtures::ReadFile(kept) == source,
          "the source's exact bytes are under its own name, or as .old once replaced");
  if (replaced) Require(Fixtures::Conforms(path), "a replaced song's new file passes the rules");
  else Require(!QFileInfo::exists(backup), "a song left alone has no backup");
  return 0;
}
