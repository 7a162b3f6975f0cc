// The health route: what a client asks first, without a token, to learn
// whether this is a server, which one, and whether it still needs its first
// account.
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "core/base/json.h"
#include "core/http/mux.h"
#include "core/netif/netif.h"
#include "features/accounts/auth.h"
#include "features/model.h"

namespace sumbra {
namespace {
constexpr const char* kHealthVersion = "1.0";
// The build identifier, fixed when the program is built.
constexpr const char* kBuild = "17";

// The machine's LAN address, found again at most every few seconds: finding
// it takes a netlink dump and a route look-up, which cost more than the rest
// of the answer, and clients ask for health often.
class LANAddress {
 public:
  std::optional<std::array<uint8_t, 4>> Get() {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    if (!found_ || now - at_ >= kFor) {
      ip_.reset();
      if (auto i = netif::Find(); i) ip_ = i->IP;
      at_ = now;
      found_ = true;
    }
    return ip_;
  }

 private:
  static constexpr std::chrono::seconds kFor{5};
  std::mutex mu_;
  bool found_ = false;
  std::chrono::steady_clock::time_point at_;
  std::optional<std::array<uint8_t, 4>> ip_;
};
}  // namespace

void RegisterHealthRoutes(http::Mux& m, Accounts& accounts, ServerIdentity& identity,
                          std::string mode) {
  auto lan = std::make_shared<LANAddress>();
  m.Handle("GET /api/v1/health",
           [&accounts, &identity, mode, lan](http::ResponseWriter& w, http::Request& r) {
             Json j = Json::object();
             j["status"] = "ok";
             j["version"] = kHealthVersion;
             SetOpt(j, "build", std::string(kBuild));
             j["mode"] = mode;
             if (mode == kModeServer) {
               SetOpt(j, "id", identity.serverID(r.ctx));
               SetOpt(j, "name", identity.ServerName());
               if (auto any = accounts.hasUsers(r.ctx); any && !*any) j["needsSetup"] = true;
               SetOpt(j, "address", serverAddress(r, [&lan] { return lan->Get(); }));
             }
             writeJSON(w, 200, j);
           });
}

}  // namespace sumbra
