#include "core/decode/workers.h"

#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace sumbra::decode {
namespace {

// The threads of every batch of the process. A thread runs one task, then
// parks until the next one is handed to it; the threads stop and are joined
// when the process ends (no task is running then: every batch waits for its
// tasks before its call returns).
class ThreadPool {
 public:
  ThreadPool() = default;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool() {
    {
      std::lock_guard lock(mu_);
      for (auto& t : threads_) {
        t->stop = true;
        t->wake.notify_one();
      }
    }
    for (auto& t : threads_) t->thread.join();
  }

  // Hands the task to a parked thread, or to a new one when none is parked.
  // False, with the task left in place, when no thread can be started.
  bool Run(std::function<void()>& task) {
    {
      std::lock_guard lock(mu_);
      if (!parked_.empty()) {
        Thread* t = parked_.back();
        parked_.pop_back();
        t->task = std::move(task);
        t->wake.notify_one();
        return true;
      }
    }
    // A new thread finds its task in place when it starts.
    auto t = std::make_unique<Thread>();
    Thread* raw = t.get();
    raw->task = std::move(task);
    try {
      raw->thread = std::thread([this, raw] { Loop(raw); });
    } catch (const std::system_error&) {
      task = std::move(raw->task);
      return false;
    }
    std::lock_guard lock(mu_);
    threads_.push_back(std::move(t));
    return true;
  }

 private:
  struct Thread {
    std::function<void()> task;  // guarded by mu_; set while it has work
    bool stop = false;           // guarded by mu_
    std::condition_variable wake;
    std::thread thread;
  };

  void Loop(Thread* t) {
    std::unique_lock lock(mu_);
    for (;;) {
      t->wake.wait(lock, [t] { return t->task != nullptr || t->stop; });
      if (t->task == nullptr) return;
      std::function<void()> task = std::move(t->task);
      t->task = nullptr;
      lock.unlock();
      task();  // never throws: the batch keeps its faults
      task = nullptr;
      lock.lock();
      parked_.push_back(t);
    }
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<Thread>> threads_;  // guarded by mu_
  std::vector<Thread*> parked_;                   // guarded by mu_
};

ThreadPool& Pool() {
  static ThreadPool pool;
  return pool;
}

}  // namespace

WorkerBatch::~WorkerBatch() { Join(); }

void WorkerBatch::Start(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  std::function<void()> task = [this, work = std::move(work)]() mutable {
    cell_.Run(work);
    // What the work holds goes before its end is signalled: the batch, and
    // what the work refers to, may be gone as soon as the count reaches 0.
    work = nullptr;
    std::lock_guard lock(mu_);
    if (--running_ == 0) ended_.notify_all();
  };
  if (!Pool().Run(task)) task();
}

void WorkerBatch::Join() {
  std::unique_lock lock(mu_);
  ended_.wait(lock, [this] { return running_ == 0; });
}

void WorkerBatch::Wait() {
  Join();
  cell_.Rethrow();
}

}  // namespace sumbra::decode
