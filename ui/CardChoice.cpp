// SPDX-License-Identifier: GPL-3.0-or-later
// The main window: choosing the card, with the picker, on the command line or by a drop, and
// showing which card is chosen and what to do next.

#include "ui/MurvelDlg.h"

#include "platform/Device.h"
#include "platform/File.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QStorageInfo>
#include <QUrl>

#include <memory>

namespace {
// The settings the program keeps, in ~/.config/murvel/murvel.conf: the card chosen last, and
// the boxes the window remembers.
const char* const LastCardKey = "lastCard";

std::unique_ptr<QSettings> Settings() {
  return std::make_unique<QSettings>(QStringLiteral("murvel"), QStringLiteral("murvel"));
}

// Where desktops mount removable media for the user.
QStringList MediaFolders() {
  const QString user = qEnvironmentVariable("USER");
  QStringList folders;
  if (!user.isEmpty())
    for (const char* base : {"/media/", "/run/media/"}) folders << QLatin1String(base) + user;
  return folders;
}

// Whether a folder holds CD folders: a folder whose name begins with a digit from 1 to 6.
bool HoldsCdFolders(const QString& root) {
  const QStringList folders = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  return std::any_of(folders.begin(), folders.end(), [](const QString& name) {
    return name.front() >= QLatin1Char('1') && name.front() <= QLatin1Char('6');
  });
}

// The card's name for the status line: the last part of its path, or the path for a root.
QString CardName(const QString& path) {
  const QString name = QDir(path).dirName();
  return DisplayText(name.isEmpty() ? path : name);
}

// The one local folder that is being dragged, or an empty text.
QString DraggedFolder(const QMimeData* data) {
  const QList<QUrl> urls = data->urls();
  if (urls.size() != 1 || !urls.first().isLocalFile()) return QString();
  const QString path = urls.first().toLocalFile();
  return QFileInfo(path).isDir() ? path : QString();
}
}  // namespace

QStringList CMurvelDlg::MountedVolumes() {
  // Where desktops mount memory cards and other removable media: the system's own volumes and
  // anything mounted elsewhere are never proposed, nor network and pseudo file systems, which
  // have no local device (a server that does not answer would hold up the start).
  QStringList roots;
  for (const QStorageInfo& volume : QStorageInfo::mountedVolumes()) {
    const QString root = volume.rootPath();
    const QByteArray device = volume.device();
    if (device.startsWith('/') && !device.startsWith("//") && volume.isValid() && volume.isReady() &&
        (root.startsWith(QLatin1String("/media/")) || root.startsWith(QLatin1String("/run/media/")) ||
         root.startsWith(QLatin1String("/mnt/"))))
      roots << root;
  }
  return roots;
}

void CMurvelDlg::FindCard() {
  QStringList cards;
  for (const QString& root : m_mountedVolumes())
    if (HoldsCdFolders(root)) cards << root;
  m_foundCard = cards.size() == 1 ? cards.first() : QString();
  if (!m_foundCard.isEmpty())
    m_statusText->setText(
        QStringLiteral("A card was found: \"%1\". Press Select Drive to choose it.").arg(DisplayText(m_foundCard)));
}

QString CMurvelDlg::PickFolder() {
  QFileDialog picker(this, QStringLiteral("Select SD Card Drive or Root Directory"), PickerStart());
  picker.setFileMode(QFileDialog::Directory);
  picker.setOption(QFileDialog::ShowDirsOnly);
  QList<QUrl> places = picker.sidebarUrls();
  for (const QString& folder : MediaFolders())
    if (QFileInfo(folder).isDir()) places << QUrl::fromLocalFile(folder);
  picker.setSidebarUrls(places);
  if (picker.exec() != QDialog::Accepted) return QString();
  return picker.selectedFiles().value(0);
}

// The card chosen last, or the folder it was mounted in; else where removable media appear.
QString CMurvelDlg::PickerStart() const {
  QStringList candidates;
  if (!m_foundCard.isEmpty()) candidates << m_foundCard;
  const QString last = Settings()->value(QLatin1String(LastCardKey)).toString();
  if (!last.isEmpty()) candidates << last << QFileInfo(last).path();
  candidates << MediaFolders();
  for (const QString& folder : candidates)
    if (QFileInfo(folder).isDir()) return folder;
  return QDir::homePath();
}

