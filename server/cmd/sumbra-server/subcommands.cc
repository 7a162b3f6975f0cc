#include "server/cmd/sumbra-server/config.h"
#include "server/cmd/sumbra-server/import.h"
#include "server/cmd/sumbra-server/service.h"

namespace sumbra::server {

Status RunSubcommand(const std::string& name, const std::vector<std::string>& args) {
  if (name == "import-docker") return ImportDocker(args, Console::Std().out);
  // Everything else is a service command, or unknown.
  return ServiceCommand(name, args);
}

}  // namespace sumbra::server
