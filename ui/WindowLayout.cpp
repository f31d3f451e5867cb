// SPDX-License-Identifier: GPL-3.0-or-later
// The main window at any size and scale: the template's geometry at its own size, the log taking
// any more room, one-line status texts cut short with "…", a sharp logo, a window that fits its
// screen.

#include "ui/MurvelDlg.h"

#include "ui/DialogUnits.h"
#include "ui/Resources.h"

#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QToolTip>
#include <QWindow>

#include <algorithm>

void CMurvelDlg::SetupStatusLine(QLabel* line) {
  line->setWordWrap(false);
  line->installEventFilter(this);
}

// The label keeps its whole text; only the painting and the tooltip know that it is cut short.
bool CMurvelDlg::StatusLineEvent(QLabel* line, QEvent* event) {
  if (event->type() != QEvent::Paint && event->type() != QEvent::ToolTip) return false;
  const QRect room = line->contentsRect();
  const bool cut = line->fontMetrics().horizontalAdvance(line->text()) > room.width();
  if (event->type() == QEvent::Paint) {
    QPainter painter(line);
    const QString shown =
        cut ? line->fontMetrics().elidedText(line->text(), Qt::ElideRight, room.width()) : line->text();
    line->style()->drawItemText(&painter, room, int(line->alignment()), line->palette(), line->isEnabled(), shown,
                                line->foregroundRole());
    return true;
  }
  if (cut) QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), line->text(), line);
  else QToolTip::hideText();
  return true;
}

void CMurvelDlg::ShowLogo() {
  m_logo->setPixmap(LogoBitmap(devicePixelRatioF()));
  Arrange();
}

void CMurvelDlg::Arrange() {
  const DialogUnits du(font());
  const int wider = width() - du.X(TemplateWidth);
  const int taller = height() - du.Y(TemplateHeight);
  for (const Anchored& anchored : m_anchored) {
    QRect place = du.Rect(anchored.units.x(), anchored.units.y(), anchored.units.width(), anchored.units.height());
    if (anchored.follow & Bottom) place.translate(0, taller);
    if (anchored.follow & Right) place.translate(wider, 0);
    if (anchored.follow & Centred) place.translate(wider / 2, 0);
    if (anchored.follow & Wider) place.setWidth(place.width() + wider);
    if (anchored.follow & Taller) place.setHeight(std::max(place.height() + taller, du.Y(16)));
    const int halfLost = std::min(wider, 0) / 2;
    if (anchored.follow & SharesLeft) place.translate(halfLost, 0);
    if (anchored.follow & Shares) place.setWidth(place.width() + halfLost);
    anchored.control->setGeometry(place);
  }
  const QSize logo = m_logo->pixmap().deviceIndependentSize().toSize();
  m_logo->setGeometry(QRect(QPoint((width() - logo.width()) / 2, du.Y(3)), logo));
}

void CMurvelDlg::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  Arrange();
}

void CMurvelDlg::FitInto(const QSize& available) {
  const QSize fitted = size().boundedTo(available);
  setMinimumSize(minimumSize().boundedTo(fitted));
  resize(fitted);
}

void CMurvelDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (m_fitted) return;
  m_fitted = true;
  if (m_job.rootPath.isEmpty()) FindCard();  // a card already in its reader, proposed
  // The focus shows from the start, not only once the Tab key has been pressed.
  setAttribute(Qt::WA_KeyboardFocusChange);
  // The window manager's frame is not known before it is first shown: a title bar is allowed for.
  QMargins frame = windowHandle()->frameMargins();
  if (frame.isNull()) frame.setTop(style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this));
  const QRect available = screen()->availableGeometry();
  FitInto(available.marginsRemoved(frame).size());
  // Frame and title bar on the screen: a window placed partly off it is moved onto it.
  const QRect framed = geometry().marginsAdded(frame);
  if (!available.contains(framed))
    move(std::clamp(framed.left(), available.left(), available.right() + 1 - framed.width()),
         std::clamp(framed.top(), available.top(), available.bottom() + 1 - framed.height()));
  ShowLogo();
  connect(windowHandle(), &QWindow::screenChanged, this, &CMurvelDlg::ShowLogo);
}
