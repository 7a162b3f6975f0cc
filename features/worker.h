// A background loop owned by a feature (task worker, image finder,
// fingerprint finder): it runs on a thread of its own with a context that
// Stop cancels, and raises its "stopped" signal when the loop has ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/base/ctx.h"

namespace sumbra {

class Worker {
 public:
  // Starts loop(ctx) at once; the loop returns when ctx is done.
  explicit Worker(std::function<void(const Ctx&)> loop);
  // Stops the loop and waits for it, however long it takes.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Cancels the loop's context and waits until the loop has ended.
  void Stop();
  // As Stop, waiting at most `limit`: false when the loop was still
  // running then (the destructor still waits for it).
  bool StopWithin(std::chrono::nanoseconds limit);
  bool Stopped();

 private:
  Canceler cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace sumbra
