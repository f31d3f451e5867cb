// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The resources of the desktop shell: icon, logo and string table, from the program's own
// resource file.

#include <QIcon>
#include <QPixmap>
#include <QString>

// The program's icon in all its sizes.
QIcon MainFrameIcon();
// The maker's word-mark, shown at its own pixel size.
QPixmap LogoBitmap();
// A text of the string table; empty when there is none by that name.
QString LoadString(const char* identifier);
