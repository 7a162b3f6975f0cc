/*
 * Finds album releases on MusicBrainz and scores how well an album's files fit one of them. Both
 * request methods follow one path: find the base address, wait for the pacer, fetch the JSON with
 * retries, then copy its fields out. A failed fetch goes to the shared pacer, which can then hold
 * back later requests. Matching is separate and does no I/O: facts from tags and file names are
 * scored against each track, and the best pairs are kept greedily.
 */
#include "features/autotag/musicbrainz.h"

#include <re2/re2.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>

#include "core/base/text.h"
#include "core/httpclient/httpclient.h"
#include "core/httpclient/pacer.h"
#include "core/msg/error.h"
#include "features/artwork/artwork.h"
#include "features/library/collate.h"
#include "features/library/library.h"
#include "features/library/titles.h"
#include "features/online.h"

namespace sumbra {

namespace {

// The whole time one attempt may take, as the shared client allows.
constexpr std::chrono::seconds kMusicBrainzTimeout{20};
// Each attempt but the last is followed by a delay from kMusicBrainzRetryDelays, so this may
// exceed the number of delays by one at most. With two delays, a larger value would read past the
// array.
constexpr int kMaxAttempts = 3;
// The least score of a pair worth making.
constexpr double kMinPairScore = 0.35;

// Credits as the service shows them: each name followed by its join phrase.
std::string creditedArtist(const Json* obj) {
  std::string out;
  // "Vento Sul" with the phrase " & " followed by "Maré" gives "Vento Sul & Maré". Without credits
  // the result is empty, which lookupRelease takes as the sign to use the release's artist for a
  // track.
  for (const Json& c : answer::List(obj, "artist-credit")) {
    out += answer::Text(&c, "name");
    out += answer::Text(&c, "joinphrase");
  }
  return out;
}

// Decodes UTF-8 so that an accented letter counts as one edit and not as one per byte. U8_NEXT
// moves i itself and gives a negative value for ill-formed bytes, which become U+FFFD, so bad
// input still yields a comparable string.
std::u32string codePoints(std::string_view s) {
  std::u32string out;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

// Cuts what titleExtrasPattern matches before normalising. The expression is compiled once, on
// first use. The result may be empty when the whole title was an extra, so callers must check for
// that before comparing.
std::string withoutExtras(std::string_view s) {
  static const RE2 extras{re2::StringPiece(titleExtrasPattern.data(), titleExtrasPattern.size())};
  std::string out(s);
  RE2::GlobalReplace(&out, extras, "");
  return normalizeTitle(out);
}

}  // namespace

// Unknown values are left out instead of being sent as "" or 0, while trackCount and score are
// written even when 0. Clients therefore have to accept missing keys.
void to_json(Json& j, const AutoTagRelease& r) {
  j = Json{{"id", r.id}, {"title", r.title}, {"artist", r.artist}};
  if (!r.date.empty()) j["date"] = r.date;
  if (r.year != 0) j["year"] = r.year;
  if (!r.country.empty()) j["country"] = r.country;
  if (!r.format.empty()) j["format"] = r.format;
  j["trackCount"] = r.trackCount;
  j["score"] = r.score;
  if (r.checked) j["checked"] = true;
}

Error ErrMusicBrainzUnreachable(const Error& cause) {
  return msg::New("autotag.unreachable", "MusicBrainz ne répond pas, réessaie dans un moment (%@)",
                  cause)
      .As(ErrorCategory::kUpstream);
}

// Only the pacer's refusal is reworded, so a cancelled context keeps its own error. The reworded
// error still answers to ErrBusy, which callers may test for.
Error busyMusicBrainz(const Error& err) {
  return Is(err, httpclient::ErrBusy()) ? ErrMusicBrainzUnreachable(err) : err;
}

bool transientError(const Error& err) {
  // The status is known only through the message text, so this depends on the wording "erreur 503"
  // used by the HTTP client's errors. A 404 matches none of the listed statuses but does contain
  // "erreur ", so it is final.
  const std::string& text = err.Text();
  for (std::string_view status :
       {"erreur 429", "erreur 500", "erreur 502", "erreur 503", "erreur 504"}) {
    if (text.find(status) != std::string::npos) return true;
  }
  // No status at all: refused, timed out or cut, which another attempt may
  // get past.
  return text.find("erreur ") == std::string::npos;
}

int editDistance(std::string_view a, std::string_view b) {
  const std::u32string x = codePoints(a), y = codePoints(b);
  const size_t n = x.size(), m = y.size();
  // Three rows of the table are enough (a transposition looks two rows up),
  // held in one allocation: the suspects' pass calls this for many pairs.
  std::vector<int> rows(3 * (m + 1));
  // Row i overwrites row i - 3, so rows i - 1 and i - 2 are still intact while row i is filled.
  auto row = [&](size_t i) { return rows.data() + (i % 3) * (m + 1); };
  // Turning an empty prefix into j code points takes j insertions.
  for (size_t j = 0; j <= m; ++j) row(0)[j] = static_cast<int>(j);
  for (size_t i = 1; i <= n; ++i) {
    int* cur = row(i);
    const int* up = row(i - 1);
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= m; ++j) {
      int cost = x[i - 1] == y[j - 1] ? 0 : 1;
      cur[j] = std::min({up[j] + 1, cur[j - 1] + 1, up[j - 1] + cost});
      // Two neighbours swapped count as one edit. For "ab" and "ba" the line above gives 2, while
      // row 0, column 0 plus 1 gives 1.
      if (i >= 2 && j >= 2 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1]) {
        cur[j] = std::min(cur[j], row(i - 2)[j - 2] + 1);
      }
    }
  }
  return row(n)[m];
}

