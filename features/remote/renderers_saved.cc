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
// Counted from the first change, not the last: changes that follow within the two seconds share
// its write.
constexpr auto kSaveDelay = std::chrono::seconds(2);
constexpr mode_t kQueuesMode = 0600;
// Five pauses lie between six attempts, so a renderer has at least 150 s to appear, besides the
// time the attempts themselves take.
constexpr int kRestoreAttempts = 6;
constexpr auto kRestorePause = std::chrono::seconds(30);
constexpr auto kRestoreDeadline = std::chrono::seconds(30);
// The file is the server's own, but a corrupt one is never read whole.
constexpr size_t kQueuesFileLimit = size_t(64) << 20;

}  // namespace

// An empty original, a zero playlistId and a false sonos are left out; the other keys are written
// whatever their value. decodeJSON reads the same names, so a key has to change in both.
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

// The fields are filled as they are read and ok() answers only at the end, so when the result is
// false, out may be partly filled and has to be dropped.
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

SavedQueues::SavedQueues(rendererOutputs& out, RendererRegistry& registry, RemotePlayer& player,
                         QueueDriver& driver, SonosMirror& sonos, std::string data_dir,
                         RemotePlayer::GoFn go, Clock& clock)
    : out_(out),
      registry_(registry),
      player_(player),
      driver_(driver),
      sonos_(sonos),
      data_dir_(std::move(data_dir)),
      go_(std::move(go)),
      clock_(clock) {}

// An empty path means there is no data directory; saving and restoring are then both off.
std::string SavedQueues::queuesPath() const {
  if (data_dir_.empty()) return "";
  return data_dir_ + "/" + kQueuesFile;
}

void SavedQueues::queuesChanged() {
  if (queuesPath().empty()) return;
  std::lock_guard lock(out_.mu);
  // A saveGen other than 0 means a save is pending. A later change needs no timer of its own,
  // because saveQueues reads the queues as they are when it runs.
  if (out_.closing || out_.saveGen != 0) return;
  const int64_t gen = ++out_.saveGens;
  // The wait hangs on the life of the outputs, so ending that life also ends a pending wait, and
  // the task returns without writing.
  auto [ctx, cancel] = WithCancel(out_.life.first);
  out_.saveGen = gen;
  out_.saveTimer = std::move(cancel);
  go_([this, ctx, gen] {
    if (clock_.WaitFor(ctx, kSaveDelay) != Waited::kReached) return;
    {
      // A save at shutdown or a later timer took this one's place.
      std::lock_guard lock(out_.mu);
      if (out_.closing || out_.saveGen != gen) return;
    }
    // saveQueues takes out_.mu itself, so the check above has to let go of it first.
    saveQueues();
  });
}

void SavedQueues::saveQueues() {
  const std::string path = queuesPath();
  if (path.empty()) return;
  std::vector<std::shared_ptr<deviceQueue>> queues;
  {
    std::lock_guard lock(out_.mu);
    // Cleared before the queues are read: a change that comes during the write then schedules
    // another save instead of being lost.
    out_.saveGen = 0;
    out_.saveTimer.reset();
    for (const auto& [rid, q] : out_.queues) queues.push_back(q);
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
  // With no live queue left the file is removed, so the next start has nothing to restore.
  if (list.empty()) {
    (void)fs.Remove(path);
    return;
  }
  std::string text;
  // dump() throws on a string that is not valid UTF-8; the file on disk then stays as it was.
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

void SavedQueues::RestoreQueues() {
  if (queuesPath().empty()) return;
  go_([this] {
    auto bytes = io::SystemFileSystem().ReadFile(queuesPath(), kQueuesFileLimit);
    if (!bytes) return;
    Json j = Json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (j.is_discarded() || !j.is_array()) return;
    // The entries are collected before a restore starts, so one bad entry means that none is
    // restored. Empty queues are skipped, since restoreQueueOnce needs an item for its index to
    // point at.
    std::vector<savedQueue> entries;
    for (const Json& e : j) {
      savedQueue s;
      if (!decodeJSON(e, s)) return;
      if (!s.items.empty()) entries.push_back(std::move(s));
    }
    // Each queue gets its own task, so one renderer that is slow to appear does not hold up the
    // others.
    for (savedQueue& s : entries) go_([this, s = std::move(s)] { restoreQueue(s); });
  });
}

void SavedQueues::restoreQueue(savedQueue entry) {
  for (int n = 1; n <= kRestoreAttempts; ++n) {
    if (n > 1 && clock_.WaitFor(out_.life.first, kRestorePause) != Waited::kReached) return;
    auto [ctx, cancel] = WithTimeout(out_.life.first, kRestoreDeadline);
    if (restoreQueueOnce(ctx, n > 1, entry)) return;
  }
}

// True means there is nothing left to try, not that the queue was attached: a user's play or a
// track that cannot be resolved ends the restore too. False makes restoreQueue try again after the
// pause, with retry set so that the discovery is forced.
bool SavedQueues::restoreQueueOnce(const Ctx& ctx, bool retry, const savedQueue& entry) {
  Status found = restoreDiscovery_ ? restoreDiscovery_(ctx, retry) : [&]() -> Status {
    auto list = registry_.List(ctx, retry);
    if (!list) return list.error();
    return Ok();
  }();
  if (!found) return false;

  std::optional<upnp::Device> device;
  {
    std::lock_guard lock(out_.mu);
    if (out_.closing || out_.active || out_.queues.contains(entry.rendererId)) return true;
    if (auto it = out_.dlna.find(entry.rendererId); it != out_.dlna.end()) device = it->second;
  }
  // A Cast device, or a renderer not found yet.
  if (!device) return false;

  const auto n = static_cast<int64_t>(entry.items.size());
  // A saved index outside the list is pulled to the nearest end: with three items 12 becomes 2 and
  // -3 becomes 0.
  const int64_t index = clamp(entry.index, n);
  auto item = player_.trackItem(ctx, entry.items[static_cast<size_t>(index)], 0);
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
  if (entry.sonos && sonosEligible(&*device, n)) sonos_.sonosRestoreWindow(ctx, q, *device);

  auto r = std::make_shared<remote>();
  r->id = entry.rendererId;
  r->trackID = entry.items[static_cast<size_t>(index)];
  r->dlna = *device;
  r->url = item->dlna.URL;
  r->played = true;
  r->queue = q;
  {
    // A user's play or another restore may have come first.
    std::lock_guard lock(out_.mu);
    if (out_.closing || out_.active || out_.queues.contains(entry.rendererId)) return true;
    // The active remote and its queue are set under one lock, so a reader holding it does not see
    // the one without the other.
    out_.active = r;
    out_.queues[entry.rendererId] = q;
  }
  driver_.ensureDriver(q);
  return true;
}

}  // namespace sumbra
