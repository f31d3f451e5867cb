// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The main window: picks the card's root, starts a check run and shows its log and progress.

#include "check/CheckJob.h"

#include <QDialog>
#include <QIcon>
#include <QString>

#include <functional>

class QCheckBox;
class QLabel;
class QListWidget;
class QMenu;
class QProgressBar;

class CMurvelDlg : public QDialog {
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

  // What the worker sends, on the dialog's thread: the six progress events and the two requests.
  void OnWorkerMessage(QEvent* event);
  void OnCheckLog(const QString& text);
  void OnCheckAlert(const QString& text);
  void OnCheckStatus(const QString& text);
  void OnCheckProgress(int value);
  void OnFileStatus(const QString& text);
  void OnFileProgress(int value);
  void OnFileError(const QString& report);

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
  bool m_finishing = false;  // closed during a run: waiting for the worker's last file
};
