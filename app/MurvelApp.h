// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The application: prepares the platform, runs the main window, and ends when it closes.

#include <QApplication>

class CMurvelApp : public QApplication {
  Q_OBJECT

public:
  CMurvelApp(int& argc, char** argv);

  // Runs the main window modally, with `card` chosen when it is not empty; the program ends
  // once the window has closed.
  void InitInstance(const QString& card = QString());
};
