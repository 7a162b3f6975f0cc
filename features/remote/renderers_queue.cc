// The queue model, and reading and starting the queues of renderers.
#include "features/remote/renderers_queue.h"

#include <algorithm>
#include <map>

#include "core/msg/error.h"
#include "features/model.h"
#include "features/remote/renderers.h"

namespace sumbra {

namespace {

// A Sonos speaker's queue holds at most this many tracks.
constexpr int64_t kSonosQueueMax = 40000;

// Guards versionCounter, which every queue of the process shares.
std::mutex versionMu;
int64_t versionCounter = 0;

}  // namespace

// Numbers start at 1 and never repeat across queues, so versions from two different queues compare
// by which changed later; Queues() sorts on that.
int64_t nextVersion() {
  std::lock_guard lock(versionMu);
  return ++versionCounter;
}

// Runs the callback on one process-wide generator, seeded once at first use. The mutex is held for
// the whole callback, so the callback must not call withQueueRandom again. setShuffle and insert
// come here when they are given no generator of their own.
void withQueueRandom(const std::function<void(std::mt19937_64&)>& with) {
  static std::mutex mu;
  static std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seed{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seed);
  }();
  std::lock_guard lock(mu);
  with(gen);
}

// Brings an index into the list: with length 5, -3 gives 0 and 7 gives 4. The length must be at
// least 1, since an index of 0 with length 0 gives -1.
int64_t clamp(int64_t index, int64_t length) {
  if (index < 0) return 0;
  if (index >= length) return length - 1;
  return index;
}

// Anything but the two known modes, an empty string included, falls back to "off", so the
// comparisons in following() meet only these three values.
std::string validRepeat(std::string_view repeat) {
  if (repeat == "all" || repeat == "one") return std::string(repeat);
  return "off";
}

bool sonosEligible(const upnp::Device* device, int64_t n) {
  return device != nullptr && device->IsSonos() && n >= 1 && n <= kSonosQueueMax;
}

const Error& ErrQueueTooLong() {
  static const Error e =
      msg::New("queue.tooLong", "une file de lecture compte au plus 100 000 morceaux")
          .As(ErrorCategory::kInvalid);
  return e;
}

Error errRendererIdle() {
  return msg::Wrap(msg::NotFound(), "renderer.idle", "rien en lecture sur cet appareil");
}

// The name, a playlist id of 0 and the tracks are left out when unset. WriteQueue relies on this:
// a state read without tracks has no "tracks" key, so it can add its own at the end.
void to_json(Json& j, const QueueState& s) {
  j = Json::object();
  j["rendererId"] = s.rendererId;
  if (!s.name.empty()) j["name"] = s.name;
  j["items"] = s.items;
  j["index"] = s.index;
  j["shuffle"] = s.shuffle;
  j["repeat"] = s.repeat;
  if (s.playlistId != 0) j["playlistId"] = s.playlistId;
  j["version"] = s.version;
  j["ended"] = s.ended;
  j["gapless"] = s.gapless;
  if (!s.tracks.empty()) j["tracks"] = s.tracks;
}

bool decodeJSON(const Json& j, QueueRequest& out) {
  JSONFields f(j);
  f.Get("items", out.items)
      .Get("original", out.original)
      .Get("index", out.index)
      .Get("position", out.position)
      .Get("shuffle", out.shuffle)
      .Get("repeat", out.repeat)
      .Get("playlistId", out.playlistId);
  return f.ok();
}

// ---- deviceQueue ------------------------------------------------------------

deviceQueue::deviceQueue(std::string rid) : deviceQueue(std::move(rid), WithCancel(Ctx())) {}

// Takes the pair from a single WithCancel call, so that stop is the very context that fire_
// cancels.
deviceQueue::deviceQueue(std::string rid, std::pair<Ctx, Canceler> signal)
    : rendererID(std::move(rid)), stop(signal.first), fire_(std::move(signal.second)) {}

