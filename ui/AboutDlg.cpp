// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/AboutDlg.h"

#include "ui/DialogUnits.h"
#include "ui/Resources.h"

#include "MurvelVersion.h"

#include <QLabel>
#include <QPushButton>

#include <lame/lame.h>
#include <soxr.h>

namespace {
// Every library the program uses, each with its project's address and its version: the one the
// library tells where it can, else the one built with. FFmpeg's libraries are loaded only at the
// first song of another kind, not for this box.
QString Credits() {
  const QString soxr = QString::fromLatin1(soxr_version()).remove(QStringLiteral("libsoxr-"));
  return QStringLiteral(
             "Murvel by Holvarn, 2018\n"
             "Uses these parts under the GNU GPL and LGPL:\n"
             "Qt %1: https://www.qt.io\n"
             "LAME MP3 encoder %2: https://lame.sourceforge.io\n"
             "libmpg123 " MURVEL_MPG123_VERSION
             ": https://www.mpg123.de\n"
             "TagLib " MURVEL_TAGLIB_VERSION
             ": https://taglib.org\n"
             "libsoxr %3: https://sourceforge.net/projects/soxr\n"
             "FFmpeg's libavformat " MURVEL_AVFORMAT_VERSION ", libavcodec " MURVEL_AVCODEC_VERSION
             ",\n"
             "libswresample " MURVEL_SWRESAMPLE_VERSION " and libavutil " MURVEL_AVUTIL_VERSION ": https://ffmpeg.org")
      .arg(QLatin1String(qVersion()), QLatin1String(get_lame_version()), soxr);
}
}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("IDD_ABOUTBOX"));
  setWindowTitle(QStringLiteral("Info über Murvel"));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setFont(TemplateFont());
  const DialogUnits du(font());
  setFixedSize(du.X(283), du.Y(223));

  // The build's own version, centred where the template's shorter text stood.
  QLabel* version = StaticText(this, QStringLiteral("Murvel Version %1").arg(QLatin1String(MURVEL_VERSION)));
  version->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  Place(version, "IDC_VERSION", du.Rect(15, 74, 250, 8));
  Place(StaticText(this, Credits()), "IDC_CREDITS", du.Rect(15, 88, 243, 72));
  auto* ok = Place(new QPushButton(QStringLiteral("OK"), this), "IDOK", du.Rect(117, 202, 50, 14));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  Place(StaticText(this, QStringLiteral("PLEASE USE COMPLETELY ON YOUR OWN RISK!\n\n"
                                        "Create Backups of your files before using this tool on it!\n"
                                        "Holvarn cannot be held responsable for any data loss!")),
        "IDC_WARNING", du.Rect(15, 163, 252, 36));
  auto* logo = new QLabel(this);
  logo->setPixmap(LogoBitmap(devicePixelRatioF()));
  Place(logo, "IDB_LOGO", QRect(QPoint(du.X(7), du.Y(7)), LogoSize));
}
