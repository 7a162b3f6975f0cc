// The edits of a renderer's queue: each holds the queue's `op` for its whole
// run, so that edits, driver ticks and plays of one queue never interleave,
// changes the list under `mu` and calls the renderer only once `mu` is
// released.
#include "core/msg/error.h"
#include "features/model.h"
#include "features/remote/renderers.h"

namespace sumbra {

namespace {

// A step back within this many seconds of an entry's start plays the entry
// before it; later it restarts the entry.
constexpr double kRestartAfter = 3;

}  // namespace

Status RendererQueues::QueueJump(const Ctx& ctx, const std::string& rid, int64_t index,
                                 int64_t trackID) {
  auto found = rendererQueue(rid);
  if (!found) return found.error();
  const std::shared_ptr<deviceQueue>& q = *found;
  std::lock_guard op(q->op);
  int64_t p = 0;
  {
    std::lock_guard lock(q->mu);
    if (q->closed) return errRendererIdle();
    auto at = q->resolve(index, trackID);
    if (!at) return at.error();
    p = *at;
  }
  return driver_.playQueueIndex(ctx, q, p, 0);
}

Status RendererQueues::QueueStep(const Ctx& ctx, const std::string& rid, int direction) {
  auto found = rendererQueue(rid);
  if (!found) return found.error();
  const std::shared_ptr<deviceQueue>& q = *found;
  std::lock_guard op(q->op);
  if (q->isClosed()) return errRendererIdle();
  // Forward ignores repeat "one" and never marks the queue ended: on the
  // last entry without repeat nothing happens.
  if (direction > 0) return driver_.advanceQueue(ctx, q, false, false);
  // The status may show the renderer moved on by itself; a failure to read
  // it leaves only the index to go by.
  auto st = player_.RemoteStatus(ctx, rid);
  int64_t index = 0;
  {
    std::lock_guard lock(q->mu);
    index = q->index;
  }
  if ((st && st->Position > kRestartAfter) || index <= 0) return player_.RemoteSeek(ctx, rid, 0);
  return driver_.playQueueIndex(ctx, q, index - 1, 0);
}

Status RendererQueues::QueueInsert(const Ctx& ctx, const std::string& rid,
                                   const std::vector<int64_t>& tracks, bool play,
                                   const std::string& at) {
  auto found = rendererQueue(rid);
  if (!found) return found.error();
  const std::shared_ptr<deviceQueue>& q = *found;
  std::lock_guard op(q->op);
  if (tracks.empty()) return q->isClosed() ? errRendererIdle() : Ok();
  std::optional<upnp::Device> speaker = sonos_.sonosDevice(q);
  std::vector<insertion> placed;
  int64_t first = 0;
  {
    std::lock_guard lock(q->mu);
    if (q->closed) return errRendererIdle();
    if (tracks.size() > kMaxQueueEntries - std::min(q->items.size(), kMaxQueueEntries)) {
      return ErrQueueTooLong();
    }
    placed = q->insert(tracks, at);
    first = placed.front().at;
    q->changed();
  }
  if (speaker) {
    for (const insertion& ins : placed) sonos_.sonosInsert(ctx, q, *speaker, ins.at, ins.ids);
  }
  if (play && at == "next") return driver_.playQueueIndex(ctx, q, first, 0);
  return Ok();
}

Status RendererQueues::QueueRemove(const Ctx& ctx, const std::string& rid, int64_t index,
                                   int64_t trackID) {
  auto found = rendererQueue(rid);
  if (!found) return found.error();
  const std::shared_ptr<deviceQueue>& q = *found;
  std::lock_guard op(q->op);
  std::optional<upnp::Device> speaker = sonos_.sonosDevice(q);
  int64_t p = 0;
  bool current = false, last = false, empty = false;
  {
    std::lock_guard lock(q->mu);
    if (q->closed) return errRendererIdle();
    auto at = q->resolve(index, trackID);
    if (!at) return at.error();
    p = *at;
    current = p == q->index;
    last = p == static_cast<int64_t>(q->items.size()) - 1;
    q->removeAt(p);
    empty = q->items.empty();
    q->changed();
  }
  if (empty) return player_.RemoteCommand(ctx, rid, "stop");
  if (speaker) sonos_.sonosRemove(ctx, q, *speaker, p);
  if (current && last) return player_.RemoteCommand(ctx, rid, "pause");
  // The entry that followed the removed one now holds its position.
  if (current) return driver_.playQueueIndex(ctx, q, p, 0);
  return Ok();
}

Status RendererQueues::QueueMove(const Ctx& ctx, const std::string& rid, int64_t index,
                                 int64_t trackID, int64_t to) {
  auto found = rendererQueue(rid);
  if (!found) return found.error();
  const std::shared_ptr<deviceQueue>& q = *found;
  std::lock_guard op(q->op);
  std::optional<upnp::Device> speaker = sonos_.sonosDevice(q);
  int64_t from = 0, id = 0;
  {
    std::lock_guard lock(q->mu);
    if (q->closed) return errRendererIdle();
    auto at = q->resolve(index, trackID);
    if (!at) return at.error();
    from = *at;
    id = q->items[static_cast<size_t>(from)];
    to = q->moveTo(from, to);
    q->changed();
  }
  if (speaker) sonos_.sonosMove(ctx, q, *speaker, from, to, id);
  return Ok();
}

Status RendererQueues::QueueMode(const Ctx& ctx, const std::string& rid,
                                 std::optional<bool> shuffle, std::optional<std::string> repeat) {
  auto found = rendererQueue(rid);
  if (!found) return found.error();
  const std::shared_ptr<deviceQueue>& q = *found;
  std::lock_guard op(q->op);
  std::optional<upnp::Device> speaker = sonos_.sonosDevice(q);
  bool shuffleChanged = false;
  {
    std::lock_guard lock(q->mu);
    if (q->closed) return errRendererIdle();
    shuffleChanged = shuffle && *shuffle != q->shuffle;
    if (shuffle) q->setShuffle(*shuffle);
    if (repeat) q->repeat = validRepeat(*repeat);
    q->changed();
    if (speaker && shuffleChanged) {
      // The speaker's queue no longer matches the order.
      ++q->sonos.gen;
      q->sonos.lo = q->sonos.hi = 0;
    }
  }
  if (!speaker) return Ok();
  return sonos_.sonosQueueMode(ctx, q, *speaker, shuffleChanged);
}

}  // namespace sumbra
