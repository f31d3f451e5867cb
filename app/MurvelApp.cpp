// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/MurvelApp.h"

#include "platform/Process.h"

#include "MurvelVersion.h"

#include "ui/MurvelDlg.h"
#include "ui/Resources.h"

CMurvelApp::CMurvelApp(int& argc, char** argv) : QApplication(argc, argv) {
  // The application's name stays the program file's name: it is the caption of every message box.
  setApplicationVersion(QStringLiteral(MURVEL_VERSION));
  setDesktopFileName(QStringLiteral(MURVEL_APP_ID));
  setWindowIcon(MainFrameIcon());
}

void CMurvelApp::InitInstance(const QString& card) {
  // No control classes to register: Qt's widgets are ready with the application object.
  // No restart-manager registration: a desktop session restarts its programs by itself.
  // No shell manager: the folder picker is Qt's own dialog.
  // No visual manager: the desktop's Qt style draws every control.
  // No registry key: the one setting, the card chosen last, is the window's own.
  CMurvelDlg dlg;
  if (!card.isEmpty()) dlg.ChooseCard(card);
  // Ended by the session or a signal, the program closes as if Exit had been pressed.
  OnStopSignals(&dlg, [&dlg] { dlg.close(); });
  dlg.exec();
  // Leaving here destroys the window, and with it the job, its probe and its repair workers.
}
