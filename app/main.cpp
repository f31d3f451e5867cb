// SPDX-License-Identifier: GPL-3.0-or-later
// murvel: the desktop program.

#include "app/MurvelApp.h"

#include "platform/File.h"

#include "MurvelVersion.h"

#include <QFileInfo>

#include <cstdio>
#include <cstring>

namespace {
const char* const Usage = "Usage: murvel [FOLDER | --help | --version]\n";
}  // namespace

int main(int argc, char* argv[]) {
  // Answered before the application starts, so that they work without a display; every other
  // argument is Qt's own (-platform, -style, ...) or the card's folder.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("murvel " MURVEL_VERSION);
    return 0;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(Usage, stdout);
    std::puts(
        "Checks and repairs the music card of the RK410 and RK520 MP3 players in a window;\n"
        "FOLDER, the card's root folder, is then chosen already.\n"
        "murvel-cli does the same without a window. See murvel(1).");
    return 0;
  }
  CMurvelApp app(argc, argv);
  // What Qt has left of the arguments: the card, if any.
  const QStringList arguments = app.arguments().mid(1);
  QString card;
  if (arguments.size() > 1) {
    std::fputs(Usage, stderr);
    return 2;
  }
  if (!arguments.isEmpty()) {
    const QFileInfo folder(arguments.first());
    if (!folder.isDir()) {
      std::fprintf(stderr, "murvel: %s: not a folder\n", qPrintable(DisplayText(arguments.first())));
      return 2;
    }
    card = folder.absoluteFilePath();
  }
  // The main window is the whole program: there is no message loop after it.
  app.InitInstance(card);
  return 0;
}
