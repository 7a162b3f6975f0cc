#include "server/cmd/sumbra-server/serve.h"

#include <thread>

#include "core/http/mux.h"
#include "core/http/server.h"

namespace sumbra::server {

http::Handler FrontRouter(http::Handler api, http::Handler page) {
  http::Mux m;
  m.Handle("/api/", api);
  m.Handle("/t/", api);
  m.Handle("/", page);
  return m;
}

Status ServeUntilStopped(const Ctx& ctx, log::Logger& logger, const std::string& addr,
                         http::Handler handler, const std::function<void()>& started,
                         std::chrono::milliseconds drain) {
  http::ServerOptions o;
  o.addr = addr;
  o.handler = std::move(handler);
  o.read_header_timeout = kHeaderTimeout;
  o.logger = &logger;
  http::Server srv(std::move(o));

  // The shutdown watcher: waits for the stop, then drains. It also wakes
  // when serving failed, and then has nothing to drain.
  auto [watch_ctx, stop_watch] = WithCancel(ctx);
  std::thread watcher([&srv, watch_ctx, drain] {
    while (watch_ctx.Sleep(std::chrono::hours(24))) {
    }
    srv.Shutdown(drain);
  });
  if (started) started();
  Status served = srv.Serve();
  stop_watch.Cancel();
  // After a normal stop this waits for the drain to end.
  watcher.join();
  // Whatever outlived the drain is cut now, before the Core closes.
  srv.Close();
  if (!served && !Is(served.error(), http::Server::ServerClosed())) {
    return Error::Wrapping("serveur HTTP : " + served.error().Text(), served.error());
  }
  return Ok();
}

}  // namespace sumbra::server
