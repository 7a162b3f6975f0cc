// The saved queues: every change of a queue schedules one write of all live
// queues, and at start the saved queue of a UPnP renderer is attached to it
// again without a command, so that the driver takes over whatever the
// renderer still plays.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/ctx.h"
#include "core/base/filesystem.h"
#include "core/base/json.h"
#include "core/base/safe_write.h"
#include "features/model.h"
#include "features/remote/renderers.h"

namespace sumbra {

namespace {

constexpr const char* kQueuesFile = "renderer-queues.json";
constexpr auto kSaveDelay = std::chrono::seconds(2);
constexpr mode_t kQueuesMode = 0600;
constexpr int kRestoreAttempts = 6;
constexpr auto kRestorePause = std::chrono::seconds(30);
constexpr auto kRestoreDeadline = std::chrono::seconds(30);
// The file is the server's own, but a corrupt one is never read whole.
constexpr size_t kQueuesFileLimit = size_t(64) << 20;

}  // namespace

void to_json(Json& j, const savedQueue& s) {
  j = Json::object();
  j["rendererId"] = s.rendererId;
  j["items"] = s.items;
  if (!s.original.empty()) j["original"] = s.original;
  j["index"] = s.index;
  j["shuffle"] = s.shuffle;
  j["repeat"] = s.repeat;
  if (s.playlistId != 0) j["playlistId"] = s.playlistId;
  j["ended"] = s.ended;
  if (s.sonos) j["sonos"] = true;
}

bool decodeJSON(const Json& j, savedQueue& out) {
  if (!j.is_object()) return false;
  JSONFields f(j);
  f.Get("rendererId", out.rendererId)
      .Get("items", out.items)
      .Get("original", out.original)
      .Get("index", out.index)
      .Get("shuffle", out.shuffle)
      .Get("repeat", out.repeat)
      .Get("playlistId", out.playlistId)
      .Get("ended", out.ended)
      .Get("sonos", out.sonos);
  return f.ok();
}

std::string Renderers::queuesPath() const {
  if (data_dir_.empty()) return "";
  return data_dir_ + "/" + kQueuesFile;
}

void Renderers::queuesChanged() {
  if (queuesPath().empty()) return;
  std::lock_guard lock(mu_);
  if (closing_ || saveGen_ != 0) return;
  const int64_t gen = ++saveGens_;
  auto [ctx, cancel] = WithCancel(life_.first);
  saveGen_ = gen;
  saveTimer_ = std::move(cancel);
  go_([this, ctx, gen] {
    if (clock_.WaitFor(ctx, kSaveDelay) != Waited::kReached) return;
    {
      // A save at shutdown or a later timer took this one's place.
      std::lock_guard lock(mu_);
      if (closing_ || saveGen_ != gen) return;
    }
    saveQueues();
  });
}

void Renderers::saveQueues() {
  const std::string path = queuesPath();
  if (path.empty()) return;
  std::vector<std::shared_ptr<deviceQueue>> queues;
  {
    std::lock_guard lock(mu_);
    saveGen_ = 0;
    saveTimer_.reset();
    for (const auto& [rid, q] : queues_) queues.push_back(q);
  }
  // Each queue's lock is taken alone: `mu` comes before the outputs lock.
  Json list = Json::array();
  for (const auto& q : queues) {
    std::lock_guard lock(q->mu);
    if (q->closed) continue;
    list.push_back(savedQueue{.rendererId = q->rendererID,
                              .items = q->items,
                              .original = q->original.value_or(std::vector<int64_t>{}),
                              .index = q->index,
                              .shuffle = q->shuffle,
                              .repeat = q->repeat,
                              .playlistId = q->playlistID,
                              .ended = q->ended,
                              .sonos = q->sonos.on});
  }
  io::FileSystem& fs = io::SystemFileSystem();
  if (list.empty()) {
    (void)fs.Remove(path);
    return;
  }
  std::string text;
  try {
    text = list.dump();
  } catch (const Json::exception&) {
    return;
  }
  (void)io::SafeWrite(
      fs, path, io::SafeWriteOptions{.temp = io::TempName::Suffix(".tmp"), .mode = kQueuesMode},
      [&](io::FileWriter& w) {
        return w.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      });
}

void Renderers::RestoreQueues() {
  if (queuesPath().empty()) return;
  go_([this] {
    auto bytes = io::SystemFileSystem().ReadFile(queuesPath(), kQueuesFileLimit);
    if (!bytes) return;
    Json j = Json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (j.is_discarded() || !j.is_array()) return;
    std::vector<savedQueue> entries;
    for (const Json& e : j) {
      savedQueue s;
      if (!decodeJSON(e, s)) return;
      if (!s.items.empty()) entries.push_back(std::move(s));
    }
    for (savedQueue& s : entries) go_([this, s = std::move(s)] { restoreQueue(s); });
  });
}

void Renderers::restoreQueue(savedQueue entry) {
  for (int n = 1; n <= kRestoreAttempts; ++n) {
    if (n > 1 && clock_.WaitFor(life_.first, kRestorePause) != Waited::kReached) return;
    auto [ctx, cancel] = WithTimeout(life_.first, kRestoreDeadline);
    if (restoreQueueOnce(ctx, n > 1, entry)) return;
  }
}

bool Renderers::restoreQueueOnce(const Ctx& ctx, bool retry, const savedQueue& entry) {
  Status found = restoreDiscovery ? restoreDiscovery(ctx, retry) : [&]() -> Status {
    auto list = List(ctx, retry);
    if (!list) return list.error();
    return Ok();
  }();
  if (!found) return false;

  std::optional<upnp::Device> device;
  {
    std::lock_guard lock(mu_);
    if (closing_ || active_ || queues_.contains(entry.rendererId)) return true;
    if (auto it = dlna_.find(entry.rendererId); it != dlna_.end()) device = it->second;
  }
  // A Cast device, or a renderer not found yet.
  if (!device) return false;

  const auto n = static_cast<int64_t>(entry.items.size());
  const int64_t index = clamp(entry.index, n);
  auto item = trackItem(ctx, entry.items[static_cast<size_t>(index)], 0);
  if (!item) return true;

  auto q = std::make_shared<deviceQueue>(entry.rendererId);
  {
    std::lock_guard lock(q->mu);
    q->items = entry.items;
    q->index = index;
    q->shuffle = entry.shuffle;
    q->repeat = validRepeat(entry.repeat);
    q->playlistID = entry.playlistId;
    q->ended = entry.ended;
    q->onChange = [this] { queuesChanged(); };
    if (entry.shuffle && !entry.original.empty()) q->original = entry.original;
    // A fresh version, without the save that a change schedules.
    q->version = nextVersion();
  }
  if (entry.sonos && sonosEligible(&*device, n)) sonosRestoreWindow(ctx, q, *device);

  auto r = std::make_shared<remote>();
  r->id = entry.rendererId;
  r->trackID = entry.items[static_cast<size_t>(index)];
  r->dlna = *device;
  r->url = item->dlna.URL;
  r->played = true;
  r->queue = q;
  {
    // A user's play or another restore may have come first.
    std::lock_guard lock(mu_);
    if (closing_ || active_ || queues_.contains(entry.rendererId)) return true;
    active_ = r;
    queues_[entry.rendererId] = q;
  }
  ensureDriver(q);
  return true;
}

}  // namespace sumbra
