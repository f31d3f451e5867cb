// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Keeps the events of songs repaired side by side in the order one worker would have posted
// them: the run's events are cut into stretches, each with a target of its own; the window
// gets a stretch's events once every stretch opened before it has ended, and the oldest
// stretch's events as they come. Requests (the keep-originals query, file-error reports) go
// through at once.

#include "mp3/CheckMessages.h"

#include <QString>

#include <deque>
#include <memory>
#include <vector>

// Posted through a stretch's target as its last event.
constexpr int WM_STRETCH_END = WM_APP + 0x20;

class EventOrder : public std::enable_shared_from_this<EventOrder> {
public:
  explicit EventOrder(std::shared_ptr<MessageTarget> window) : m_window(std::move(window)) {}

  // A stretch after every stretch opened so far; post WM_STRETCH_END through it to end it.
  std::shared_ptr<MessageTarget> Open();

private:
  struct Held {
    int message;
    QString text;
    int value;
  };
  struct Stretch {
    std::vector<Held> held;
    bool ended = false;
  };

  void Receive(std::size_t stretch, QEvent* event);

  std::shared_ptr<MessageTarget> m_window;
  // Touched on the window's thread only, where every stretch's events arrive.
  std::deque<Stretch> m_stretches;
  std::size_t m_first = 0;  // the number of the oldest stretch not yet ended
  std::size_t m_opened = 0;
};
