// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/AboutDlg.h"

#include "ui/DialogUnits.h"
#include "ui/Resources.h"

#include "MurvelVersion.h"

#include <QLabel>
#include <QPushButton>

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("IDD_ABOUTBOX"));
  setWindowTitle(QStringLiteral("Info über Murvel"));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setFont(TemplateFont());
  const DialogUnits du(font());
  setFixedSize(du.X(283), du.Y(213));

  // The build's own version, centred where the template's shorter text stood.
  QLabel* version = StaticText(this, QStringLiteral("Murvel Version %1").arg(QLatin1String(MURVEL_VERSION)));
  version->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  Place(version, "IDC_VERSION", du.Rect(15, 74, 250, 8));
  // Every library the program uses, with its project's address, two to a line where they fit.
  Place(StaticText(this, QStringLiteral("Murvel by Holvarn, 2018\n"
                                        "Uses these parts under the GNU GPL and LGPL:\n"
                                        "Qt: https://www.qt.io, TagLib: https://taglib.org\n"
                                        "LAME MP3 encoder: https://lame.sourceforge.io\n"
                                        "libmpg123: https://www.mpg123.de, libsoxr: https://sourceforge.net/p/soxr\n"
                                        "FFmpeg libraries (libavcodec and others): https://ffmpeg.org")),
        "IDC_CREDITS", du.Rect(15, 88, 243, 50));
  auto* ok = Place(new QPushButton(QStringLiteral("OK"), this), "IDOK", du.Rect(117, 180, 50, 14));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  Place(StaticText(this, QStringLiteral("PLEASE USE COMPLETELY ON YOUR OWN RISK!\n\n"
                                        "Create Backups of your files before using this tool on it!\n"
                                        "Holvarn cannot be held responsable for any data loss!")),
        "IDC_WARNING", du.Rect(15, 141, 252, 36));
  auto* logo = new QLabel(this);
  logo->setPixmap(LogoBitmap(devicePixelRatioF()));
  Place(logo, "IDB_LOGO", QRect(QPoint(du.X(7), du.Y(7)), LogoSize));
}
