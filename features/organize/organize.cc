// The request and answer records of file organisation and artwork, as the
// track and management routes read and send them, and the organisation's
// operations until that feature lands.
#include "features/organize/organize.h"

#include "core/base/encoding.h"
#include "core/base/json.h"
#include "core/http/mux.h"
#include "core/msg/error.h"
#include "core/msg/msg_json.h"
#include "features/library/playlists.h"
#include "features/organize/arrange.h"
#include "features/organize/importfiles.h"
#include "features/organize/pathfromtags.h"

namespace sumbra {

bool TrackChanges::empty() const {
  return !title && !artist && !albumArtist && !album && !genre && !composer && !comment && !year &&
         !trackNumber && !discNumber && !artwork;
}

tags::TagMap TrackChanges::tags() const {
  tags::TagMap m;
  auto text = [&](const char* tag, const std::optional<std::string>& v) {
    if (!v) return;
    m[tag] = v->empty() ? std::vector<std::string>{} : std::vector<std::string>{*v};
  };
  auto number = [&](const char* tag, const std::optional<int64_t>& v) {
    if (!v) return;
    m[tag] = *v > 0 ? std::vector<std::string>{std::to_string(*v)} : std::vector<std::string>{};
  };
  text("TITLE", title);
  text("ARTIST", artist);
  text("ALBUMARTIST", albumArtist);
  text("ALBUM", album);
  text("GENRE", genre);
  text("COMPOSER", composer);
  text("COMMENT", comment);
  number("DATE", year);
  number("TRACKNUMBER", trackNumber);
  number("DISCNUMBER", discNumber);
  return m;
}

bool decodeJSON(const Json& j, TrackChanges& out) {
  std::optional<std::string> artwork;
  JSONFields f(j);
  f.Get("title", out.title)
      .Get("artist", out.artist)
      .Get("albumArtist", out.albumArtist)
      .Get("album", out.album)
      .Get("genre", out.genre)
      .Get("composer", out.composer)
      .Get("comment", out.comment)
      .Get("year", out.year)
      .Get("trackNumber", out.trackNumber)
      .Get("discNumber", out.discNumber)
      .Get("artwork", artwork);
  if (!f.ok()) return false;
  out.artwork.reset();
  if (artwork) {
    auto bytes = Base64Decode(*artwork);
    if (!bytes) return false;
    out.artwork = std::move(*bytes);
  }
  return true;
}

void to_json(Json& j, const TrackChanges& c) {
  j = Json::object();
  auto text = [&](const char* key, const std::optional<std::string>& v) {
    if (v) j[key] = *v;
  };
  auto number = [&](const char* key, const std::optional<int64_t>& v) {
    if (v) j[key] = *v;
  };
  text("title", c.title);
  text("artist", c.artist);
  text("albumArtist", c.albumArtist);
  text("album", c.album);
  text("genre", c.genre);
  text("composer", c.composer);
  text("comment", c.comment);
  number("year", c.year);
  number("trackNumber", c.trackNumber);
  number("discNumber", c.discNumber);
  if (c.artwork) j["artwork"] = Base64Encode(*c.artwork);
}

bool decodeJSON(const Json& j, TrackEdit& out) {
  JSONFields f(j);
  f.Get("ids", out.ids);
  if (!f.ok()) return false;
  if (const Json* c = f.Find("changes"); c != nullptr) return decodeJSON(*c, out.changes);
  return true;
}

void to_json(Json& j, const EditResult& r) {
  j = Json::object();
  j["tracks"] = r.tracks;
  j["errors"] = r.errors;
}

void to_json(Json& j, const RemoveResult& r) {
  j = Json::object();
  j["removed"] = r.removed;
  j["errors"] = r.errors;
}

void to_json(Json& j, const TrackFiles& f) {
  j = Json{{"media", f.media}, {"sidecars", f.sidecars}, {"metadata", f.metadata}};
}

void to_json(Json& j, const ExcludedFile& f) {
  j = Json{
      {"path", f.path}, {"libraryId", f.libraryId}, {"title", f.title}, {"removed", f.removed}};
}

void to_json(Json& j, const RenameSuggestion& s) {
  j = Json::object();
  j["id"] = s.id;
  j["path"] = s.path;
  j["mediaType"] = s.mediaType;
  j["current"] = s.current;
  j["proposed"] = s.proposed;
  j["extension"] = s.extension;
  msg::PutTexts(j, "reasons", s.reasons, s.reasonsMsg);
}

void to_json(Json& j, const ExportPlan& p) {
  j = Json::object();
  j["playlist"] = p.playlist;
  j["items"] = Json::array();
  for (const ExportItem& i : p.items) {
    Json item{{"trackId", i.trackId}, {"source", i.source}, {"path", i.path},
              {"action", i.action},   {"size", i.size},     {"durationMs", i.durationMs}};
    if (i.streamed) item["streamed"] = true;
    j["items"].push_back(std::move(item));
  }
  j["m3uPath"] = p.m3uPath;
  j["m3u"] = p.m3u;
}

bool decodeJSON(const Json& j, PathTagsRequest& out) {
  JSONFields f(j);
  f.Get("ids", out.ids)
      .Get("pattern", out.pattern)
      .Get("underscores", out.underscores)
      .Get("onlyEmpty", out.onlyEmpty)
      .Get("apply", out.apply);
  return f.ok();
}

void to_json(Json& j, const PathTagsResult& r) {
  j = Json::object();
  j["fields"] = r.fields;
  j["items"] = Json::array();
  for (const PathTagsItem& i : r.items) {
    j["items"].push_back(Json{{"id", i.id},
                              {"path", i.path},
                              {"matched", i.matched},
                              {"values", i.values.empty() ? Json::object() : Json(i.values)},
                              {"changes", Json(i.changes)}});
  }
  if (r.result) j["result"] = *r.result;
}

void to_json(Json& j, const CoverCandidate& c) {
  j = Json::object();
  j["source"] = c.source;
  j["title"] = c.title;
  j["artist"] = c.artist;
  SetOpt(j, "year", c.year);
  SetOpt(j, "trackId", c.trackId);
  SetOpt(j, "thumb", c.thumb);
  SetOpt(j, "url", c.url);
}

// ---- Operations

Organizer::Organizer(std::string mode, io::FileSystem& files, Libraries& libraries,
                     Playlists& playlists, Journal& journal, Radio& radio, MetadataStore& metadata,
                     Scanner& scanner, ContentClasses& content)
    : mode_(std::move(mode)),
      files_(files),
      libraries_(libraries),
      playlists_(playlists),
      journal_(journal),
      radio_(radio),
      metadata_(metadata),
      scanner_(scanner),
      content_(content) {}

void RegisterOrganizeRoutes(http::Mux& m, Organizer& organizer, Journal& journal) {
  m.Handle("POST /api/v1/libraries/{id}/relocate",
           [&organizer](http::ResponseWriter& w, http::Request& r) {
             relocateLibrary(organizer, w, r);
           });
  m.Handle("PUT /api/v1/libraries/{id}/import",
           [&organizer](http::ResponseWriter& w, http::Request& r) { putImport(organizer, w, r); });
  m.Handle("POST /api/v1/tracks/path-from-tags",
           [&organizer, &journal](http::ResponseWriter& w, http::Request& r) {
             postPathFromTags(organizer, journal, w, r);
           });
  m.Handle("POST /api/v1/import/arrange", [&organizer](http::ResponseWriter& w, http::Request& r) {
    postArrange(organizer, w, r);
  });
}

}  // namespace sumbra
