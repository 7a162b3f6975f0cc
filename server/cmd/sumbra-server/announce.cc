/*
 * Turns the listening address and the Core's identity into what the Bonjour responder announces.
 * StartBonjour checks the port first, then reads the TXT map and starts the responder from it.
 * When that map carries the setup flag, a task on the Core polls the account count and then sends
 * a rebuilt map; it shares ownership of the responder with the caller.
 */
#include "server/cmd/sumbra-server/announce.h"

#include <charconv>
#include <chrono>

#include "core/http/server.h"
#include "features/accounts/auth.h"
#include "features/core.h"
#include "server/bonjour/responder.h"

namespace sumbra::server {
namespace {

constexpr auto kSetupPoll = std::chrono::seconds(3);
constexpr std::string_view kHostPrefix = "sumbra-";
constexpr size_t kHostIDChars = 6;

}  // namespace

std::optional<uint16_t> AnnouncedPort(std::string_view addr) {
  auto hp = http::SplitHostPort(addr);
  if (!hp) return std::nullopt;
  std::string_view p = hp->port;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  // from_chars stops at the first non-digit, so "80x" gives 80 with end short of the text and is
  // refused here. 65536 fits an unsigned and is caught by the range test; a number too large for
  // unsigned sets ec.
  if (ec != std::errc() || end != p.data() + p.size() || p.empty() || v == 0 || v > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

std::map<std::string, std::string> AnnouncementTXT(const Ctx& ctx, Core& core) {
  std::map<std::string, std::string> txt = {{"version", "1.0"},
                                            {"id", core.identity().serverID(ctx)},
                                            {"name", core.identity().ServerName()}};
  // A count that fails leaves the flag out, just as existing accounts do.
  if (auto n = core.accounts().userCount(ctx); n && *n == 0) txt.emplace("setup", "1");
  return txt;
}

std::shared_ptr<bonjour::Responder> StartBonjour(const Ctx& ctx, log::Logger& logger, Core& core,
                                                 const std::string& addr) {
  auto port = AnnouncedPort(addr);
  if (!port) {
    logger.Warn("annonce Bonjour impossible : port inconnu", {{"addr", addr}});
    return nullptr;
  }
  auto txt = AnnouncementTXT(ctx, core);
  // Name, host and flag are taken out now because txt is moved into Start below. The id
  // 0123abcdef456789 gives the host sumbra-0123ab.
  const std::string name = txt["name"];
  const std::string host = std::string(kHostPrefix) + txt["id"].substr(0, kHostIDChars);
  const bool setup = txt.contains("setup");
  auto started = bonjour::Responder::Start(name, host, *port, std::move(txt));
  if (!started) {
    logger.Warn("annonce Bonjour impossible", {{"err", started.error().Text()}});
    return nullptr;
  }
  std::shared_ptr<bonjour::Responder> resp = std::move(*started);
  logger.Info("annoncé sur le réseau local",
              {{"service", std::string(bonjour::kServiceType)}, {"name", name}});
  if (setup) {
    // The client app offers the first-account setup while the flag is
    // there: withdraw it once an account exists.
    core.Go([ctx, resp, &core] {
      for (;;) {
        auto n = core.accounts().userCount(ctx);
        if (!n || *n > 0) break;
        // A cancelled ctx ends the task without an update.
        if (!ctx.Sleep(kSetupPoll)) return;
      }
      resp->Update(AnnouncementTXT(ctx, core));
    });
  }
  return resp;
}

}  // namespace sumbra::server
