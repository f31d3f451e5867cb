// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/Resources.h"

#include <QDir>
#include <QFile>

// Finds the icon images, the logo and the texts by name in the Qt resources at run time; the
// functions share no state and can be called in any order.
QIcon MainFrameIcon() {
  QIcon icon;
  const QDir images(QStringLiteral(":/IDR_MAINFRAME"));
  for (const QString& name : images.entryList(QDir::Files)) icon.addFile(images.filePath(name));
  return icon;
}

QPixmap LogoBitmap(qreal devicePixelRatio) {
  // The double-size drawing on a scaled screen, brought down smoothly to a fractional scale.
  QPixmap logo(devicePixelRatio > 1 ? QStringLiteral(":/IDB_LOGO@2x.png") : QStringLiteral(":/IDB_LOGO.png"));
  // At a ratio of 1.5 this gives 600 × 138 device pixels; setting the ratio below makes the pixmap
  // lay out as 400 × 92 again.
  const QSize size = (QSizeF(LogoSize) * devicePixelRatio).toSize();
  if (logo.size() != size) logo = logo.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  logo.setDevicePixelRatio(devicePixelRatio);
  return logo;
}

QString LoadString(const char* identifier) {
  QFile file(QStringLiteral(":/%1.txt").arg(QLatin1String(identifier)));
  if (!file.open(QIODevice::ReadOnly)) return QString();
  return QString::fromUtf8(file.readAll());
}