// The tests run from strictest to loosest and the first that holds decides. The equality test must
// come before the containment test, since a string also contains itself and would then score only
// 0.9.
double titleSimilarity(std::string_view a, std::string_view b) {
  const std::string na = normalizeTitle(a), nb = normalizeTitle(b);
  if (na.empty() || nb.empty()) return 0;
  if (na == nb) return 1;
  const std::string ea = withoutExtras(a), eb = withoutExtras(b);
  if (!ea.empty() && ea == eb) return 0.95;
  if (na.find(nb) != std::string::npos || nb.find(na) != std::string::npos) {
    // Containment scores between 0.6 and 0.9, rising with the share of the longer title that is
    // covered: 4 bytes within 8 give 0.6 + 0.3 * 0.5 = 0.75.
    double shorter = static_cast<double>(std::min(na.size(), nb.size()));
    double longer = static_cast<double>(std::max(na.size(), nb.size()));
    return 0.6 + 0.3 * shorter / longer;
  }
  // Measured in code points like the distance itself, which cannot exceed the longer length, so
  // the result stays within 0 and 1. One edit in four code points gives 0.75. Neither title is
  // empty here, so there is no division by zero.
  size_t longest = std::max(codePoints(na).size(), codePoints(nb).size());
  return 1.0 - static_cast<double>(editDistance(na, nb)) / static_cast<double>(longest);
}

// Tags come first and the file name fills the gaps, a 0 in a tag meaning not set. The file name's
// title is added as a second candidate only when it differs by more than case, and pairScore uses
// whichever fits better.
FileFacts factsOf(std::string_view artist, const Track& t) {
  FileTitle named = fileTitle(t.FilePath(), artist);
  FileFacts f;
  if (!t.title.empty()) f.titles.push_back(t.title);
  if (!named.title.empty() && foldCase(named.title) != foldCase(t.title)) {
    f.titles.push_back(named.title);
  }
  f.disc = t.discNumber != 0 ? t.discNumber : named.disc;
  f.number = t.trackNumber != 0 ? t.trackNumber : named.track;
  f.durationMs = t.durationMs;
  return f;
}

double pairScore(const FileFacts& file, int highestDisc, const MBTrack& track) {
  double title = 0;
  for (const std::string& t : file.titles) title = std::max(title, titleSimilarity(t, track.title));
  // A file without a disc number can match only a single-disc release or disc 1 of a larger one.
  // Otherwise its track 3 would fit track 3 of every disc.
  bool position =
      file.number == track.number &&
      (file.disc == track.disc || (file.disc == 0 && (highestDisc == 1 || track.disc == 1)));
  double pos = position ? 1 : 0;
  // A length of 0 means unknown on either side. The weights then shift to title and position and
  // still add up to 1. Same title and position with lengths 5 seconds apart give 0.4 + 0.45 * 0.7
  // + 0.15 = 0.865.
  if (file.durationMs > 0 && track.lengthMs > 0) {
    int64_t diff = std::llabs(file.durationMs - track.lengthMs);
    double duration = diff <= 3000 ? 1 : diff <= 8000 ? 0.7 : diff <= 20000 ? 0.3 : 0;
    return 0.4 * title + 0.45 * duration + 0.15 * pos;
  }
  // Position alone gives 0.3, which is under kMinPairScore, so without lengths a pair also needs
  // some likeness in the title.
  return 0.7 * title + 0.3 * pos;
}

