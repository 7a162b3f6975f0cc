// The server's life under the service manager: its log file, its temporary
// folder and the control loop around `Run`.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <thread>

#include "features/db.h"
#include "server/cmd/sumbra-server/files.h"
#include "server/cmd/sumbra-server/service.h"

namespace sumbra::server {
namespace fs = std::filesystem;

void ControlInbox::Send(Control c) {
  {
    std::lock_guard lock(mu_);
    controls_.push_back(c);
  }
  cv_.notify_all();
}

void ControlInbox::Finish(Status result) {
  {
    std::lock_guard lock(mu_);
    if (result_) return;
    result_ = std::move(result);
  }
  cv_.notify_all();
}

ControlInbox::Event ControlInbox::Next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !controls_.empty() || (result_ && !result_taken_); });
  Event ev;
  if (!controls_.empty()) {
    ev.control = controls_.front();
    controls_.pop_front();
  } else {
    result_taken_ = true;
    ev.finished = *result_;
  }
  return ev;
}

bool ControlInbox::WaitFinished(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return result_.has_value(); });
}

std::optional<uint32_t> Service::Execute(const std::vector<std::string>& args,
                                         std::shared_ptr<ControlInbox> requests,
                                         StatusSink& status) {
  status.Report({.state = ServiceState::kStartPending});
  auto [ctx, cancel] = WithCancel(Ctx::Background());

  // The worker owns copies of what it uses: after a stop that outlasts
  // stop_wait this loop returns while `run` may still be closing.
  std::thread worker([requests, ctx, logger = logger_, cfg = cfg_, run = run_] {
    Status st;
    try {
      st = run(ctx, *logger, cfg);
    } catch (const std::exception& e) {
      st = Error::Plain(std::string("erreur interne : ") + e.what());
    } catch (...) {
      st = Error::Plain("erreur interne");
    }
    requests->Finish(std::move(st));
  });
  // A worker that has finished is joined, so that nothing of it (its
  // thread-local state included) outlives the service; one still closing
  // after the stop wait is left to end with the process.
  struct Release {
    std::thread& t;
    ControlInbox& inbox;
    ~Release() {
      if (inbox.WaitFinished(std::chrono::milliseconds(0))) {
        t.join();
      } else {
        t.detach();
      }
    }
  } release{worker, *requests};

  const ServiceStatus running{.state = ServiceState::kRunning, .accepts_stop = true};
  status.Report(running);
  for (;;) {
    ControlInbox::Event ev = requests->Next();
    if (ev.finished) {
      cancel.Cancel();
      if (!*ev.finished) {
        logger_->Error("arrêt", {{"err", ev.finished->error().Text()}});
        return 1;  // a failure, so that the manager's recovery restarts the service
      }
      return std::nullopt;
    }
    switch (*ev.control) {
      case Control::kStop:
      case Control::kShutdown:
        status.Report({.state = ServiceState::kStopPending});
        cancel.Cancel();
        requests->WaitFinished(stop_wait);
        return std::nullopt;
      case Control::kInterrogate:
        status.Report(running);
        break;
      case Control::kOther:
        break;
    }
  }
}

namespace {

// Moves a log grown past kLogRotateSize aside, replacing the older one.
void RotateLog(const std::string& dir) {
  std::string log = (fs::path(dir) / kLogFile).string();
  std::string old = (fs::path(dir) / kOldLogFile).string();
  struct stat st;
  if (::stat(log.c_str(), &st) == 0 && st.st_size > kLogRotateSize) {
    ::unlink(old.c_str());
    ::rename(log.c_str(), old.c_str());
  }
}

// A logger that appends to an open file; the file closes with the last
// user of the logger.
std::shared_ptr<log::Logger> FileLogger(std::FILE* f) {
  std::shared_ptr<std::FILE> file(f, &std::fclose);
  return std::make_shared<log::Logger>([file](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), file.get());
    std::fflush(file.get());
  });
}

}  // namespace

ServiceOutcome RunAsService(ServicePlatform& platform, const Config& cfg, RunFunc run) {
  ServiceOutcome out;
  if (!platform.StartedByManager()) return out;
  out.managed = true;

  // The folder's lock before anything in it, the log first: a second
  // start while one runs leaves the first's log, its rotation included,
  // as it was, and says why it stopped where the manager keeps the
  // service's own output.
  (void)MkdirAll(cfg.dataDir, 0755);
  auto held = DataDirLock::Hold(cfg.dataDir);
  if (!held) {
    out.status = CoreNotOpened(held.error());
    log::ToStream(stderr)->Error("arrêt", {{"err", out.status.error().Text()}});
    return out;
  }
  Config run_cfg = cfg;
  run_cfg.dataDirLock = std::make_shared<DataDirLock>(std::move(*held));

  // The manager starts us with a bare environment; keep temporary files in
  // the data folder, where the service may surely write. Errors show later,
  // in the temporary-folder check of the run.
  std::string tmp = (fs::path(cfg.dataDir) / kServiceTempDir).string();
  (void)MkdirAll(tmp, 0700);
  for (const char* var : {"TMP", "TEMP", "TMPDIR"}) ::setenv(var, tmp.c_str(), 1);

  RotateLog(cfg.dataDir);
  std::string path = (fs::path(cfg.dataDir) / kLogFile).string();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  std::FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "a");
  if (f == nullptr) {
    out.status = Error::Sys("open", path, errno);
    if (fd >= 0) ::close(fd);
    return out;
  }
  auto logger = FileLogger(f);
  log::SetDefault(logger);

  Service service(std::move(run_cfg), logger, std::move(run));
  auto code = platform.RunService(kServiceName, service);
  if (!code) {
    logger->Error("service", {{"err", code.error().Text()}});
    out.status = code.error();
  } else {
    out.exit_code = *code;
  }
  // Our hold on the file ends here; a server still closing keeps it open
  // until it is done.
  log::SetDefault(log::ToStream(stderr));
  return out;
}

}  // namespace sumbra::server
