// The queue driver: one task per live queue asks its renderer for the status
// every tick, plays the next entry when a stream has ended, and hands the next
// entry to a UPnP renderer ahead of time so that it goes on without a gap.
#include "core/msg/error.h"
#include "features/model.h"
#include "features/remote/renderers.h"

namespace sumbra {

namespace {

// Every call of one tick to the renderer shares this deadline.
constexpr auto kTickDeadline = std::chrono::seconds(10);
// A renderer failing this long is asked ten times less often.
constexpr auto kFailingAfter = std::chrono::seconds(180);
constexpr uint64_t kSlowEvery = 10;

}  // namespace

QueueDriver::QueueDriver(rendererOutputs& out, RemotePlayer& player, RemotePlayer::GoFn go,
                         const RendererSeams& seams, Clock& clock)
    : out_(out), player_(player), go_(std::move(go)), seams_(seams), clock_(clock) {}

Status QueueDriver::playQueueIndex(const Ctx& ctx, const std::shared_ptr<deviceQueue>& q, int64_t i,
                                   double position) {
  int64_t id = 0;
  {
    std::lock_guard lock(q->mu);
    if (q->closed) return errRendererIdle();
    if (i < 0 || i >= static_cast<int64_t>(q->items.size())) return msg::NotFound();
    id = q->items[static_cast<size_t>(i)];
  }
  auto item = player_.trackItem(ctx, id, position);
  if (!item) return item.error();
  item->queue = q;
  item->index = i;
  if (Status st = player_.playItem(ctx, q->rendererID, std::move(*item)); !st) return st;
  {
    std::lock_guard lock(q->mu);
    q->index = i;
    q->ended = false;
    q->changed();
  }
  ensureDriver(q);
  return Ok();
}

Status QueueDriver::advanceQueue(const Ctx& ctx, const std::shared_ptr<deviceQueue>& q,
                                 bool honourOne, bool markEnded) {
  int64_t tries = 0;
  std::optional<int64_t> candidate;
  {
    std::lock_guard lock(q->mu);
    tries = static_cast<int64_t>(q->items.size());
    candidate = q->following(q->index, honourOne);
  }
  // At most one pass: an entry that cannot be played is skipped.
  std::optional<Error> failure;
  while (candidate && tries > 0) {
    Status st = playQueueIndex(ctx, q, *candidate, 0);
    if (st) return Ok();
    if (q->isClosed()) return st;
    failure = st.error();
    std::lock_guard lock(q->mu);
    candidate = q->following(*candidate, false);
    --tries;
  }
  if (markEnded || failure) {
    std::lock_guard lock(q->mu);
    q->ended = true;
    q->changed();
  }
  if (failure) return *failure;
  return Ok();
}

void QueueDriver::ensureDriver(const std::shared_ptr<deviceQueue>& q) {
  {
    std::lock_guard lock(q->mu);
    if (q->driving || q->closed) return;
    q->driving = true;
  }
  go_([this, q] { driveQueue(q, seams_.queueTick, seams_.queueIdle); });
}

void QueueDriver::driveQueue(std::shared_ptr<deviceQueue> q, std::chrono::nanoseconds tick,
                             std::chrono::nanoseconds idleAfter) {
  std::optional<Clock::TimePoint> idleSince, failingSince;
  const auto period = std::chrono::duration_cast<Clock::Duration>(tick);
  Clock::TimePoint next = clock_.Now();
  for (uint64_t count = 0;; ++count) {
    next += period;
    // The queue's closing ends the wait and the task; a closed queue is
    // never driven again.
    if (clock_.WaitUntil(q->stop, next) != Waited::kReached) return;
    const Clock::TimePoint now = clock_.Now();
    if (next + period <= now) next = now;  // ticks missed by a slow tick are dropped
    bool slow = (idleSince && now - *idleSince >= idleAfter) ||
                (failingSince && now - *failingSince >= kFailingAfter);
    if (slow && count % kSlowEvery != 0) continue;
    std::lock_guard op(q->op);
    if (!queueTick(q, idleSince, failingSince)) {
      std::lock_guard lock(q->mu);
      q->driving = false;
      return;
    }
  }
}

bool QueueDriver::queueTick(const std::shared_ptr<deviceQueue>& q,
                            std::optional<Clock::TimePoint>& idleSince,
                            std::optional<Clock::TimePoint>& failingSince) {
  if (q->isClosed()) return false;
  auto r = player_.activeRemote(q->rendererID);
  // Another renderer became active, the remote was stopped, or another queue
  // drives it now.
  if (!r || (*r)->queue != q) return false;
  const std::shared_ptr<remote>& rem = *r;

  auto [ctx, cancel] = WithTimeout(Ctx(), kTickDeadline);
  auto st = player_.RemoteStatus(ctx, q->rendererID);
  if (!st) {
    if (!failingSince) failingSince = clock_.Now();
    return true;
  }
  failingSince.reset();
  {
    // Another controller took the renderer over.
    std::lock_guard lock(out_.mu);
    if (rem->foreign) return false;
  }
  if (st->State == "ended") {
    bool ended = false;
    {
      std::lock_guard lock(q->mu);
      std::optional<int64_t> next = q->following(q->index, true);
      if (q->sonos.on && !q->ended) {
        if (!next) {
          q->ended = true;
          q->changed();
        } else {
          // The speaker's queue ran out before ours: the server drives on.
          q->sonos.on = false;
        }
      }
      ended = q->ended;
    }
    if (ended) {
      if (!idleSince) idleSince = clock_.Now();
    } else {
      idleSince.reset();
      // A failure was skipped past, or the queue is marked ended.
      (void)advanceQueue(ctx, q, true, true);
    }
  } else if (st->State == "loading" || st->State == "playing") {
    idleSince.reset();
    if (st->State == "playing") queueSetNext(ctx, q, rem);
  } else if (!idleSince) {
    idleSince = clock_.Now();
  }
  return true;
}

void QueueDriver::queueSetNext(const Ctx& ctx, const std::shared_ptr<deviceQueue>& q,
                               const std::shared_ptr<remote>& r) {
  if (!r->dlna) return;
  int64_t current = 0, nextID = 0, version = 0;
  std::optional<int64_t> nextAt;
  {
    std::lock_guard lock(q->mu);
    const auto n = static_cast<int64_t>(q->items.size());
    if (q->sonos.on || q->noNext || q->nextSet || q->ended || q->index < 0 || q->index >= n) {
      return;
    }
    nextAt = q->following(q->index, true);
    current = q->items[static_cast<size_t>(q->index)];
    if (nextAt) nextID = q->items[static_cast<size_t>(*nextAt)];
    version = q->version;
  }
  // Nothing is handed over for a video, for the same track again (repeat
  // "one" plays it anew at the end) or for a track that cannot be built.
  std::optional<queuedNext> handover;
  upnp::Media media;
  if (nextAt && nextID != current) {
    auto item = player_.trackItem(ctx, nextID, 0);
    if (item && !item->dlna.Video) {
      handover = queuedNext{.url = item->dlna.URL, .index = *nextAt, .trackID = nextID};
      media = item->dlna;
    }
  }
  bool stale = false;
  {
    std::lock_guard lock(out_.mu);
    stale = r->next.has_value();
  }
  if (handover || stale) {
    // Without a new hand-over the empty address clears the renderer's next.
    if (Status st = r->dlna->SetNext(ctx, media); !st) {
      // A fault is the renderer's answer for good; anything else is tried
      // again at the next tick.
      if (upnp::AsFault(st.error())) {
        std::lock_guard lock(q->mu);
        q->noNext = true;
      }
      return;
    }
  }
  {
    std::lock_guard lock(out_.mu);
    r->next = handover;
  }
  std::lock_guard lock(q->mu);
  // A change in between hands over again at the next tick.
  if (q->version == version) q->nextSet = true;
}

void QueueDriver::followNext(const std::shared_ptr<remote>& r, const upnp::TransportStatus& st) {
  queuedNext taken;
  {
    std::lock_guard lock(out_.mu);
    if (!r->next || !r->queue || st.trackURI.empty()) return;
    if (!sameStream(st.trackURI, r->next->url) || sameStream(st.trackURI, r->url)) return;
    taken = *r->next;
    r->trackID = taken.trackID;
    r->url = taken.url;
    r->next.reset();
    r->played = false;
    r->position = std::chrono::nanoseconds(0);
    r->duration = std::chrono::nanoseconds(0);
  }
  const std::shared_ptr<deviceQueue>& q = r->queue;
  std::lock_guard lock(q->mu);
  if (auto at = q->resolve(taken.index, taken.trackID)) q->index = *at;
  q->ended = false;
  q->gapless = true;
  q->changed();
}

std::pair<bool, Status> QueueDriver::resumeQueue(const Ctx& ctx, const std::shared_ptr<remote>& r) {
  const std::shared_ptr<deviceQueue>& q = r->queue;
  if (!q) return {false, Ok()};
  std::lock_guard op(q->op);
  int64_t index = 0;
  bool ended = false, rebuild = false;
  {
    std::lock_guard lock(q->mu);
    index = q->index;
    ended = q->ended;
    rebuild = q->sonos.on && q->sonos.lo == q->sonos.hi;
  }
  bool foreign = false;
  {
    std::lock_guard lock(out_.mu);
    foreign = r->foreign;
  }
  // The current entry again from its start: the queue had played out, or
  // another controller had taken the renderer over.
  if (ended || foreign) return {true, playQueueIndex(ctx, q, index, 0)};
  if (rebuild) {
    auto st = player_.RemoteStatus(ctx, r->id);
    return {true, playQueueIndex(ctx, q, index, st ? st->Position : 0)};
  }
  ensureDriver(q);
  return {false, Ok()};
}

}  // namespace sumbra
