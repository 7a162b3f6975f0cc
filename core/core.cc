/*
 * Opens a Core, runs its background work and shuts it down. Open readies the database before it
 * builds the object, then sets up the routes, and starts the workers last. Close stops the workers
 * before it closes the database, and the destructor then waits until the count kept by Go is zero,
 * so a background task can hold a plain pointer to the Core.
 */
#include "core/core.h"

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <thread>

#include "core/base/log.h"
#include "core/db.h"
#include "core/httpclient/httpclient.h"
#include "core/msg/error.h"
#include "core/sqlite/sqlite.h"
#include "core/worker.h"

namespace sumbra {

// The count of background tasks started with Go. Shared with the tasks, so
// a task that ends while the Core is being destroyed still has it.
struct Core::Background {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

namespace {
constexpr std::chrono::seconds kClientTimeout{20};
}

Result<std::unique_ptr<Core>> Core::Open(const std::string& data_dir, const std::string& mode,
                                         const std::string& name, const std::string& local) {
  if (data_dir.empty()) return msg::New("core.noDataDir", "DataDir manquant");
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) {
    return msg::New("core.dataDir", "création du dossier de données : %@",
                    Error::Sys("mkdir", data_dir, ec.value()));
  }
  if (Status st = adoptLegacyDatabase(data_dir); !st) {
    return msg::New("core.legacyDB", "reprise de dravik.db : %@", st.error());
  }
  auto db = OpenDatabase(data_dir + "/" + kDatabaseFile);
  if (!db) return msg::New("core.openDB", "ouverture de la base : %@", db.error());
  Status migrated;
  {
    // The inner scope gives conn up before the failure branch closes the database.
    auto conn = (*db)->Acquire();
    migrated = conn ? migrate(**conn) : Status(conn.error());
  }
  if (!migrated) {
    (void)(*db)->Close();
    return msg::New("core.migrateDB", "migration de la base : %@", migrated.error());
  }

  std::unique_ptr<Core> c(new Core());
  c->db_ = std::move(*db);
  c->mode_ = mode.empty() ? kModeEmbedded : mode;
  c->data_dir_ = data_dir;
  c->name_ = name;
  c->local_ = local;
  c->client_ = std::make_unique<httpclient::Client>(httpclient::Options{.timeout = kClientTimeout});
  // Has to exist before restoreQueues below, which starts its work through Go.
  c->background_ = std::make_shared<Background>();
  c->api_ = c->routes();
  // Embedded mode serves the bare route table, with no authentication in front.
  c->handler_ = c->ServerMode() ? c->authenticate(c->api_) : c->api_;

  // Nothing is started before this point, so a failed Open leaves no worker.
  c->startTasks();
  c->restoreQueues();
  if (c->ServerMode()) {
    c->startImageFinder();
    c->startPrintFinder();
  }
  if (hasLegacyMetadata(data_dir)) {
    c->Go([core = c.get()] { core->migrateLegacyMetadata(Ctx()); });
  }
  return c;
}

Core::~Core() {
  (void)Close();
  std::unique_lock lock(background_->mu);
  background_->cv.wait(lock, [this] { return background_->running == 0; });
}

void Core::Go(std::function<void()> fn) {
  std::shared_ptr<Background> bg = background_;
  {
    std::lock_guard lock(bg->mu);
    // Counted before the thread starts, or a destructor running in between could see zero and free
    // the Core under the task.
    ++bg->running;
  }
  std::thread([bg, fn = std::move(fn)] {
    // An exception that left the thread function would end the process; caught here, it also lets
    // the count go down.
    try {
      fn();
    } catch (const std::exception& e) {
      log::Default().Error("tâche de fond interrompue", {{"err", e.what()}});
    } catch (...) {
      log::Default().Error("tâche de fond interrompue", {{"err", "exception inconnue"}});
    }
    std::lock_guard lock(bg->mu);
    --bg->running;
    bg->cv.notify_all();
  }).detach();
}

Status Core::Close() {
  // Only the first call does the work and gets the database's error; a later one returns Ok at
  // once, even while the first is still running.
  if (closed_.exchange(true)) return Ok();
  if (images_) images_->Stop();
  if (prints_) prints_->Stop();
  stopTasks();
  closeRemote();
  StopLAN();
  return db_->Close();
}

}  // namespace sumbra
