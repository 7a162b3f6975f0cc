/*
 * Proposes tags for the tracks of one album from a MusicBrainz release, and applies them on
 * request. AutoTag gathers the tracks, takes hints from them, finds candidate releases, looks
 * these up one by one and keeps the best match. It then turns the differences into one plan action
 * per changed track. Nothing is changed unless the request asks to apply, when the actions go
 * through the plans. Reading the current values, comparing them and encoding them all walk one
 * table of fields.
 */
#include "features/autotag/autotag.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/base/text.h"
#include "core/http/mux.h"
#include "core/httpclient/pacer.h"
#include "core/msg/error.h"
#include "features/artwork/images.h"
#include "features/library/collate.h"
#include "features/library/library.h"
#include "features/library/tagfields.h"
#include "features/model.h"
#include "features/organize/plan.h"
#include "features/tasks.h"

namespace sumbra {

namespace {

// Rounds a score from 0 up to the nearest whole percent: 0.876 gives 87.6 + 0.5, cut to 88, and
// 0.874 gives 87.
int percent(double score) { return static_cast<int>(100 * score + 0.5); }

// The tag fields that auto-tagging reads and proposes.
using autoTagSlot = fieldSlot<AutoTagValues, int>;
// Pairs each member of Track with its counterpart in AutoTagValues. A field without a row here
// would be absent from the current values, the changes and the JSON alike.
constexpr autoTagSlot kAutoTagSlots[] = {{&Track::title, &AutoTagValues::title},
                                         {&Track::artist, &AutoTagValues::artist},
                                         {&Track::albumArtist, &AutoTagValues::albumArtist},
                                         {&Track::album, &AutoTagValues::album},
                                         {&Track::year, &AutoTagValues::year},
                                         {&Track::trackNumber, &AutoTagValues::trackNumber},
                                         {&Track::discNumber, &AutoTagValues::discNumber}};

AutoTagValues valuesOf(const Track& t) {
  AutoTagValues v;
  eachFieldIn(kAutoTagSlots, [&](const tagField& f, const autoTagSlot& s) {
    // A slot holds a pointer to a text member or to a number member; a null text pointer means
    // that the number is the one to use.
    if (s.text) {
      v.*s.text = t.*f.text;
    } else {
      v.*s.number = t.*f.number;
    }
  });
  return v;
}

// The changes from `cur` to `next` by the tracks' JSON names, every value as
// text, as the tags action takes them.
Json changes(const AutoTagValues& cur, const AutoTagValues& next) {
  Json set = Json::object();
  eachFieldIn(kAutoTagSlots, [&](const tagField& f, const autoTagSlot& s) {
    if (s.text) {
      if (cur.*s.text != next.*s.text) set[f.key] = next.*s.text;
      // Leaves the lambda for this field alone; the walk goes on with the next one.
      return;
    }
    const int was = cur.*s.number, now = next.*s.number;
    if (was == now) return;
    // A year the release does not give leaves the track's.
    if (s.number == &AutoTagValues::year && now <= 0) return;
    // A disc 1 paired with a single-disc release loses its number: "0".
    if (s.number == &AutoTagValues::discNumber && now <= 0 && was <= 0) return;
    // With a disc number going from 1 to 0 this stores "0", which clears it. A year going from
    // 1999 to 0 has already returned above and stays 1999.
    set[f.key] = std::to_string(now);
  });
  return set;
}

}  // namespace

// The route tests for this code by name, so the two strings must stay the same.
Error ErrAutoTagNoTrack() {
  return msg::New("autotag.noTrack", "aucun morceau à étiqueter").As(ErrorCategory::kInvalid);
}

Error ErrAutoTagNoRelease() {
  return msg::New("autotag.noRelease", "aucune parution trouvée sur MusicBrainz")
      .As(ErrorCategory::kNotFound);
}

bool decodeJSON(const Json& j, AutoTagRequest& out) {
  JSONFields f(j);
  f.Get("artist", out.artist)
      .Get("album", out.album)
      .Get("ids", out.ids)
      .Get("releaseId", out.releaseId)
      .Get("queryArtist", out.queryArtist)
      .Get("queryAlbum", out.queryAlbum)
      .Get("apply", out.apply);
  return f.ok();
}

void to_json(Json& j, const AutoTagValues& v) {
  j = Json::object();
  // The texts always, the numbers when not 0.
  eachFieldIn(kAutoTagSlots, [&](const tagField& f, const autoTagSlot& s) {
    if (s.text) {
      j[f.key] = v.*s.text;
    } else if (v.*s.number != 0) {
      j[f.key] = v.*s.number;
    }
  });
}

void to_json(Json& j, const AutoTagItem& i) {
  j = Json{{"trackId", i.trackId}, {"file", i.file}, {"current", i.current}};
  // Left out for a track that matched nothing in the release.
  if (i.proposed) j["proposed"] = *i.proposed;
  j["confidence"] = i.confidence;
}

void to_json(Json& j, const AutoTagResult& r) {
  j = Json{{"hints", r.hints}, {"releases", r.releases}};
  if (r.release) j["release"] = *r.release;
  j["items"] = r.items;
  j["actions"] = r.actions;
  if (!r.unmatched.empty()) j["unmatched"] = r.unmatched;
  if (r.applied) j["applied"] = *r.applied;
}

// The tagger passes db on to the suspects, which keep references to it and to the libraries, so
// both must outlive the tagger.
AutoTagger::AutoTagger(sqlite::DB& db, Libraries& libraries, Galleries& galleries, Plans& plans,
                       Artwork& artwork, Online& online, MusicBrainz::RetryWait wait)
    : libraries_(libraries),
      galleries_(galleries),
      plans_(plans),
      musicBrainz_(artwork, online, std::move(wait)),
      suspects_(db, libraries) {}

// Ids win over the artist and album, which are not looked at when ids are given. One id that
// cannot be read fails the whole request.
Result<std::vector<Track>> AutoTagger::autoTagTracks(const Ctx& ctx, std::string_view artist,
                                                     std::string_view album,
                                                     const std::vector<int64_t>& ids) {
  if (!ids.empty()) {
    std::vector<Track> out;
    for (int64_t id : ids) {
      auto t = libraries_.Track(ctx, id);
      if (!t) return t.error();
      // Other media are dropped without an error, so the list can come back empty even though ids
      // were given; AutoTag checks for that.
      if (t->mediaType == "audio") out.push_back(std::move(*t));
    }
    return out;
  }
  // An artist alone is not enough: without ids, a blank album is an error.
  if (!TrimSpace(album).empty()) return galleries_.albumTracks(ctx, artist, album);
  return ErrAutoTagNoTrack();
}

// Makes up to three searches, each later one just when nothing has been found so far. The tracks
// must not be empty, since the first one supplies the folder.
Result<std::vector<AutoTagRelease>> AutoTagger::candidates(const Ctx& ctx,
                                                           const std::vector<Track>& tracks,
                                                           const std::string& artist,
                                                           const std::string& album) {
  const int n = static_cast<int>(tracks.size());
  std::vector<AutoTagRelease> out;
  std::unordered_set<std::string> seen;
  auto add = [&](std::vector<AutoTagRelease>& found) {
    for (AutoTagRelease& r : found) {
      // Keeps the first release with a given id. As later searches run while out is empty, this
      // removes repeats within a single answer.
      if (seen.insert(r.id).second) out.push_back(std::move(r));
    }
  };

  auto first = musicBrainz_.searchReleases(ctx, artist, album, n);
  // A failure of the first search ends the call, while failures of the later two are remembered
  // and matter just if nothing is found.
  if (!first) return first.error();
  add(*first);

  Error remembered;
  if (out.empty()) {
    // The folder may name the album otherwise than the tags do.
    FolderHints folder = folderHints(pathParent(tracks.front().FilePath()));
    // When the folder gives the same names once folded, the search would repeat the first one, so
    // it is skipped.
    if (!folder.album.empty() &&
        (fold(folder.artist) != fold(artist) || fold(folder.album) != fold(album))) {
      auto found = musicBrainz_.searchReleases(ctx, folder.artist, folder.album, n);
      if (found) {
        add(*found);
      } else {
        remembered = found.error();
      }
    }
  }
  if (out.empty() && ctx.Err().IsNil()) {
    // By the title and the number of tracks alone, for an artist credited
    // otherwise.
    auto found = musicBrainz_.searchReleases(ctx, "", album, n);
    if (found) {
      add(*found);
    } else if (remembered.IsNil()) {
      remembered = found.error();
    }
  }
  // A remembered failure goes before "no release", because a search that failed does not show that
  // the release does not exist.
  if (out.empty()) return remembered.IsNil() ? ErrAutoTagNoRelease() : remembered;

  // Puts the releases whose track count is closest to the album's first, as AutoTag looks up a
  // limited number from the front. For 10 tracks, counts of 12, 9, 10 and 11 become 10, 9, 11 and
  // 12; the stable sort keeps 9 before 11.
  std::stable_sort(out.begin(), out.end(), [n](const AutoTagRelease& a, const AutoTagRelease& b) {
    // In 64 bits: a service's count and the album's are both any int.
    return std::abs(int64_t{a.trackCount} - n) < std::abs(int64_t{b.trackCount} - n);
  });
  return out;
}

Result<AutoTagResult> AutoTagger::AutoTag(const Ctx& ctx, const AutoTagRequest& req) {
  auto tracks = autoTagTracks(ctx, req.artist, req.album, req.ids);
  if (!tracks) return tracks.error();
  // Needed before the search, which reads the first track.
  if (tracks->empty()) return ErrAutoTagNoTrack();

  AutoTagResult out;
  out.hints = autoTagHints(*tracks);
  // A user waits for the answer: during a pause of the pacer every request
  // fails at once rather than holding the request, also as a queued task.
  const Ctx urgent = ctx.WithValue(httpclient::urgentKey, true);

  // Names typed for the search take precedence over the hints, each on its own; one made of blanks
  // counts as not given.
  std::string artist(TrimSpace(req.queryArtist));
  if (artist.empty()) artist = out.hints.artist;
  std::string album(TrimSpace(req.queryAlbum));
  if (album.empty()) album = out.hints.album;

  if (!req.releaseId.empty()) {
    // A chosen release skips the search. The entry holds just the id until the lookup below fills
    // in the rest.
    out.releases.push_back(AutoTagRelease{.id = req.releaseId});
  } else {
    auto found = candidates(urgent, *tracks, artist, album);
    if (!found) return found.error();
    out.releases = std::move(*found);
  }

  std::vector<FileFacts> facts;
  // The facts stand in the order of the tracks, so index k means the same track here, in the match
  // and in the loop that builds the items.
  for (const Track& t : *tracks) facts.push_back(factsOf(artist, t));

  std::optional<MBRelease> chosen;
  ReleaseMatch match;
  // Starts below 0 so that a release scoring 0 can still be chosen.
  double best = -1;
  for (size_t i = 0; i < out.releases.size() && i < kAutoTagLookups; ++i) {
    auto rel = musicBrainz_.lookupRelease(urgent, out.releases[i].id);
    if (!rel) {
      // A failed lookup is returned when the user named the release. Among search results it is
      // passed over, and the entry keeps what the search gave.
      if (!req.releaseId.empty()) return rel.error();
      if (!ctx.Err().IsNil()) break;
      continue;
    }
    ReleaseMatch m = matchRelease(facts, *rel);
    rel->info.score = percent(m.score);
    rel->info.checked = true;
    // Has to come before the move below, which empties rel. The list thus shows the score of each
    // release looked up, not just of the chosen one.
    out.releases[i] = rel->info;
    // A later release as good as the one chosen does not replace it.
    if (m.score > best) {
      best = m.score;
      chosen = std::move(*rel);
      match = std::move(m);
    }
    // Stops at a match that is good enough, which saves further requests, or when the request has
    // ended; a release already chosen is still used.
    if (best >= kAutoTagGoodEnough || !ctx.Err().IsNil()) break;
  }
  if (!chosen) return ErrAutoTagNoRelease();
  out.release = chosen->info;

  // The highest disc number decides whether discs are numbered at all: with 1 or less, the
  // proposal carries disc 0.
  int highestDisc = 0;
  for (const MBTrack& t : chosen->tracks) highestDisc = std::max(highestDisc, t.disc);
  std::vector<bool> taken(chosen->tracks.size(), false);
  for (size_t k = 0; k < tracks->size(); ++k) {
    const Track& t = (*tracks)[k];
    // For a path without a separator find_last_of gives npos, and adding 1 wraps to 0, so the
    // whole path is the file name.
    AutoTagItem item{.trackId = t.id,
                     .file = t.path.substr(t.path.find_last_of("/\\") + 1),
                     .current = valuesOf(t)};
    // A negative index means no match: the track is still listed, with its current values but no
    // proposal and no action.
    if (match.track[k] >= 0) {
      const MBTrack& mt = chosen->tracks[static_cast<size_t>(match.track[k])];
      taken[static_cast<size_t>(match.track[k])] = true;
      item.proposed = AutoTagValues{.title = mt.title,
                                    .artist = mt.artist,
                                    .albumArtist = chosen->artist,
                                    .album = chosen->info.title,
                                    .year = chosen->year,
                                    .trackNumber = mt.number,
                                    .discNumber = highestDisc > 1 ? mt.disc : 0};
      item.confidence = percent(match.scores[k]);
      Json set = changes(item.current, *item.proposed);
      // A track whose tags already agree gets no action, so an album that is already right gives
      // an empty plan.
      if (!set.empty()) {
        out.actions.push_back(PlanAction{.type = "tags",
                                         .ids = {t.id},
                                         .set = std::move(set),
                                         .reason = "MusicBrainz " + chosen->info.id});
      }
    }
    out.items.push_back(std::move(item));
  }
  // Lists the release's tracks that no file matched, such as "7. Title", so the user can see what
  // the album lacks.
  for (size_t i = 0; i < chosen->tracks.size(); ++i) {
    if (!taken[i]) {
      out.unmatched.push_back(std::to_string(chosen->tracks[i].number) + ". " +
                              chosen->tracks[i].title);
    }
  }

  // An empty plan is not applied, and applied then stays unset in the answer.
  if (req.apply && !out.actions.empty()) {
    std::string title =
        msg::Make("journal.autotag", "Tags automatiques : %@", chosen->info.title).French();
    out.applied = plans_.ApplyPlan(ctx, title, "autotag", out.actions, {});
  }
  return out;
}

// The handler keeps a reference to the tagger, which must outlive the mux.
void RegisterAutoTagRoutes(http::Mux& m, AutoTagger& tagger) {
  HandleQueueable(
      m, "POST /api/v1/albums/autotag", {"autotag", "task.autotag", "Tags automatiques d'un album"},
      [&tagger](http::ResponseWriter& w, http::Request& r) {
        AutoTagRequest req;
        if (!readJSON(w, r, req)) return;
        auto result = tagger.AutoTag(r.ctx, req);
        if (!result) {
          // 400 for no track, 404 for a missing one or no release, and
          // the service's failure, the database's or an ended request 502.
          const Error& err = result.error();
          return replyError(
              w, msg::Is(err, "autotag.noTrack") ? err : failedAs(err, ErrorCategory::kUpstream));
        }
        Reply(w, result);
      });
  // The tagger owns the suspects, so their routes are registered along with its own.
  suspectRoutes(m, tagger.suspects());
}

}  // namespace sumbra