ReleaseMatch matchRelease(const std::vector<FileFacts>& files, const MBRelease& release) {
  int highestDisc = 0;
  for (const MBTrack& t : release.tracks) highestDisc = std::max(highestDisc, t.disc);
  struct pair {
    size_t f, t;
    double s;
  };
  std::vector<pair> pairs;
  for (size_t f = 0; f < files.size(); ++f) {
    for (size_t t = 0; t < release.tracks.size(); ++t) {
      double s = pairScore(files[f], highestDisc, release.tracks[t]);
      if (s >= kMinPairScore) pairs.push_back({f, t, s});
    }
  }
  // A stable sort keeps equal scores in file order, then track order, so the same input gives the
  // same pairing.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const pair& a, const pair& b) { return a.s > b.s; });

  ReleaseMatch m;
  m.track.assign(files.size(), -1);
  m.scores.assign(files.size(), 0);
  std::vector<bool> taken(release.tracks.size(), false);
  double sum = 0;
  for (const pair& p : pairs) {
    // A better pair has already claimed this file or this track. Choices are not revisited, so the
    // total need not be the highest possible.
    if (m.track[p.f] >= 0 || taken[p.t]) continue;
    m.track[p.f] = static_cast<int>(p.t);
    m.scores[p.f] = p.s;
    taken[p.t] = true;
    sum += p.s;
  }
  // Dividing by the larger count makes both spare files and missing tracks cost something: 10
  // perfect pairs against 12 tracks give 10 / 12, about 0.83.
  size_t denominator = std::max(files.size(), release.tracks.size());
  m.score = denominator == 0 ? 0 : sum / static_cast<double>(denominator);
  return m;
}

MusicBrainz::MusicBrainz(Artwork& artwork, Online& online, RetryWait wait)
    : artwork_(artwork),
      online_(online),
      wait_(std::move(wait)),
      client_(std::make_unique<httpclient::Client>(
          httpclient::Options{.timeout = std::chrono::milliseconds(kMusicBrainzTimeout)})) {
  if (!wait_) {
    wait_ = [](const Ctx& ctx, Clock::Duration d) -> Status {
      if (Clock::Real().WaitFor(ctx, d) == Waited::kCancelled) return ctx.Err();
      return Ok();
    };
  }
}

// Defined here because the header only declares httpclient::Client, and unique_ptr needs the
// complete type to delete it.
MusicBrainz::~MusicBrainz() = default;

std::string MusicBrainz::base(const Ctx& ctx) {
  // Looked up on each call and not kept, so a mirror set after construction takes effect.
  if (auto mirror = artwork_.musicBrainzAPI(ctx)) return *mirror;
  const std::string& api = online_.services().musicBrainzAPI;
  return api.empty() ? "" : api + "/ws/2/";
}

Status MusicBrainz::fetch(const Ctx& ctx, const std::string& url, Json& target) {
  // With the delays of 2 and 5 seconds and 20 seconds for each attempt, a call can last about 67
  // seconds unless ctx ends first. The target is written only on success.
  for (int attempt = 1;; ++attempt) {
    FetchResult r = Online::fetchWith(ctx, *client_, url, {{"Accept", "application/json"}});
    if (r) {
      auto j = ParseJSON(r.body, kFetchJSONTree);
      if (!j) return j.error();
      target = std::move(*j);
      return Ok();
    }
    if (ctx.Err().IsNil() && attempt < kMaxAttempts && transientError(r.error)) {
      (void)wait_(ctx, kMusicBrainzRetryDelays[attempt - 1]);
      // The wait's own status is dropped and the context asked instead, so a cancellation during
      // the wait stops the loop before another request.
      if (Error err = ctx.Err(); !err.IsNil()) return err;
      continue;
    }
    // An ended context can itself make the request fail, so its error takes precedence over the
    // unreachable message.
    if (Error err = ctx.Err(); !err.IsNil()) return err;
    return ErrMusicBrainzUnreachable(r.error);
  }
}

