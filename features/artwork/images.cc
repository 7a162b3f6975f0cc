/*
 * Builds the picture gallery of an album or an artist on request, applies the user's stored order
 * and hidden list to it, and serves the result over HTTP. imageSources picks the album or the
 * artist collector, which returns ImageSource entries pairing a description with a closure that
 * reads the bytes again later. arrange then filters and sorts these entries by the stored
 * ImagePrefs, and the change methods end by returning the gallery built anew. Ids tie separate
 * calls together: they come from paths, titles or fixed words, so they match again although no
 * gallery is kept in memory. An artist's gallery takes its album pictures through albumImage,
 * which consults each album's own preferences first.
 */
#include "features/artwork/images.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "core/base/crypto.h"
#include "core/base/encoding.h"
#include "core/base/filesystem.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/base/timefmt.h"
#include "core/http/content.h"
#include "core/http/mux.h"
#include "core/httpclient/httpclient.h"
#include "core/msg/error.h"
#include "core/picture/picture.h"
#include "core/sqlite/sqlite.h"
#include "core/tags/tags.h"
#include "features/artwork/artistphotos.h"
#include "features/artwork/artwork.h"
#include "features/artwork/imagefinder.h"
#include "features/library/browse.h"
#include "features/library/collate.h"
#include "features/library/content.h"
#include "features/library/library.h"
#include "features/model.h"

namespace sumbra {

namespace {

using Bytes = std::vector<uint8_t>;

// A larger picture file or embedded picture is passed over rather than held
// in memory on every call, as the artwork of a track does.
constexpr size_t kGalleryPictureLimit = 32 * 1024 * 1024;

// An artist's gallery lists at most this many pictures, its photo included.
constexpr size_t kArtistGalleryLimit = 25;

// Equality is judged on the exact bytes: the same picture saved at another quality or size gets
// another key and is listed separately.
std::string contentKey(std::span<const uint8_t> bytes) { return HexEncode(Sha256(bytes)); }

Result<Bytes> readLimited(io::FileSystem& fs, const std::string& path) {
  return fs.ReadFile(path, kGalleryPictureLimit);
}

// The limit is checked once the picture has been extracted, so it bounds what a gallery accepts
// rather than what ReadImage loads. A picture of exactly 33,554,432 bytes still passes.
Result<Bytes> readEmbedded(const std::string& path) {
  auto bytes = tags::ReadImage(path);
  if (!bytes) return bytes.error();
  if (bytes->size() > kGalleryPictureLimit) return msg::NotFound();
  return bytes;
}

// The sources of one gallery and the content keys already listed.
struct Gallery {
  std::vector<ImageSource> sources;
  // Filled by add() for albums and directly by artistImageSources for album pictures. The artist's
  // photo is not entered here.
  std::unordered_set<std::string> keys;

