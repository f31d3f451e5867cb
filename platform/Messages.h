// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Window messages between a worker thread and the window that shows its progress: numbered
// events posted to the receiver's queue and delivered on its thread in posting order, and
// requests that wait until the receiver's thread has answered them.

#include <QEvent>
#include <QString>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QObject;

// The first message number free for the program's own messages.
constexpr int WM_APP = 0x8000;

// One progress event: a text (its own copy) or a per-mille value.
class CheckEvent : public QEvent {
public:
  CheckEvent(int message, const QString& text);
  CheckEvent(int message, int value);

  int message() const { return static_cast<int>(type()); }
  const QString& text() const { return m_text; }
  int value() const { return m_value; }

private:
  QString m_text;
  int m_value = 0;
};

// One synchronous request. The sender waits until the event is gone: answered by the
// receiver, or dropped with the receiver, in which case there is no answer.
class RequestEvent : public QEvent {
public:
  struct Reply {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<bool> answer;
  };

  RequestEvent(int message, QString text, std::shared_ptr<Reply> reply);
  ~RequestEvent() override;

  int message() const { return static_cast<int>(type()); }
  const QString& text() const { return m_text; }
  void setAnswer(bool answer);

private:
  QString m_text;
  std::shared_ptr<Reply> m_reply;
};

// The receiving window as the worker sees it. Shared between the two threads; it forgets
// its receiver when that is destroyed, and from then on drops (and frees) what is posted.
class MessageTarget : public std::enable_shared_from_this<MessageTarget> {
public:
  // Events reach `handler` on the receiver's thread, one at a time, in posting order.
  using Handler = std::function<void(QEvent*)>;
  static std::shared_ptr<MessageTarget> For(QObject* receiver, Handler handler);

  // Queues an event for the receiver and returns at once; false when the receiver is gone.
  bool Post(int message, const QString& text);
  bool Post(int message, int value);

  // Waits for the receiver's thread to answer. No answer when the receiver is gone or when
  // asked from the receiver's own thread, which would wait for itself.
  std::optional<bool> Send(int message, const QString& text = QString());

  // Another target whose events reach `handler` on the same receiver, in one posting order
  // with this target's events.
  std::shared_ptr<MessageTarget> Sibling(Handler handler);
  // Hands an event to this target's handler at once; only on the receiver's thread.
  void Handle(QEvent* event);

private:
  MessageTarget(QObject* receiver, Handler handler) : m_receiver(receiver), m_handler(std::move(handler)) {}
  bool Deliver(std::shared_ptr<QEvent> event, bool refuseOwnThread);
  void Forget();

  std::mutex m_mutex;
  QObject* m_receiver;
  Handler m_handler;
};
