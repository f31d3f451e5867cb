// SPDX-License-Identifier: GPL-3.0-or-later
#include "check/EventOrder.h"

void EventOrder::Receive(std::size_t stretch, const RunEvent& event) {
  while (m_stretches.size() <= stretch - m_first) m_stretches.emplace_back();
  Stretch& mine = m_stretches[stretch - m_first];
  if (event.message != WM_STRETCH_END) {
    if (stretch == m_first) {
      m_deliver(event);
    } else {
      if (IsState(event.message) && !mine.held.empty() && mine.held.back().message == event.message)
        mine.held.pop_back();
      mine.held.push_back(event);
    }
    return;
  }
  mine.ended = true;
  // The oldest stretches that have ended make way for the next, whose held events go now.
  while (!m_stretches.empty() && m_stretches.front().ended) {
    m_stretches.pop_front();
    ++m_first;
    if (m_stretches.empty()) break;
    std::vector<RunEvent> held;
    held.swap(m_stretches.front().held);
    for (const RunEvent& next : held) m_deliver(next);
  }
}
