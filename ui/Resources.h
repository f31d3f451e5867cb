// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The resources of the desktop shell: icon, logo and string table, from the program's own
// resource file.

#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <QString>

// The program's icon in all its sizes.
QIcon MainFrameIcon();
// The maker's word-mark, shown at its own size of 400 × 92 pixels, drawn for a screen's scale.
inline constexpr QSize LogoSize(400, 92);
QPixmap LogoBitmap(qreal devicePixelRatio = 1);
// A text of the string table; empty when there is none by that name.
QString LoadString(const char* identifier);