Result<std::vector<AutoTagRelease>> MusicBrainz::searchReleases(const Ctx& ctx,
                                                                std::string_view artist,
                                                                std::string_view album,
                                                                int trackCount) {
  if (TrimSpace(album).empty()) return std::vector<AutoTagRelease>{};
  std::string query = "release:\"" + luceneEscape(album) + "\"";
  // An artist makes the track count unnecessary. An artist made only of blanks adds neither
  // clause, as the count is used only when the artist is truly empty.
  if (!TrimSpace(artist).empty()) {
    query += " AND artist:\"" + luceneEscape(artist) + "\"";
  } else if (trackCount > 0 && artist.empty()) {
    query += " AND tracks:" + std::to_string(trackCount);
  }
  // A deployment without the service asks nothing and finds nothing.
  const std::string root = base(ctx);
  if (root.empty()) return std::vector<AutoTagRelease>{};
  // Waited for once per call, after the checks that can end it without a request. The retries
  // inside fetch do not come back here.
  if (Status st = artwork_.musicBrainzWait(ctx); !st) return busyMusicBrainz(st.error());

  std::string url = root + "release/?fmt=json&limit=10&query=" + httpclient::QueryEscape(query);
  Json j;
  if (Status st = fetch(ctx, url, j); !st) {
    // The error's text still holds the HTTP status, from which the pacer decides on a pause.
    online_.musicBrainzPacer().backoffOn(st.error());
    return st.error();
  }
  std::vector<AutoTagRelease> out;
  for (const Json& r : answer::List(&j, "releases")) {
    AutoTagRelease rel{.id = answer::Text(&r, "id"),
                       .title = answer::Text(&r, "title"),
                       .artist = creditedArtist(&r),
                       .date = answer::Text(&r, "date"),
                       .country = answer::Text(&r, "country"),
                       .trackCount = static_cast<int>(std::clamp<int64_t>(
                           answer::Int(&r, "track-count").value_or(0), 0, INT_MAX))};
    rel.year = yearOf(rel.date);
    auto media = answer::List(&r, "media");
    // Only the first medium's format is taken here, whereas lookupRelease goes on to the first one
    // that is not empty.
    if (!media.empty()) rel.format = answer::Text(&media.front(), "format");
    out.push_back(std::move(rel));
  }
  return out;
}

Result<MBRelease> MusicBrainz::lookupRelease(const Ctx& ctx, std::string_view id) {
  const std::string root = base(ctx);
  // Unlike the search, which returns an empty list, a lookup has no empty answer to give, so it
  // reports not found.
  if (root.empty()) {
    return msg::New("autotag.noRelease", "aucune parution trouvée sur MusicBrainz")
        .As(ErrorCategory::kNotFound);
  }
  if (Status st = artwork_.musicBrainzWait(ctx); !st) return busyMusicBrainz(st.error());

  // The id is the user's: it stays within its one path segment.
  std::string url = root + "release/" + httpclient::PathEscape(id) +
                    "?fmt=json&inc=recordings+artist-credits+release-groups";
  Json j;
  if (Status st = fetch(ctx, url, j); !st) {
    online_.musicBrainzPacer().backoffOn(st.error());
    return st.error();
  }

  MBRelease rel;
  rel.artist = creditedArtist(&j);
  rel.info = AutoTagRelease{.id = answer::Text(&j, "id"),
                            .title = answer::Text(&j, "title"),
                            .artist = rel.artist,
                            .date = answer::Text(&j, "date"),
                            .country = answer::Text(&j, "country")};
  rel.info.year = yearOf(rel.info.date);
  rel.year = yearOf(answer::Text(answer::Member(&j, "release-group"), "first-release-date"));
  // A reissue from 2001 in a group first released in 1999 gets 1999 here, while info.year stays
  // 2001.
  if (rel.year == 0) rel.year = rel.info.year;
  for (const Json& medium : answer::List(&j, "media")) {
    if (rel.info.format.empty()) rel.info.format = answer::Text(&medium, "format");
    int disc = static_cast<int>(answer::Int(&medium, "position").value_or(0));
    for (const Json& t : answer::List(&medium, "tracks")) {
      // A missing length becomes 0, which pairScore reads as unknown.
      MBTrack track{.disc = disc,
                    .number = static_cast<int>(answer::Int(&t, "position").value_or(0)),
                    .title = answer::Text(&t, "title"),
                    .artist = creditedArtist(&t),
                    .lengthMs = answer::Int(&t, "length").value_or(0)};
      if (track.artist.empty()) track.artist = rel.artist;
      rel.tracks.push_back(std::move(track));
    }
  }
  // Counted from the tracks read over all media, so it agrees with the list that matchRelease
  // uses.
  rel.info.trackCount = static_cast<int>(rel.tracks.size());
  return rel;
}

}  // namespace sumbra
