// SPDX-License-Identifier: GPL-3.0-or-later
#include "check/EventOrder.h"

std::shared_ptr<MessageTarget> EventOrder::Open() {
  const std::size_t number = m_opened++;
  return m_window->Sibling([self = shared_from_this(), number](QEvent* event) { self->Receive(number, event); });
}

void EventOrder::Receive(std::size_t stretch, QEvent* event) {
  const auto* check = dynamic_cast<CheckEvent*>(event);
  if (!check) {  // a request
    m_window->Handle(event);
    return;
  }
  while (m_stretches.size() <= stretch - m_first) m_stretches.emplace_back();
  Stretch& mine = m_stretches[stretch - m_first];
  if (check->message() == WM_STRETCH_END) {
    mine.ended = true;
  } else if (stretch == m_first) {
    m_window->Handle(event);
    return;
  } else {
    // A waiting repair's progress: only its latest value matters once it is shown.
    if (check->message() == WM_FILE_PROGRESS && !mine.held.empty() && mine.held.back().message == WM_FILE_PROGRESS)
      mine.held.pop_back();
    mine.held.push_back({check->message(), check->text(), check->value()});
    return;
  }
  // The oldest stretches that have ended make way for the next, whose held events go now.
  while (!m_stretches.empty() && m_stretches.front().ended) {
    m_stretches.pop_front();
    ++m_first;
    if (m_stretches.empty()) break;
    for (const Held& held : m_stretches.front().held) {
      CheckEvent copy = held.message == WM_FILE_PROGRESS || held.message == WM_CHECK_PROGRESS
                            ? CheckEvent(held.message, held.value)
                            : CheckEvent(held.message, held.text);
      m_window->Handle(&copy);
    }
    m_stretches.front().held.clear();
  }
}
