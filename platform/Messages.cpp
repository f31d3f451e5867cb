// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Messages.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

// A deep copy: a text over the sender's own buffer (QString::fromRawData) must not follow it.
CheckEvent::CheckEvent(int message, const QString& text)
    : QEvent(static_cast<QEvent::Type>(message)), m_text(text.constData(), text.size()) {}

CheckEvent::CheckEvent(int message, int value) : QEvent(static_cast<QEvent::Type>(message)), m_value(value) {}

RequestEvent::RequestEvent(int message, QString text, std::shared_ptr<Reply> reply)
    : QEvent(static_cast<QEvent::Type>(message)), m_text(std::move(text)), m_reply(std::move(reply)) {}

RequestEvent::~RequestEvent() {
  {
    std::lock_guard lock(m_reply->mutex);
    m_reply->finished = true;
  }
  m_reply->done.notify_all();
}

void RequestEvent::setAnswer(bool answer) {
  std::lock_guard lock(m_reply->mutex);
  m_reply->answer = answer;
}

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

bool MessageTarget::Deliver(std::shared_ptr<QEvent> event, bool refuseOwnThread) {
  std::lock_guard lock(m_mutex);
  if (!m_receiver) return false;
  if (refuseOwnThread && m_receiver->thread() == QThread::currentThread()) return false;
  // The queued call owns the event: freed once handled, or dropped with the receiver.
  QMetaObject::invokeMethod(
      m_receiver, [self = shared_from_this(), event = std::move(event)] { self->m_handler(event.get()); },
      Qt::QueuedConnection);
  return true;
}

bool MessageTarget::Post(int message, const QString& text) {
  return Deliver(std::make_shared<CheckEvent>(message, text), false);
}

bool MessageTarget::Post(int message, int value) {
  return Deliver(std::make_shared<CheckEvent>(message, value), false);
}

std::optional<bool> MessageTarget::Send(int message, const QString& text) {
  auto reply = std::make_shared<RequestEvent::Reply>();
  if (!Deliver(std::make_shared<RequestEvent>(message, text, reply), true)) return std::nullopt;
  std::unique_lock lock(reply->mutex);
  reply->done.wait(lock, [&] { return reply->finished; });
  return reply->answer;
}

std::shared_ptr<MessageTarget> MessageTarget::Sibling(Handler handler) {
  std::lock_guard lock(m_mutex);
  return For(m_receiver, std::move(handler));
}

void MessageTarget::Handle(QEvent* event) {
  m_handler(event);
}
