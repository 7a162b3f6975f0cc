/*
 * Blocks three signals, then parks one thread in sigwait; it runs the callback for SIGINT or
 * SIGTERM, or ends silently when the destructor sends SIGUSR1.
 */
#include "server/cmd/sumbra-server/signal_watch.h"

#include <pthread.h>

namespace sumbra::server {

SignalWatch::SignalWatch(std::function<void()> on_signal) : on_signal_(std::move(on_signal)) {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  sigaddset(&set_, SIGUSR1);  // wakes the watcher when it is released
  // Blocked before the thread starts, so that it inherits the mask sigwait needs.
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  thread_ = std::thread([this] {
    int sig = 0;
    sigwait(&set_, &sig);
    if (sig != SIGUSR1) on_signal_();
  });
}

SignalWatch::~SignalWatch() {
  pthread_kill(thread_.native_handle(), SIGUSR1);
  thread_.join();
}

}  // namespace sumbra::server
