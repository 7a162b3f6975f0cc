/*
 * Finds, caches and serves the poster of a film. A request tries a picture in the film's folder,
 * then the cover inside a Matroska file, then the cached poster, and last a search of the online
 * services. The cache consists of two sidecars: the picture as "poster." plus its kind, and
 * "poster.json", whose source, file size, settings fingerprint and check time decide whether the
 * picture still holds. Sidecars are read and changed under a lock for each film. The JSON also
 * keeps hashes of rejected pictures, which the search passes over.
 */
#include "features/artwork/posters.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <ctime>

#include "core/base/bytes_text.h"
#include "core/base/crypto.h"
#include "core/base/encoding.h"
#include "core/base/filesystem.h"
#include "core/base/json.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/http/content.h"
#include "core/msg/error.h"
#include "core/probe/probe.h"
#include "features/artwork/artwork.h"
#include "features/library/library.h"
#include "features/library/metadata.h"
#include "features/library/titles.h"
#include "features/model.h"
#include "features/online.h"
#include "features/settings.h"

namespace sumbra {

namespace {

using httpclient::QueryEscape;

// Written when there is no check time. DecodePosterMeta turns it back into "never", because its
// year lies before 1900.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
// Must name every kind PictureKind can return. A poster saved under a kind that is missing here
// would be neither found by cachedPoster nor deleted by removeCachedPoster.
constexpr std::string_view kPictureKinds[] = {"jpg", "png", "webp", "gif"};

// Items of Wikidata that are films of some kind.
constexpr std::string_view kFilmStatements =
    " haswbstatement:P31=Q11424|P31=Q24862|P31=Q226730|P31=Q202866|P31=Q93204|P31=Q506240|"
    "P31=Q17517379";

// Looks for the word for a poster in several languages anywhere in a file name. The pattern is
// compiled once, at the first call.
const RE2& PosterFilePattern() {
  static const RE2 re("(?i)poster|affiche|plakat|locandina|cartel|cartaz|afisz");
  return re;
}

// The extension of a picture's kind, by its sniffed type.
std::string_view PictureKind(std::string_view mime) {
  // Any other type falls through to "jpg". The extension only names the sidecar: when it is read
  // back, the type is worked out from the bytes again.
  if (mime == "image/gif") return "gif";
  if (mime == "image/png") return "png";
  if (mime == "image/webp") return "webp";
  return "jpg";
}

std::string SniffType(std::span<const uint8_t> bytes) { return http::DetectContentType(bytes); }

// Members of the services' answers, found without regard to case; a member
// of another type reads as absent.
const Json* Member(const Json* j, std::string_view key) {
  // A null input gives null back, so calls can be nested along a path, as in
  // Text(Member(Member(item, "sitelinks"), "enwiki"), "title"), with no test at each level.
  if (j == nullptr || !j->is_object()) return nullptr;
  return JSONFields(*j).Find(key);
}
std::string Text(const Json* j, std::string_view key) {
  const Json* v = Member(j, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}
// Absent, a string or a fraction all read as 0, which is why the callers take an id of 0 for "no
// film".
int64_t Int(const Json* j, std::string_view key) {
  const Json* v = Member(j, key);
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  return 0;
}
// A list member; empty when absent or of another type.
std::span<const Json> List(const Json* j, std::string_view key) {
  // The span points into the parsed document, which has to stay alive and unchanged while the
  // result is in use.
  const Json* v = Member(j, key);
  if (v == nullptr || !v->is_array()) return {};
  const auto& arr = v->get_ref<const Json::array_t&>();
  return {arr.data(), arr.size()};
}

// A square picture counts as portrait, and so does one with neither size given, since 0 >= 0. A
// thumbnail of 500 by 281 does not.
bool Portrait(const Json* thumb) { return Int(thumb, "height") >= Int(thumb, "width"); }

}  // namespace

// Writes the local time with its offset from UTC. Rounding down to whole seconds, rather than
// toward zero, keeps the remaining nanoseconds from being negative for times before 1970.
std::string FormatRFC3339NanoLocal(SysTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The fraction is padded to nine digits before the zeros at its end are cut: 50 ms gives
  // "050000000" and then ".05". Without the padding it would read ".5". A whole second has no
  // fraction at all.
  if (nanos > 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.ends_with('0')) frac.pop_back();
    out += "." + frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is taken off first so that the divisions work on a positive number: -12600 seconds
  // give "-", 12600 / 3600 = 3 and 12600 / 60 % 60 = 30, so "-03:30".
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
}

std::string EncodePosterMeta(const PosterMeta& m) {
  Json j;
  j["source"] = m.source;
  j["fingerprint"] = m.fingerprint;
  j["size"] = m.size;
  j["checked"] = m.checked ? FormatRFC3339NanoLocal(*m.checked) : std::string(kZeroTime);
  // The member is left out when there is nothing to list.
  if (!m.rejected.empty()) j["rejected"] = m.rejected;
  return DumpJSON(j);
}

// Text that does not parse, is no object or has fields that cannot be read gives an empty record,
// not a half-filled one. Callers treat that like a film that was never looked up.
PosterMeta DecodePosterMeta(std::string_view text) {
  PosterMeta m;
  auto j = ParseJSON(text);
  if (!j || !j->is_object()) return {};
  std::string checked;
  std::vector<std::string> rejected;
  if (!JSONFields(*j)
           .Get("source", m.source)
           .Get("fingerprint", m.fingerprint)
           .Get("size", m.size)
           .Get("checked", checked)
           .Get("rejected", rejected)
           .ok()) {
    return {};
  }
  m.rejected = std::move(rejected);
  // Years before the clock's range (the zero time among them) mean never.
  if (checked.size() >= 4 && checked.substr(0, 4) >= "1900") {
    if (auto t = ParseRFC3339(checked); t) m.checked = *t;
  }
  return m;
}

// The first 8 bytes of the SHA-1, as 16 hex digits. These values are stored in the sidecars, so
// another hash or length would no longer match the rejections already saved.
std::string imageHash(std::span<const uint8_t> bytes) {
  auto sum = Sha1(bytes);
  return HexEncode(std::span<const uint8_t>(sum.data(), 8));
}

// The stores and services are kept by reference and must outlive this object. Without a clock the
// system's is used; passing one lets a caller decide what counts as recent.
Posters::Posters(Libraries& libraries, SettingsStore& settings, MetadataStore& metadata,
                 Online& online, io::FileSystem& fs, Clock now)
    : libraries_(libraries),
      settings_(settings),
      metadata_(metadata),
      online_(online),
      fs_(fs),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

// Gives each film its own mutex, made at the first request. locks_mu_ guards only the map and is
// released on return, so a slow search for one film does not hold up the others.
std::shared_ptr<std::mutex> Posters::posterLock(int64_t id) {
  std::lock_guard lock(locks_mu_);
  auto& m = posterLocks_[id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// ---- Sidecars

PosterMeta Posters::loadPosterMeta(const Track& t) {
  // A missing sidecar gives an empty record, which has no check time and therefore leads
  // videoArtwork to a search.
  auto bytes = metadata_.readMeta(t.path, "poster.json");
  if (!bytes) return {};
  return DecodePosterMeta(AsText(*bytes));
}

std::optional<std::vector<uint8_t>> Posters::cachedPoster(const Track& t) {
  for (std::string_view kind : kPictureKinds) {
    if (auto bytes = metadata_.readMeta(t.path, "poster." + std::string(kind)); bytes) {
      return std::move(*bytes);
    }
  }
  return std::nullopt;
}

// Clears every kind, because the next poster may be of another one: an old poster.jpg left beside
// a new poster.png would be found first.
void Posters::removeCachedPoster(const Track& t) {
  for (std::string_view kind : kPictureKinds) {
    metadata_.removeMeta(t.path, "poster." + std::string(kind));
  }
}

Status Posters::savePoster(std::span<const uint8_t> bytes, const std::string& source,
                           const std::vector<std::string>& rejected, const Track& t,
                           const Settings& s) {
  // The old picture goes before the new one is written and the record comes last, so a new source
  // is recorded only once its picture is on disk. Both callers hold the film's lock.
  removeCachedPoster(t);
  std::string kind(PictureKind(SniffType(bytes)));
  if (Status st = metadata_.writeMeta(t.path, "poster." + kind, bytes); !st) return st;
  savePosterMeta(t, PosterMeta{.source = source, .rejected = rejected}, s);
  return Ok();
}

// Sets the fingerprint, the size and the time itself, over whatever the caller passed. Callers
// fill in only the source and the rejections, and must pass the rejections on or they are lost.
void Posters::savePosterMeta(const Track& t, PosterMeta m, const Settings& s) {
  m.fingerprint = s.fingerprint();
  m.size = t.size;
  m.checked = now_();
  (void)metadata_.writeMeta(t.path, "poster.json", AsBytes(EncodePosterMeta(m)));
}

// ---- The poster of a film

Result<ImageBytes> Posters::videoArtwork(const Ctx& ctx, const Track& t) {
  // The user's own picture and the file's cover are read without the lock.
  if (std::string own = folderArtwork(fs_, t.FilePath()); !own.empty()) {
    // If the file cannot be read, the request goes on to the next source instead of failing.
    if (auto bytes = fs_.ReadFile(own); bytes) {
      std::string mime = SniffType(*bytes);
      return ImageBytes{std::move(*bytes), std::move(mime)};
    }
  }
  // The extension is compared without regard to case, and other files are not searched for a
  // Matroska cover.
  if (EqualFoldASCII(PathExt(t.path, kAnySlash), ".mkv")) {
    if (auto cover = probe::MatroskaCover(t.path); cover) {
      return ImageBytes{std::move(cover->data), std::move(cover->mime)};
    }
  }

  // The lock covers the check, the search and the saving. A second request for the same film waits
  // here and then finds what the first one stored. The shared pointer is declared before the
  // guard, so the mutex outlives the unlocking.
  auto lock = posterLock(t.id);
  std::lock_guard guard(*lock);
  auto settings = settings_.Get(ctx);
  if (!settings) return settings.error();
  PosterMeta meta = loadPosterMeta(t);
  std::optional<std::vector<uint8_t>> cached = cachedPoster(t);

  // The record holds only for a file of the same size. When the film is replaced by one of another
  // size, everything cached is passed over and the search runs again.
  if (meta.size == t.size && meta.checked) {
    bool recent =
        now_() - *meta.checked < kPosterRecheck && meta.fingerprint == settings->fingerprint();
    // A poster found by the search is kept with no limit of age, even after the settings have
    // changed.
    if (cached && !meta.source.empty() && meta.source != "frame") {
      std::string mime = SniffType(*cached);
      return ImageBytes{std::move(*cached), std::move(mime)};
    }
    if (cached && meta.source == "frame" && recent) {
      std::string mime = SniffType(*cached);
      return ImageBytes{std::move(*cached), std::move(mime)};
    }
    // An empty source with a check time records a search that found nothing. Answering from it
    // spares the services until the check is too old or the settings differ.
    if (meta.source.empty() && recent) return msg::NotFound();
  }

  if (auto found = findPoster(ctx, meta.rejected, t, *settings); found) {
    if (Status st = savePoster(found->bytes, found->source, meta.rejected, t, *settings); !st) {
      return st.error();
    }
    std::string mime = SniffType(found->bytes);
    return ImageBytes{std::move(found->bytes), std::move(mime)};
  }
  // A search cut short says nothing about the film.
  if (ctx.Done()) return ctx.Err();
  // The search found no better picture, so the frame stays. The new record renews its check time
  // and size, and the frame is served for another period without a search.
  if (meta.source == "frame" && cached) {
    savePosterMeta(t, PosterMeta{.source = "frame", .rejected = meta.rejected}, *settings);
    std::string mime = SniffType(*cached);
    return ImageBytes{std::move(*cached), std::move(mime)};
  }
  // Records the failure: the source is empty but the time is set, which is the state the check
  // above answers with "not found". The rejections are carried over.
  removeCachedPoster(t);
  savePosterMeta(t, PosterMeta{.rejected = meta.rejected}, *settings);
  return msg::NotFound();
}

Status Posters::SetFramePoster(const Ctx& ctx, int64_t id, std::span<const uint8_t> bytes) {
  auto t = libraries_.Track(ctx, id);
  if (!t) return t.error();
  // Both tests run before the lock is taken and before anything is deleted, so bad bytes leave the
  // present poster as it was. The first looks only at the type, the second at whether the picture
  // can be read.
  if (!SniffType(bytes).starts_with("image/") || !readablePicture(bytes)) {
    return msg::New("image.notImage", "ce n'est pas une image");
  }
  auto settings = settings_.Get(ctx);
  if (!settings) return settings.error();
  auto lock = posterLock(t->id);
  std::lock_guard guard(*lock);
  // The earlier record is read for its rejections alone; the frame replaces the cached poster
  // whatever its source was.
  PosterMeta meta = loadPosterMeta(*t);
  return savePoster(bytes, "frame", meta.rejected, *t, *settings);
}

Status Posters::rejectPoster(const Ctx&, const Track& t) {
  if (t.mediaType != "video") {
    return msg::New("poster.filmsOnly", "seuls les films ont une affiche cherchée par Sumbra")
        .As(ErrorCategory::kInvalid);
  }
  // videoArtwork prefers the picture in the folder, so rejecting the cached one would change
  // nothing the user sees. The request is refused with an explanation instead.
  if (!folderArtwork(fs_, t.FilePath()).empty()) {
    return msg::New("poster.folderImage",
                    "l'affiche est une image du dossier du film : remplace-la ou supprime-la "
                    "dans le Finder")
        .As(ErrorCategory::kInvalid);
  }
  auto lock = posterLock(t.id);
  std::lock_guard guard(*lock);
  PosterMeta meta = loadPosterMeta(t);
  // Only pictures from the search are remembered. The hashes serve to filter later finds, and a
  // frame does not come from there.
  if (auto cached = cachedPoster(t); cached && meta.source != "frame") {
    meta.rejected.push_back(imageHash(*cached));
  }
  removeCachedPoster(t);
  // With nothing to remember the whole record goes, and the film is treated as never looked up.
  if (meta.rejected.empty()) {
    metadata_.removeMeta(t.path, "poster.json");
    return Ok();
  }
  // Only the rejections stay: the next request searches at once.
  PosterMeta kept{.rejected = std::move(meta.rejected)};
  // Written directly and not through savePosterMeta, which would set the size and the time. With
  // those, an empty source would read as a recent search without result, and the next request
  // would answer "not found".
  return metadata_.writeMeta(t.path, "poster.json", AsBytes(EncodePosterMeta(kept)));
}

// ---- The search

std::optional<std::vector<uint8_t>> Posters::accept(const Ctx& ctx, const std::string& url,
                                                    const std::vector<std::string>& rejected) {
  // The searches return an empty address when a film has no picture, so this is an ordinary case.
  if (url.empty()) return std::nullopt;
  FetchResult r = Online::fetchWith(ctx, online_.client(), url, {});
  if (!r) return std::nullopt;
  std::span<const uint8_t> bytes = AsBytes(r.body);
  // A service may answer with a page of text instead of a picture, so the bytes are checked before
  // they are accepted.
  if (!SniffType(bytes).starts_with("image/")) return std::nullopt;
  std::string hash = imageHash(bytes);
  // The comparison is by content and not by address, so a rejected picture stays out even when
  // another service offers the same bytes.
  for (const std::string& h : rejected) {
    if (h == hash) return std::nullopt;
  }
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::optional<FoundPoster> Posters::findPoster(const Ctx& ctx,
                                               const std::vector<std::string>& rejected,
                                               const Track& t, const Settings& s) {
  // Starts with the variants of the tagged title and adds those drawn from the path. Titles that
  // differ only in case are added once, so that a service is not asked the same thing twice.
  std::vector<std::string> titles = titleVariants(t.title);
  for (const std::string& alt : alternateTitles(t.path)) {
    for (std::string& v : titleVariants(alt)) {
      bool known = false;
      for (const std::string& have : titles) known = known || EqualFoldUnicode(have, v);
      if (!known) titles.push_back(std::move(v));
    }
  }
  const int year = t.year;
  auto found = [](std::vector<uint8_t> bytes, const char* source) {
    return std::optional<FoundPoster>(FoundPoster{std::move(bytes), source});
  };

  int64_t tmdb_id = 0;
  if (!s.TMDBKey.empty()) {
    for (const std::string& title : titles) {
      auto [id, url] = tmdbPoster(ctx, title, year, s);
      // The first title that finds a film ends the loop, even when its picture is missing or
      // rejected: the other titles are not tried here. The id is kept for the Fanart lookup below.
      if (id == 0) continue;
      if (auto pic = accept(ctx, url, rejected); pic) return found(std::move(*pic), "tmdb");
      tmdb_id = id;
      break;
    }
  }
  std::string imdb_id;
  if (!s.OMDbKey.empty()) {
    for (const std::string& title : titles) {
      auto [id, url] = omdbPoster(ctx, title, year, s);
      if (id.empty()) continue;
      if (auto pic = accept(ctx, url, rejected); pic) return found(std::move(*pic), "omdb");
      imdb_id = id;
      break;
    }
  }
  // Fanart is asked by id and not by title, so it can be used only if one of the two services
  // above has recognised the film. The TMDB id is preferred to the IMDb one.
  if (!s.FanartKey.empty() && (tmdb_id != 0 || !imdb_id.empty())) {
    std::string id = tmdb_id != 0 ? std::to_string(tmdb_id) : imdb_id;
    if (auto pic = accept(ctx, fanartPoster(ctx, id, s), rejected); pic) {
      return found(std::move(*pic), "fanart");
    }
  }
  // The two last sources need no key and run for every film that got this far, one title after the
  // other.
  for (const std::string& title : titles) {
    if (auto pic = accept(ctx, wikipediaPoster(ctx, title, year), rejected); pic) {
      return found(std::move(*pic), "wikipedia");
    }
  }
  for (const std::string& title : titles) {
    if (auto pic = accept(ctx, wikidataPoster(ctx, title, year), rejected); pic) {
      // Wikidata only identifies the film; the picture itself comes from its Wikipedia article,
      // hence this source.
      return found(std::move(*pic), "wikipedia");
    }
  }
  return std::nullopt;
}

// Returns the id and the address of the poster. An id of 0 means no film was found; an id with an
// empty address is a film without a poster, whose id is still useful to findPoster.
std::pair<int64_t, std::string> Posters::tmdbPoster(const Ctx& ctx, const std::string& title,
                                                    int year, const Settings& s) {
  httpclient::Headers headers{{"Accept", "application/json"}};
  // A long key is a read-access token, sent as a header; a short one is the
  // API key of the query.
  const bool bearer = s.TMDBKey.size() > 40;
  if (bearer) headers.emplace_back("Authorization", "Bearer " + s.TMDBKey);
  std::string base = online_.services().tmdbAPI + "/3/search/movie?query=" + QueryEscape(title) +
                     "&language=" + QueryEscape(s.Language) + "&include_adult=false";
  if (!bearer) base += "&api_key=" + QueryEscape(s.TMDBKey);

  auto ask = [&](const std::string& url) -> std::pair<int64_t, std::string> {
    Json j;
    if (!online_.fetchJSON(ctx, url, headers, j)) return {0, ""};
    auto results = List(&j, "results");
    if (results.empty()) return {0, ""};
    // Only the first result is considered, so the ranking of the service decides.
    const Json& first = results.front();
    int64_t id = Int(&first, "id");
    if (id == 0) return {0, ""};
    std::string path = Text(&first, "poster_path");
    return {id, path.empty() ? "" : online_.services().tmdbImages + "/t/p/w500" + path};
  };
  // The year narrows the first attempt. If that finds nothing, the film is looked up again without
  // it, so a wrong year in the tags does not hide it.
  if (year > 0) {
    if (auto r = ask(base + "&year=" + std::to_string(year)); r.first != 0) return r;
  }
  return ask(base);
}

std::pair<std::string, std::string> Posters::omdbPoster(const Ctx& ctx, const std::string& title,
                                                        int year, const Settings& s) {
  std::string url = online_.services().omdbAPI + "/?type=movie&apikey=" + QueryEscape(s.OMDbKey) +
                    "&t=" + QueryEscape(title);
  if (year > 0) url += "&y=" + std::to_string(year);
  Json j;
  if (!online_.fetchJSON(ctx, url, {}, j)) return {};
  // OMDb reports an unknown film inside a normal JSON answer, so a successful fetch is not yet a
  // result.
  if (Text(&j, "Response") != "True") return {};
  std::string poster = Text(&j, "Poster");
  // "N/A" stands for a film without a poster. Only the address is cleared, and the id is still
  // returned.
  if (poster == "N/A") poster.clear();
  return {Text(&j, "imdbID"), poster};
}

std::string Posters::fanartPoster(const Ctx& ctx, const std::string& id, const Settings& s) {
  std::string url = online_.services().fanartAPI + "/v3/movies/" + httpclient::PathEscape(id) +
                    "?api_key=" + QueryEscape(s.FanartKey);
  Json j;
  if (!online_.fetchJSON(ctx, url, {}, j)) return "";
  auto posters = List(&j, "movieposter");
  if (posters.empty()) return "";
  // The languages form the outer loop, so a poster in the user's language wins wherever it stands
  // in the list. English comes next, then "00", and failing all three the first poster.
  for (std::string_view lang :
       {std::string_view(s.Language), std::string_view("en"), std::string_view("00")}) {
    for (const Json& p : posters) {
      if (Text(&p, "lang") == lang) return Text(&p, "url");
    }
  }
  return Text(&posters.front(), "url");
}

// Looks at up to three search hits that articleIsFilm accepts. The best-ranked one with a portrait
// thumbnail wins; otherwise the images of the best-ranked other article are searched.
std::string Posters::wikipediaPoster(const Ctx& ctx, const std::string& title, int year) {
  std::string search = year > 0 ? fmt::format("{} {} film", title, year) : title + " film";
  std::string url = online_.services().wikipediaAPI +
                    "/w/api.php?action=query&format=json&formatversion=2&generator=search&"
                    "gsrlimit=3&prop=pageimages&pilicense=any&piprop=thumbnail&pithumbsize=500&"
                    "gsrsearch=" +
                    QueryEscape(search);
  Json j;
  if (!online_.fetchJSON(ctx, url, {}, j)) return "";
  const Json* portrait = nullptr;
  const Json* other = nullptr;
  for (const Json& page : List(Member(&j, "query"), "pages")) {
    if (!articleIsFilm(Text(&page, "title"), title, year)) continue;
    const Json* thumb = Member(&page, "thumbnail");
    // A reference to one of the two pointers, so the next line updates the right slot. Pages with
    // no thumbnail count as "other".
    const Json*& best =
        thumb != nullptr && thumb->is_object() && Portrait(thumb) ? portrait : other;
    // "index" is the rank in the search. It is compared because the list of pages need not follow
    // that order.
    if (best == nullptr || Int(&page, "index") < Int(best, "index")) best = &page;
  }
  if (portrait != nullptr) return Text(Member(portrait, "thumbnail"), "source");
  if (other != nullptr) return posterAmongArticleImages(ctx, Text(other, "title"));
  return "";
}

// Searches the files used by an article for one whose name speaks of a poster. The first portrait
// is returned at once, and the first landscape one is kept in case no portrait follows.
std::string Posters::posterAmongArticleImages(const Ctx& ctx, const std::string& article) {
  std::string url = online_.services().wikipediaAPI +
                    "/w/api.php?action=query&format=json&formatversion=2&generator=images&"
                    "gimlimit=50&prop=imageinfo&iiprop=size|url&iiurlwidth=500&titles=" +
                    QueryEscape(article);
  Json j;
  if (!online_.fetchJSON(ctx, url, {}, j)) return "";
  std::string landscape;
  for (const Json& page : List(Member(&j, "query"), "pages")) {
    auto info = List(&page, "imageinfo");
    if (info.empty()) continue;
    std::string name = ToLowerASCII(Text(&page, "title"));
    if (!RE2::PartialMatch(name, PosterFilePattern())) continue;
    // The extension is tested on the lower-case name, so ".JPG" passes while an SVG drawing is
    // left out.
    if (!name.ends_with(".jpg") && !name.ends_with(".jpeg") && !name.ends_with(".png")) continue;
    std::string thumb = Text(&info.front(), "thumburl");
    if (thumb.empty()) continue;
    if (Portrait(&info.front())) return thumb;
    if (landscape.empty()) landscape = thumb;
  }
  return landscape;
}

// Works in three steps: a search limited to kinds of film, a second request for the details of the
// hits, then the picture from the English article of the first hit whose release date and title
// fit.
std::string Posters::wikidataPoster(const Ctx& ctx, const std::string& title, int year) {
  const OnlineServices& at = online_.services();
  Json found;
  if (!online_.fetchJSON(ctx,
                         at.wikidataAPI +
                             "/w/api.php?action=query&format=json&formatversion=2&list=search&"
                             "srlimit=5&srsearch=" +
                             QueryEscape(title + std::string(kFilmStatements)),
                         {}, found)) {
    return "";
  }
  std::vector<std::string> ids;
  for (const Json& hit : List(Member(&found, "query"), "search")) {
    if (std::string id = Text(&hit, "title"); !id.empty()) ids.push_back(id);
  }
  if (ids.empty()) return "";
  std::string joined;
  for (const std::string& id : ids) {
    // The ids are escaped one by one and joined with a plain "|", the separator of the service:
    // two hits give "Q12|Q34" and one request serves them all.
    if (!joined.empty()) joined += "|";
    joined += QueryEscape(id);
  }
  Json entities;
  if (!online_.fetchJSON(ctx,
                         at.wikidataAPI +
                             "/w/api.php?action=wbgetentities&format=json&props=sitelinks|claims|"
                             "labels|aliases&sitefilter=enwiki&languages=en|fr|it|es|de|pt|ca|nl&"
                             "ids=" +
                             joined,
                         {}, entities)) {
    return "";
  }
  const Json* all = Member(&entities, "entities");
  // Goes through the ids and not the members of the answer, so that the order of the search is
  // kept.
  for (const std::string& id : ids) {
    const Json* item = Member(all, id);
    std::string article = Text(Member(Member(item, "sitelinks"), "enwiki"), "title");
    if (article.empty()) continue;
    if (year > 0) {
      // P577 is the publication date. An item can have several, for instance one for each country,
      // so all are collected before they are compared with the year.
      std::vector<Json> dates;
      for (const Json& claim : List(Member(item, "claims"), "P577")) {
        if (const Json* v = Member(Member(Member(&claim, "mainsnak"), "datavalue"), "value")) {
          dates.push_back(*v);
        }
      }
      if (!releasedAround(dates, year)) continue;
    }
    // Titles are compared loosely only when the year has already confirmed the film. Without a
    // year the title is the only evidence and has to match strictly.
    const bool loose = year > 0;
    bool named = false;
    if (const Json* labels = Member(item, "labels"); labels != nullptr && labels->is_object()) {
      for (const auto& [lang, label] : labels->items()) {
        named = named || sameTitle(Text(&label, "value"), title, loose);
      }
    }
    // Aliases are lists for each language, unlike labels, which have one value each. A match in
    // any of the requested languages is enough.
    if (const Json* aliases = Member(item, "aliases"); aliases != nullptr && aliases->is_object()) {
      for (const auto& [lang, list] : aliases->items()) {
        if (!list.is_array()) continue;
        for (const Json& alias : list)
          named = named || sameTitle(Text(&alias, "value"), title, loose);
      }
    }
    if (!named) continue;

    Json pages;
    if (!online_.fetchJSON(ctx,
                           at.wikipediaAPI +
                               "/w/api.php?action=query&format=json&formatversion=2&prop="
                               "pageimages&pilicense=any&piprop=thumbnail&pithumbsize=500&titles=" +
                               QueryEscape(article),
                           {}, pages)) {
      // A failed request costs only this item; the next one is still tried.
      continue;
    }
    for (const Json& page : List(Member(&pages, "query"), "pages")) {
      const Json* thumb = Member(&page, "thumbnail");
      if (thumb != nullptr && thumb->is_object() && Portrait(thumb)) {
        if (std::string src = Text(thumb, "source"); !src.empty()) return src;
      }
    }
    // Reached when the article has no portrait thumbnail. If its other images yield nothing
    // either, the loop moves on to the next hit.
    if (std::string pic = posterAmongArticleImages(ctx, article); !pic.empty()) return pic;
  }
  return "";
}

}  // namespace sumbra
