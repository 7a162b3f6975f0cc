// sumbra-server: the server, and the tool that installs it as a service or
// imports an installation that ran in a container.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "core/base/ctx.h"
#include "core/base/log.h"
#include "server/cmd/sumbra-server/config.h"

using namespace sumbra;

namespace {

// Cancels the stop context on SIGINT or SIGTERM. The signals are blocked in
// every thread and taken by one watcher with sigwait, so no handler runs
// inside arbitrary code.
class SignalWatch {
 public:
  explicit SignalWatch(Canceler cancel) : cancel_(std::move(cancel)) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGUSR1);  // wakes the watcher when it is released
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this] {
      int sig = 0;
      sigwait(&set_, &sig);
      if (sig != SIGUSR1) cancel_.Cancel();
    });
  }
  ~SignalWatch() {
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }

 private:
  sigset_t set_;
  Canceler cancel_;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (server::IsSubcommand(args)) {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    Status st = server::RunSubcommand(args[0], rest);
    if (!st) {
      std::fprintf(stderr, "%s : %s\n", server::kProgram, st.error().Text().c_str());
      return 1;
    }
    return 0;
  }
  server::Config cfg = server::ParseFlags(args);

  auto logger = log::ToStream(stderr);
  log::SetDefault(logger);
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  Status st;
  {
    SignalWatch watch(std::move(cancel));
    st = server::Run(ctx, *logger, cfg);
  }
  if (!st) {
    logger->Error("arrêt", {{"err", st.error().Text()}});
    return 1;
  }
  return 0;
}
