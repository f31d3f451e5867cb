// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the window templates are made of: positions and sizes in dialog units, turned into
// pixels of the dialogs' font, and the static texts.

#include <QFont>
#include <QRect>
#include <QString>

class QLabel;
class QWidget;

// A dialog unit is a quarter of the font's average character width and an eighth of its height.
struct DialogUnits {
  explicit DialogUnits(const QFont& font);

  int X(int units) const;
  int Y(int units) const;
  QRect Rect(int x, int y, int width, int height) const;

  int baseX = 0;  // average character width in pixels
  int baseY = 0;  // character height in pixels
};

// The templates' font: the desktop's interface font at the templates' 8 points.
QFont TemplateFont();

// A control of a template: named by its identifier and placed where the template puts it.
template <typename Control>
Control* Place(Control* control, const char* identifier, const QRect& geometry) {
  control->setObjectName(QString::fromLatin1(identifier));
  control->setGeometry(geometry);
  return control;
}

// A left-aligned static text: wrapped at words, shown from the top, never read as markup.
QLabel* StaticText(QWidget* parent, const QString& text);
