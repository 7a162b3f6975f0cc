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
// How long requests still running after the drain get to end their work
// once told to, and to answer: the drain and this stay within the service
// manager's 15 s, with a second left for closing the Core.
inline constexpr std::chrono::seconds kWorkEndTimeout{4};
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
// Requests still running after the drain are told to end their work (their
// contexts and the stop they carry are cancelled) and get `work_end` to
// answer and return. `work_left`, when given, says whether a handler still
// ran after that, using whatever it uses: the caller must then leave it
// all in place.
Status ServeUntilStopped(const Ctx& ctx, log::Logger& logger, const std::string& addr,
                         http::Handler handler, const std::function<void()>& started,
                         std::chrono::milliseconds drain = kDrainTimeout, bool* work_left = nullptr,
                         std::chrono::milliseconds work_end = kWorkEndTimeout);

}  // namespace sumbra::server
