// Takes SIGINT and SIGTERM in one watcher thread: the signals are blocked in
// every thread (masks are inherited, so make the watch before starting
// others) and taken with sigwait, so no handler runs inside arbitrary code.
#pragma once

#include <signal.h>

#include <functional>
#include <thread>

namespace sumbra::server {

class SignalWatch {
 public:
  // on_signal runs on the watcher's thread for the first signal only.
  explicit SignalWatch(std::function<void()> on_signal);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  sigset_t set_;
  std::function<void()> on_signal_;
  std::thread thread_;
};

}  // namespace sumbra::server
