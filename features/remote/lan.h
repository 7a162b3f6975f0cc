// The LAN server: a second HTTP server, bound to the local-network interface,
// through which renderers (which cannot log in and often cannot reach a
// loopback address) fetch media. Its paths start with a random token and it
// serves only a few media routes, without accounts. LanServer::LANURL starts it;
// these are the pieces it is built from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/http/http.h"

namespace sumbra {

namespace http {
class Server;
}

inline constexpr std::string_view kLANAddressFile = "lan-address.json";
inline constexpr size_t kLANTokenLength = 32;

// The saved address; an empty token or a port of 0 where nothing usable was
// saved.
struct lanAddress {
  std::string token;
  uint16_t port = 0;
};

// Reads lan-address.json of the data folder, field by field: a token that
// is not 32 lower-case hex digits, or a port outside 1024 to 65535, counts as
// not saved.
lanAddress loadLANAddress(const std::string& data_dir);
// Writes it in place, readable by the owner only (mode 0600).
Status saveLANAddress(const std::string& data_dir, const lanAddress& a);

// Whether the LAN server may serve a path (token already stripped): streams,
// HLS resources, radio streams, an episode's stream and a track's artwork.
bool lanAllowed(std::string_view path);

// The filter in front of the route table: a path not allowed, checked on its
// cleaned form, gets 404 whatever the method; others get open CORS headers,
// 204 for a preflight, 405 for other methods than GET and HEAD, and the DLNA
// headers on streams.
http::Handler lanOnly(http::Handler next);

// Strips "/" + token from request paths (404 for paths without it) and hands
// the rest to `next`.
http::Handler lanStripToken(std::string token, http::Handler next);

// The LAN server: the route table's stream, HLS, radio-stream, episode-stream
// and track-artwork routes on the local-network interface, without accounts,
// for renderers. Started on first need.
class LanServer {
 public:
  // Runs its argument in the background (the Core's Go).
  using GoFn = std::function<void(std::function<void()>)>;

  LanServer(std::string data_dir, http::Handler api, GoFn go);
  ~LanServer();
  LanServer(const LanServer&) = delete;
  LanServer& operator=(const LanServer&) = delete;

  // The base URL ("http://192.168.1.20:41234/<token>"); starts the server on
  // first use. "lan.none" without a local network, "core.lanServer" when no
  // port can be bound.
  Result<std::string> LANURL();
  // Stops the server at once (open connections included).
  void StopLAN();

 private:
  const std::string data_dir_;
  const http::Handler api_;
  const GoFn go_;
  std::mutex mu_;  // guards url_ and server_
  std::string url_;
  std::shared_ptr<http::Server> server_;
};

}  // namespace sumbra