// Call it after each change, with mu held as StartQueue does. onChange then runs under that lock
// too, so it must not call back into state() or position(), which take mu themselves.
void deviceQueue::changed() {
  version = nextVersion();
  nextSet = false;
  if (onChange) onChange();
}

// Only the first call has an effect: it cancels stop and reports the change once. The version
// stays as it was, so a reader learns of the end from isClosed() or stop, not from a new number.
void deviceQueue::close() {
  std::lock_guard lock(mu);
  if (closed) return;
  closed = true;
  fire_.Cancel();
  if (onChange) onChange();
}

bool deviceQueue::isClosed() {
  std::lock_guard lock(mu);
  return closed;
}

// Both are read under one lock, so the index belongs to that version.
std::pair<int64_t, int64_t> deviceQueue::position() {
  std::lock_guard lock(mu);
  return {version, index};
}

// A copy taken under the lock. The name and the tracks are not the queue's to know; RendererQueues
// fills them in.
QueueState deviceQueue::state() {
  std::lock_guard lock(mu);
  return QueueState{.rendererId = rendererID,
                    .items = items,
                    .index = index,
                    .shuffle = shuffle,
                    .repeat = repeat,
                    .playlistId = playlistID,
                    .version = version,
                    .ended = ended,
                    .gapless = gapless};
}

// Finds the entry a request means, even if the list shifted since the client read it. Track 0
// trusts the index alone. Otherwise the copy nearest to the index wins: in {7, 9, 7, 7}, index 1
// with track 7 finds entries 0 and 2 equally near and gives 0. It takes no lock itself.
Result<int64_t> deviceQueue::resolve(int64_t at, int64_t trackID) const {
  const auto n = static_cast<int64_t>(items.size());
  const bool inside = at >= 0 && at < n;
  if (trackID == 0) {
    if (inside) return at;
    return msg::NotFound();
  }
  if (inside && items[static_cast<size_t>(at)] == trackID) return at;
  std::optional<int64_t> best;
  uint64_t bestDistance = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (items[static_cast<size_t>(i)] != trackID) continue;
    // Unsigned: an index from a body may lie anywhere in 64 bits.
    uint64_t d = i >= at ? static_cast<uint64_t>(i) - static_cast<uint64_t>(at)
                         : static_cast<uint64_t>(at) - static_cast<uint64_t>(i);
    if (!best || d < bestDistance) best = i, bestDistance = d;  // the lower wins a tie
  }
  if (!best) return msg::NotFound();
  return *best;
}

// The entry to play after pos, or none at the end. A pos of -1 gives the first entry. In a list of
// three, pos 2 gives 0 under "all" and nothing under "off". Without honourOne, "one" moves on like
// "off", so it also ends after the last entry.
std::optional<int64_t> deviceQueue::following(int64_t pos, bool honourOne) const {
  const auto n = static_cast<int64_t>(items.size());
  if (n == 0) return std::nullopt;
  if (honourOne && repeat == "one") return pos;
  if (pos >= -1 && pos < n - 1) return pos + 1;
  if (repeat == "all") return 0;
  return std::nullopt;
}

