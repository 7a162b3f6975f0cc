// sumbra-server: the server, and the tool that installs it as a service or
// imports an installation that ran in a container.
#include <cstdio>
#include <cstdlib>

#include "core/base/alloc.h"
#include "core/base/ctx.h"
#include "core/base/log.h"
#include "server/cmd/sumbra-server/config.h"
#include "server/cmd/sumbra-server/service.h"
#include "server/cmd/sumbra-server/signal_watch.h"

using namespace sumbra;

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
  alloc::KeepFreedMemory();

  server::ServiceOutcome svc = server::RunAsService(server::NativePlatform(), cfg);
  if (svc.managed) {
    // A server that outlived the stop wait may still be closing: end
    // without running static destructors under it.
    std::fflush(nullptr);
    std::_Exit(svc.status ? svc.exit_code : 1);
  }

  auto logger = log::ToStream(stderr);
  log::SetDefault(logger);
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  Status st;
  {
    server::SignalWatch watch([&cancel] { cancel.Cancel(); });
    st = server::Run(ctx, *logger, cfg);
  }
  if (!st) logger->Error("arrêt", {{"err", st.error().Text()}});
  const int code = st ? 0 : 1;
  if (server::RunLeftWorkRunning()) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}
