#include "server/cmd/sumbra-server/config.h"

namespace sumbra::server {

Status RunSubcommand(const std::string& name, const std::vector<std::string>& args) {
  if (name == "import-docker" || name == "install" || name == "uninstall" || name == "start" ||
      name == "stop") {
    return Error::Plain("commande " + name + " pas encore disponible");
  }
  return Error::Plain("commande inconnue : " + name + " (install, uninstall, start, stop)");
}

}  // namespace sumbra::server
