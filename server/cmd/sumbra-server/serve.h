// The HTTP half of the server's run: the front router and the serving loop
// with its graceful stop.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/ctx.h"
#include "core/base/log.h"
#include "core/base/result.h"
#include "core/http/http.h"

namespace sumbra::server {

// How long a request's headers may take to arrive.
inline constexpr std::chrono::seconds kHeaderTimeout{10};
// How long running requests may go on once the stop has come.
inline constexpr std::chrono::seconds kDrainTimeout{10};
// How long running requests go on after the stop before their wait is logged.
inline constexpr std::chrono::milliseconds kQuietDrain{500};

// /api/ and /t/ go to the API handler, every other path to the page.
http::Handler FrontRouter(http::Handler api, http::Handler page);

// The address of the administration page that a browser on this machine
// opens for the listening address `addr`: "http://localhost:7744/" for
// ":7744" and for the wildcard hosts, else the host and port as given (an
// IPv6 host in brackets). Empty when addr has no host:port form.
std::string PageAddress(std::string_view addr);

// Serves `handler` on `addr` until ctx is cancelled: then listeners close,
// idle connections are closed, and running requests get at most `drain` to
// finish before they are cut. `started` runs once the port is held, just
// before the server accepts; a port that cannot be held (taken, for
// instance) never runs it. A failure of the server is
// "serveur HTTP : <cause>"; a stop through ctx is success.
// A stop asked through ctx is logged, and so is the wait when requests (a
// film or a song being streamed) are still running after a moment.
Status ServeUntilStopped(const Ctx& ctx, log::Logger& logger, const std::string& addr,
                         http::Handler handler, const std::function<void()>& started,
                         std::chrono::milliseconds drain = kDrainTimeout);

}  // namespace sumbra::server