  // Takes a picture unless its bytes are listed already or are no picture.
  void add(const Bytes& bytes, ImageInfo info, std::function<Result<Bytes>()> read) {
    // The first source of a given content wins, so the order of the calls decides which id and
    // label a duplicate is shown under. The key is stored only once the bytes have proved to be a
    // picture.
    std::string key = contentKey(bytes);
    if (keys.contains(key)) return;
    if (!http::DetectContentType(bytes).starts_with("image/")) return;
    keys.insert(std::move(key));
    // This must run before the move on the next line, since it fills the size and dimensions of
    // the info that is about to be handed over.
    describeImage(bytes, info);
    sources.push_back({std::move(info), std::move(read)});
  }
};

}  // namespace

// Width and height of 0 mean unknown and are left out, as is an empty label; the size and the
// address are written even when they hold nothing.
void to_json(Json& j, const ImageInfo& i) {
  j = Json::object();
  j["id"] = i.id;
  j["kind"] = i.kind;
  if (!i.label.empty()) j["label"] = i.label;
  if (i.width != 0) j["width"] = i.width;
  if (i.height != 0) j["height"] = i.height;
  j["size"] = i.size;
  j["url"] = i.url;
}

void to_json(Json& j, const ImageList& l) {
  j = Json::object();
  j["artist"] = l.artist;
  if (!l.album.empty()) j["album"] = l.album;
  // Set to an array before the loop, so that a gallery with no visible pictures is sent as [] and
  // not as a missing field.
  j["images"] = Json::array();
  for (const auto& i : l.images) j["images"].push_back(i);
  j["hidden"] = l.hidden;
  j["custom"] = l.custom;
}

// The error is built on the first call and shared from then on, so the reference stays valid for
// callers. imageFailure recognises this one and passes it on unchanged.
const Error& ErrImagesNoName() {
  static const Error e =
      msg::New("images.noName", "artiste ou album manquant").As(ErrorCategory::kInvalid);
  return e;
}
const Error& ErrImagesNoAlbum() {
  static const Error e = msg::Wrap(msg::NotFound(), "images.noAlbum", "album introuvable");
  return e;
}
const Error& ErrImagesNoArtist() {
  static const Error e = msg::Wrap(msg::NotFound(), "images.noArtist", "artiste introuvable");
  return e;
}
const Error& ErrImagesNotFound() {
  static const Error e = msg::Wrap(msg::NotFound(), "images.notFound", "image introuvable");
  return e;
}

// Six bytes give 12 hex digits, so an "embedded" id is 8 + 1 + 12 = 21 characters long. The text
// is a path or a folded title, not the content: a moved or renamed file gets a new id, and an
// order or hidden entry stored under the old one no longer applies to it.
std::string imageID(std::string_view prefix, std::string_view text) {
  if (text.empty()) return std::string(prefix);
  auto sum = Sha256(text);
  return std::string(prefix) + "-" + HexEncode(std::span<const uint8_t>(sum.data(), 6));
}

// Reads, writes and deletes of image_prefs go through this key. Changing how it is built would
// orphan the rows already stored. An artist's gallery uses the same form with an empty album.
std::string imagePrefsKey(std::string_view artist, std::string_view album) {
  std::string text = "img\x1f" + albumRuleKey(normalizeArtist(artist), album);
  auto sum = Sha256(text);
  return HexEncode(std::span<const uint8_t>(sum.data(), 12));
}

std::vector<std::string> folderImages(io::FileSystem& fs, const std::string& dir) {
  struct Named {
    size_t rank;
    std::string lower;
    std::string name;
  };
  std::vector<Named> kept;
  for (std::string& name : pictureFiles(fs, dir)) {
    std::string lower = ToLowerASCII(name);
    // The rank is the position in artworkBaseNames. A name that is not in the list gets the list's
    // length, so it sorts after every listed one.
    size_t rank = std::find(artworkBaseNames.begin(), artworkBaseNames.end(), PathStem(lower)) -
                  artworkBaseNames.begin();
    // The lower-case copy serves matching and sorting only; the name as found is kept because the
    // path must open on a case-sensitive file system.
    kept.push_back({rank, std::move(lower), std::move(name)});
  }
  // Names that differ only in case compare equal here, and the stable sort leaves them in the
  // order pictureFiles gave.
  std::stable_sort(kept.begin(), kept.end(), [](const Named& a, const Named& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.lower < b.lower;
  });
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (const auto& k : kept) out.push_back(JoinPath(dir, k.name));
  return out;
}

void describeImage(std::span<const uint8_t> bytes, ImageInfo& info) {
  info.size = static_cast<int64_t>(bytes.size());
  // Cleared first so that no earlier value survives for other picture types or when the header
  // cannot be read; to_json then leaves the dimensions out.
  info.width = 0;
  info.height = 0;
  std::string type = http::DetectContentType(bytes);
  if (type != "image/jpeg" && type != "image/png") return;
  if (auto size = picture::Dimensions(bytes)) {
    info.width = size->width;
    info.height = size->height;
  }
}

// With sources a, c, b and the stored order b, a, the result is b, a, c: listed pictures come
// first in the user's order, the rest follow in gallery order. Stored ids that match no source
// have no effect, so preferences may outlive the pictures they name.
std::vector<ImageSource> arrange(const ImagePrefs& prefs, std::vector<ImageSource> sources) {
  std::unordered_set<std::string> hidden(prefs.hidden.begin(), prefs.hidden.end());
  std::erase_if(sources, [&](const ImageSource& s) { return hidden.contains(s.info.id); });
  // Of an id listed twice, its later place counts.
  std::map<std::string, size_t, std::less<>> position;
  // Places count from 1 because 0 stands for an id that is not listed. For a, b, a the map ends
  // with b at 2 and a at 3, which puts b first.
  for (size_t i = 0; i < prefs.ordered.size(); ++i) position[prefs.ordered[i]] = i + 1;
  auto at = [&](const ImageSource& s) {
    auto it = position.find(s.info.id);
    return it == position.end() ? size_t(0) : it->second;
  };
  std::stable_sort(sources.begin(), sources.end(), [&](const ImageSource& a, const ImageSource& b) {
    size_t pa = at(a), pb = at(b);
    // Two unlisted pictures compare as equal in both directions, which keeps this a valid ordering
    // and lets the stable sort preserve their gallery order.
    return pa != 0 && (pb == 0 || pa < pb);
  });
  return sources;
}

// Names and ids are escaped, so an "&" or a space in a title cannot split the query. Leaving out
// the album marks an artist's gallery, as imageSources goes by whether the album is empty.
std::string imageURL(std::string_view artist, std::string_view album, std::string_view id) {
  std::string url = "/api/v1/images/file?";
  if (!album.empty()) url += "album=" + httpclient::QueryEscape(album) + "&";
  url += "artist=" + httpclient::QueryEscape(artist);
  url += "&id=" + httpclient::QueryEscape(id);
  return url;
}

// The five services are held by reference and must outlive this object. The read closures of file
// and album pictures hold a pointer to it, so an ImageSource must not be read after the Galleries
// is gone.
Galleries::Galleries(sqlite::DB& db, io::FileSystem& fs, Browse& browse, Artwork& artwork,
                     ArtistPhotos& photos, std::string dataDir)
    : db_(db),
      fs_(fs),
      browse_(browse),
      artwork_(artwork),
      photos_(photos),
      dataDir_(std::move(dataDir)) {}

// RemoveImage uses the same albumCoverKey for its album_covers row, which keeps the file and its
// recorded status together.
std::string Galleries::coverFile(std::string_view artist, std::string_view album) const {
  return JoinPath(JoinPath(dataDir_, "covers"), albumCoverKey(artist, album) + ".jpg");
}

Result<std::vector<ImageSource>> Galleries::imageSources(const Ctx& ctx, std::string_view artist,
                                                         std::string_view album) {
  // Refused only when both names are blank; an album without an artist goes on to the album
  // lookup.
  if (TrimSpace(artist).empty() && TrimSpace(album).empty()) return ErrImagesNoName();
  if (!album.empty()) return albumImageSources(ctx, artist, album);
  return artistImageSources(ctx, artist);
}

// The artist is compared with sort_artist, and the UNICASE collation applies to both names. The
// row order matters to the gallery: it decides which track's embedded picture and which folder
// come first.
Result<std::vector<Track>> Galleries::albumTracks(const Ctx&, std::string_view artist,
                                                  std::string_view album) {
  auto rows = db_.Query(std::string("SELECT ") + kTrackColumns +
                            " FROM tracks WHERE media_type = 'audio' AND sort_artist = ? COLLATE "
                            "UNICASE AND album = ? COLLATE UNICASE "
                            "ORDER BY disc_number, track_number, path",
                        std::string(artist), std::string(album));
  if (!rows) return rows.error();
  std::vector<Track> out;
  for (;;) {
    // Next reports failure apart from the end of the rows. A failure midway drops the tracks read
    // so far rather than returning part of an album.
    auto more = rows->Next();
    if (!more) return more.error();
    if (!*more) break;
    out.push_back(scanTrack(*rows));
  }
  return out;
}

// Collects embedded pictures, then folder pictures, then the stored cover. That is the default
// order shown to users, and it also decides which copy of equal bytes is kept. A picture that
// cannot be read is skipped without failing the gallery.
Result<std::vector<ImageSource>> Galleries::albumImageSources(const Ctx& ctx,
                                                              std::string_view artist,
                                                              std::string_view album) {
  auto tracks = albumTracks(ctx, artist, album);
  if (!tracks) return tracks.error();
  if (tracks->empty()) return ErrImagesNoAlbum();

  Gallery g;
  for (const Track& t : *tracks) {
    if (!t.hasArtwork) continue;
    std::string path = t.FilePath();
    auto bytes = readEmbedded(path);
    if (!bytes || bytes->empty()) continue;
    // An album whose twelve tracks carry the same picture lists it once, under the id of the first
    // track. The closure copies the path and reads the file again, so the gallery does not hold
    // the bytes.
    g.add(*bytes, {.id = imageID("embedded", path), .kind = "embedded", .label = PathBase(path)},
          [path] { return readEmbedded(path); });
  }

  // Each folder once, at its first place; the folder above a disc folder
  // only through a track that lies in one.
  std::vector<std::string> folders;
  std::unordered_set<std::string> seen;
  auto take = [&](const std::string& dir) {
    if (seen.insert(dir).second) folders.push_back(dir);
  };
  for (const Track& t : *tracks) {
    std::string dir = PathDir(t.FilePath());
    take(dir);
    // With tracks in A/CD1 and then A/CD2, both taken as disc folders, the folders are searched in
    // the order A/CD1, A, A/CD2.
    if (isDiscFolder(PathBase(dir))) take(PathDir(dir));
  }
  for (const std::string& dir : folders) {
    for (const std::string& file : folderImages(fs_, dir)) {
      auto bytes = readLimited(fs_, file);
      if (!bytes) continue;
      g.add(*bytes, {.id = imageID("folder", file), .kind = "folder", .label = PathBase(file)},
            [this, file] { return readLimited(fs_, file); });
    }
  }

  // The cover comes last, so when its bytes equal an embedded or folder picture it is not listed
  // at all. Its fixed id is the one RemoveImage tests for.
  std::string cover = coverFile(artist, album);
  if (auto bytes = readLimited(fs_, cover); bytes && !bytes->empty()) {
    g.add(*bytes, {.id = "online", .kind = "online"},
          [this, cover] { return readLimited(fs_, cover); });
  }
  return std::move(g.sources);
}

// Lists the photo, then one picture per album until the limit is reached. A failed album listing
// fails the whole call, while an album without a readable picture is passed over.
Result<std::vector<ImageSource>> Galleries::artistImageSources(const Ctx& ctx,
                                                               std::string_view artist) {
  Gallery g;
  std::string photo = photos_.artistFile(artistKey(artist));
  if (auto bytes = readLimited(fs_, photo); bytes && !bytes->empty()) {
    // The photo is the artist's own: never dropped for equal bytes.
    ImageInfo info{.id = "photo", .kind = "photo"};
    describeImage(*bytes, info);
    // The photo's key is not entered in the set, so an album picture with the same bytes is still
    // listed after it.
    g.sources.push_back({std::move(info), [this, photo] { return readLimited(fs_, photo); }});
  }

  auto albums = browse_.Albums(ctx, "", artist);
  if (!albums) return albums.error();
  if (g.sources.empty() && albums->empty()) {
    // Tells an artist who has tracks but no albums, whose gallery is empty but valid, from one the
    // library does not know. The count is not run when a photo was found.
    auto row = db_.QueryRow("SELECT COUNT(*) FROM tracks WHERE sort_artist = ? COLLATE UNICASE",
                            std::string(artist));
    if (!row || row->Int(0) == 0) return ErrImagesNoArtist();
    return std::move(g.sources);
  }

  for (const Album& a : *albums) {
    // Checked before the next picture is read, to spare that work. With a photo the list starts at
    // 1 and has room for 24 albums. Skipped albums and duplicates do not use up places, but
    // pictures hidden by the user do, since arrange runs later.
    if (g.sources.size() >= kArtistGalleryLimit) break;
    auto bytes = albumImage(ctx, a.artist, a.title, a.artworkTrackId);
    if (!bytes || bytes->empty()) continue;
    std::string key = contentKey(*bytes);
    if (!g.keys.insert(key).second) continue;
    // The id depends on the title and not on the picture, so an album the user hid or placed stays
    // so when its artwork changes.
    ImageInfo info{.id = imageID("album", fold(a.title)), .kind = "album", .label = a.title};
    describeImage(*bytes, info);
    // The context and the album are copied because the closure outlives the loop and the album
    // list. Reading runs the choice again, so it follows a preference changed in the meantime.
    g.sources.push_back({std::move(info), [this, ctx, a] {
                           return albumImage(ctx, a.artist, a.title, a.artworkTrackId);
                         }});
  }
  return std::move(g.sources);
}

// An empty answer from preferredImage means there is no preference to apply or nothing readable,
// and the track's artwork is used instead.
Result<std::vector<uint8_t>> Galleries::albumImage(const Ctx& ctx, std::string_view artist,
                                                   std::string_view album, int64_t trackId) {
  if (auto pic = preferredImage(ctx, artist, album); !pic.empty()) return pic;
  auto pic = artwork_.Picture(ctx, trackId);
  if (!pic) return pic.error();
  return std::move(pic->bytes);
}

ImagePrefs Galleries::imagePrefs(const Ctx&, std::string_view artist, std::string_view album) {
  ImagePrefs out;
  auto row = db_.QueryRow("SELECT ordered, hidden FROM image_prefs WHERE key = ?",
                          imagePrefsKey(artist, album));
  if (!row) return out;
  // Set as soon as the row exists, even if both columns then decode to empty lists; preferredImage
  // therefore checks the lists too.
  out.found = true;
  // A column that does not decode reads as an empty list.
  auto texts = [](const std::string& text) {
    std::vector<std::string> list;
    auto j = ParseJSON(text);
    if (!j || !j->is_array()) return list;
    for (const auto& v : *j) {
      // One entry that is not a string voids the whole list: ["a", 1] reads as empty, not as "a".
      if (!v.is_string()) return std::vector<std::string>{};
      list.push_back(v.get<std::string>());
    }
    return list;
  };
  out.ordered = texts(row->Text(0));
  out.hidden = texts(row->Text(1));
  return out;
}

// Both lists are overwritten, so a caller that changes one must pass the other as it was read:
// SetImageOrder hands back the hidden list and RemoveImage the order. The upsert relies on key
// being unique in image_prefs.
Status Galleries::saveImagePrefs(const Ctx&, std::string_view artist, std::string_view album,
                                 const std::vector<std::string>& ordered,
                                 const std::vector<std::string>& hidden) {
  auto list = [](const std::vector<std::string>& ids) {
    Json j = Json::array();
    for (const auto& id : ids) j.push_back(id);
    return DumpJSON(j);
  };
  auto st = db_.Exec(
      "INSERT INTO image_prefs(key, artist, album, ordered, hidden, updated) "
      "VALUES(?, ?, ?, ?, ?, ?) ON CONFLICT(key) DO UPDATE SET ordered = excluded.ordered, "
      "hidden = excluded.hidden, updated = excluded.updated",
      imagePrefsKey(artist, album), std::string(artist), std::string(album), list(ordered),
      list(hidden), NowText());
  if (!st) return st.error();
  return Ok();
}

Result<ImageList> Galleries::Images(const Ctx& ctx, std::string_view artist,
                                    std::string_view album) {
  auto sources = imageSources(ctx, artist, album);
  if (!sources) return sources.error();
  ImagePrefs prefs = imagePrefs(ctx, artist, album);
  // Counted before the sources are moved into arrange. The hidden figure covers pictures present
  // now: with 5 sources, 2 of them hidden, it is 5 - 3 = 2, and stored ids of vanished pictures do
  // not add to it.
  size_t before = sources->size();
  auto shown = arrange(prefs, std::move(*sources));
  ImageList out{.artist = std::string(artist), .album = std::string(album)};
  out.hidden = static_cast<int64_t>(before - shown.size());
  // Hiding pictures alone does not make a gallery custom; a stored order does.
  out.custom = !prefs.ordered.empty();
  for (auto& s : shown) {
    // The address needs the id, so it is set before the info is moved away.
    s.info.url = imageURL(artist, album, s.info.id);
    out.images.push_back(std::move(s.info));
  }
  return out;
}

Result<std::vector<uint8_t>> Galleries::ImageData(const Ctx& ctx, std::string_view artist,
                                                  std::string_view album, std::string_view id) {
  auto sources = imageSources(ctx, artist, album);
  if (!sources) return sources.error();
  for (const auto& s : *sources) {
    // The id is only compared with those of the gallery and is not turned into a path, so a
    // request can reach just the pictures listed there. The bytes are read a second time here,
    // after the pass that built the gallery.
    if (s.info.id == id) return s.read();
  }
  return ErrImagesNotFound();
}

Result<ImageList> Galleries::SetImageOrder(const Ctx& ctx, std::string_view artist,
                                           std::string_view album,
                                           const std::vector<std::string>& ids) {
  auto sources = imageSources(ctx, artist, album);
  if (!sources) return sources.error();
  // These sets hold views into the sources and into ids, so neither may be altered while they are
  // in use.
  std::unordered_set<std::string_view> known;
  for (const auto& s : *sources) known.insert(s.info.id);
  std::vector<std::string> ordered;
  std::unordered_set<std::string_view> taken;
  for (const std::string& id : ids) {
    // The list is checked in full before anything is saved. The sources are not arranged here, so
    // the id of a hidden picture is accepted as well. For a, b, a the stored order is a, b.
    if (!known.contains(id)) return ErrImagesNotFound();
    if (taken.insert(id).second) ordered.push_back(id);
  }
  // Read again to carry the hidden list over unchanged. Sending no ids clears the order and keeps
  // the hidden pictures hidden.
  ImagePrefs prefs = imagePrefs(ctx, artist, album);
  if (auto st = saveImagePrefs(ctx, artist, album, ordered, prefs.hidden); !st) return st.error();
  return Images(ctx, artist, album);
}

Result<ImageList> Galleries::RemoveImage(const Ctx& ctx, std::string_view artist,
                                         std::string_view album, std::string_view id) {
  auto sources = imageSources(ctx, artist, album);
  if (!sources) return sources.error();
  // Checked against the unarranged gallery, so removing an already hidden picture succeeds and
  // changes nothing in the lists.
  if (std::none_of(sources->begin(), sources->end(),
                   [&](const ImageSource& s) { return s.info.id == id; })) {
    return ErrImagesNotFound();
  }
  // The ids "photo" and "online" are special only in their own kind of gallery, hence the test on
  // the album. Neither is put in the hidden list, so ResetImages does not bring them back.
  if (album.empty() && id == "photo") {
    if (auto st = photos_.RejectArtistImage(ctx, artist); !st) return st.error();
  } else if (!album.empty() && id == "online") {
    // The file goes first: a failed write below leaves the cover gone rather
    // than recorded as rejected while still served.
    (void)fs_.Remove(coverFile(artist, album));
    auto st = db_.Exec(
        "INSERT INTO album_covers(key, artist, album, status, checked) "
        "VALUES(?, ?, ?, 'rejected', ?) "
        "ON CONFLICT(key) DO UPDATE SET status = 'rejected', checked = excluded.checked",
        albumCoverKey(artist, album), std::string(artist), std::string(album), UnixNow());
    if (!st) return st.error();
  } else {
    ImagePrefs prefs = imagePrefs(ctx, artist, album);
    // Keeps the stored list free of repeats when the same picture is removed twice.
    if (std::find(prefs.hidden.begin(), prefs.hidden.end(), id) == prefs.hidden.end()) {
      prefs.hidden.emplace_back(id);
    }
    if (auto st = saveImagePrefs(ctx, artist, album, prefs.ordered, prefs.hidden); !st) {
      return st.error();
    }
  }
  return Images(ctx, artist, album);
}

Result<ImageList> Galleries::ResetImages(const Ctx& ctx, std::string_view artist,
                                         std::string_view album) {
  // The row goes before the gallery is looked up, so preferences of an album that has no tracks
  // left are cleared even though the call then answers with a not-found error.
  auto st = db_.Exec("DELETE FROM image_prefs WHERE key = ?", imagePrefsKey(artist, album));
  if (!st) return st.error();
  return Images(ctx, artist, album);
}

std::vector<uint8_t> Galleries::preferredImage(const Ctx& ctx, std::string_view artist,
                                               std::string_view album) {
  ImagePrefs prefs = imagePrefs(ctx, artist, album);
  // Leaves before any file is touched. Building a gallery reads and hashes its pictures, which
  // would be costly for the many callers whose album has no preferences.
  if (!prefs.found || (prefs.ordered.empty() && prefs.hidden.empty())) return {};
  auto sources = imageSources(ctx, artist, album);
  if (!sources) return {};
  for (const auto& s : arrange(prefs, std::move(*sources))) {
    // A picture that can no longer be read gives way to the next visible one.
    if (auto bytes = s.read(); bytes && !bytes->empty()) return std::move(*bytes);
  }
  return {};
}

std::vector<uint8_t> Galleries::preferredTrackImage(const Ctx& ctx, const Track& t) {
  // An empty album has to stop here: imageSources would take it as a request for the artist's
  // gallery.
  if (t.mediaType != "audio" || t.album.empty()) return {};
  // The key must be built from sort_artist, the column albumTracks matches on, or the preferences
  // saved for the gallery would not be found.
  auto artist = db_.QueryRow("SELECT sort_artist FROM tracks WHERE id = ?", t.id);
  if (!artist) return {};
  std::string sortArtist = artist->Text(0);
  auto count = db_.QueryRow("SELECT COUNT(*) FROM image_prefs WHERE key = ?",
                            imagePrefsKey(sortArtist, t.album));
  if (!count || count->Int(0) == 0) return {};
  return preferredImage(ctx, sortArtist, t.album);
}

namespace {

// The body of the change routes.
struct imageRequest {
  // One body serves both change routes: the order route uses ids and the remove route uses id.
  std::string artist;
  std::string album;
  std::string id;
  std::vector<std::string> ids;
};

bool decodeJSON(const Json& j, imageRequest& r) {
  return JSONFields(j)
      .Get("artist", r.artist)
      .Get("album", r.album)
      .Get("id", r.id)
      .Get("ids", r.ids)
      .ok();
}

// A request without a name is refused, a missing album or artist is not
// found, and anything else is the server's failure.
Error imageFailure(const Error& err) {
  return Is(err, ErrImagesNoName()) ? err : failedAs(err, ErrorCategory::kInternal);
}

// Listing and changing share this reply, so a client receives the gallery as it stands after its
// change and need not ask again.
void replyImages(http::ResponseWriter& w, const Result<ImageList>& list) {
  if (!list) return replyError(w, imageFailure(list.error()));
  writeJSON(w, 200, *list);
}

}  // namespace

// The handlers keep a reference to galleries, which must live as long as the mux can call them.
void RegisterImageRoutes(http::Mux& m, Galleries& galleries, ImageFinder& finder) {
  m.Handle("GET /api/v1/images", [&galleries](http::ResponseWriter& w, http::Request& r) {
    replyImages(w, galleries.Images(r.ctx, r.QueryValue("artist"), r.QueryValue("album")));
  });
  m.Handle("GET /api/v1/images/file", [&galleries](http::ResponseWriter& w, http::Request& r) {
    auto pic = galleries.ImageData(r.ctx, r.QueryValue("artist"), r.QueryValue("album"),
                                   r.QueryValue("id"));
    if (!pic) return replyError(w, imageFailure(pic.error()));
    w.Header().Set("Content-Type", http::DetectContentType(*pic));
    w.Header().Set("Content-Length", std::to_string(pic->size()));
    // A cache may keep the picture but must check back before using it. The same address can yield
    // other bytes later, since ids do not depend on the content.
    w.Header().Set("Cache-Control", "no-cache");
    // The type was taken from the bytes; a browser must not guess another.
    w.Header().Set("X-Content-Type-Options", "nosniff");
    // The headers have to be set before this call, which sends them with the status.
    w.WriteHeader(200);
    (void)w.Write(*pic);
  });
  m.Handle("PUT /api/v1/images/order", [&galleries](http::ResponseWriter& w, http::Request& r) {
    imageRequest req;
    // On false the handler stops, so a body that cannot be read changes no preferences.
    if (!readJSON(w, r, req)) return;
    replyImages(w, galleries.SetImageOrder(r.ctx, req.artist, req.album, req.ids));
  });
  m.Handle("POST /api/v1/images/remove", [&galleries](http::ResponseWriter& w, http::Request& r) {
    imageRequest req;
    if (!readJSON(w, r, req)) return;
    replyImages(w, galleries.RemoveImage(r.ctx, req.artist, req.album, req.id));
  });
  // Takes the names from the query, unlike the two routes above, which read them from a JSON body.
  m.Handle("DELETE /api/v1/images/prefs", [&galleries](http::ResponseWriter& w, http::Request& r) {
    replyImages(w, galleries.ResetImages(r.ctx, r.QueryValue("artist"), r.QueryValue("album")));
  });
  RegisterImageFinderRoutes(m, finder);
}

}  // namespace sumbra
