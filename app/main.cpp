// murvel: the desktop program.

#include "app/MurvelApp.h"

int main(int argc, char* argv[]) {
  CMurvelApp app(argc, argv);
  // The main window is the whole program: there is no message loop after it.
  app.InitInstance();
  return 0;
}
