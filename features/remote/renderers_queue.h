// The server-side play queue of a renderer: its entries and modes, the
// shuffle, the lookup of an entry and the version counter that orders every
// change. The queue keeps playing when the client app is closed; its driver
// (renderers_driver.cc) plays entry after entry through the player.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/json.h"
#include "core/base/result.h"
#include "features/library/library.h"

namespace sumbra {

namespace upnp {
struct Device;
}

// The window of a queue's entries that a Sonos speaker's own queue holds.
struct sonosState {
  bool on = false;
  int64_t lo = 0;  // [lo, hi) are the speaker's tracks 1 to hi - lo
  int64_t hi = 0;
  int64_t gen = 0;  // a fill or an edit of another generation drops its result
};

// A queue as clients see it.
struct QueueState {
  std::string rendererId;
  std::string name;  // left out when the renderer is not listed
  std::vector<int64_t> items;
  int64_t index = 0;
  bool shuffle = false;
  std::string repeat = "off";
  int64_t playlistId = 0;  // left out when 0
  int64_t version = 0;
  bool ended = false;
  bool gapless = false;
  std::vector<Track> tracks;  // only when asked for; left out when empty
};
void to_json(Json& j, const QueueState& s);

// The body that starts a queue.
struct QueueRequest {
  std::vector<int64_t> items;
  std::vector<int64_t> original;  // the order before a shuffle the client made
  int64_t index = 0;
  double position = 0;  // seconds into the entry at index
  bool shuffle = false;
  std::string repeat;
  int64_t playlistId = 0;
};
bool decodeJSON(const Json& j, QueueRequest& out);

// The entry handed to a UPnP renderer as its next stream.
struct queuedNext {
  std::string url;
  int64_t index = 0;  // its position in the queue at hand-over time
  int64_t trackID = 0;
};

// One block of ids an insert placed: the position of the first, in order.
struct insertion {
  int64_t at = 0;
  std::vector<int64_t> ids;
};

// The most entries a queue holds, as a playlist; "queue.tooLong" (400)
// refuses a start or an insert that would make it longer.
inline constexpr size_t kMaxQueueEntries = 100000;
const Error& ErrQueueTooLong();

// The process-wide version counter: 1 for the first change after a start,
// and a larger value for every later change of any queue.
int64_t nextVersion();

// The shared generator of shuffles, seeded unpredictably once; `with` runs
// under its lock.
void withQueueRandom(const std::function<void(std::mt19937_64&)>& with);

// 0 below the list, its last entry past it.
int64_t clamp(int64_t index, int64_t length);
// "all" and "one" as they are; anything else is "off".
std::string validRepeat(std::string_view repeat);
// Whether a queue of n entries is mirrored into the speaker's own queue.
bool sonosEligible(const upnp::Device* device, int64_t n);
// "renderer.idle": nothing plays on that renderer (wraps the not-found error).
Error errRendererIdle();

// One started queue, shared by the registry, the active remote, its driver.
// Its locks come first in the order stated at `rendererOutputs`
// (renderers.h): `op`, then `mu`; `mu` is never held across a renderer
// call, the database or a play.
struct deviceQueue {
  explicit deviceQueue(std::string rid);
  deviceQueue(const deviceQueue&) = delete;
  deviceQueue& operator=(const deviceQueue&) = delete;

  const std::string rendererID;
  // Held for a whole operation that may call the renderer: a play, an edit,
  // a driver tick.
  std::mutex op;
  // Every field below is GUARDED_BY(mu); held only briefly.
  std::mutex mu;
  std::vector<int64_t> items;
  std::optional<std::vector<int64_t>> original;  // only while shuffled
  int64_t index = 0;
  bool shuffle = false;
  std::string repeat = "off";
  int64_t playlistID = 0;
  int64_t version = 0;
  bool ended = false;
  bool gapless = false;  // the renderer was once seen moving on by itself
  bool noNext = false;   // the renderer refused the gapless hand-over
  bool nextSet = false;  // the next entry was handed over for this version
  bool driving = false;
  bool closed = false;
  const Ctx stop;                  // done once the queue closes: wakes and ends its driver
  std::function<void()> onChange;  // runs under mu; may take the outputs lock
  sonosState sonos;

  // With mu held: a new version, the hand-over to make again, onChange.
  void changed();
  // Takes mu. Closing again does nothing; the version stays.
  void close();
  bool isClosed();
  // Takes mu: (version, index).
  std::pair<int64_t, int64_t> position();
  // Takes mu: a copy without name nor tracks.
  QueueState state();

  // With mu held. The entry a client or a renderer means: the id wins, the
  // occurrence nearest to index (the lower on a tie); an id of 0 names the
  // entry by its position alone. The not-found error when there is none.
  Result<int64_t> resolve(int64_t index, int64_t trackID) const;
  // With mu held: the position that plays after pos, or none.
  std::optional<int64_t> following(int64_t pos, bool honourOne) const;
  // With mu held. The current entry goes on playing either way; rng is the
  // shared generator unless a test gives its own.
  void setShuffle(bool on, std::mt19937_64* rng = nullptr);
  // With mu held. Places ids after the current entry ("next" in one block,
  // "shuffled" one by one at random) or at the end (any other placement, and
  // every placement in a list just emptied); also at the end of `original`.
  // `index` stays. rng as for setShuffle.
  std::vector<insertion> insert(const std::vector<int64_t>& ids, std::string_view at,
                                std::mt19937_64* rng = nullptr);
  // With mu held: takes out the entry at p, a position inside the list, with
  // its first occurrence in `original`; `index` follows, and a current last
  // entry leaves the queue ended on the new last.
  void removeAt(int64_t p);
  // With mu held: the entry at p, a position inside the list, ends at `to`
  // clamped into the list, which is answered; `index` follows.
  int64_t moveTo(int64_t p, int64_t to);

 private:
  deviceQueue(std::string rid, std::pair<Ctx, Canceler> signal);
  Canceler fire_;
};

}  // namespace sumbra
