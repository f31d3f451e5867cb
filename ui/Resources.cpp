// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/Resources.h"

#include <QDir>
#include <QFile>

QIcon MainFrameIcon() {
  QIcon icon;
  const QDir images(QStringLiteral(":/IDR_MAINFRAME"));
  for (const QString& name : images.entryList(QDir::Files)) icon.addFile(images.filePath(name));
  return icon;
}

QPixmap LogoBitmap() {
  return QPixmap(QStringLiteral(":/IDB_LOGO.png"));
}

QString LoadString(const char* identifier) {
  QFile file(QStringLiteral(":/%1.txt").arg(QLatin1String(identifier)));
  if (!file.open(QIODevice::ReadOnly)) return QString();
  return QString::fromUtf8(file.readAll());
}
