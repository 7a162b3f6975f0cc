// The task queue's start and stop until the task feature lands (it replaces
// this file).
#include <chrono>

#include "core/core.h"
#include "core/worker.h"

namespace sumbra {

void Core::startTasks() {}

void Core::stopTasks() {
  if (tasks_) tasks_->StopWithin(std::chrono::seconds(20));
}

}  // namespace sumbra
