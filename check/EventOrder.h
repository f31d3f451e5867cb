// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Keeps the events of songs repaired side by side in the order one worker would have posted
// them: the run's events are cut into numbered stretches; a stretch's events go on once every
// stretch numbered before it has ended, the oldest stretch's as they come. It replays events
// without looking into them, but that a held state gives way to a newer one of its kind.

#include "mp3/CheckMessages.h"

#include <deque>
#include <functional>
#include <vector>

class EventOrder {
public:
  using Deliver = std::function<void(const RunEvent&)>;
  explicit EventOrder(Deliver deliver) : m_deliver(std::move(deliver)) {}

  // One event of stretch `stretch` (numbered from 0); WM_STRETCH_END ends the stretch.
  void Receive(std::size_t stretch, const RunEvent& event);

private:
  struct Stretch {
    std::vector<RunEvent> held;
    bool ended = false;
  };

  Deliver m_deliver;
  std::deque<Stretch> m_stretches;  // from the oldest stretch not yet ended on
  std::size_t m_first = 0;          // that stretch's number
};
