// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Workers that repair songs side by side, each with a probe and a transcoder of its own, while
// the walk goes on judging the next songs.

#include "check/SongRepair.h"

#include <QByteArray>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class RepairPool {
public:
  using Repair = std::function<void(SongRepair&)>;

  RepairPool() = default;
  ~RepairPool() { Finish(); }
  RepairPool(const RepairPool&) = delete;
  RepairPool& operator=(const RepairPool&) = delete;

  // Starts up to `workers` workers; the number that started. Where none could, `error` says why.
  int Start(int workers, int* error);
  // Waits until a worker is free.
  void WaitForFree();
  // Hands the repair to a free worker, waiting for one if need be. It may take up to `room`
  // bytes of the card at `card`: while the card holds room for every repair under way, it runs
  // beside them; else it waits until they have all ended and runs alone, so that the same songs
  // fit as with one worker.
  void Run(Repair repair, std::int64_t room, const QByteArray& card);
  // Waits for every repair handed over; then the workers end.
  void Finish();

private:
  struct Job {
    Repair repair;
    std::int64_t room;
  };
  void Work();

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Job> m_waiting;
  int m_running = 0;
  std::int64_t m_reserved = 0;  // the room that the repairs handed over may take
  bool m_closing = false;
  std::vector<std::thread> m_threads;
};