// Turning it on puts the current entry first and shuffles the others behind it: {1, 2, 3, 4} at
// index 2 starts with 3, and the index becomes 0. Turning it off restores the kept order. The
// caller reports the change, as nothing here calls changed().
void deviceQueue::setShuffle(bool on, std::mt19937_64* rng) {
  if (on == shuffle) return;
  shuffle = on;
  if (items.empty()) {
    original.reset();
    return;
  }
  const bool inside = index >= 0 && index < static_cast<int64_t>(items.size());
  if (on) {
    original = items;
    std::vector<int64_t> rest = items;
    int64_t current = 0;
    if (inside) {
      current = items[static_cast<size_t>(index)];
      rest.erase(rest.begin() + index);
    }
    // Each place from the last down draws among itself and those before it, so an entry may stay
    // where it is. Lists of none or one are left alone.
    auto fisherYates = [&rest](std::mt19937_64& gen) {
      for (size_t i = rest.size(); i > 1; --i) {
        std::uniform_int_distribution<size_t> pick(0, i - 1);
        std::swap(rest[i - 1], rest[pick(gen)]);
      }
    };
    if (rng != nullptr) {
      fisherYates(*rng);
    } else {
      withQueueRandom(fisherYates);
    }
    if (inside) rest.insert(rest.begin(), current);
    items = std::move(rest);
    index = 0;
    return;
  }
  // Off: the order from before the shuffle, holding exactly the entries the
  // queue holds now; what was added meanwhile comes last, in its order.
  const std::vector<int64_t>& order = original ? *original : items;
  // Counts copies, since a track may be queued more than once. With the order {1, 2, 2, 3} and the
  // entries {2, 3, 4, 2}, the first pass keeps 2, 2, 3 and drops 1, which was removed; the second
  // adds 4, giving {2, 2, 3, 4}.
  std::map<int64_t, int64_t> count;
  for (int64_t id : items) ++count[id];
  std::vector<int64_t> restored;
  restored.reserve(items.size());
  auto keep = [&](int64_t id) {
    auto it = count.find(id);
    if (it == count.end() || it->second == 0) return;
    --it->second;
    restored.push_back(id);
  };
  for (int64_t id : order) keep(id);
  for (int64_t id : items) keep(id);
  // The index follows the current track to its restored place; of several copies, the first is
  // taken.
  if (inside) {
    int64_t current = items[static_cast<size_t>(index)];
    auto at = std::find(restored.begin(), restored.end(), current);
    if (at != restored.end()) index = at - restored.begin();
  }
  // Replaced only now, because order may refer to items and the current track was read from it.
  items = std::move(restored);
  original.reset();
}

// Returns what went where, in the order it was done. Each position counts the insertions before
// it, so the list must be replayed in sequence to get the same result on another copy.
std::vector<insertion> deviceQueue::insert(const std::vector<int64_t>& ids, std::string_view at,
                                           std::mt19937_64* rng) {
  std::vector<insertion> out;
  if (ids.empty()) return out;
  // An emptied list has no current entry to place the ids after.
  const bool after = !items.empty() && index >= 0 && index < static_cast<int64_t>(items.size());
  if (after && at == "next") {
    items.insert(items.begin() + index + 1, ids.begin(), ids.end());
    out.push_back(insertion{.at = index + 1, .ids = ids});
  } else if (after && at == "shuffled") {
    auto place = [&](std::mt19937_64& gen) {
      for (int64_t id : ids) {
        const auto n = static_cast<int64_t>(items.size());
        // Draws among the places after the current entry, the very end included: with 2 entries
        // and index 0, the position is 1 or 2. The range is taken anew for each id, as the list
        // has grown.
        std::uniform_int_distribution<int64_t> pick(0, n - index - 1);
        int64_t pos = index + 1 + pick(gen);
        items.insert(items.begin() + pos, id);
        out.push_back(insertion{.at = pos, .ids = {id}});
      }
    };
    if (rng != nullptr) {
      place(*rng);
    } else {
      withQueueRandom(place);
    }
  } else {
    // Recorded before the append, while the size is still the position of the first new entry.
    out.push_back(insertion{.at = static_cast<int64_t>(items.size()), .ids = ids});
    items.insert(items.end(), ids.begin(), ids.end());
  }
  // Wherever the ids went in the playing order, they go last in the kept one.
  if (original) original->insert(original->end(), ids.begin(), ids.end());
  return out;
}

