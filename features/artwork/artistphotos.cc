// The choice of an artist's photo by hand: the candidates that Deezer and
// Wikidata offer, the rule of which picture addresses may be fetched at a
// client's word, a chosen or uploaded photo stored as the artist's, and the
// routes of artist photos.
#include "features/artwork/artistphotos.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "core/base/encoding.h"
#include "core/base/text.h"
#include "core/base/timefmt.h"
#include "core/http/content.h"
#include "core/http/mux.h"
#include "core/httpclient/httpclient.h"
#include "core/msg/error.h"
#include "core/sqlite/sqlite.h"
#include "features/artwork/artwork.h"
#include "features/model.h"
#include "features/online.h"

namespace sumbra {

namespace {

// The error is a function-local static, built once on the first call even when several threads
// arrive together, and handed out by reference from then on.
const Error& ErrArtistNoName() {
  static const Error e =
      msg::New("artist.noName", "nom d'artiste manquant").As(ErrorCategory::kInvalid);
  return e;
}

// Given for bytes that isImage refuses. SetArtistImage checks them before it touches the disk or
// the database, so an earlier photo stays in place.
const Error& ErrImageUnusable() {
  static const Error e =
      msg::New("image.unusable", "ce n'est pas une image utilisable").As(ErrorCategory::kInvalid);
  return e;
}

// The host of an address as a client reaches it, in lower case and without
// its port; "" for an address that cannot be parsed.
std::string hostOf(std::string_view url, std::string* scheme = nullptr) {
  // When the split fails, scheme is left as the caller set it, so a caller has to test the
  // returned host before it reads the scheme.
  auto parts = httpclient::SplitURL(url);
  if (!parts) return "";
  if (scheme != nullptr) *scheme = parts->scheme;
  return ToLowerASCII(parts->host);
}

}  // namespace

// Only detail may be missing from the object; source, name, thumb and url are written even when
// they are empty strings.
void to_json(Json& j, const ArtistCandidate& c) {
  j = Json::object();
  j["source"] = c.source;
  j["name"] = c.name;
  if (!c.detail.empty()) j["detail"] = c.detail;
  j["thumb"] = c.thumb;
  j["url"] = c.url;
}

const Error& ErrArtistBadPhotoURL() {
  static const Error e =
      msg::New("artist.badPhotoURL", "adresse de photo non reconnue").As(ErrorCategory::kInvalid);
  return e;
}

bool ArtistPhotos::artistPhotoAllowed(std::string_view url) const {
  // The parsed host, never the text: a user name or a port written in the
  // address cannot make another host pass.
  std::string scheme;
  std::string host = hostOf(url, &scheme);
  // The empty host has to be refused first. A commonsAPI that cannot be parsed also gives "" in
  // the comparison below, and two empty hosts would count as equal.
  if (host.empty() || scheme != "https") return false;
  const OnlineServices& s = online_.services();
  // The suffix begins with a dot, so with the domain dz.localhost the host e.dz.localhost passes,
  // while evildz.localhost and dz.localhost itself do not. Without the test for an empty domain
  // the suffix would be a lone dot and match a host written with a final dot.
  if (!s.deezerPictureDomain.empty() &&
      host.ends_with(std::string(".").append(ToLowerASCII(s.deezerPictureDomain))))
    return true;
  // commonsAPI is a whole address, so its host is taken out first, whereas commonsFileHost is
  // already a bare host. Both must match exactly; a subdomain of either is refused.
  if (!s.commonsAPI.empty() && host == hostOf(s.commonsAPI)) return true;
  return !s.commonsFileHost.empty() && host == ToLowerASCII(s.commonsFileHost);
}

ServicePlaces ArtistPhotos::photoPlaces() const {
  const OnlineServices& s = online_.services();
  return {.bases = {s.deezerAPI, s.wikidataAPI, s.commonsAPI},
          .domains = {s.deezerPictureDomain},
          .hosts = {s.commonsFileHost}};
}

Result<std::vector<uint8_t>> ArtistPhotos::DownloadPhoto(const Ctx& ctx, const std::string& url) {
  // The check is made here as well as in the route, so that a caller other than the route cannot
  // start a request for a refused address.
  if (!artistPhotoAllowed(url)) return ErrArtistBadPhotoURL();
  FetchResult r = online_.fetchAnswered(ctx, url, photoPlaces());
  if (!r) return r.error;
  return std::vector<uint8_t>(r.body.begin(), r.body.end());
}

Result<std::vector<ArtistCandidate>> ArtistPhotos::ArtistImageCandidates(const Ctx& ctx,
                                                                         std::string_view name) {
  std::string_view artist = TrimSpace(name);
  // A blank name fails before any request is sent.
  if (artist.empty()) return ErrArtistNoName();

  std::vector<ArtistCandidate> all;
  Error deezerErr;
  // An empty deezerAPI turns this source off without an error, and the candidates then come from
  // Wikidata alone.
  if (const std::string& api = online_.services().deezerAPI; !api.empty()) {
    Json j;
    // A user waits: no retry on the quota answer, which simply has no data.
    Status st = online_.fetchJSON(
        ctx, api + "/search/artist?limit=12&q=" + httpclient::QueryEscape(artist), {}, j);
    // The failure is only remembered at this point, because Wikidata may still offer something. It
    // is returned further down if no candidate at all was found.
    if (!st) deezerErr = st.error();
    for (const Json& a : answer::List(&j, "data")) {
      std::string picture = answer::Text(&a, "picture_xl");
      // An address with nothing between "/artist/" and the next slash is the service's picture for
      // an artist without one, so it is no use as a choice.
      if (picture.empty() || picture.find("/artist//") != std::string::npos) continue;
      std::string detail = std::to_string(answer::Int(&a, "nb_fan").value_or(0)) + " fans";
      // The album count is added only when it is above zero: 2500000 fans and 12 albums give
      // "2500000 fans · 12 albums", while 3 fans and no album give just "3 fans".
      if (int64_t albums = answer::Int(&a, "nb_album").value_or(0); albums > 0) {
        detail += " \u00B7 " + std::to_string(albums) + " albums";
      }
      all.push_back(ArtistCandidate{.source = "deezer",
                                    .name = answer::Text(&a, "name"),
                                    .detail = std::move(detail),
                                    .thumb = answer::Text(&a, "picture_medium"),
                                    .url = std::move(picture)});
    }
  }
  Error wikidataErr;
  if (auto wd = wikidataArtistCandidates(ctx, artist)) {
    for (ArtistCandidate& c : *wd) all.push_back(std::move(c));
  } else {
    wikidataErr = wd.error();
  }
  // One failure is enough for an error when the list is empty: if Deezer failed and Wikidata
  // answered with no hit, the Deezer error is returned. An empty list without error means that
  // neither search reported a failure.
  if (all.empty()) {
    if (!deezerErr.IsNil()) return deezerErr;
    if (!wikidataErr.IsNil()) return wikidataErr;
  }
  const std::string wanted = normalizeArtist(artist);
  // The partition must be stable, so that each half keeps Deezer before Wikidata and the order
  // each service gave. Deezer's "Daft Punk Tribute", "Daft Punk" followed by Wikidata's "Daft
  // Punk" become the two "Daft Punk" entries, Deezer's first, and then the tribute.
  std::stable_partition(all.begin(), all.end(), [&](const ArtistCandidate& c) {
    return normalizeArtist(c.name) == wanted;
  });
  return all;
}

Result<std::vector<ArtistCandidate>> ArtistPhotos::wikidataArtistCandidates(const Ctx& ctx,
                                                                            std::string_view name) {
  auto hits = wikidataArtists(ctx, name, 8, "fr", false);
  if (!hits) return hits.error();
  std::vector<ArtistCandidate> out;
  for (wikidataHit& h : *hits) {
    // Both addresses name the same Commons file and differ only in the width asked for: 300 for
    // the preview in the list, 1000 for the picture that is downloaded when chosen.
    std::string file = commonsFile(h.file);
    out.push_back(ArtistCandidate{.source = "wikidata",
                                  .name = std::move(h.label),
                                  .detail = std::move(h.description),
                                  .thumb = file + "?width=300",
                                  .url = file + "?width=1000"});
  }
  return out;
}

Status ArtistPhotos::SetArtistImage(const Ctx&, std::string_view name,
                                    std::span<const uint8_t> bytes, const std::string& source,
                                    const std::string& url) {
  std::string_view artist = TrimSpace(name);
  if (artist.empty()) return ErrArtistNoName();
  if (!isImage(bytes)) return ErrImageUnusable();
  // The key comes from the normalized name, so "Sol" and "SOL" share one file and one row.
  const std::string key = artistKey(artist);
  // The file is written before the row. If the write fails, the function leaves without marking
  // the artist as found for a photo that is not there.
  if (Status st = writePhoto(key, bytes); !st) return st;
  // The update names its columns one by one and leaves out `rejected`, so the addresses the user
  // refused earlier stay refused after a choice or an upload.
  auto st = db_.Exec(
      "INSERT INTO artist_images (key, name, status, source, url, checked) "
      "VALUES (?, ?, 'found', ?, ?, ?) ON CONFLICT(key) DO UPDATE SET name = excluded.name, "
      "status = 'found', source = excluded.source, url = excluded.url, "
      "checked = excluded.checked",
      key, std::string(artist), source, url, UnixNow());
  if (!st) return st.error();
  return Ok();
}

namespace {

// The two POST routes take the artist's name from a JSON body; the GET and PUT routes take it from
// the query.
struct rejectRequest {
  std::string name;
};
bool decodeJSON(const Json& j, rejectRequest& r) { return JSONFields(j).Get("name", r.name).ok(); }

struct chooseRequest {
  std::string name;
  std::string url;
  std::string source;
};
bool decodeJSON(const Json& j, chooseRequest& r) {
  return JSONFields(j).Get("name", r.name).Get("url", r.url).Get("source", r.source).ok();
}

}  // namespace

// The handlers keep a reference to photos, which therefore has to outlive the mux.
void RegisterArtistPhotoRoutes(http::Mux& m, ArtistPhotos& photos) {
  m.Handle("GET /api/v1/artists/image", [&photos](http::ResponseWriter& w, http::Request& r) {
    // Only the exact value "0" turns the online search off; a missing parameter leaves it on.
    auto pic = photos.ArtistImage(r.ctx, r.QueryValue("name"), r.QueryValue("online") != "0");
    // failedAs lets an error keep its own category, so an unknown artist is answered with 404. The
    // other routes use everyFailureAs, which replaces the category.
    if (!pic) return replyError(w, failedAs(pic.error(), ErrorCategory::kInternal));
    w.Header().Set("Content-Type", http::DetectContentType(*pic));
    // The address of an artist's photo stays the same when the photo changes, so a browser has to
    // ask again before it shows a stored copy.
    w.Header().Set("Cache-Control", "no-cache");
    // The type was taken from the bytes; a browser must not guess another.
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(200);
    (void)w.Write(*pic);
  });
  m.Handle("POST /api/v1/artists/image/reject",
           [&photos](http::ResponseWriter& w, http::Request& r) {
             rejectRequest req;
             if (!readJSON(w, r, req)) return;
             if (Status st = photos.RejectArtistImage(r.ctx, req.name); !st) {
               return replyError(w, everyFailureAs(st.error(), ErrorCategory::kInternal));
             }
             w.WriteHeader(204);
           });
  m.Handle("GET /api/v1/artists/image/candidates",
           [&photos](http::ResponseWriter& w, http::Request& r) {
             // A blank name is reported as an upstream failure too, since everyFailureAs overrides
             // the invalid category that ErrArtistNoName carries.
             auto list = photos.ArtistImageCandidates(r.ctx, r.QueryValue("name"));
             // Every failure of the search is the online sources'.
             if (!list)
               return replyError(w, everyFailureAs(list.error(), ErrorCategory::kUpstream));
             writeJSON(w, 200, *list);
           });
  m.Handle("POST /api/v1/artists/image", [&photos](http::ResponseWriter& w, http::Request& r) {
    chooseRequest req;
    if (!readJSON(w, r, req)) return;
    // DownloadPhoto would refuse the address as well, but its errors are all answered as upstream
    // failures. Checking here first gives the client a 400 in place of a 502.
    if (!photos.artistPhotoAllowed(req.url)) return replyError(w, ErrArtistBadPhotoURL());
    auto bytes = photos.DownloadPhoto(r.ctx, req.url);
    if (!bytes) return replyError(w, everyFailureAs(bytes.error(), ErrorCategory::kUpstream));
    // A picture that cannot be kept is refused, whatever the cause.
    if (Status st = photos.SetArtistImage(r.ctx, req.name, *bytes, req.source, req.url); !st) {
      return replyError(w, everyFailureAs(st.error(), ErrorCategory::kInvalid));
    }
    w.WriteHeader(204);
  });
  m.Handle("PUT /api/v1/artists/image", [&photos](http::ResponseWriter& w, http::Request& r) {
    auto body = http::ReadBody(r, kArtistUploadLimit);
    // An upload that cannot be read or kept is refused, a too large one included.
    if (!body) return replyError(w, everyFailureAs(body.error(), ErrorCategory::kInvalid));
    // An upload has no address to remember, so the row gets the source "manual" and an empty url.
    if (Status st =
            photos.SetArtistImage(r.ctx, r.QueryValue("name"), AsBytes(*body), "manual", "");
        !st) {
      return replyError(w, everyFailureAs(st.error(), ErrorCategory::kInvalid));
    }
    w.WriteHeader(204);
  });
}

}  // namespace sumbra
