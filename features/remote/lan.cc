#include "features/remote/lan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>

#include "core/base/crypto.h"
#include "core/base/encoding.h"
#include "core/base/io.h"
#include "core/base/json.h"
#include "core/http/mux.h"
#include "core/http/server.h"
#include "core/msg/error.h"
#include "core/netif/netif.h"

namespace sumbra {
namespace {

constexpr int kMinPort = 1024;
constexpr int kMaxPort = 65535;
constexpr size_t kMaxAddressFile = 64 * 1024;
constexpr size_t kTokenBytes = kLANTokenLength / 2;
// Only the headers are timed: streams to renderers last as long as a film.
constexpr std::chrono::seconds kLANHeaderTimeout{10};

bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string AddressPath(const std::string& data_dir) {
  return data_dir + "/" + std::string(kLANAddressFile);
}

// Segment count of a path: its "/" characters.
size_t Slashes(std::string_view p) {
  return static_cast<size_t>(std::count(p.begin(), p.end(), '/'));
}

}  // namespace

lanAddress loadLANAddress(const std::string& data_dir) {
  lanAddress a;
  auto bytes = io::ReadFile(AddressPath(data_dir), kMaxAddressFile);
  if (!bytes) return a;
  auto j = ParseJSON(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!j || !j->is_object()) return a;
  if (auto t = j->find("token"); t != j->end() && t->is_string()) {
    std::string token = t->get<std::string>();
    if (token.size() == kLANTokenLength && IsLowerHex(token)) a.token = token;
  }
  if (auto p = j->find("port"); p != j->end() && p->is_number_integer()) {
    int64_t port = p->get<int64_t>();
    if (port >= kMinPort && port <= kMaxPort) a.port = static_cast<uint16_t>(port);
  }
  return a;
}

Status saveLANAddress(const std::string& data_dir, const lanAddress& a) {
  std::string path = AddressPath(data_dir);
  std::string body = DumpJSON(Json{{"token", a.token}, {"port", a.port}});
  io::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid()) return Error::Sys("open", path, errno);
  // The token opens the media to whoever holds it: an existing file made
  // with laxer bits is tightened too.
  if (::fchmod(fd.Get(), 0600) != 0) return Error::Sys("chmod", path, errno);
  return io::WriteAll(fd.Get(),
                      std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()), path);
}

bool lanAllowed(std::string_view path) {
  for (std::string_view prefix : {"/api/v1/stream/", "/api/v1/hls/", "/api/v1/radio/stream/"}) {
    if (path.starts_with(prefix)) return true;
  }
  if (path.starts_with("/api/v1/podcasts/episodes/") && path.ends_with("/stream") &&
      Slashes(path) == 6) {
    return true;
  }
  return path.starts_with("/api/v1/tracks/") && path.ends_with("/artwork") && Slashes(path) == 5;
}

http::Handler lanOnly(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Checked on the cleaned path, and the cleaned path is what is served:
    // "/api/v1/stream/../libraries" must not reach another route.
    std::string clean = http::CleanURLPath(r.path);
    if (!lanAllowed(clean)) {
      http::NotFound(w, r);
      return;
    }
    if (clean != r.path) {
      r.path = clean;
      r.raw_path.clear();
    }
    http::Headers& h = w.Header();
    h.Set("Access-Control-Allow-Origin", "*");
    h.Set("Access-Control-Expose-Headers", "Content-Length, Content-Range, Accept-Ranges");
    if (r.method == "OPTIONS") {
      h.Set("Access-Control-Allow-Methods", "GET, HEAD");
      h.Set("Access-Control-Allow-Headers", "Range, Content-Type");
      w.WriteHeader(204);
      return;
    }
    if (r.method != "GET" && r.method != "HEAD") {
      http::TextError(w, "méthode non permise", 405);
      return;
    }
    if (r.path.starts_with("/api/v1/stream/")) {
      h.Set("transferMode.dlna.org", "Streaming");
      h.Set("contentFeatures.dlna.org",
            "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000");
    }
    next(w, r);
  };
}

http::Handler lanStripToken(std::string token, http::Handler next) {
  std::string prefix = "/" + token;
  return [prefix = std::move(prefix), next = std::move(next)](http::ResponseWriter& w,
                                                              http::Request& r) {
    // Compared without revealing through timing how much of a guess was right.
    bool has = r.path.size() >= prefix.size() &&
               ConstantTimeEqual(
                   std::span(reinterpret_cast<const uint8_t*>(r.path.data()), prefix.size()),
                   std::span(reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size()));
    if (!has) {
      http::NotFound(w, r);
      return;
    }
    if (!r.raw_path.empty()) {
      if (!r.raw_path.starts_with(prefix)) {
        http::NotFound(w, r);
        return;
      }
      r.raw_path.erase(0, prefix.size());
    }
    r.path.erase(0, prefix.size());
    next(w, r);
  };
}

LanServer::LanServer(std::string data_dir, http::Handler api, GoFn go)
    : data_dir_(std::move(data_dir)), api_(std::move(api)), go_(std::move(go)) {}

LanServer::~LanServer() = default;

Result<std::string> LanServer::LANURL() {
  std::lock_guard lock(mu_);
  if (!url_.empty()) return url_;
  std::optional<netif::Interface> ifc = netif::Find();
  if (!ifc) {
    return msg::New("lan.none",
                    "aucun réseau local : connecte l'appareil au Wi-Fi ou à l'Ethernet");
  }
  lanAddress saved = loadLANAddress(data_dir_);
  if (saved.token.empty()) {
    auto rnd = RandomBytes(kTokenBytes);
    if (!rnd) return rnd.error();
    saved.token = HexEncode(*rnd);
  }
  http::ServerOptions opts;
  opts.handler = lanStripToken(saved.token, lanOnly(api_));
  opts.read_header_timeout = kLANHeaderTimeout;
  std::string host = netif::FormatIPv4(ifc->IP);
  // The saved port first, so that addresses handed to renderers before a
  // restart stay valid; a new port when it is taken meanwhile.
  opts.addr = host + ":" + std::to_string(saved.port);
  auto server = std::make_shared<http::Server>(opts);
  Status st = server->Listen();
  if (!st && saved.port != 0) {
    opts.addr = host + ":0";
    server = std::make_shared<http::Server>(opts);
    st = server->Listen();
  }
  if (!st) return msg::New("core.lanServer", "serveur réseau : %@", st.error());
  std::string bound = server->Addr();
  if (size_t colon = bound.rfind(':'); colon != std::string::npos) {
    unsigned port = 0;
    std::from_chars(bound.data() + colon + 1, bound.data() + bound.size(), port);
    saved.port = static_cast<uint16_t>(port);
  }
  // Not saving only costs the renderers a new address after a restart.
  if (!data_dir_.empty()) (void)saveLANAddress(data_dir_, saved);

  server_ = server;
  url_ = "http://" + bound + "/" + saved.token;
  go_([this, server] {
    Status served = server->Serve();
    if (served || sumbra::Is(served.error(), http::Server::ServerClosed())) return;
    // The listener failed: the next renderer operation starts a fresh server.
    std::lock_guard lock(mu_);
    if (server_ == server) {
      server_.reset();
      url_.clear();
    }
  });
  return url_;
}

void LanServer::StopLAN() {
  std::lock_guard lock(mu_);
  if (!server_) return;
  server_->Close();
  server_.reset();
  url_.clear();
}

}  // namespace sumbra
