// Episodes and their listening progress, chapters, and the resume positions
// of library tracks. Nothing is held in memory: concurrent reports for one
// episode each read the row and write their own values, the last one wins.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "core/base/json.h"
#include "core/base/timefmt.h"
#include "core/feeds/values.h"
#include "core/httpclient/httpclient.h"
#include "core/msg/error.h"
#include "core/sqlite/sqlite.h"
#include "features/library/library.h"
#include "features/model.h"
#include "features/online.h"
#include "features/podcast/podcast.h"

namespace sumbra {
namespace {

__extension__ typedef __int128 int128;

constexpr int64_t kSecond = 1'000'000'000;  // in nanoseconds
constexpr int64_t kMaxEpisodes = 5000;

// The eighteen columns of an episode and its podcast's title and image.
constexpr const char* kEpisodeColumns =
    "SELECT e.id, e.podcast_id, e.guid, e.title, e.description, e.published, e.duration_ms, "
    "e.audio_url, e.mime, e.size, e.image, e.link, e.chapters_url, e.position_ms, e.played, "
    "e.played_at, p.title, p.image "
    "FROM podcast_episodes e JOIN podcasts p ON p.id = e.podcast_id ";

feeds::Episode scanEpisode(const sqlite::Stmt& s) {
  feeds::Episode e;
  e.id = s.Int(0);
  e.podcastId = s.Int(1);
  e.guid = s.Text(2);
  e.title = s.Text(3);
  e.description = s.Text(4);
  e.published = s.Text(5);
  e.durationMs = s.Int(6);
  e.audioUrl = s.Text(7);
  e.mime = s.Text(8);
  e.size = s.Int(9);
  e.image = s.Text(10);
  e.link = s.Text(11);
  e.chaptersUrl = s.Text(12);
  e.positionMs = s.Int(13);
  e.played = s.Int(14) == 1;
  e.playedAt = s.Text(15);
  e.podcast = s.Text(16);
  e.podcastImage = s.Text(17);
  e.video = e.mime.starts_with("video/");
  return e;
}

Error episodeNotFound() {
  return msg::Wrap(msg::NotFound(), "podcast.episodeNotFound", "épisode introuvable");
}

// Seconds from a client in whole nanoseconds, truncated. A negative number
// (or NaN) is 0, and one past what 64-bit nanoseconds hold (about 292
// years) is held there: converting 1e300 to an integer is undefined, not
// large.
int64_t nanosOf(double seconds) {
  if (!(seconds > 0)) return 0;
  constexpr double kMaxSeconds = 9223372036.0;  // whole seconds below INT64_MAX ns
  if (seconds >= kMaxSeconds) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(seconds * 1e9);
}

Error unreadable(const Error& cause) {
  return msg::New("podcast.chaptersUnreadable", "chapitres illisibles : %@", cause);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Chapter& c) {
  j = nlohmann::ordered_json::object();
  j["start"] = secondsJSON(c.start);
  j["title"] = c.title;
  if (!c.image.empty()) j["image"] = c.image;
  if (!c.url.empty()) j["url"] = c.url;
}

// The file's shape: an object whose "chapters" lists objects of startTime
// (a number), title, img and url (texts) and toc (a boolean).
Result<std::vector<Chapter>> parseChapters(std::string_view body) {
  // Enough values for the most chapters with their optional keys: a file of
  // empty entries is refused before it is held as millions of objects.
  auto doc = ParseJSON(body, JSONLimits{.max_values = kMaxChapters * 16});
  if (!doc) return unreadable(doc.error());
  std::vector<Chapter> out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return unreadable(Error::Plain("un objet JSON est attendu"));
  JSONFields root(*doc);
  const Json* list = root.Find("chapters");
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return unreadable(Error::Plain("« chapters » n'est pas une liste"));
  if (list->size() > kMaxChapters) {
    return unreadable(Error::Plain("plus de " + std::to_string(kMaxChapters) + " chapitres"));
  }
  size_t n = 0;
  for (const Json& entry : *list) {
    ++n;
    double start = 0;
    std::string title, img, url;
    std::optional<bool> toc;
    JSONFields f(entry);
    f.Get("startTime", start).Get("title", title).Get("img", img).Get("url", url).Get("toc", toc);
    if (!f.ok()) {
      return unreadable(
          Error::Plain("chapitre " + std::to_string(n) + " : valeur d'un autre type qu'attendu"));
    }
    if (toc.has_value() && !*toc) continue;  // not part of the table of contents
    out.push_back({.start = start,
                   .title = feeds::cleanText(title, 300),
                   .image = std::move(img),
                   .url = std::move(url)});
  }
  return out;
}

Result<std::vector<feeds::Episode>> PodcastEpisodes::Episodes(const Ctx&, int64_t user,
                                                              int64_t podcastId,
                                                              std::string_view filter,
                                                              int64_t limit, int64_t offset) {
  // Only fixed fragments join the text; every value is bound.
  std::string sql = std::string(kEpisodeColumns) + "WHERE p.user_id = ? AND (? <= 0 OR p.id = ?)";
  if (filter == "unplayed") {
    sql += " AND e.played = 0";
  } else if (filter == "inProgress") {
    sql += " AND e.played = 0 AND e.position_ms > 0";
  }
  // Published times are RFC 3339 UTC texts: they sort as texts, '' last.
  sql += " ORDER BY e.published DESC, e.id DESC LIMIT ? OFFSET ?";
  limit = std::clamp<int64_t>(limit, 1, kMaxEpisodes);
  offset = std::max<int64_t>(offset, 0);
  return sqlite::Collect<feeds::Episode>(db_.Query(sql, user, podcastId, podcastId, limit, offset),
                                         scanEpisode);
}

Result<feeds::Episode> PodcastEpisodes::episode(const Ctx&, int64_t user, int64_t id) {
  auto row = db_.QueryRow(
      std::string(kEpisodeColumns) + "WHERE e.id = ? AND (? < 0 OR p.user_id = ?)", id, user, user);
  if (!row) return Is(row.error(), sqlite::NoRows()) ? episodeNotFound() : row.error();
  return scanEpisode(*row);
}

Result<feeds::Episode> PodcastEpisodes::SetEpisodeProgress(const Ctx& ctx, int64_t user, int64_t id,
                                                           std::optional<double> position,
                                                           std::optional<bool> played,
                                                           double duration) {
  auto got = episode(ctx, user, id);
  if (!got) return got.error();
  feeds::Episode e = std::move(*got);
  const std::string now = NowText();
  // The player knows the duration of a feed that did not say it; the first
  // report teaches it and later ones do not move it.
  if (int64_t ms = nanosOf(duration) / 1'000'000; ms > 0 && e.durationMs == 0) {
    e.durationMs = ms;
    (void)db_.Exec("UPDATE podcast_episodes SET duration_ms = ? WHERE id = ?", ms, id);
  }
  std::optional<bool> mark = played;
  if (position) {
    int64_t p = nanosOf(*position);
    // A stored duration comes from the feed and may be any size: compared
    // in 128 bits, the 98 % in whole nanoseconds.
    int128 d = int128(e.durationMs) * 1'000'000;
    if (d > 0 && (p >= d - 30 * int128(kSecond) || p >= int128(e.durationMs) * 98'000'000 / 100)) {
      mark = true;  // the end is near enough: whatever the report said
      p = 0;
    }
    e.positionMs = p / 1'000'000;
    if (!mark.has_value()) {
      (void)db_.Exec("UPDATE podcast_episodes SET position_ms = ? WHERE id = ?", e.positionMs, id);
    }
  }
  if (mark.has_value()) {
    e.played = *mark;
    if (*mark) {
      e.positionMs = 0;
      e.playedAt = now;
    } else {
      e.playedAt.clear();
    }
    (void)db_.Exec(
        "UPDATE podcast_episodes SET played = ?, played_at = ?, position_ms = ? WHERE id = ?",
        int64_t(e.played ? 1 : 0), e.playedAt, e.positionMs, id);
  }
  return e;
}

Status PodcastEpisodes::MarkPodcastPlayed(const Ctx& ctx, int64_t user, int64_t podcastId,
                                          bool played) {
  if (auto p = podcasts_.podcast(ctx, user, podcastId); !p) return p.error();
  auto r = db_.Exec(
      "UPDATE podcast_episodes SET played = ?, played_at = ?, position_ms = 0 WHERE podcast_id = ?",
      int64_t(played ? 1 : 0), played ? NowText() : std::string(), podcastId);
  if (!r) return r.error();
  return Ok();
}

Result<std::vector<Chapter>> PodcastEpisodes::EpisodeChapters(const Ctx& ctx, int64_t user,
                                                              int64_t id) {
  auto e = episode(ctx, user, id);
  if (!e) return e.error();
  // An address no request can be made of is as good as none.
  if (e->chaptersUrl.empty() || !httpclient::SplitURL(e->chaptersUrl)) {
    return std::vector<Chapter>();
  }
  httpclient::Request req;
  req.url = e->chaptersUrl;
  req.headers = {{"User-Agent", std::string(kUserAgent)}};
  int status = 0;
  std::string body;
  // The address comes from a feed: the guarded client refuses this
  // machine and its neighbours' private services.
  Status st = client_.Stream(
      ctx, req,
      [&](const httpclient::Response& head) {
        status = head.status;
        return status == 200;
      },
      [&](std::string_view chunk) {
        size_t room = kMaxChaptersBytes - body.size();
        body.append(chunk.substr(0, room));
        return chunk.size() < room;  // what lies past the limit is never read
      });
  if (status == 0) {
    return msg::New("podcast.chaptersError", "chapitres : %@",
                    st ? Error::Plain("aucune réponse") : st.error());
  }
  if (status != 200) {
    return msg::New("podcast.chaptersStatus", "chapitres : réponse %lld",
                    static_cast<int64_t>(status));
  }
  if (!st) return unreadable(st.error());
  return parseChapters(body);
}

Result<double> PodcastEpisodes::TrackPosition(const Ctx&, int64_t user, int64_t trackId) {
  auto row = db_.QueryRow(
      "SELECT position_ms FROM track_positions WHERE user_id = ? AND track_id = ?", user, trackId);
  if (!row) return Is(row.error(), sqlite::NoRows()) ? Result<double>(0.0) : row.error();
  return static_cast<double>(row->Int(0)) / 1000;
}

Status PodcastEpisodes::SetTrackPosition(const Ctx& ctx, int64_t user, int64_t trackId,
                                         double seconds) {
  auto track = libraries_.Track(ctx, trackId);
  if (!track) return track.error();
  int64_t p = nanosOf(seconds);
  int128 d = int128(track->durationMs) * 1'000'000;
  // The first seconds and the last half-minute are not worth resuming.
  if (p >= 5 * kSecond && (d <= 0 || p < d - 30 * int128(kSecond))) {
    auto r = db_.Exec(
        "INSERT INTO track_positions (user_id, track_id, position_ms, updated) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (user_id, track_id) DO UPDATE SET position_ms = excluded.position_ms, "
        "updated = excluded.updated",
        user, trackId, p / 1'000'000, NowText());
    if (!r) return r.error();
    return Ok();
  }
  auto r =
      db_.Exec("DELETE FROM track_positions WHERE user_id = ? AND track_id = ?", user, trackId);
  if (!r) return r.error();
  return Ok();
}

}  // namespace sumbra