// The position must lie inside the list. Removing an earlier entry shifts the index down; removing
// the current one leaves the index on the entry that followed. If the current one was last, the
// index falls back to the new last entry and the queue counts as ended.
void deviceQueue::removeAt(int64_t p) {
  const bool current = p == index;
  const int64_t id = items[static_cast<size_t>(p)];
  items.erase(items.begin() + p);
  if (original) {
    if (auto it = std::find(original->begin(), original->end(), id); it != original->end()) {
      original->erase(it);
    }
  }
  const auto n = static_cast<int64_t>(items.size());
  if (p < index) {
    --index;
  } else if (current && n > 0 && p >= n) {
    index = n - 1;
    ended = true;
  }
}

// The target is the entry's final position, counted once it has been taken out. The index stays
// with the current track: at index 2, moving 0 to 3 makes it 1; at index 1, moving 3 to 1 makes it
// 2. The kept order is not touched, so turning shuffle off drops the move.
int64_t deviceQueue::moveTo(int64_t p, int64_t to) {
  to = clamp(to, static_cast<int64_t>(items.size()));
  const int64_t id = items[static_cast<size_t>(p)];
  items.erase(items.begin() + p);
  items.insert(items.begin() + to, id);
  if (p == index) {
    index = to;
  } else if (p < index && index <= to) {
    --index;
  } else if (to <= index && index < p) {
    ++index;
  }
  return to;
}

// ---- Reading and starting queues --------------------------------------------

RendererQueues::RendererQueues(rendererOutputs& out, RendererRegistry& registry,
                               RemotePlayer& player, QueueDriver& driver, SonosMirror& sonos,
                               SavedQueues& saved, Libraries& libraries)
    : out_(out),
      registry_(registry),
      player_(player),
      driver_(driver),
      sonos_(sonos),
      saved_(saved),
      libraries_(libraries) {}

// The shared pointer keeps the queue alive for the caller even if another play erases it from the
// map meanwhile.
Result<std::shared_ptr<deviceQueue>> RendererQueues::rendererQueue(const std::string& rid) {
  std::lock_guard lock(out_.mu);
  auto it = out_.queues.find(rid);
  if (it == out_.queues.end()) return errRendererIdle();
  return it->second;
}

Result<QueueState> RendererQueues::Queue(const Ctx& ctx, const std::string& rid, bool withTracks) {
  auto q = rendererQueue(rid);
  if (!q) return q.error();
  // The registry's lock is released before the queue's is taken.
  if ((*q)->isClosed()) return errRendererIdle();
  QueueState s = (*q)->state();
  s.name = registry_.rendererName(rid);
  if (!withTracks) return s;
  // Keyed by id, so a track queued several times is read once. Missing tracks are skipped, so
  // tracks can be shorter than items and must be matched by id, not by position.
  std::map<int64_t, std::optional<Track>> loaded;  // none: the track is gone
  for (int64_t id : s.items) {
    auto it = loaded.find(id);
    if (it == loaded.end()) {
      auto t = libraries_.Track(ctx, id);
      if (!t && !Is(t.error(), msg::NotFound())) return t.error();
      it = loaded.emplace(id, t ? std::optional<Track>(std::move(*t)) : std::nullopt).first;
    }
    if (it->second) s.tracks.push_back(*it->second);
  }
  return s;
}

