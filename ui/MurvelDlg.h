// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The main window: picks the card's root, starts a check run and shows its log and progress.

#include "check/CheckJob.h"

#include <QDialog>
#include <QIcon>
#include <QString>

#include <functional>

class QCheckBox;
class QEventLoop;
class QLabel;
class QListWidget;
class QMenu;
class QProgressBar;

class CMurvelDlg : public QDialog, public CheckListener {
  Q_OBJECT

public:
  CMurvelDlg();
  ~CMurvelDlg() override;

  // Exit, Esc and the close box.
  void reject() override;
  // Every way of closing ends here: the window closes only once no worker runs.
  void done(int result) override;

  void OnBnClickedSelectDrive();
  void OnBnClickedStartCheck();
  void OnAboutBox();

  // What the run tells, on the dialog's thread.
  void OnCheckLog(const QString& text) override;
  void OnCheckAlert(const QString& text) override;
  void OnCheckStatus(const QString& text) override;
  void OnCheckProgress(int value) override;
  void OnFileStatus(const QString& text) override;
  void OnFileProgress(int value) override;
  bool OnQueryKeepOriginals() override;
  void OnFileError(const QString& report) override;
  void OnCheckFinished(const CheckSummary& summary) override;

  // The folder picker: the chosen folder, or an empty text when it was cancelled.
  std::function<QString()> m_pickFolder;

  QIcon m_hIcon;
  QLabel* m_statusText;
  QLabel* m_fileStatusText;
  QListWidget* m_log;
  CheckJob m_job;
  QProgressBar* m_progressTotal;
  QProgressBar* m_progressFile;
  QCheckBox* m_keepOriginals;

protected:
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

private:
  void OnInitDialog();
  void OnCancel();
  void AppendAndShow(const QString& text);
  void ShowMessage(const QString& text);
  void FinishRun();

  QMenu* m_sysMenu = nullptr;
  bool m_running = false;              // a run started and its end not yet heard
  bool m_finishing = false;            // closed during a run: waiting for the worker's last file
  QEventLoop* m_finishLoop = nullptr;  // runs while the window waits for the run's end
};