bool CMurvelDlg::InPlaceAllowed() const {
  return m_job.rootPath == m_inPlaceRoot || RepairOffCardWithoutAsking() || IsOnRemovableDevice(m_job.rootPath);
}

void CMurvelDlg::AskInPlace() {
  const QString text =
      QStringLiteral(
          "\"%1\" is not on a memory card or other removable device.\n\nRe-encode the faulty songs of "
          "this folder in place, %2?")
          .arg(DisplayPath(m_job.rootPath), m_keepOriginals->isChecked()
                                                ? QStringLiteral("keeping the original files as \".mp3.old\"")
                                                : QStringLiteral("removing the original files"));
  auto* box =
      new QMessageBox(QMessageBox::Question, QCoreApplication::applicationName(), text, QMessageBox::NoButton, this);
  box->setObjectName(QStringLiteral("IDD_IN_PLACE"));
  box->setTextFormat(Qt::PlainText);
  QPushButton* repair = box->addButton(QStringLiteral("&Repair"), QMessageBox::AcceptRole);
  QPushButton* checkOnly = box->addButton(QStringLiteral("Check &only"), QMessageBox::RejectRole);
  box->addButton(QMessageBox::Cancel);
  box->setDefaultButton(checkOnly);  // Enter changes nothing
  box->setAttribute(Qt::WA_DeleteOnClose);
  connect(box, &QMessageBox::finished, this, [this, box, repair, checkOnly] {
    if (m_running || m_job.rootPath.isEmpty()) return;
    if (box->clickedButton() == repair) {
      m_inPlaceRoot = m_job.rootPath;  // asked once for a folder
      StartRun(false);
    } else if (box->clickedButton() == checkOnly) {
      StartRun(true);
    }
  });
  box->open();
}

void CMurvelDlg::RememberBox(QCheckBox* box, const char* key) {
  box->setChecked(Settings()->value(QLatin1String(key)).toBool());
  connect(box, &QCheckBox::toggled, this, [key](bool on) { Settings()->setValue(QLatin1String(key), on); });
}

void CMurvelDlg::RememberCard(const QString& path) {
  Settings()->setValue(QLatin1String(LastCardKey), path);
}

void CMurvelDlg::ShowCard(const QString& path) {
  setWindowTitle(QStringLiteral("%1 \u2014 RK410 / RK520 MP3 Checker Tool").arg(DisplayText(path)));
  // During a run the status line follows the run; the end of the run says what comes next.
  if (m_running) return;
  m_statusText->setText(QStringLiteral("Press Start Check to check \"%1\".").arg(CardName(path)));
  m_fileStatusText->clear();  // the last card's next step is no longer the next step
  m_startCheck->setFocus();
}

// The status line says what the run did; the per-file line, free at the end, what comes next.
// Without a song or a trouble to tell of, the card is likely the wrong folder.
void CMurvelDlg::ShowRunEnd(const CheckSummary& summary) {
  m_runEnded = true;
  const QString card = CardName(QFile::decodeName(m_job.rootPath));
  if (summary.totalFiles == 0 && summary.Unresolved() == 0 && !summary.cardInUse) {
    AnnounceStatus(
        QStringLiteral(
            "No MP3 files in the CD folders of \"%1\". Press Select Drive and choose the card's root folder.")
            .arg(card));
    return;
  }
  AnnounceStatus(summary.Text());
  if (m_finishing) return;
  if (summary.cardGone)
    m_fileStatusText->setText(
        QStringLiteral("Put \"%1\" back and check it again: that puts right the songs under way.").arg(card));
  else
    m_fileStatusText->setText(
        QStringLiteral("Press Start Check to check \"%1\", or Select Drive for another card.").arg(card));
}

void CMurvelDlg::dragEnterEvent(QDragEnterEvent* event) {
  if (!m_running && !DraggedFolder(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void CMurvelDlg::dropEvent(QDropEvent* event) {
  const QString folder = DraggedFolder(event->mimeData());
  if (m_running || folder.isEmpty()) return;
  event->acceptProposedAction();
  ChooseCard(folder);
}
