// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Events from a worker thread to the window that shows its progress: values posted to the
// receiver's queue and delivered on its thread in posting order. Nothing travels back: a
// worker never waits for a receiver.

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

class QObject;

// The first message number free for the program's own messages.
constexpr int WM_APP = 0x8000;

// One event: its message, a text (its own copy) and a number; what kind of line a text is,
// and the file or folder it is about, as the file system names it, where it names one.
struct RunEvent {
  int message = 0;
  QString text;
  int value = 0;
  int kind = 0;
  QByteArray subject;
};

// The receiving window as the worker sees it. Shared between the two threads; it forgets
// its receiver when that is destroyed, and from then on drops (and frees) what is posted.
class MessageTarget : public std::enable_shared_from_this<MessageTarget> {
public:
  // Events reach `handler` on the receiver's thread, one at a time, in posting order.
  using Handler = std::function<void(const RunEvent&)>;
  static std::shared_ptr<MessageTarget> For(QObject* receiver, Handler handler);

  // Queues an event for the receiver and returns at once; false when the receiver is gone.
  bool Post(int message, const QString& text, int kind = 0, const QByteArray& subject = {});
  bool Post(int message, int value);

  // Another target whose events reach `handler` on the same receiver, in one posting order
  // with this target's events.
  std::shared_ptr<MessageTarget> Sibling(Handler handler);
  // Hands an event to this target's handler at once; only on the receiver's thread.
  void Handle(const RunEvent& event) { m_handler(event); }

private:
  MessageTarget(QObject* receiver, Handler handler) : m_receiver(receiver), m_handler(std::move(handler)) {}
  bool Deliver(RunEvent event);
  void Forget();

  std::mutex m_mutex;
  QObject* m_receiver;
  Handler m_handler;
};
