// The subscriptions of each user and their refresh. The database's own
// locking is the only lock: two refreshes of one podcast each write their
// results and the last write wins.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <semaphore>
#include <set>
#include <thread>
#include <utility>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/base/timefmt.h"
#include "core/httpclient/httpclient.h"
#include "core/msg/error.h"
#include "core/msg/msg_json.h"
#include "core/sqlite/sqlite.h"
#include "features/podcast/podcast.h"

namespace sumbra {
namespace {

// At most this many feeds are fetched at once by one list refresh.
constexpr ptrdiff_t kRefreshesAtOnce = 4;

// The podcast columns, then the three aggregates: the episode count, the
// unplayed ones that are new since the subscription or from the last 30
// days, and the newest published time. Published times are RFC 3339 UTC
// with whole seconds, so they compare as texts; '' is older than any bound.
constexpr const char* kPodcastQuery =
    "SELECT p.id, p.feed_url, p.title, p.author, p.description, p.image, p.link, p.language, "
    "p.added, p.refreshed, p.error, p.error_msg, "
    "(SELECT COUNT(*) FROM podcast_episodes e WHERE e.podcast_id = p.id), "
    "(SELECT COUNT(*) FROM podcast_episodes e WHERE e.podcast_id = p.id AND e.played = 0 "
    " AND e.published <> '' AND (e.published >= p.added OR e.published >= ?)), "
    "(SELECT COALESCE(MAX(e.published), '') FROM podcast_episodes e WHERE e.podcast_id = p.id) "
    "FROM podcasts p WHERE p.user_id = ?";

std::string monthAgo() {
  return FormatRFC3339(std::chrono::system_clock::now() - std::chrono::days(30));
}

Podcast scanPodcast(const sqlite::Stmt& s) {
  Podcast p;
  p.id = s.Int(0);
  p.feedUrl = s.Text(1);
  p.title = s.Text(2);
  p.author = s.Text(3);
  p.description = s.Text(4);
  p.image = s.Text(5);
  p.link = s.Text(6);
  p.language = s.Text(7);
  p.added = s.Text(8);
  p.refreshed = s.Text(9);
  p.error = s.Text(10);
  // A success clears the text alone: the message of an old failure stays.
  if (!p.error.empty()) p.errorMsg = msg::storedMsg(s.TextView(11));
  p.episodes = s.Int(12);
  p.unplayed = s.Int(13);
  p.latest = s.Text(14);
  return p;
}

Error notFound() { return msg::Wrap(msg::NotFound(), "podcast.notFound", "podcast introuvable"); }

// A feed's episodes written within the caller's transaction: new ones added,
// known ones (by guid) updated with their progress kept. The first failure
// is returned; the caller's transaction then rolls back.
Status writeEpisodes(sqlite::Tx& tx, int64_t podcastId,
                     const std::vector<feeds::Episode>& episodes) {
  // The progress columns are the listener's: a feed never writes them.
  auto ins = tx.Connection().Prepare(
      "INSERT INTO podcast_episodes (podcast_id, guid, title, description, published, "
      "duration_ms, audio_url, mime, size, image, link, chapters_url) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (podcast_id, guid) DO UPDATE SET title = excluded.title, "
      "description = excluded.description, "
      "published = CASE WHEN excluded.published <> '' THEN excluded.published ELSE published END, "
      "duration_ms = CASE WHEN excluded.duration_ms > 0 THEN excluded.duration_ms "
      "ELSE duration_ms END, "
      "audio_url = excluded.audio_url, mime = excluded.mime, size = excluded.size, "
      "image = excluded.image, link = excluded.link, chapters_url = excluded.chapters_url");
  if (!ins) return ins.error();
  std::set<std::string_view> seen;
  for (const feeds::Episode& e : episodes) {
    if (!seen.insert(e.guid).second) continue;  // the first with a guid wins
    if (Status st = ins->Reset(); !st) return st;
    if (Status st =
            ins->BindAll(podcastId, e.guid, e.title, e.description, e.published, e.durationMs,
                         e.audioUrl, e.mime, e.size, e.image, e.link, e.chaptersUrl);
        !st) {
      return st;
    }
    if (Status st = ins->Run(); !st) return st;
  }
  return Ok();
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Podcast& p) {
  j = nlohmann::ordered_json::object();
  j["id"] = p.id;
  j["feedUrl"] = p.feedUrl;
  j["title"] = p.title;
  auto optional = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  optional("author", p.author);
  optional("description", p.description);
  optional("image", p.image);
  optional("link", p.link);
  optional("language", p.language);
  j["added"] = p.added;
  optional("refreshed", p.refreshed);
  optional("error", p.error);
  if (p.errorMsg) j["errorMsg"] = msg::ToJSON(*p.errorMsg);
  j["episodes"] = p.episodes;
  j["unplayed"] = p.unplayed;
  optional("latest", p.latest);
}

Result<std::string> validFeedURL(std::string_view text) {
  std::string s(TrimSpace(text));
  // Podcast apps register these schemes for their subscribe links; the
  // feeds behind them are served over https. Compared with case, in order.
  for (std::string_view prefix : {"podcast://", "feed://", "itpc://", "pcast://"}) {
    if (s.starts_with(prefix)) s = "https://" + s.substr(prefix.size());
  }
  auto u = httpclient::SplitURL(s);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return msg::New("podcast.badURL", "adresse de flux invalide : « %@ » (http ou https attendu)",
                    s)
        .As(ErrorCategory::kInvalid);
  }
  return u->text;
}

void sortPodcasts(std::vector<Podcast>& list) {
  // Insertion sort: stable, and lists of podcasts are short.
  auto before = [](const Podcast& a, const Podcast& b) {
    if (a.latest != b.latest) return a.latest > b.latest;
    return ToLowerUnicode(a.title) < ToLowerUnicode(b.title);
  };
  for (size_t i = 1; i < list.size(); i++) {
    for (size_t j = i; j > 0 && before(list[j], list[j - 1]); j--) std::swap(list[j], list[j - 1]);
  }
}

Result<std::vector<Podcast>> Podcasts::List(const Ctx&, int64_t user) {
  auto list = sqlite::Collect<Podcast>(db_.Query(kPodcastQuery, monthAgo(), user), scanPodcast);
  if (!list) return list.error();
  sortPodcasts(*list);
  return list;
}

Result<Podcast> Podcasts::podcast(const Ctx&, int64_t user, int64_t id) {
  auto row = db_.QueryRow(std::string(kPodcastQuery) + " AND p.id = ?", monthAgo(), user, id);
  if (!row) return Is(row.error(), sqlite::NoRows()) ? notFound() : row.error();
  return scanPodcast(*row);
}

Result<Podcast> Podcasts::Subscribe(const Ctx& ctx, int64_t user, std::string_view feedUrl) {
  auto url = validFeedURL(feedUrl);
  if (!url) return url.error();
  int64_t known = 0;
  {
    auto row =
        db_.QueryRow("SELECT id FROM podcasts WHERE user_id = ? AND feed_url = ?", user, *url);
    if (row) {
      known = row->Int(0);
    } else if (!Is(row.error(), sqlite::NoRows())) {
      return row.error();
    }
  }
  if (known != 0) return podcast(ctx, user, known);
  auto fetched = fetchFeed(ctx, *url, "", "");
  if (!fetched) return fetched.error();
  auto feed = feeds::parseFeed(ctx, fetched->body, fetched->url);
  if (!feed) return feed.error();
  // A client that has gone leaves nothing behind.
  if (ctx.Done()) return ctx.Err();
  const feeds::feedInfo& info = feed->info;
  std::string now = NowText();
  int64_t id = 0;
  // The row and its episodes are written together: a row whose validators
  // were stored without its episodes would be answered "not modified" for
  // good.
  auto tx = db_.BeginImmediate();
  if (!tx) return tx.error();
  {
    // The address stored is the one the user follows, not where a redirect
    // led this time: a moved feed announces its new address itself.
    auto row = tx->QueryRow(
        "INSERT INTO podcasts (user_id, feed_url, title, author, description, image, link, "
        "language, added, refreshed, etag, last_modified) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (user_id, feed_url) DO UPDATE SET title = excluded.title RETURNING id",
        user, *url, info.title, info.author, info.description, info.image, info.link, info.language,
        now, now, fetched->etag, fetched->lastModified);
    if (!row) return row.error();
    id = row->Int(0);
  }
  if (Status st = writeEpisodes(*tx, id, feed->episodes); !st) return st.error();
  if (Status st = tx->Commit(); !st) return st.error();
  return podcast(ctx, user, id);
}

Status Podcasts::storeEpisodes(const Ctx&, int64_t podcastId,
                               const std::vector<feeds::Episode>& episodes) {
  auto tx = db_.BeginImmediate();
  if (!tx) return tx.error();
  if (Status st = writeEpisodes(*tx, podcastId, episodes); !st) return st;
  return tx->Commit();
}

void Podcasts::recordFailure(int64_t id, const std::string& now, const Error& err) {
  // The podcast answers with its failure; losing this write loses only that.
  (void)db_.Exec("UPDATE podcasts SET refreshed = ?, error = ?, error_msg = ? WHERE id = ?", now,
                 err.Text(), DumpJSON(msg::ToJSON(msg::Of(err))), id);
}

Result<Podcast> Podcasts::RefreshPodcast(const Ctx& ctx, int64_t user, int64_t id) {
  std::string stored, etag, lastModified;
  {
    auto row = db_.QueryRow(
        "SELECT feed_url, etag, last_modified FROM podcasts WHERE id = ? AND user_id = ?", id,
        user);
    if (!row) return Is(row.error(), sqlite::NoRows()) ? notFound() : row.error();
    stored = row->Text(0);
    etag = row->Text(1);
    lastModified = row->Text(2);
  }
  std::string now = NowText();
  auto fetched = fetchFeed(ctx, stored, etag, lastModified);
  if (!fetched) {
    // A client that has gone is no failure of the feed.
    if (ctx.Done()) return ctx.Err();
    recordFailure(id, now, fetched.error());
    return podcast(ctx, user, id);
  }
  if (fetched->notModified) {
    (void)db_.Exec("UPDATE podcasts SET refreshed = ?, error = '' WHERE id = ?", now, id);
    return podcast(ctx, user, id);
  }
  auto feed = feeds::parseFeed(ctx, fetched->body, fetched->url);
  if (!feed) {
    if (ctx.Done()) return ctx.Err();
    recordFailure(id, now, feed.error());
    return podcast(ctx, user, id);
  }
  const feeds::feedInfo& info = feed->info;
  std::string url = stored;
  if (!info.newFeedUrl.empty() && info.newFeedUrl != stored) {
    // Moving onto an address the user already follows would break the
    // one-row-per-feed rule: the podcast keeps its own then.
    bool followed = db_.QueryRow("SELECT id FROM podcasts WHERE user_id = ? AND feed_url = ?", user,
                                 info.newFeedUrl)
                        .has_value();
    if (!followed) url = info.newFeedUrl;
  }
  if (ctx.Done()) return ctx.Err();
  // The validators are stored with the episodes they stand for: stored
  // alone, a crash between the two would have the host answer "not
  // modified" to every later refresh, and the new episodes never come.
  auto tx = db_.BeginImmediate();
  if (!tx) return tx.error();
  auto up = tx->Exec(
      "UPDATE podcasts SET feed_url = ?, title = ?, author = ?, description = ?, image = ?, "
      "link = ?, language = ?, refreshed = ?, error = '', etag = ?, last_modified = ? "
      "WHERE id = ?",
      url, info.title, info.author, info.description, info.image, info.link, info.language, now,
      fetched->etag, fetched->lastModified, id);
  if (!up) return up.error();
  if (Status st = writeEpisodes(*tx, id, feed->episodes); !st) return st.error();
  if (Status st = tx->Commit(); !st) return st.error();
  return podcast(ctx, user, id);
}

Result<std::vector<Podcast>> Podcasts::RefreshPodcasts(const Ctx& ctx, int64_t user,
                                                       std::chrono::seconds maxAge) {
  auto list = List(ctx, user);
  if (!list) return list.error();
  auto now = std::chrono::system_clock::now();
  std::vector<int64_t> due;
  for (const Podcast& p : *list) {
    auto at = ParseRFC3339(p.refreshed);
    if (!at || now - *at >= maxAge) due.push_back(p.id);
  }
  if (!due.empty()) {
    std::counting_semaphore<kRefreshesAtOnce> gate(kRefreshesAtOnce);
    std::vector<std::jthread> running;
    running.reserve(due.size());
    for (int64_t id : due) {
      running.emplace_back([this, &ctx, &gate, user, id] {
        gate.acquire();
        // What a single refresh gives is on its row; nothing leaves the thread.
        try {
          (void)RefreshPodcast(ctx, user, id);
        } catch (...) {
        }
        gate.release();
      });
    }
  }  // the threads are joined here
  return List(ctx, user);
}

Status Podcasts::Unsubscribe(const Ctx&, int64_t user, int64_t id) {
  auto r = db_.Exec("DELETE FROM podcasts WHERE id = ? AND user_id = ?", id, user);
  if (!r) return r.error();
  if (r->changes == 0) return notFound();
  return Ok();
}

}  // namespace sumbra
