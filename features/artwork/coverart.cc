// The two cover services: iTunes Search, and MusicBrainz release groups whose
// front pictures the Cover Art Archive serves; each asked through its pacer.
// Also the relay's rule of which picture addresses may be fetched at a
// client's word.
#include <string>
#include <unordered_set>
#include <utility>

#include "core/base/text.h"
#include "core/httpclient/httpclient.h"
#include "core/httpclient/pacer.h"
#include "features/artwork/artwork.h"
#include "features/model.h"
#include "features/online.h"
#include "features/settings.h"

namespace sumbra {

namespace {

constexpr std::string_view kCoverLimitParam = "6";

// The first "100x100bb" of an iTunes artwork address in another size; an
// address without it stays as it is.
std::string artworkSize(const std::string& url, std::string_view size) {
  size_t at = url.find("100x100bb");
  if (at == std::string::npos) return url;
  std::string out = url;
  out.replace(at, 9, size);
  return out;
}

}  // namespace

std::string Artwork::releaseGroupURL() const {
  const std::string& base = online_.services().coverArtAPI;
  return base.empty() ? "" : base + "/release-group/";
}

std::optional<std::string> Artwork::musicBrainzAPI(const Ctx& ctx) {
  auto s = settings_.Get(ctx);
  if (!s || s->MusicBrainzURL.empty()) return std::nullopt;
  return s->MusicBrainzURL + "/ws/2/";
}

Status Artwork::musicBrainzWait(const Ctx& ctx) {
  if (musicBrainzAPI(ctx)) {
    Error err = ctx.Err();
    if (!err.IsNil()) return err;
    return Ok();
  }
  return online_.musicBrainzPacer().wait(ctx);
}

Result<std::vector<CoverCandidate>> Artwork::itunesCoversErr(const Ctx& ctx,
                                                             std::string_view artist,
                                                             std::string_view album,
                                                             std::string_view song) {
  // A deployment without the service never asks it.
  const std::string& api = online_.services().itunesAPI;
  if (api.empty()) return std::vector<CoverCandidate>{};
  httpclient::Pacer& pacer = online_.itunesPacer();
  if (Status st = pacer.wait(ctx); !st) return st.error();

  const bool byAlbum = !TrimSpace(album).empty();
  std::string term = std::string(artist) + " " + std::string(byAlbum ? album : song);
  std::string url = api + "/search?entity=" + (byAlbum ? "album" : "song") +
                    "&limit=" + std::string(kCoverLimitParam) +
                    "&media=music&term=" + httpclient::QueryEscape(TrimSpace(term));
  Json j;
  if (Status st = online_.fetchJSON(ctx, url, {}, j); !st) {
    pacer.backoffOn(st.error());
    return st.error();
  }
  std::vector<CoverCandidate> out;
  std::unordered_set<std::string> seen;
  for (const Json& r : answer::List(&j, "results")) {
    std::string art = answer::Text(&r, "artworkUrl100");
    if (art.empty() || !seen.insert(art).second) continue;
    out.push_back(CoverCandidate{.source = "itunes",
                                 .title = answer::Text(&r, "collectionName"),
                                 .artist = answer::Text(&r, "artistName"),
                                 .year = yearOf(answer::Text(&r, "releaseDate")),
                                 .thumb = artworkSize(art, "300x300bb"),
                                 .url = artworkSize(art, "1200x1200bb")});
  }
  return out;
}

Result<std::vector<CoverCandidate>> Artwork::musicBrainzCoversErr(const Ctx& ctx,
                                                                  std::string_view artist,
                                                                  std::string_view album) {
  std::optional<std::string> mirror = musicBrainzAPI(ctx);
  const std::string& api = online_.services().musicBrainzAPI;
  const std::string releaseGroups = releaseGroupURL();
  // Without the service, or without the archive of its pictures, nothing
  // can be offered.
  if ((!mirror && api.empty()) || releaseGroups.empty()) return std::vector<CoverCandidate>{};
  if (Status st = musicBrainzWait(ctx); !st) return st.error();
  if (TrimSpace(album).empty()) return std::vector<CoverCandidate>{};

  std::string query = "releasegroup:\"" + luceneEscape(album) + "\"";
  if (!TrimSpace(artist).empty()) query += " AND artist:\"" + luceneEscape(artist) + "\"";
  std::string url = (mirror ? *mirror : api + "/ws/2/") +
                    "release-group/?fmt=json&limit=" + std::string(kCoverLimitParam) +
                    "&query=" + httpclient::QueryEscape(query);
  Json j;
  if (Status st = online_.fetchJSON(ctx, url, {{"Accept", "application/json"}}, j); !st) {
    online_.musicBrainzPacer().backoffOn(st.error());
    return st.error();
  }
  std::vector<CoverCandidate> out;
  for (const Json& g : answer::List(&j, "release-groups")) {
    std::string id = answer::Text(&g, "id");
    std::string credit;
    for (const Json& a : answer::List(&g, "artist-credit")) {
      if (!credit.empty()) credit += ", ";
      credit += answer::Text(&a, "name");
    }
    out.push_back(CoverCandidate{.source = "musicbrainz",
                                 .title = answer::Text(&g, "title"),
                                 .artist = std::move(credit),
                                 .year = yearOf(answer::Text(&g, "first-release-date")),
                                 .thumb = releaseGroups + id + "/front-250",
                                 .url = releaseGroups + id + "/front-1200"});
  }
  return out;
}

bool Artwork::coverURLAllowed(std::string_view url) const {
  // The host as the client will reach it: a user name or a port written in
  // the address cannot make another host pass.
  auto hostPort = httpclient::HostPort(url);
  if (!hostPort) return false;
  const std::string releaseGroups = releaseGroupURL();
  if (!releaseGroups.empty() && url.starts_with(releaseGroups)) return true;

  const std::string& domain = online_.services().itunesArtworkDomain;
  size_t colon = url.find("://");
  if (domain.empty() || colon == std::string_view::npos ||
      !EqualFoldASCII(url.substr(0, colon), "https"))
    return false;
  std::string host = ToLowerASCII(*hostPort);
  // "[::1]:443", "host:443": the port goes, the brackets stay.
  if (size_t end = host.rfind(':');
      end != std::string::npos && host.find(']', end) == std::string::npos) {
    host.resize(end);
  }
  return host.ends_with(std::string(".").append(ToLowerASCII(domain)));
}

Result<std::vector<uint8_t>> Artwork::CoverImage(const Ctx& ctx, const std::string& url) {
  if (!coverURLAllowed(url)) return ErrCoverBadURL();
  // The archive sends its pictures on to hosts of its choice: those pass
  // the guard.
  const OnlineServices& s = online_.services();
  FetchResult r = online_.fetchAnswered(
      ctx, url, {.bases = {s.coverArtAPI, s.itunesAPI}, .domains = {s.itunesArtworkDomain}});
  if (!r) return r.error;
  return std::vector<uint8_t>(r.body.begin(), r.body.end());
}

}  // namespace sumbra
