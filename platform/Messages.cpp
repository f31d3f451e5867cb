// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Messages.h"

#include <QMetaObject>
#include <QObject>

std::shared_ptr<MessageTarget> MessageTarget::For(QObject* receiver, Handler handler) {
  std::shared_ptr<MessageTarget> target(new MessageTarget(receiver, std::move(handler)));
  if (!receiver) return target;  // a receiver already gone: everything is dropped
  // Runs on the receiver's thread inside its destruction, before Qt drops its queued events.
  QObject::connect(receiver, &QObject::destroyed, [weak = std::weak_ptr<MessageTarget>(target)] {
    if (auto t = weak.lock()) t->Forget();
  });
  return target;
}

void MessageTarget::Forget() {
  std::lock_guard lock(m_mutex);
  m_receiver = nullptr;
}

bool MessageTarget::Deliver(RunEvent event) {
  std::lock_guard lock(m_mutex);
  if (!m_receiver) return false;
  // The queued call owns the event: freed once handled, or dropped with the receiver.
  QMetaObject::invokeMethod(
      m_receiver, [self = shared_from_this(), event = std::move(event)] { self->m_handler(event); },
      Qt::QueuedConnection);
  return true;
}

// A deep copy: a text over the sender's own buffer (QString::fromRawData) must not follow it.
bool MessageTarget::Post(int message, const QString& text, int kind, const QByteArray& subject) {
  return Deliver(
      {message, QString(text.constData(), text.size()), 0, kind, QByteArray(subject.constData(), subject.size())});
}

bool MessageTarget::Post(int message, int value) {
  return Deliver({message, QString(), value, 0, {}});
}

std::shared_ptr<MessageTarget> MessageTarget::Sibling(Handler handler) {
  std::lock_guard lock(m_mutex);
  return For(m_receiver, std::move(handler));
}
