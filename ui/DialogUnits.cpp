// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/DialogUnits.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>

namespace {
// Rounds like the integer scaling of dialog units: half a pixel goes up.
int Scale(int units, int base, int divisor) {
  return (units * base + divisor / 2) / divisor;
}
}  // namespace

DialogUnits::DialogUnits(const QFont& font) {
  const QFontMetrics metrics(font);
  // The average width is taken over the 52 letters, rounded to whole pixels.
  const int letters = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  baseX = (letters + 26) / 52;
  baseY = metrics.height();
}

int DialogUnits::X(int units) const {
  return Scale(units, baseX, 4);
}

int DialogUnits::Y(int units) const {
  return Scale(units, baseY, 8);
}

QRect DialogUnits::Rect(int x, int y, int width, int height) const {
  return QRect(X(x), Y(y), X(width), Y(height));
}

QFont TemplateFont() {
  QFont font = QApplication::font();
  font.setPointSize(8);
  return font;
}

QLabel* StaticText(QWidget* parent, const QString& text) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);  // a file name with "<" or "&" is shown as it is
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setWordWrap(true);
  return label;
}
