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
#include <cmath>

namespace {
// Fits the window with its frame into its screen's free area, centred or moved no more than it
// must. It is placed by its inside: window managers differ on whether a program's position is
// that of the frame or of its inside, and either way the title bar stays on the screen.
void PlaceOnScreen(CMurvelDlg& window, const QMargins& frame, bool centred) {
  QRect room = window.screen()->availableGeometry().marginsRemoved(frame);
  // At a fractional scale the screen's last pixel can be a part of a window pixel: not counted.
  const qreal scale = window.devicePixelRatioF();
  if (scale != std::floor(scale)) room.adjust(0, 0, -1, -1);
  window.FitInto(room.size());
  QRect inside = window.geometry();
  if (centred) inside.moveCenter(room.center());
  inside.moveLeft(std::clamp(inside.left(), room.left(), std::max(room.left(), room.right() + 1 - inside.width())));
  inside.moveTop(std::clamp(inside.top(), room.top(), std::max(room.top(), room.bottom() + 1 - inside.height())));
  window.setGeometry(inside);
}

// At its first exposure the window is framed: where the real frame does not fit the screen's
// free area, the window is fitted again.
class FrameWatch : public QObject {
public:
  explicit FrameWatch(CMurvelDlg* window) : QObject(window), m_window(window) {
    window->windowHandle()->installEventFilter(this);
  }

  bool eventFilter(QObject* /*watched*/, QEvent* event) override {
    if (event->type() != QEvent::Expose || !m_window->windowHandle()->isExposed()) return false;
    const QMargins frame = m_window->windowHandle()->frameMargins();
    if (!m_window->screen()->availableGeometry().contains(m_window->geometry().marginsAdded(frame)))
      PlaceOnScreen(*m_window, frame, false);
    deleteLater();
    return false;
  }

private:
  CMurvelDlg* m_window;
};
}  // namespace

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
  // The window manager's frame is not known before it is first shown: a title bar is allowed
  // for, and the real frame is looked at once the window is framed.
  QMargins frame = windowHandle()->frameMargins();
  if (frame.isNull()) frame.setTop(style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this));
  PlaceOnScreen(*this, frame, true);
  new FrameWatch(this);
  ShowLogo();
  connect(windowHandle(), &QWindow::screenChanged, this, &CMurvelDlg::ShowLogo);
}
