// The catalogue search: iTunes Search's podcasts for a term, through the
// pacer that the album covers share, each marked when the user already
// follows exactly that feed address.
#include <map>
#include <utility>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/httpclient/httpclient.h"
#include "core/msg/error.h"
#include "core/sqlite/sqlite.h"
#include "features/model.h"
#include "features/online.h"
#include "features/podcast/podcast.h"

namespace sumbra {
namespace {

// One result of the catalogue, with only the keys read.
struct catalogEntry {
  std::string collectionName;
  std::string artistName;
  std::string feedUrl;
  std::string artworkUrl600;
  std::string artworkUrl100;
  std::string primaryGenreName;
  int64_t trackCount = 0;
};

bool decodeJSON(const Json& j, catalogEntry& out) {
  if (!j.is_object()) return false;
  return JSONFields(j)
      .Get("collectionName", out.collectionName)
      .Get("artistName", out.artistName)
      .Get("feedUrl", out.feedUrl)
      .Get("artworkUrl600", out.artworkUrl600)
      .Get("artworkUrl100", out.artworkUrl100)
      .Get("primaryGenreName", out.primaryGenreName)
      .Get("trackCount", out.trackCount)
      .ok();
}

Error catalogError(const Error& cause) {
  return msg::New("podcast.catalogError", "catalogue des podcasts : %@", cause);
}

// The answer's list of results; an error when it is not of the catalogue's
// shape.
Result<std::vector<catalogEntry>> readCatalog(std::string_view body) {
  // A cut document never parses: the limit needs no test of its own.
  auto doc = ParseJSON(body, JSONLimits{.max_depth = 64, .max_values = kMaxCatalogBytes / 2});
  if (!doc) return catalogError(doc.error());
  if (!doc->is_object()) return catalogError(Error::Plain("réponse d'une autre forme"));
  std::vector<catalogEntry> out;
  const Json* results = JSONFields(*doc).Find("results");
  if (results == nullptr || results->is_null()) return out;
  if (!results->is_array()) return catalogError(Error::Plain("réponse d'une autre forme"));
  out.reserve(results->size());
  for (const Json& r : *results) {
    catalogEntry e;
    if (!decodeJSON(r, e)) return catalogError(Error::Plain("réponse d'une autre forme"));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const PodcastResult& r) {
  j = nlohmann::ordered_json::object();
  j["title"] = r.Title;
  if (!r.Author.empty()) j["author"] = r.Author;
  j["feedUrl"] = r.FeedURL;
  if (!r.Image.empty()) j["image"] = r.Image;
  if (!r.Genre.empty()) j["genre"] = r.Genre;
  if (r.Episodes != 0) j["episodes"] = r.Episodes;
  j["subscribed"] = r.Subscribed;
  if (r.ID != 0) j["id"] = r.ID;
}

Result<std::vector<PodcastResult>> Podcasts::SearchPodcasts(const Ctx& ctx, int64_t user,
                                                            std::string_view term,
                                                            std::string_view country) {
  std::string trimmed(TrimSpace(term));
  if (trimmed.empty()) return std::vector<PodcastResult>{};
  // An address typed as the term is its own single result.
  if (auto url = validFeedURL(trimmed)) {
    return std::vector<PodcastResult>{PodcastResult{.Title = trimmed, .FeedURL = *url}};
  }
  if (links_.online == nullptr) return ErrNotBuilt();
  Online& online = *links_.online;

  // Form-encoded, the keys in alphabetical order.
  std::string query;
  if (country.size() == 2)
    query += "country=" + httpclient::QueryEscape(ToLowerASCII(country)) + "&";
  query += "entity=podcast&limit=40&media=podcast&term=" + httpclient::QueryEscape(trimmed);

  httpclient::Pacer& pacer = online.itunesPacer();
  // A search never marks itself urgent: it waits out a pause like a cover
  // lookup.
  Ctx background = ctx.WithValue(httpclient::urgentKey, false);
  if (Status st = pacer.wait(background); !st) return st.error();

  httpclient::Request req;
  req.url = online.services().itunesAPI + "/search?" + query;
  req.headers = {{"User-Agent", std::string(kUserAgent)}};
  if (auto parts = httpclient::SplitURL(req.url); !parts) return parts.error();

  int status = 0;
  bool answered = false;
  bool cut = false;
  std::string body;
  Status st = online.client().Stream(
      ctx, req,
      [&](const httpclient::Response& head) {
        answered = true;
        status = head.status;
        return status == 200;
      },
      [&](std::string_view chunk) {
        if (body.size() + chunk.size() > kMaxCatalogBytes) {
          body.append(chunk.substr(0, kMaxCatalogBytes - body.size()));
          cut = true;
          return false;
        }
        body.append(chunk);
        return true;
      });
  if (!answered) {
    Error cause = st ? Error::Plain("aucune réponse") : st.error();
    return msg::New("podcast.catalogUnreachable", "catalogue des podcasts injoignable : %@", cause);
  }
  if (status != 200) {
    Error err = msg::New("podcast.catalogStatus", "catalogue des podcasts : erreur %lld",
                         static_cast<int64_t>(status));
    pacer.backoffOn(err);
    return err;
  }
  if (!st && !cut) return catalogError(st.error());
  auto entries = readCatalog(body);
  if (!entries) return entries.error();

  // Matched as stored and as the catalogue gives them: an http twin of a
  // followed https feed is another feed.
  std::map<std::string, int64_t> followed;
  if (auto rows = db_.Query("SELECT id, feed_url FROM podcasts WHERE user_id = ?", user)) {
    for (;;) {
      auto has = rows->Next();
      if (!has || !*has) break;
      followed.emplace(rows->Text(1), rows->Int(0));
    }
  }

  std::vector<PodcastResult> out;
  out.reserve(entries->size());
  for (catalogEntry& e : *entries) {
    if (e.feedUrl.empty()) continue;
    PodcastResult r{
        .Title = std::move(e.collectionName),
        .Author = std::move(e.artistName),
        .FeedURL = std::move(e.feedUrl),
        .Image = e.artworkUrl600.empty() ? std::move(e.artworkUrl100) : std::move(e.artworkUrl600),
        .Genre = std::move(e.primaryGenreName),
        .Episodes = e.trackCount};
    if (auto it = followed.find(r.FeedURL); it != followed.end()) {
      r.Subscribed = true;
      r.ID = it->second;
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace sumbra
