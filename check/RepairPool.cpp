// SPDX-License-Identifier: GPL-3.0-or-later
#include "check/RepairPool.h"

#include "platform/File.h"
#include "platform/Thread.h"

int RepairPool::Start(int workers, int* error) {
  Finish();
  // Finish() has just set this; left true, a new worker would find the queue empty and end at
  // once.
  m_closing = false;
  for (int i = 0; i < workers; ++i) {
    std::thread thread;
    // Fewer workers repair the same songs, only later.
    if (!StartThread(
            thread, [this] { Work(); }, error))
      break;
    m_threads.push_back(std::move(thread));
  }
  return static_cast<int>(m_threads.size());
}

void RepairPool::WaitForFree() {
  std::unique_lock lock(m_mutex);
  // Queued jobs count as well as running ones: with 3 workers, 2 running and 1 queued, the caller
  // waits. At least one worker must have started, as 0 < 0 never holds.
  m_changed.wait(lock, [&] { return m_waiting.size() + static_cast<std::size_t>(m_running) < m_threads.size(); });
}

void RepairPool::Run(Repair repair, std::int64_t room, const QByteArray& card) {
  WaitForFree();
  std::unique_lock lock(m_mutex);
  const std::int64_t free = FreeSpace(card);  // -1 where the file system does not tell
  // With 100 bytes free, 60 reserved and 50 asked for, 100 < 110 waits for the pool to empty.
  if (free >= 0 && free < m_reserved + room) m_changed.wait(lock, [&] { return m_running == 0 && m_waiting.empty(); });
  m_reserved += room;
  m_waiting.push_back({std::move(repair), room});
  m_changed.notify_all();
}

void RepairPool::Finish() {
  {
    // Set under the lock, so that no worker misses it between its check and its sleep.
    std::lock_guard lock(m_mutex);
    m_closing = true;
  }
  m_changed.notify_all();
  for (std::thread& thread : m_threads) thread.join();
  m_threads.clear();
}

void RepairPool::Work() {
  SongRepair repairer;
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_changed.wait(lock, [&] { return m_closing || !m_waiting.empty(); });
    if (m_waiting.empty()) return;  // closing, and nothing left to do
    Job job = std::move(m_waiting.front());
    m_waiting.pop_front();
    ++m_running;
    lock.unlock();
    // Run unlocked, so that other workers and callers go on meanwhile.
    job.repair(repairer);
    lock.lock();
    --m_running;
    m_reserved -= job.room;
    m_changed.notify_all();
  }
}
