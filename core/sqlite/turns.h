// The writers' turns of one database (sqlite.cc, pool.cc): inside the
// module only.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "core/base/clock.h"
#include "core/sqlite/sqlite.h"

namespace sumbra::sqlite {

// The turns of one DB's writers: a queue in front of SQLite's write lock.
// The turn goes to the writer that has waited longest, so a writer that
// commits again and again lets every writer that came meanwhile in first.
// It belongs to a thread: the thread that has it takes it again at once,
// with a count, where waiting would be waiting for itself.
struct Conn::Turns {
  // Waits for the calling thread's turn until `deadline`; false when it did
  // not come by then.
  bool Take(std::chrono::steady_clock::time_point deadline) {
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock lock(mu);
    if (depth > 0 && owner == me) {
      ++depth;
      return true;
    }
    if (depth == 0 && waiting.empty()) {
      owner = me;
      depth = 1;
      return true;
    }
    const uint64_t ticket = next++;
    waiting.push_back(ticket);
    if (!ready.wait_until(lock, deadline,
                          [&] { return depth == 0 && waiting.front() == ticket; })) {
      waiting.erase(std::find(waiting.begin(), waiting.end(), ticket));
      lock.unlock();
      ready.notify_all();  // the writer behind may be first now
      return false;
    }
    waiting.pop_front();
    owner = me;
    depth = 1;
    return true;
  }

  // Whether a writer waits for the turn that the calling thread holds once
  // (given back, it would go to that writer).
  bool Wanted() {
    std::lock_guard lock(mu);
    return depth == 1 && owner == std::this_thread::get_id() && !waiting.empty();
  }

  size_t Waiting() {
    std::lock_guard lock(mu);
    return waiting.size();
  }

  void Give() {
    {
      std::lock_guard lock(mu);
      if (depth == 0 || --depth > 0) return;
      owner = std::thread::id();
      if (waiting.empty()) return;
    }
    ready.notify_all();
  }

  // The time of the slices that a transaction giving way keeps the turn for.
  Clock* clock = &Clock::Real();
  std::mutex mu;
  std::condition_variable ready;
  std::thread::id owner;
  int depth = 0;                 // takes by the owner not given back yet
  std::deque<uint64_t> waiting;  // the tickets of the waiting writers, in order
  uint64_t next = 0;
};

}  // namespace sumbra::sqlite
