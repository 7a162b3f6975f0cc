// The last-copy rule of plans: a track may leave the library only while
// another copy of its recording stays indexed. Titles, artists, durations
// and media types make two tracks look alike; their fingerprints, where both
// can be had, tell them apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/clock.h"
#include "core/base/ctx.h"
#include "core/base/result.h"
#include "features/organize/audioprints.h"

namespace sumbra {

namespace sqlite {
class DB;
}
struct PreparedAction;
struct Track;

// The comparison form of a title or an artist name: leading numbering,
// bracketed parts and a featuring credit removed, case and accents folded,
// runs of separators and punctuation made one space, trimmed. Empty when
// nothing is left to compare.
std::string copyKey(std::string_view text);

// Look-alikes whose durations differ by at most this much may be copies.
inline constexpr int64_t kCopyDurationSlackMs = 3000;
// How long a preview may spend computing missing fingerprints.
inline constexpr std::chrono::seconds kPreviewPrintTime{20};

// The fingerprint test between two tracks, given by the fingerprint store.
using SameRecordingFn = std::function<SameRecording(const Ctx&, PrintDeadline,
                                                    const PrintCandidate&, const PrintCandidate&)>;

class LastCopies {
 public:
  LastCopies(sqlite::DB& db, SameRecordingFn same, Clock& clock = Clock::Real());

  // Whether another indexed track is a copy of `t`: same title key, same
  // artist key (the album artist standing in for an empty artist), same
  // media type, a duration within kCopyDurationSlackMs, in any library, not
  // in `seen`, and not told apart by fingerprints (a look-alike whose print
  // is missing counts as a copy). A track without a title key or a duration
  // has no copy. Fails on database errors only.
  Result<bool> otherCopyExists(const Ctx& ctx, const std::unordered_set<int64_t>* seen,
                               PrintDeadline deadline, const Track& t);

  // Fills lastCopies of the valid remove and trash actions that change
  // something (remove actions first, then trash, each in order), under one
  // deadline of kPreviewPrintTime for the whole preview. A track is examined
  // once, in the first action that lists it; tracks already examined no
  // longer count as copies, since the plan takes them away too. A database
  // error leaves the track unmarked.
  void markLastCopies(const Ctx& ctx, std::vector<PreparedAction>& actions);

 private:
  sqlite::DB& db_;
  SameRecordingFn same_;
  Clock& clock_;
};

}  // namespace sumbra
