// The announcement of the server on the local network: the mDNS responder
// with the server's name, id and port, and the watcher that withdraws the
// "setup" flag once the first account exists.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/ctx.h"
#include "core/base/log.h"

namespace sumbra {
class Core;
namespace bonjour {
class Responder;
}

namespace server {

// The port of a listening address ("host:port", ":port", "[v6]:port") as a
// number other than 0; nothing otherwise (a service name, no port).
std::optional<uint16_t> AnnouncedPort(std::string_view addr);

// version, id, name, and setup = "1" while the account count is 0.
std::map<std::string, std::string> AnnouncementTXT(const Ctx& ctx, Core& core);

// Starts the responder (logging why when it cannot) and, when no account
// exists yet, the setup-flag watcher, which ends with `ctx`. Null when
// nothing is announced; the caller closes the responder at shutdown, after
// the HTTP server has drained and before the Core closes.
std::shared_ptr<bonjour::Responder> StartBonjour(const Ctx& ctx, log::Logger& logger, Core& core,
                                                 const std::string& addr);

}  // namespace server
}  // namespace sumbra
