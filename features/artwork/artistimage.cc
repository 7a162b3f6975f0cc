// The artist-name normal form that keys and comparisons of artists use, the
// test of a usable downloaded picture, and the automatic search of artists'
// photos on Deezer and Wikidata.
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/base/crypto.h"
#include "core/base/encoding.h"
#include "core/base/filesystem.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/base/timefmt.h"
#include "core/httpclient/httpclient.h"
#include "core/msg/error.h"
#include "core/picture/picture.h"
#include "core/sqlite/sqlite.h"
#include "features/artwork/artistphotos.h"
#include "features/artwork/artwork.h"
#include "features/library/metadata.h"
#include "features/library/titles.h"
#include "features/online.h"

namespace sumbra {

namespace {

// Services send tiny or generic pictures for what they do not have.
constexpr size_t kSmallestImage = 1000;
// The grid of a placeholder's test, and how many of its samples must be
// light grey (85 %).
constexpr int kPlaceholderGrid = 32;
constexpr int kPlaceholderSamples = 871;

}  // namespace

std::string normalizeArtist(std::string_view name) {
  std::string s;
  s.reserve(name.size());
  for (char c : name) {
    if (c == '&') {
      s += " and ";
    } else {
      s += c;
    }
  }
  s = normalizeTitle(s);
  if (s.starts_with("the ")) s.erase(0, 4);
  std::erase(s, ' ');
  return s;
}

namespace {

enum class pictureVerdict { kUnreadable, kPlaceholder, kPicture };

// One look at the pixels answers both questions: a JPEG or PNG that the
// codecs refuse (one above their pixel budget included) is no picture, and
// one mostly light grey is a placeholder. Other formats are not decoded here.
pictureVerdict judgePicture(std::span<const uint8_t> bytes) {
  if (!picture::Known(bytes)) return pictureVerdict::kPicture;
  auto grid = picture::SampleGrid(bytes, kPlaceholderGrid);
  if (!grid) return pictureVerdict::kUnreadable;
  int grey = 0;
  for (const picture::RGB& p : grid->samples) {
    const int r = p.r, g = p.g, b = p.b;
    if (r >= 180 && r <= 245 && std::abs(g - r) < 10 && std::abs(b - g) < 10) ++grey;
  }
  return grey >= kPlaceholderSamples ? pictureVerdict::kPlaceholder : pictureVerdict::kPicture;
}

}  // namespace

bool isPlaceholder(std::span<const uint8_t> bytes) {
  return judgePicture(bytes) == pictureVerdict::kPlaceholder;
}

bool readablePicture(std::span<const uint8_t> bytes) {
  return judgePicture(bytes) != pictureVerdict::kUnreadable;
}

bool isImage(std::span<const uint8_t> bytes) {
  return bytes.size() > kSmallestImage && !pictureMIME(bytes).empty() &&
         judgePicture(bytes) == pictureVerdict::kPicture;
}

namespace {

// A stored photo is read whole; no service sends a larger one.
constexpr size_t kPhotoLimit = size_t(32) << 20;

// The names that stand for no one in particular, in normal form.
const std::unordered_set<std::string>& compilationArtistNames() {
  static const auto* names = [] {
    constexpr std::array<std::string_view, 20> kNames = {
        "various artists", "various",         "va",
        "artistes divers", "divers",          "verschiedene interpreten",
        "unknown artist",  "unknown",         "artiste inconnu",
        "no artist",       "sans artiste",    "original soundtrack",
        "soundtrack",      "bande originale", "original cast",
        "compilation",     "anonymous",       "anonyme",
        "traditional",     "traditionnel"};
    auto* set = new std::unordered_set<std::string>();
    for (std::string_view n : kNames) set->insert(normalizeArtist(n));
    return set;
  }();
  return *names;
}

// The kinds (P31) of a musical group and the occupations (P106) of a
// musician that make a Wikidata item an artist.
const std::unordered_set<std::string_view>& wikidataGroupKinds() {
  static const std::unordered_set<std::string_view> kinds = {"Q215380",    "Q2088357", "Q5741069",
                                                             "Q9212979",   "Q641066",  "Q56816954",
                                                             "Q105756498", "Q4438121"};
  return kinds;
}
const std::unordered_set<std::string_view>& wikidataArtistOccupations() {
  static const std::unordered_set<std::string_view> occupations = {
      "Q639669",   "Q177220",   "Q36834",   "Q488205",  "Q753110",  "Q855091",   "Q130857",
      "Q386854",   "Q584301",   "Q486748",  "Q1259917", "Q158852",  "Q2252262",  "Q806349",
      "Q1198887",  "Q2865819",  "Q245068",  "Q2405480", "Q1028181", "Q12800682", "Q1415090",
      "Q15981151", "Q55960555", "Q1643514", "Q1075651"};
  return occupations;
}

// The value of a claim ("mainsnak" → "datavalue" → "value"), null when the
// claim has none.
const Json* claimValue(const Json& claim) {
  return answer::Member(answer::Member(answer::Member(&claim, "mainsnak"), "datavalue"), "value");
}

// Whether one of the claims of a property names an item of `ids`.
bool claimsItemIn(const Json& claims, std::string_view property,
                  const std::unordered_set<std::string_view>& ids) {
  for (const Json& c : answer::List(&claims, property)) {
    const Json* v = claimValue(c);
    if (v == nullptr || !v->is_object()) continue;
    std::string id = answer::Text(v, "id");
    if (!id.empty() && ids.contains(id)) return true;
  }
  return false;
}

// The file name of an entity's first picture claim (P18), "" when it has
// none or its value is no text.
std::string pictureClaim(const Json* claims) {
  auto pictures = answer::List(claims, "P18");
  if (pictures.empty()) return "";
  const Json* v = claimValue(pictures.front());
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

// The addresses a user rejected; an absent, empty or unreadable list is
// empty.
std::vector<std::string> rejectedList(std::string_view text) {
  std::vector<std::string> out;
  auto j = ParseJSON(text);
  if (!j || !j->is_array()) return out;
  for (const Json& v : *j) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

bool holdsAddress(const std::vector<std::string>& list, std::string_view url) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& r) { return EqualFoldUnicode(r, url); });
}

bool hasBlank(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

}  // namespace

std::string artistKey(std::string_view name) {
  auto sum = Sha256(normalizeArtist(name));
  return HexEncode(std::span<const uint8_t>(sum.data(), 12));
}

bool isCompilationArtist(std::string_view name) {
  return compilationArtistNames().contains(normalizeArtist(name));
}

std::vector<std::string> artistNames(std::string_view name) {
  static const RE2 featuring{re2::StringPiece(featuringPattern.data(), featuringPattern.size())};
  static const RE2 inverted{
      re2::StringPiece(invertedNamePattern.data(), invertedNamePattern.size())};

  std::vector<std::string> out{std::string(TrimSpace(name))};
  std::vector<std::string> forms{normalizeArtist(out.front())};
  auto add = [&](std::string_view n) {
    std::string t(TrimSpace(n));
    if (t.empty()) return;
    std::string form = normalizeArtist(t);
    if (std::find(forms.begin(), forms.end(), form) != forms.end()) return;
    forms.push_back(std::move(form));
    out.push_back(std::move(t));
  };

  std::string s = out.front();
  RE2::Replace(&s, featuring, "");
  for (std::string_view sep : {"/", ";", " & ", " + ", " - "}) {
    size_t at = s.find(sep);
    if (at != std::string::npos && at > 0) s.resize(at);
  }
  s = std::string(TrimSpace(s));

  std::string first, second;
  if (RE2::FullMatch(s, inverted, &first, &second) && !hasBlank(second)) {
    add(second + " " + first);
  }
  size_t comma = s.find(',');
  add(comma != std::string::npos && comma > 0 ? std::string_view(s).substr(0, comma)
                                              : std::string_view(s));
  return out;
}

bool wikidataIsArtist(const Json& claims) {
  return claimsItemIn(claims, "P31", wikidataGroupKinds()) ||
         claimsItemIn(claims, "P106", wikidataArtistOccupations());
}

const Error& ErrArtistUnnamed() {
  static const Error e = msg::Wrap(msg::NotFound(), "artist.unnamed", "artiste sans nom");
  return e;
}

const Error& ErrArtistNoImage() {
  static const Error e =
      msg::Wrap(msg::NotFound(), "artist.noImage", "aucune image pour cet artiste");
  return e;
}

ArtistPhotos::ArtistPhotos(sqlite::DB& db, io::FileSystem& fs, Artwork& artwork, Online& online,
                           std::string dataDir, PreferredImageFn preferred, Clock& clock)
    : db_(db),
      fs_(fs),
      artwork_(artwork),
      online_(online),
      dataDir_(std::move(dataDir)),
      preferred_(std::move(preferred)),
      clock_(clock) {}

std::string ArtistPhotos::artistFile(const std::string& key) const {
  return JoinPath(JoinPath(dataDir_, "artists"), key + ".jpg");
}

std::vector<uint8_t> ArtistPhotos::readPhoto(const std::string& key) {
  auto bytes = fs_.ReadFile(artistFile(key), kPhotoLimit);
  if (!bytes) return {};
  return std::move(*bytes);
}

Status ArtistPhotos::writePhoto(const std::string& key, std::span<const uint8_t> bytes) {
  // Through a temporary and one rename: a photo cut by a crash would be
  // served for good, since a stored photo is never searched again.
  std::string file = artistFile(key);
  return writeFileIn(fs_, PathDir(file), PathBase(file), bytes);
}

std::vector<uint8_t> ArtistPhotos::preferredImage(const Ctx& ctx, std::string_view artist,
                                                  std::string_view album) {
  if (!preferred_) return {};
  return preferred_(ctx, artist, album);
}

std::mutex& ArtistPhotos::artistLock(const std::string& key) {
  std::lock_guard lock(locksMu_);
  auto& m = artistLocks_[key];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

bool ArtistPhotos::takeSlot(const Ctx& ctx) {
  // The hook wakes the waiters when ctx ends; it runs at once when ctx has
  // already ended, so it is set before the lock is taken.
  auto hook = ctx.OnDone([this] {
    std::lock_guard lock(slotsMu_);
    slotsCv_.notify_all();
  });
  std::unique_lock lock(slotsMu_);
  slotsCv_.wait(lock, [&] { return ctx.Done() || slotsInUse_ < kArtistSearchSlots; });
  if (ctx.Done()) return false;
  ++slotsInUse_;
  return true;
}

void ArtistPhotos::giveSlot() {
  {
    std::lock_guard lock(slotsMu_);
    --slotsInUse_;
  }
  slotsCv_.notify_all();
}

Result<std::vector<uint8_t>> ArtistPhotos::ArtistImage(const Ctx& ctx, std::string_view name,
                                                       bool online) {
  std::string_view artist = TrimSpace(name);
  if (artist.empty()) return ErrArtistUnnamed();
  if (auto pic = preferredImage(ctx, artist, ""); !pic.empty()) return pic;
  const std::string key = artistKey(artist);
  if (auto pic = readPhoto(key); !pic.empty()) return pic;
  if (online && !isCompilationArtist(artist) && shouldSearchArtist(ctx, key)) {
    if (auto pic = searchArtistImage(ctx, artist, key); !pic.empty()) return pic;
  }
  return artistAlbumArtwork(ctx, artist);
}

bool ArtistPhotos::shouldSearchArtist(const Ctx&, const std::string& key) {
  auto row = db_.QueryRow("SELECT status, checked FROM artist_images WHERE key = ?", key);
  if (!row) return Is(row.error(), sqlite::NoRows());
  // "found" without a file: the stored photo is gone.
  if (row->Text(0) == "found") return true;
  return UnixNow() - row->Int(1) > kArtistRecheckSeconds;
}

std::vector<uint8_t> ArtistPhotos::searchArtistImage(const Ctx& ctx, std::string_view name,
                                                     const std::string& key) {
  std::lock_guard artistLocked(artistLock(key));
  // The search this one waited for may have stored it.
  if (auto pic = readPhoto(key); !pic.empty()) return pic;
  if (!shouldSearchArtist(ctx, key)) return {};
  if (!takeSlot(ctx)) return {};
  struct SlotBack {
    ArtistPhotos* self;
    ~SlotBack() { self->giveSlot(); }
  } slotBack{this};

  std::vector<std::string> rejected;
  if (auto row = db_.QueryRow("SELECT rejected FROM artist_images WHERE key = ?", key)) {
    rejected = rejectedList(row->Text(0));
  }

  bool failed = false;
  std::vector<uint8_t> taken;
  std::string source, url;
  using Source = Result<std::string> (ArtistPhotos::*)(const Ctx&, std::string_view);
  const std::pair<const char*, Source> sources[] = {{"deezer", &ArtistPhotos::deezerArtist},
                                                    {"wikidata", &ArtistPhotos::wikidataArtist}};
  for (const std::string& variant : artistNames(name)) {
    for (const auto& [sourceName, ask] : sources) {
      if (ctx.Done()) break;
      auto address = (this->*ask)(ctx, variant);
      if (!address) {
        failed = true;
        continue;
      }
      if (address->empty() || holdsAddress(rejected, *address)) continue;
      // The service chose the address: it passes the guard.
      FetchResult r = online_.fetchAnswered(ctx, *address, photoPlaces());
      if (!r) {
        failed = true;
        continue;
      }
      std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(r.body.data()),
                                     r.body.size());
      if (isImage(bytes)) {
        taken.assign(bytes.begin(), bytes.end());
        source = sourceName;
        url = *address;
        break;
      }
    }
    if (!taken.empty() || ctx.Done()) break;
  }
  if (ctx.Done()) return {};
  // A transient failure must not hide the artist for a month.
  if (taken.empty() && failed) return {};

  std::string status = "missing";
  if (!taken.empty()) {
    if (Status st = writePhoto(key, taken); st) {
      status = "found";
    } else {
      log::Default().Warn("photo d'artiste non écrite",
                          {{"file", artistFile(key)}, {"err", st.error().Text()}});
    }
  }
  // Not bound to the request: the outcome is kept even when the client has
  // gone meanwhile.
  (void)db_.Exec(
      "INSERT INTO artist_images (key, name, status, source, url, checked) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(key) DO UPDATE SET name = excluded.name, "
      "status = excluded.status, source = excluded.source, url = excluded.url, "
      "checked = excluded.checked",
      key, std::string(name), status, source, url, UnixNow());
  if (status != "found") return {};
  return taken;
}

Result<std::string> ArtistPhotos::deezerArtist(const Ctx& ctx, std::string_view name) {
  const std::string& api = online_.services().deezerAPI;
  if (api.empty()) return std::string();
  const std::string url = api + "/search/artist?limit=10&q=" + httpclient::QueryEscape(name);
  // The service answers its quota with code 4; it is asked again after 1 s
  // and after 2 s more.
  constexpr std::chrono::seconds kQuotaWaits[] = {std::chrono::seconds(1), std::chrono::seconds(2)};
  Json j;
  for (size_t retry = 0;; ++retry) {
    j = Json();
    if (Status st = online_.fetchJSON(ctx, url, {}, j); !st) return st.error();
    const Json* err = answer::Member(&j, "error");
    if (err == nullptr || err->is_null()) break;
    if (answer::Int(err, "code") == 4 && retry < std::size(kQuotaWaits)) {
      if (clock_.WaitFor(ctx, kQuotaWaits[retry]) == Waited::kCancelled) return ctx.Err();
      continue;
    }
    return msg::New("colon", "%1$@ : %2$@", std::string("Deezer"), answer::Text(err, "message"));
  }

  const std::string wanted = normalizeArtist(name);
  std::string best;
  int64_t bestFans = 0;
  for (const Json& a : answer::List(&j, "data")) {
    std::string picture = answer::Text(&a, "picture_xl");
    // An artist without picture has an address of an empty name.
    if (picture.empty() || picture.find("/artist//") != std::string::npos) continue;
    if (normalizeArtist(answer::Text(&a, "name")) != wanted) continue;
    int64_t fans = answer::Int(&a, "nb_fan").value_or(0);
    if (best.empty() || fans > bestFans) {
      best = std::move(picture);
      bestFans = fans;
    }
  }
  return best;
}

std::string ArtistPhotos::commonsFile(std::string_view fileName) const {
  std::string name(fileName);
  std::replace(name.begin(), name.end(), ' ', '_');
  return online_.services().commonsAPI + "/wiki/Special:FilePath/" + httpclient::PathEscape(name);
}

Result<std::string> ArtistPhotos::wikidataArtist(const Ctx& ctx, std::string_view name) {
  const std::string& api = online_.services().wikidataAPI;
  // Without Commons, a file name leads nowhere.
  if (api.empty() || online_.services().commonsAPI.empty()) return std::string();
  Json found;
  if (Status st = online_.fetchJSON(
          ctx,
          api +
              "/w/api.php?action=wbsearchentities&format=json&type=item&limit=7&language=en&"
              "uselang=en&search=" +
              httpclient::QueryEscape(name),
          {}, found);
      !st)
    return st.error();
  const std::string wanted = normalizeArtist(name);
  std::vector<std::string> ids;
  for (const Json& r : answer::List(&found, "search")) {
    std::string id = answer::Text(&r, "id");
    if (id.empty()) continue;
    if (normalizeArtist(answer::Text(&r, "label")) == wanted ||
        normalizeArtist(answer::Text(answer::Member(&r, "match"), "text")) == wanted) {
      ids.push_back(std::move(id));
    }
  }
  if (ids.empty()) return std::string();

  std::string joined;
  for (const std::string& id : ids) joined += (joined.empty() ? "" : "|") + id;
  Json entities;
  if (Status st =
          online_.fetchJSON(ctx,
                            api + "/w/api.php?action=wbgetentities&format=json&props=claims&ids=" +
                                httpclient::QueryEscape(joined),
                            {}, entities);
      !st)
    return st.error();
  const Json* all = answer::Member(&entities, "entities");
  for (const std::string& id : ids) {
    const Json* claims = answer::Member(answer::Member(all, id), "claims");
    if (claims == nullptr || answer::List(claims, "P18").empty()) continue;
    if (!wikidataIsArtist(*claims)) continue;
    std::string file = pictureClaim(claims);
    if (!file.empty()) return commonsFile(file) + "?width=1000";
  }
  return std::string();
}

Status ArtistPhotos::RejectArtistImage(const Ctx&, std::string_view name) {
  const std::string key = artistKey(name);
  std::string url;
  std::vector<std::string> rejected;
  if (auto row = db_.QueryRow("SELECT url, rejected FROM artist_images WHERE key = ?", key)) {
    url = row->Text(0);
    rejected = rejectedList(row->Text(1));
  }
  if (!url.empty() && !holdsAddress(rejected, url)) rejected.push_back(url);
  (void)fs_.Remove(artistFile(key));
  Json list = Json::array();
  for (const std::string& r : rejected) list.push_back(r);
  auto st = db_.Exec(
      "INSERT INTO artist_images (key, name, status, source, url, checked, rejected) "
      "VALUES (?, ?, 'missing', '', '', 0, ?) ON CONFLICT(key) DO UPDATE SET "
      "status = 'missing', source = '', url = '', checked = 0, rejected = excluded.rejected",
      key, std::string(TrimSpace(name)), DumpJSON(list));
  if (!st) return st.error();
  return Ok();
}

Result<std::vector<uint8_t>> ArtistPhotos::artistAlbumArtwork(const Ctx& ctx,
                                                              std::string_view name) {
  // One track per album: its first with an embedded picture, else its first.
  std::vector<int64_t> ids;
  {
    auto rows = db_.Query(
        "SELECT COALESCE(MIN(CASE WHEN has_artwork <> 0 THEN id END), MIN(id)) FROM tracks "
        "WHERE media_type = 'audio' AND sort_artist = ? COLLATE UNICASE "
        "GROUP BY album COLLATE UNICASE "
        "ORDER BY MAX(has_artwork <> 0) DESC, MIN(year) DESC LIMIT 12",
        std::string(name));
    if (!rows) return rows.error();
    for (;;) {
      auto more = rows->Next();
      if (!more || !*more) break;
      if (!rows->IsNull(0)) ids.push_back(rows->Int(0));
    }
  }
  for (int64_t id : ids) {
    if (auto pic = artwork_.Picture(ctx, id)) return std::move(pic->bytes);
  }
  return ErrArtistNoImage();
}

}  // namespace sumbra
