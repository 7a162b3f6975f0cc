// The MusicBrainz side of auto-tagging: the release search and the release
// lookup (each paced, with their own retries), and the scoring that pairs an
// album's files with a release's tracks. The scoring is pure; the title
// similarity and the edit distance also serve the album suspects.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/ctx.h"
#include "core/base/json.h"
#include "core/base/result.h"

namespace sumbra {

namespace httpclient {
class Client;
}
class Artwork;
class Online;
struct Track;

// One release as clients see it.
struct AutoTagRelease {
  std::string id;
  std::string title;
  std::string artist;  // the credits joined with their join phrases
  std::string date;
  int year = 0;
  std::string country;
  std::string format;
  int trackCount = 0;
  int score = 0;  // percent, once looked up and matched
  bool checked = false;
};
void to_json(Json& j, const AutoTagRelease& r);

// One track of a looked-up release.
struct MBTrack {
  int disc = 0;    // its medium's position, from 1
  int number = 0;  // within the medium, from 1
  std::string title;
  std::string artist;  // its own credit, else the release's
  int64_t lengthMs = 0;
};

struct MBRelease {
  AutoTagRelease info;
  std::string artist;
  // The year proposed for tags: the release group's first, else the
  // release's own.
  int year = 0;
  std::vector<MBTrack> tracks;  // media in order, then tracks in order
};

// What is known of one file to be matched.
struct FileFacts {
  std::vector<std::string> titles;  // at most two
  int disc = 0;
  int number = 0;
  int64_t durationMs = 0;
};

// The files' pairing with a release's tracks.
struct ReleaseMatch {
  std::vector<int> track;      // per file: the index of its release track, or -1
  std::vector<double> scores;  // per file: its pair's score, or 0
  double score = 0;            // overall, from 0 to 1
};

// "autotag.unreachable": the service failed; `cause` is kept as its argument
// so that the pacer still finds the status in the text.
Error ErrMusicBrainzUnreachable(const Error& cause);
// The pacers' busy error as the auto-tag message; any other error unchanged.
Error busyMusicBrainz(const Error& err);
// Whether a failed request is worth another attempt: an overload or server
// status (429, 500, 502, 503, 504), or a failure without any status.
bool transientError(const Error& err);

// The optimal-string-alignment distance over code points.
int editDistance(std::string_view a, std::string_view b);
// From 0 (nothing alike, or a title empty) to 1 (the same once normalised).
double titleSimilarity(std::string_view a, std::string_view b);
// The facts of a track's file; `artist` is cut from the front of the file
// name's title.
FileFacts factsOf(std::string_view artist, const Track& t);
double pairScore(const FileFacts& file, int highestDisc, const MBTrack& track);
// Pairs each file with at most one track and each track with at most one
// file, best scores first; pairs under 0.35 are never made.
ReleaseMatch matchRelease(const std::vector<FileFacts>& files, const MBRelease& release);

// The retry delays of one request.
inline constexpr std::chrono::seconds kMusicBrainzRetryDelays[] = {std::chrono::seconds(2),
                                                                   std::chrono::seconds(5)};

class MusicBrainz {
 public:
  // Waits `d` or until ctx ends; the context's error when it ended.
  using RetryWait = std::function<Status(const Ctx& ctx, Clock::Duration d)>;

  // An empty `wait` waits on the real clock.
  MusicBrainz(Artwork& artwork, Online& online, RetryWait wait = {});
  ~MusicBrainz();

  // One JSON document by GET, at most three attempts on transient failures.
  // A failure that is not the context's ends as ErrMusicBrainzUnreachable.
  Status fetch(const Ctx& ctx, const std::string& url, Json& target);
  // Releases named `album` (by `artist`, else of `trackCount` tracks), in the
  // service's order. A blank album asks nothing.
  Result<std::vector<AutoTagRelease>> searchReleases(const Ctx& ctx, std::string_view artist,
                                                     std::string_view album, int trackCount);
  // One release with its tracks.
  Result<MBRelease> lookupRelease(const Ctx& ctx, std::string_view id);

 private:
  // The base address ending in "/ws/2/": the mirror's, else the service's;
  // "" when neither is set.
  std::string base(const Ctx& ctx);

  Artwork& artwork_;
  Online& online_;
  RetryWait wait_;
  // Its own client, so that its retries and time-outs are its own.
  std::unique_ptr<httpclient::Client> client_;
};

}  // namespace sumbra
