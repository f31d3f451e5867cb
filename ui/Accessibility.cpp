// SPDX-License-Identifier: GPL-3.0-or-later
// The main window for screen readers: what each control without a text of its own is, and the
// run's end said aloud.

#include "ui/MurvelDlg.h"

#include <QAccessible>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>

void CMurvelDlg::SetupAccessibility() {
  m_progressTotal->setAccessibleName(QStringLiteral("Overall progress"));
  m_progressTotal->setAccessibleDescription(QStringLiteral("How much of the card the check has done"));
  m_progressFile->setAccessibleName(QStringLiteral("File progress"));
  m_progressFile->setAccessibleDescription(QStringLiteral("How far the repair of the song under way has got"));
  m_log->setAccessibleName(QStringLiteral("Log"));
  m_log->setAccessibleDescription(QStringLiteral("Every song checked and every repair, in order"));
  m_logo->setAccessibleName(QStringLiteral("Holvarn"));
  m_logo->setAccessibleDescription(QStringLiteral("The maker's logo"));
  // A status line's name is its text, so that a reader hears it change; an accessible name set
  // here would hide the text. The description says which line it is.
  m_statusText->setAccessibleDescription(QStringLiteral("Status of the check"));
  m_fileStatusText->setAccessibleDescription(QStringLiteral("Status of the song under way"));
}

// Qt 6.4 has no announcement event: the status line tells that its name changed and that it
// shows, which a screen reader that follows the line speaks.
void CMurvelDlg::AnnounceStatus(const QString& text) {
  m_statusText->setText(text);
  for (QAccessible::Event type : {QAccessible::NameChanged, QAccessible::ObjectShow}) {
    QAccessibleEvent event(m_statusText, type);
    QAccessible::updateAccessibility(&event);
  }
}
