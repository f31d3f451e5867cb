// SPDX-License-Identifier: GPL-3.0-or-later
// murvel: the desktop program.

#include "app/MurvelApp.h"

#include "MurvelVersion.h"

#include <cstdio>
#include <cstring>

int main(int argc, char* argv[]) {
  // Answered before the application starts, so that they work without a display; every other
  // argument is Qt's own (-platform, -style, ...).
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("murvel " MURVEL_VERSION);
    return 0;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::puts(
        "Usage: murvel [--help | --version]\n"
        "Checks and repairs the music card of the RK410 and RK520 MP3 players in a window;\n"
        "murvel-cli does the same without one. See murvel(1).");
    return 0;
  }
  CMurvelApp app(argc, argv);
  // The main window is the whole program: there is no message loop after it.
  app.InitInstance();
  return 0;
}
