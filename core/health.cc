// The health route: what a client asks first, without a token, to learn
// whether this is a server, which one, and whether it still needs its first
// account.
#include "core/auth.h"
#include "core/base/json.h"
#include "core/http/mux.h"
#include "core/model.h"

namespace sumbra {
namespace {
constexpr const char* kHealthVersion = "1.0";
// The build identifier, fixed when the program is built.
constexpr const char* kBuild = "17";
}  // namespace

void RegisterHealthRoutes(http::Mux& m, Accounts& accounts, std::string mode) {
  m.Handle("GET /api/v1/health", [&accounts, mode](http::ResponseWriter& w, http::Request& r) {
    Json j = Json::object();
    j["status"] = "ok";
    j["version"] = kHealthVersion;
    SetOpt(j, "build", std::string(kBuild));
    j["mode"] = mode;
    if (mode == kModeServer) {
      SetOpt(j, "id", accounts.serverID(r.ctx));
      SetOpt(j, "name", accounts.ServerName());
      if (auto n = accounts.userCount(r.ctx); n && *n == 0) j["needsSetup"] = true;
      SetOpt(j, "address", serverAddress(r));
    }
    writeJSON(w, 200, j);
  });
}

}  // namespace sumbra
