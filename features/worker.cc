#include "features/worker.h"

#include <exception>

#include "core/base/log.h"

namespace sumbra {

Worker::Worker(std::function<void(const Ctx&)> loop) {
  auto [ctx, cancel] = WithCancel(Ctx());
  cancel_ = std::move(cancel);
  thread_ = std::thread([this, ctx = ctx, loop = std::move(loop)] {
    try {
      loop(ctx);
    } catch (const std::exception& e) {
      log::Default().Error("tâche de fond interrompue", {{"err", e.what()}});
    } catch (...) {
      log::Default().Error("tâche de fond interrompue", {{"err", "exception inconnue"}});
    }
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  });
}

Worker::~Worker() {
  cancel_.Cancel();
  if (thread_.joinable()) thread_.join();
}

void Worker::Stop() {
  cancel_.Cancel();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return stopped_; });
}

bool Worker::StopWithin(std::chrono::nanoseconds limit) {
  cancel_.Cancel();
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return stopped_; });
}

bool Worker::Stopped() {
  std::lock_guard lock(mu_);
  return stopped_;
}

}  // namespace sumbra
