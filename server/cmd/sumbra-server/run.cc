#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/io.h"
#include "core/base/text.h"
#include "core/http/server.h"
#include "core/httpclient/guard.h"
#include "features/accounts/auth.h"
#include "features/core.h"
#include "server/bonjour/responder.h"
#include "server/cmd/sumbra-server/announce.h"
#include "server/cmd/sumbra-server/config.h"
#include "server/cmd/sumbra-server/initial_scan.h"
#include "server/cmd/sumbra-server/serve.h"
#include "server/web/web.h"

namespace sumbra::server {
namespace {

constexpr size_t kTokenReadLimit = 4096;

std::atomic<bool> g_work_left{false};
constexpr size_t kTokenMinLength = 32;

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

// The temporary folder exists and can be written: uploads and rewrites stage
// files there, and a server that cannot should not start.
Status CheckTempDir() {
  std::string dir = TempDir();
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error::Plain("dossier temporaire " + dir + " : " + ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  std::string probe = dir + "/sumbra-check-" + io::RandomHex(12);
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    Error cause = Error::Sys("open", probe, errno);
    return Error::Wrapping(
        "dossier temporaire " + dir + " inaccessible en écriture : " + cause.Text(), cause);
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return Ok();
}

// The first line of standard input, at most 4096 bytes, trimmed.
Result<std::string> ReadLocalToken() {
  std::string line;
  int c;
  while (line.size() < kTokenReadLimit && (c = std::fgetc(stdin)) != EOF) {
    line += static_cast<char>(c);
    if (c == '\n') break;
  }
  std::string token(TrimSpace(line));
  if (token.size() < kTokenMinLength) {
    return Error::Plain("jeton local absent ou trop court sur l'entrée standard");
  }
  return token;
}

std::string ServicesList(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& s : list) out += (out.empty() ? "" : ",") + s;
  return out;
}

// Names what SUMBRA_LOCAL_SERVICES opened, and apart the entries on none of
// this machine's addresses: another machine is reached without an opening,
// so such an entry (a typing slip, an address of the NAS's old network)
// opens nothing. It stays given to the guard all the same, for an address
// the machine may take later.
void LogLocalServices(log::Logger& logger, const std::vector<std::string>& services) {
  if (services.empty()) return;
  auto machine = httpclient::MachineAddresses();
  std::vector<std::string> elsewhere;
  if (machine) elsewhere = httpclient::ServicesElsewhere(services, *machine);
  std::vector<std::string> opened;
  for (const std::string& s : services) {
    if (std::find(elsewhere.begin(), elsewhere.end(), s) == elsewhere.end()) opened.push_back(s);
  }
  if (!opened.empty()) {
    logger.Info("services de cette machine ouverts (SUMBRA_LOCAL_SERVICES)",
                {{"services", ServicesList(opened)}});
  }
  if (!elsewhere.empty()) {
    logger.Warn(
        "SUMBRA_LOCAL_SERVICES : aucune adresse de cette machine, ces entrées n'ouvrent rien",
        {{"services", ServicesList(elsewhere)}});
  }
}

}  // namespace

Error CoreNotOpened(const Error& cause) {
  return Error::Wrapping("ouverture du Core : " + cause.Text(), cause);
}

Status Run(const Ctx& ctx, log::Logger& logger, const Config& cfg) {
  // Taken before anything else, so that a second server on the folder
  // touches nothing of the first's.
  std::shared_ptr<DataDirLock> held = cfg.dataDirLock;
  if (!held) {
    auto taken = DataDirLock::Hold(cfg.dataDir);
    if (!taken) return CoreNotOpened(taken.error());
    held = std::make_shared<DataDirLock>(std::move(*taken));
  }
  if (Status st = CheckTempDir(); !st) return st;
  if (auto raised = http::RaiseOpenFileLimit(); !raised) {
    logger.Warn("limite de descripteurs inchangée", {{"err", raised.error().Text()}});
  }
  std::string local_token;
  if (cfg.tokenStdin) {
    auto t = ReadLocalToken();
    if (!t) return t.error();
    local_token = *t;
  }
  auto opened = Core::Open(std::move(held), cfg.dataDir, kModeServer, cfg.name, local_token,
                           nullptr, cfg.online);
  if (!opened) return CoreNotOpened(opened.error());
  std::unique_ptr<Core> core = std::move(*opened);
  core->Guard().AllowLocalServices(cfg.localServices);
  LogLocalServices(logger, cfg.localServices);
  if (!cfg.library.empty()) {
    // Not awaited: the Core waits for it when it goes, and the stop context
    // ends it early.
    core->Go([ctx, &logger, c = core.get(), folder = cfg.library] {
      InitialScan(ctx, logger, *c, folder);
    });
  }
  std::shared_ptr<bonjour::Responder> responder;
  if (cfg.announce) responder = StartBonjour(ctx, logger, *core, cfg.addr);
  auto users = core->accounts().userCount(ctx);
  const bool no_account = users && *users == 0;
  auto started = [&] {
    logger.Info("Sumbra Server démarré",
                {{"version", kVersion}, {"addr", cfg.addr}, {"data", cfg.dataDir}});
    // What a new user looks for first: where the page is, and on a new
    // server what to do there. Said once the server serves, never by one
    // that could not start.
    if (std::string page = PageAddress(cfg.addr); !page.empty()) {
      logger.Info("page d'administration : " + page);
    }
    if (no_account) {
      logger.Info(
          "aucun compte : le premier compte, créé sur la page d'administration, sera "
          "l'administrateur");
    }
  };
  bool work_left = false;
  Status served =
      ServeUntilStopped(ctx, logger, cfg.addr, FrontRouter(core->Handler(), web::Handler()),
                        started, kDrainTimeout, &work_left);
  // After the drain: the goodbye withdraws the announcement before the Core goes.
  if (responder) responder->Close();
  if (work_left) {
    // A handler still runs on the Core: closed or freed under it, the Core
    // would crash the process. It is left as it is for the process to end
    // with; SQLite has kept every transaction committed so far.
    (void)core.release();
    g_work_left = true;
  } else {
    (void)core->Close();
  }
  if (served) logger.Info("Sumbra Server arrêté");
  return served;
}

bool RunLeftWorkRunning() { return g_work_left; }

}  // namespace sumbra::server
