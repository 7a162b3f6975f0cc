#include "core/decode/workers.h"

#include <system_error>

namespace sumbra::decode {

WorkerBatch::~WorkerBatch() { Join(); }

void WorkerBatch::Start(std::function<void()> work) {
  auto run = [this, work = std::move(work)]() mutable { cell_.Run(work); };
  try {
    threads_.emplace_back(run);
  } catch (const std::system_error&) {
    run();
  }
}

void WorkerBatch::Join() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void WorkerBatch::Wait() {
  Join();
  cell_.Rethrow();
}

}  // namespace sumbra::decode
