// SPDX-License-Identifier: GPL-3.0-or-later
// A check in the real window, as a user starts it: the card chosen, Start Check pressed, and
// the program ends once the window has shown the run's end. Offscreen unless a platform is set.
// Prints the seconds from Start Check to the end shown: the check, without the program's start.
//
//   window_check [--dry-run] CARD

#include "ui/MurvelDlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QPushButton>

#include <cstdio>
#include <cstring>

namespace {
// Hands every call of the run to the window, and ends the program after its last.
class Ending : public CheckListener {
public:
  explicit Ending(CMurvelDlg& dlg) : m_dlg(dlg) {}
  void OnRunEvent(const RunEvent& event) override { m_dlg.OnRunEvent(event); }
  void OnCheckFinished(const CheckSummary& summary) override {
    m_dlg.OnCheckFinished(summary);
    std::printf("%.4f\n", double(clock.nsecsElapsed()) / 1e9);
    QCoreApplication::exit(summary.Unresolved() == 0 ? 0 : 1);
  }
  QElapsedTimer clock;

private:
  CMurvelDlg& m_dlg;
};
}  // namespace

int main(int argc, char* argv[]) {
  const bool dryRun = argc == 3 && std::strcmp(argv[1], "--dry-run") == 0;
  if (argc != 2 && !dryRun) {
    std::fputs("usage: window_check [--dry-run] CARD\n", stderr);
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  CMurvelDlg dlg;
  Ending ending(dlg);
  dlg.m_job.SetListener(&dlg, &ending);
  dlg.show();
  dlg.m_dryRun->setChecked(dryRun);
  dlg.ChooseCard(QString::fromLocal8Bit(argv[argc - 1]));
  ending.clock.start();
  dlg.findChild<QPushButton*>(QStringLiteral("IDC_START_CHECK"))->click();
  return app.exec();
}
