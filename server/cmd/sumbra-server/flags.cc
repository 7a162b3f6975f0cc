/*
 * Fills the server's Config from built-in values, environment variables and command-line flags,
 * each overriding the one before. ParseFlags reads the variables while it registers the flags, so
 * they are already the defaults when Parse runs. The online and local services are read after
 * that, from the environment alone. Apart from ProgramData, variables go through Env, which treats
 * an empty one as unset.
 */
#include "core/base/flags.h"

#include <cstdio>
#include <cstdlib>

#include "core/httpclient/guard.h"
#include "server/cmd/sumbra-server/config.h"

namespace sumbra::server {

std::string Env(std::string_view name) {
  std::string n(name);
  const char* v = std::getenv(n.c_str());
  if (v != nullptr && *v != '\0') return v;
  constexpr std::string_view kPrefix = "SUMBRA_";
  // SUMBRA_ADDR is looked up again as DRAVIK_ADDR; a name without the prefix has no second lookup.
  if (name.starts_with(kPrefix)) {
    std::string twin = "DRAVIK_" + std::string(name.substr(kPrefix.size()));
    const char* t = std::getenv(twin.c_str());
    if (t != nullptr && *t != '\0') return t;
  }
  return "";
}

std::string DefaultDataDir() {
  const char* pd = std::getenv("ProgramData");
  if (pd != nullptr && *pd != '\0') {
    std::string base = pd;
    // "/srv" and "/srv/" both give "/srv/Sumbra Server".
    if (!base.ends_with('/')) base += '/';
    return base + "Sumbra Server";
  }
  return "sumbra-data";
}

OnlineServices OnlineServicesFromEnv() {
  // SUMBRA_ONLINE=off starts from no service at all (the test suite sets
  // it, so that nothing leaves the machine); the variables below still add
  // the ones given.
  OnlineServices o = Env("SUMBRA_ONLINE") == "off" ? OnlineServices{} : PublicOnlineServices();
  // Each row pairs a variable's name with a pointer to the member it fills, so one loop serves all
  // the fields.
  for (const OnlineVariable& v : kOnlineVariables) {
    std::string value = Env(v.name);
    // The request paths begin with "/".
    if (v.field != &OnlineServices::openSubtitlesKey) {
      while (value.ends_with('/')) value.pop_back();
    }
    // An empty value, or an address made only of slashes, keeps what o already holds: a variable
    // can replace a service but not clear it.
    if (!value.empty()) o.*v.field = value;
  }
  return o;
}

namespace {
std::string Or(std::string v, std::string def) { return v.empty() ? def : v; }
}  // namespace

Config ParseFlags(const std::vector<std::string>& args) {
  Config cfg;
  FlagSet fs(kProgram, FlagSet::OnError::kExit);
  // The address is the -addr flag if given, else SUMBRA_ADDR, else DRAVIK_ADDR, else ":7744".
  fs.String(&cfg.addr, "addr", Or(Env("SUMBRA_ADDR"), ":7744"), "adresse d'écoute");
  fs.String(&cfg.dataDir, "data", Or(Env("SUMBRA_DATA"), DefaultDataDir()), "dossier de données");
  fs.String(&cfg.library, "library", Env("SUMBRA_LIBRARY"),
            "dossier de médias à indexer au démarrage");
  fs.String(&cfg.name, "name", Env("SUMBRA_NAME"), "nom montré dans l'app");
  // Only the exact value "off" turns the default to false; unset or any other text leaves it true.
  fs.Bool(&cfg.announce, "bonjour", Env("SUMBRA_BONJOUR") != "off", "annonce sur le réseau local");
  fs.Bool(&cfg.tokenStdin, "local-token-stdin", false,
          "lire un jeton d'administration local sur l'entrée standard");
  (void)fs.Parse(args);  // exits on a malformed flag or -h
  cfg.online = OnlineServicesFromEnv();
  auto services = httpclient::ParseLocalServices(Env("SUMBRA_LOCAL_SERVICES"));
  if (!services) {
    std::fprintf(stderr, "%s : SUMBRA_LOCAL_SERVICES : %s\n", kProgram,
                 services.error().Text().c_str());
    std::exit(2);
  }
  cfg.localServices = std::move(*services);
  return cfg;
}

}  // namespace sumbra::server
