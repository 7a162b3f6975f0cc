// Worker tasks that a decoder runs inside one call: the calling thread starts
// them, does its own share, then waits for all of them before it goes on, so
// no worker outlives the operation that started it. A fault raised in a
// worker is kept in the batch's fault cell (the first one wins) and raised
// again on the calling thread by Wait, where the decoder's containment turns
// it into its own error.
//
// The tasks run on threads that park once their task is done and are reused
// by later batches: starting a thread can cost more than the work of a whole
// call, and decoders start workers on every read. A task never waits behind
// another one: when no parked thread is free, a new thread starts.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/decode/fault.h"

namespace sumbra::decode {

class WorkerBatch {
 public:
  WorkerBatch() = default;
  WorkerBatch(const WorkerBatch&) = delete;
  WorkerBatch& operator=(const WorkerBatch&) = delete;
  // Waits for workers still running (when the calling thread leaves by a
  // fault of its own before Wait); their faults are then dropped.
  ~WorkerBatch();

  // Registers a worker and starts it on a thread of its own. When no thread
  // can be started, the work runs here, at once, with its fault kept the same.
  void Start(std::function<void()> work);

  // Waits until every worker has ended, then raises the fault one of them
  // raised, if any. The batch can be used again afterwards.
  void Wait();

 private:
  void Join();

  FaultCell cell_;
  std::mutex mu_;
  std::condition_variable ended_;
  int running_ = 0;  // guarded by mu_
};

}  // namespace sumbra::decode
