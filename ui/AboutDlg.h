// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The About box: the maker's logo, the version, the credits and a warning to keep backups.

#include <QDialog>

class CAboutDlg : public QDialog {
  Q_OBJECT

public:
  explicit CAboutDlg(QWidget* parent = nullptr);
};
