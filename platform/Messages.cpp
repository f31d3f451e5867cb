#include "platform/Messages.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>

CheckEvent::CheckEvent(int message, QString text)
    : QEvent(static_cast<QEvent::Type>(message)), m_text(std::move(text)) {}

CheckEvent::CheckEvent(int message, int value)
    : QEvent(static_cast<QEvent::Type>(message)), m_value(value) {}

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

std::shared_ptr<MessageTarget> MessageTarget::For(QObject* receiver) {
  std::shared_ptr<MessageTarget> target(new MessageTarget(receiver));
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

bool MessageTarget::PostEvent(QEvent* event) {
  std::lock_guard lock(m_mutex);
  if (!m_receiver) {
    delete event;
    return false;
  }
  QCoreApplication::postEvent(m_receiver, event);
  return true;
}

bool MessageTarget::Post(int message, const QString& text) {
  return PostEvent(new CheckEvent(message, text));
}

bool MessageTarget::Post(int message, int value) {
  return PostEvent(new CheckEvent(message, value));
}

std::optional<bool> MessageTarget::Send(int message, const QString& text) {
  auto reply = std::make_shared<RequestEvent::Reply>();
  {
    std::lock_guard lock(m_mutex);
    if (!m_receiver || m_receiver->thread() == QThread::currentThread()) return std::nullopt;
    QCoreApplication::postEvent(m_receiver, new RequestEvent(message, text, reply));
  }
  std::unique_lock lock(reply->mutex);
  reply->done.wait(lock, [&] { return reply->finished; });
  return reply->answer;
}