// Sends the state as JSON in pieces. An error after the first write leaves the text unfinished, so
// the caller must not take what it has received for a whole document.
Status RendererQueues::WriteQueue(const Ctx& ctx, const std::string& rid,
                                  const std::function<Status(std::string_view)>& write) {
  auto s = Queue(ctx, rid, false);
  if (!s) return s.error();
  std::string out = DumpJSON(Json(*s));
  out.pop_back();  // the closing brace: the tracks come last
  // A page of tracks is read and written at a time, so that a long queue
  // never stands whole in memory as tracks or as text.
  constexpr size_t kPage = 500;
  bool any = false;
  for (size_t at = 0; at < s->items.size(); at += kPage) {
    std::vector<int64_t> page(
        s->items.begin() + static_cast<std::ptrdiff_t>(at),
        s->items.begin() + static_cast<std::ptrdiff_t>(std::min(at + kPage, s->items.size())));
    auto tracks = libraries_.TracksByID(ctx, page);
    if (!tracks) return tracks.error();
    // A track that is gone is left out.
    for (int64_t id : page) {
      auto it = tracks->find(id);
      if (it == tracks->end()) continue;
      // The first track found opens the array and later ones add a comma. If none is found the key
      // never appears, and the last line closes the object alone.
      out += any ? "," : ",\"tracks\":[";
      any = true;
      out += DumpJSON(Json(it->second));
    }
    // The first piece also carries the state's own fields. A later page whose tracks are all gone
    // passes an empty text.
    if (Status st = write(out); !st) return st;
    out.clear();
  }
  out += any ? "]}" : "}";
  return write(out);
}

std::vector<QueueState> RendererQueues::Queues() {
  std::vector<std::pair<std::string, std::shared_ptr<deviceQueue>>> all;
  {
    // The pairs are copied so that no queue's lock is taken while the outputs are locked.
    std::lock_guard lock(out_.mu);
    all.assign(out_.queues.begin(), out_.queues.end());
  }
  std::vector<QueueState> out;
  for (const auto& [rid, q] : all) {
    QueueState s = q->state();
    s.name = registry_.rendererName(rid);
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const QueueState& a, const QueueState& b) { return a.version > b.version; });
  return out;
}

Status RendererQueues::StartQueue(const Ctx& ctx, const std::string& rid, const QueueRequest& req) {
  if (req.items.empty()) return ErrBadJSON();
  if (req.items.size() > kMaxQueueEntries || req.original.size() > kMaxQueueEntries) {
    return ErrQueueTooLong();
  }
  auto q = std::make_shared<deviceQueue>(rid);
  int64_t index = 0;
  {
    std::lock_guard lock(q->mu);
    q->repeat = validRepeat(req.repeat);
    q->playlistID = req.playlistId;
    q->items = req.items;
    q->index = clamp(req.index, static_cast<int64_t>(q->items.size()));
    // Set before changed() below, so that the new queue's first version is reported too. It
    // captures this, which must outlive the queue.
    q->onChange = [this] { saved_.queuesChanged(); };
    if (req.shuffle) {
      if (!req.original.empty()) {
        // The client shuffled the entries itself: they play as sent.
        q->shuffle = true;
        q->original = req.original;
      } else {
        // Needs the items and index set above, and moves the chosen entry to 0; that is why the
        // index is read back from the queue before playing.
        q->setShuffle(true);
      }
    }
  }
  // A Sonos speaker plays the queue from its own copy; an earlier queue of
  // the renderer has its mirror stopped for good.
  std::shared_ptr<deviceQueue> earlier;
  bool mirrored = false;
  {
    std::lock_guard lock(out_.mu);
    auto device = out_.dlna.find(rid);
    mirrored = sonosEligible(device == out_.dlna.end() ? nullptr : &device->second,
                             static_cast<int64_t>(req.items.size()));
    if (auto it = out_.queues.find(rid); it != out_.queues.end()) earlier = it->second;
  }
  if (earlier) {
    // The order is op, then mu. Further down, mu is released before op is taken, so the two are
    // never locked the other way round.
    std::lock_guard op(earlier->op);
    std::lock_guard lock(earlier->mu);
    earlier->sonos.on = false;
    ++earlier->sonos.gen;
  }
  {
    std::lock_guard lock(q->mu);
    q->sonos.on = mirrored;
    q->changed();
    index = q->index;
  }
  std::lock_guard op(q->op);
  Status st = driver_.playQueueIndex(ctx, q, index, req.position);
  // A queue that failed to start is closed, so that whatever watches its stop signal ends.
  if (!st) q->close();
  return st;
}

}  // namespace sumbra
