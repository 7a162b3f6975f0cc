#include "server/cmd/sumbra-server/serve.h"

#include <algorithm>
#include <atomic>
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

std::string PageAddress(std::string_view addr) {
  auto hp = http::SplitHostPort(addr);
  if (!hp || hp->port.empty()) return "";
  std::string host = hp->host;
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "localhost";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + hp->port + "/";
}

Status ServeUntilStopped(const Ctx& ctx, log::Logger& logger, const std::string& addr,
                         http::Handler handler, const std::function<void()>& started,
                         std::chrono::milliseconds drain, bool* work_left,
                         std::chrono::milliseconds work_end) {
  if (work_left != nullptr) *work_left = false;
  http::ServerOptions o;
  o.addr = addr;
  o.handler = std::move(handler);
  o.read_header_timeout = kHeaderTimeout;
  o.logger = &logger;
  http::Server srv(std::move(o));
  auto failed = [](const Error& cause) {
    return Error::Wrapping("serveur HTTP : " + cause.Text(), cause);
  };
  // The port is held before anything says the server started; a port taken
  // ends here, with nothing to drain.
  if (Status st = srv.Listen(); !st) return failed(st.error());

  // The shutdown watcher: waits for the stop, then drains. It also wakes
  // when serving failed, and then has nothing to drain.
  auto [watch_ctx, stop_watch] = WithCancel(ctx);
  std::atomic<bool> drained{true};
  std::thread watcher([&srv, &logger, &drained, ctx, watch_ctx, drain] {
    while (watch_ctx.Sleep(std::chrono::hours(24))) {
    }
    // The stop asked for, not a server that failed on its own.
    const bool asked = ctx.Done();
    if (asked) logger.Info("arrêt demandé");
    // Most stops find nothing running; requests still running after a
    // moment are mostly streams being read, and their wait is said.
    const std::chrono::milliseconds moment = std::min(drain, kQuietDrain);
    if (srv.Shutdown(moment)) return;
    if (moment < drain) {
      if (asked) {
        logger.Info(
            "attente de la fin des lectures en cours",
            {{"secondes", std::chrono::duration_cast<std::chrono::seconds>(drain).count()}});
      }
      if (srv.Shutdown(drain - moment)) return;
    }
    drained = false;
  });
  if (started) started();
  Status served = srv.Serve();
  stop_watch.Cancel();
  // After a normal stop this waits for the drain to end.
  watcher.join();
  // What outlived the drain is told to end (a scan, an edit, an upload),
  // with its connection still open for the answer that says so; what still
  // runs after that is cut. Nothing that uses the Core may still run when it
  // closes: the caller is told when something does.
  const auto half = work_end / 2;
  bool ended = drained || srv.EndWork(work_end - half);
  srv.Close();
  if (!ended) ended = srv.WaitRequests(half);
  if (!ended) {
    logger.Warn("des requêtes n'ont pas fini à l'arrêt : le serveur s'arrête sans les attendre");
    if (work_left != nullptr) *work_left = true;
  }
  if (!served && !Is(served.error(), http::Server::ServerClosed())) return failed(served.error());
  return Ok();
}

}  // namespace sumbra::server
