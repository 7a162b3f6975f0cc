// The album suspects, computed afresh from the tracks at each request. Titles
// are compared only within one folder or one artist, never across the whole
// library, so the list stays about as cheap as one pass over the rows.
#include "features/autotag/albumsuspects.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <numeric>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/msg/msg_json.h"
#include "core/sqlite/sqlite.h"
#include "features/artwork/artwork.h"
#include "features/autotag/autotag.h"
#include "features/autotag/musicbrainz.h"
#include "features/library/collate.h"
#include "features/library/titles.h"

namespace sumbra {

namespace {

// Separates the parts of a suspect key: the kind from the folder, or the kind from the artist and
// the artist from the titles. Saved dismissals are matched against whole keys, so another
// character here would orphan them.
constexpr char kUnit = '\x1f';
constexpr char kRecord = '\x1e';
// The folder uploads land in: its tracks are sorted out by the importer.
constexpr std::string_view kUploadFolder = "Importés";
constexpr std::string_view kVariousArtists = "Various Artists";

// The pattern is compiled once, on the first call, and shared by later ones; the two functions
// below work the same way.
const RE2& junkName() {
  static const RE2 re{re2::StringPiece(junkNamePattern.data(), junkNamePattern.size())};
  return re;
}
const RE2& audiobookName() {
  static const RE2 re{
      re2::StringPiece(audiobookFolderPattern.data(), audiobookFolderPattern.size())};
  return re;
}
const RE2& discFolder() {
  static const RE2 re{re2::StringPiece(discFolderPattern.data(), discFolderPattern.size())};
  return re;
}

// The last element of a folder ("/" and "\" both separate them).
std::string_view folderName(std::string_view p) {
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  // Trailing separators are already gone, so "a/b/" gives "b", while "/" alone gives an empty
  // name.
  size_t at = p.find_last_of("/\\");
  return at == std::string_view::npos ? p : p.substr(at + 1);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", two bytes long,
// counts as one.
size_t codePointCount(std::string_view s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

msg::Msg kindMsg(std::string_view kind) {
  if (kind == "folder") {
    return msg::MakeV("suspect.folder", "un même dossier, plusieurs titres d'album", {});
  }
  if (kind == "split") {
    return msg::MakeV("suspect.split", "album éclaté entre plusieurs artistes", {});
  }
  // Any kind other than the two above gets the spelling text.
  return msg::MakeV("suspect.spelling", "titres d'album presque identiques", {});
}

// What nearlySameAlbum needs of a title, worked out once per variant: an
// artist with a thousand albums compares half a million pairs.
struct titleForm {
  std::string normal;
  std::string digits;
  size_t points = 0;
  // Chooses the limit in countsApart: one non-ASCII byte in the normalized title is enough to
  // clear it.
  bool ascii = true;
  // Bytes counted by their low five bits.
  std::array<uint32_t, 32> bytes{};
};

titleForm formOf(std::string_view title) {
  titleForm f{.normal = normalizeTitle(title)};
  // Digits and length are taken from the normalized title, since editDistance is run on that form
  // too.
  f.digits = digitsOf(f.normal);
  f.points = codePointCount(f.normal);
  for (char c : f.normal) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) f.ascii = false;
    ++f.bytes[b & 31];
  }
  return f;
}

// Whether the byte counts alone already put two forms more than two edits
// apart. A substitution changes the counts by at most two per byte of the
// two code points, an insertion or a deletion by one per byte, a
// transposition not at all; merging bytes into fewer counts only lowers the
// difference.
bool countsApart(const titleForm& a, const titleForm& b) {
  uint64_t diff = 0;
  for (size_t i = 0; i < a.bytes.size(); ++i) {
    // The counts are unsigned, so the smaller is taken from the larger to keep the difference from
    // wrapping.
    diff += a.bytes[i] > b.bytes[i] ? a.bytes[i] - b.bytes[i] : b.bytes[i] - a.bytes[i];
  }
  // Two substitutions shift the counts by at most 2 x 2 = 4 when each code point is one byte, and
  // by 2 x (4 + 4) = 16 when each may take four.
  return diff > (a.ascii && b.ascii ? 4u : 16u);
}

// The tests run from cheap to costly, and editDistance comes last because an artist's variants are
// compared pair by pair. Each form must have been built from the title it is passed with.
bool nearlySame(std::string_view a, const titleForm& fa, std::string_view b, const titleForm& fb) {
  // Identical titles are no spelling difference. Titles that differ but normalize alike do count,
  // unless nothing is left of them after normalizing.
  if (a == b) return false;
  if (fa.normal == fb.normal) return !fa.normal.empty();
  // Titles whose numbers differ stay apart however close the letters are, so "Live Sessions 1" and
  // "Live Sessions 2" are not a pair.
  if (fa.digits != fb.digits) return false;
  const size_t m = std::min(fa.points, fb.points);
  if (m < 8) return false;
  // The distance is at least the difference of the lengths.
  const size_t gap = std::max(fa.points, fb.points) - m;
  // Two edits are accepted only from 12 code points up, so lengths of 11 and 13 can be refused
  // here without measuring the distance.
  if (gap > 2 || (gap == 2 && m < 12) || countsApart(fa, fb)) return false;
  const int d = editDistance(fa.normal, fb.normal);
  return d == 1 || (d == 2 && m >= 12);
}

std::pair<std::string_view, std::string_view> byArtistAlbum(const suspectTrack& t) {
  return {t.sortArtist, t.album};
}
// The empty album makes variantsOf group by artist alone. Both key functions return views into the
// track, which must outlive them.
std::pair<std::string_view, std::string_view> byArtist(const suspectTrack& t) {
  return {t.sortArtist, {}};
}

struct pairHash {
  size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
    std::hash<std::string_view> h;
    // The factor makes the hash depend on which half is the artist and which the album.
    return h(p.first) * 31 + h(p.second);
  }
};

// The folder and split suspects of one folder's tracks; the tracks whose
// tags the fix changes are marked handled.
void folderSuspects(const std::string& dir, const std::vector<const suspectTrack*>& tracks,
                    std::vector<bool>& handled, const suspectTrack* base,
                    std::vector<AlbumSuspect>& out) {
  std::vector<SuspectVariant> variants = variantsOf(tracks, byArtistAlbum);
  std::vector<std::string_view> albums;
  std::vector<std::string> artists;
  for (const SuspectVariant& v : variants) {
    // Albums are told apart by exact spelling but artists by folded form, so artist spellings that
    // fold alike do not make a split.
    if (std::find(albums.begin(), albums.end(), v.album) == albums.end()) albums.push_back(v.album);
    std::string a = fold(v.artist);
    if (std::find(artists.begin(), artists.end(), a) == artists.end()) {
      artists.push_back(std::move(a));
    }
  }
  AlbumSuspect s;
  // The tracks whose `field` differs from the proposed `value` are the fix's:
  // they take the value, and are handled.
  auto propose = [&](std::string kind, std::string suspectTrack::*field, const char* tag,
                     const std::string& value) {
    s.kind = std::move(kind);
    for (const suspectTrack* t : tracks) {
      if (t->*field != value) {
        s.ids.push_back(t->id);
        // The pointer difference is the track's index in the full list, so every track here must
        // point into the array that starts at base.
        handled[static_cast<size_t>(t - base)] = true;
      }
    }
    s.reasonMsg = kindMsg(s.kind);
    // The action copies the ids and the reason, so it has to be built after the loop and after
    // reasonMsg is set.
    s.actions.push_back(PlanAction{
        .type = "tags", .ids = s.ids, .set = Json{{tag, value}}, .reason = s.reasonMsg.French()});
  };
  // Variants are artist and album pairs, so two titles each credited to the same two artists
  // already make four and are refused. The first variant has the most tracks, and its title
  // becomes the proposal.
  if (albums.size() >= 2 && variants.size() <= 3 && similarTitles(variants)) {
    s.proposed = {.artist = variants[0].artist, .album = variants[0].album};
    propose("folder", &suspectTrack::album, "album", s.proposed.album);
  } else if (albums.size() == 1 && artists.size() >= 2) {
    std::vector<SuspectVariant> byArtists = variantsOf(tracks, byArtist);
    // With two artists of 7 and 3 tracks the one with 7 is proposed; from three artists up none is
    // preferred and the collective name is used.
    s.proposed = {
        .artist = byArtists.size() >= 3 ? std::string(kVariousArtists) : byArtists[0].artist,
        .album = variants[0].album};
    propose("split", &suspectTrack::albumArtist, "albumArtist", s.proposed.artist);
  } else {
    // Nothing has been marked handled at this point, so these tracks all go on to the artist pass.
    return;
  }
  // The folder must be set before finishSuspect, which derives the key and the audiobook folder
  // from it.
  s.folder = dir;
  s.variants = std::move(variants);
  out.push_back(finishSuspect(std::move(s)));
}

// The spelling suspects of one artist's tracks.
void spellingSuspects(const std::vector<const suspectTrack*>& tracks,
                      std::vector<AlbumSuspect>& out) {
  // The group shares a folded artist, but the variants keep the exact spelling, so one title can
  // appear under several of them.
  std::vector<SuspectVariant> variants = variantsOf(tracks, byArtistAlbum);
  if (variants.size() < 2) return;
  std::vector<titleForm> forms;
  forms.reserve(variants.size());
  for (const SuspectVariant& v : variants) forms.push_back(formOf(v.album));

  std::vector<bool> clustered(variants.size(), false);
  // Variants come most frequent first, so each cluster starts from its commonest title. The others
  // are compared with that title only, not with each other: a title close to a member but not to
  // the start stays out.
  for (size_t i = 0; i < variants.size(); ++i) {
    if (clustered[i]) continue;
    std::vector<size_t> cluster{i};
    for (size_t k = i + 1; k < variants.size(); ++k) {
      if (!clustered[k] && nearlySame(variants[i].album, forms[i], variants[k].album, forms[k])) {
        cluster.push_back(k);
        clustered[k] = true;
      }
    }
    clustered[i] = true;
    if (cluster.size() < 2) continue;

    AlbumSuspect s{.kind = "spelling"};
    s.proposed = {.artist = variants[i].artist, .album = variants[i].album};
    for (const suspectTrack* t : tracks) {
      // Tracks that already carry the proposed title need no change and are left out of the ids,
      // though their variant is still listed.
      if (t->album == s.proposed.album) continue;
      bool other = std::any_of(cluster.begin() + 1, cluster.end(),
                               [&](size_t k) { return variants[k].album == t->album; });
      if (other) s.ids.push_back(t->id);
    }
    // The starting variant goes in first, and suspectKey takes the artist from that first entry.
    for (size_t k : cluster) s.variants.push_back(variants[k]);
    s.reasonMsg = kindMsg(s.kind);
    s.actions.push_back(PlanAction{.type = "tags",
                                   .ids = s.ids,
                                   .set = Json{{"album", s.proposed.album}},
                                   .reason = s.reasonMsg.French()});
    out.push_back(finishSuspect(std::move(s)));
  }
}

}  // namespace

bool isJunkName(std::string_view name) {
  // The whole name has to match the pattern; a match on part of it is not enough.
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), junkName());
}

void to_json(Json& j, const SuspectVariant& v) {
  j = Json{{"artist", v.artist}, {"album", v.album}, {"count", v.count}};
  if (!v.ids.empty()) j["ids"] = v.ids;
}

void to_json(Json& j, const AlbumSuspect& s) {
  j = Json{{"kind", s.kind}};
  if (!s.folder.empty()) j["folder"] = s.folder;
  j["variants"] = s.variants;
  j["proposed"] = s.proposed;
  j["ids"] = s.ids;
  msg::PutText(j, "reason", s.reason, s.reasonMsg);
  j["actions"] = s.actions;
  j["key"] = s.key;
  // The flags and the audiobook folder are written only when set, so a reader must take a missing
  // field as false or empty.
  if (s.dismissed) j["dismissed"] = true;
  if (s.junkTags) j["junkTags"] = true;
  if (!s.audiobookFolder.empty()) j["audiobookFolder"] = s.audiobookFolder;
}

std::vector<SuspectVariant> variantsOf(const std::vector<const suspectTrack*>& tracks,
                                       variantKey key) {
  std::vector<SuspectVariant> out;
  // The keys are views into the tracks' strings, not into `out`, so they stay valid when `out`
  // grows and moves its elements.
  std::unordered_map<std::pair<std::string_view, std::string_view>, size_t, pairHash> index;
  for (const suspectTrack* t : tracks) {
    auto k = key(*t);
    // The index stored is the place the new variant is about to take, so it must be read before
    // the push below.
    auto [at, added] = index.try_emplace(k, out.size());
    if (added) {
      out.push_back({.artist = std::string(k.first), .album = std::string(k.second)});
    }
    SuspectVariant& v = out[at->second];
    ++v.count;
    v.ids.push_back(t->id);
  }
  // Equal counts keep the order of first appearance: counts of 2, 5, 2 become 5, then the first 2,
  // then the last. Callers rely on the commonest variant being at the front.
  std::stable_sort(out.begin(), out.end(), [](const SuspectVariant& a, const SuspectVariant& b) {
    return a.count > b.count;
  });
  return out;
}

bool similarTitles(const std::vector<SuspectVariant>& variants) {
  // Also keeps begin() + 1 below from stepping past the end of an empty list.
  if (variants.empty()) return true;
  const std::string& first = variants[0].album;
  return std::all_of(variants.begin() + 1, variants.end(), [&](const SuspectVariant& v) {
    // Each title is measured against the commonest one only, and either test is enough.
    return nearlySameAlbum(v.album, first) || titleSimilarity(v.album, first) >= 0.6;
  });
}

bool nearlySameAlbum(std::string_view a, std::string_view b) {
  // Returns before the two forms are built; spellingSuspects avoids this function and reuses
  // stored forms instead.
  if (a == b) return false;
  return nearlySame(a, formOf(a), b, formOf(b));
}

// The digits are run together without separators: "Vol. 2 (1999)" gives "21999".
std::string digitsOf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

// Call it last: kind, folder, variants and reasonMsg must already be filled in, as the remaining
// fields are derived from them.
AlbumSuspect finishSuspect(AlbumSuspect s) {
  s.reason = s.reasonMsg.French();
  s.key = suspectKey(s);
  if (!s.folder.empty()) s.audiobookFolder = audiobookFolder(s.folder);
  if (s.kind == "split") {
    size_t junk = static_cast<size_t>(
        std::count_if(s.variants.begin(), s.variants.end(),
                      [](const SuspectVariant& v) { return isJunkName(v.artist); }));
    // True when at least half of the variants have a junk artist: 1 of 2 or 2 of 3 is enough, 1 of
    // 3 is not. Variants are counted, not tracks.
    s.junkTags = junk * 2 >= s.variants.size();
  }
  return s;
}

std::string suspectKey(const AlbumSuspect& s) {
  // The titles are left out, so a dismissed folder stays dismissed when its tags change. The kind
  // comes first, so a folder can have one dismissal per kind.
  if (!s.folder.empty()) return s.kind + kUnit + s.folder;
  std::string key = s.kind + kUnit;
  if (!s.variants.empty()) key += fold(s.variants[0].artist);
  key += kUnit;
  std::vector<std::string> albums;
  for (const SuspectVariant& v : s.variants) albums.push_back(fold(v.album));
  // Sorted so that the key does not change when the track counts reorder the variants.
  std::sort(albums.begin(), albums.end());
  for (size_t i = 0; i < albums.size(); ++i) {
    if (i > 0) key += kRecord;
    key += albums[i];
  }
  return key;
}

// Climbs from the folder itself towards the root and returns the path of the nearest one whose
// name matches, or an empty string.
std::string audiobookFolder(std::string_view folder) {
  std::string p(folder);
  while (!p.empty() && p != "." && p != "\\") {
    std::string_view name = folderName(p);
    if (RE2::FullMatch(re2::StringPiece(name.data(), name.size()), audiobookName())) return p;
    std::string parent = pathParent(p);
    // A root that is its own parent would otherwise keep the loop going forever.
    if (parent == p) break;
    p = std::move(parent);
  }
  return "";
}

std::string albumDir(std::string_view path) {
  std::string dir = pathParent(path);
  std::string_view name = folderName(dir);
  // A disc folder gives way to the folder above it, so the discs of one album are grouped
  // together. Only one level is removed.
  if (RE2::FullMatch(re2::StringPiece(name.data(), name.size()), discFolder())) {
    dir = pathParent(dir);
  }
  return dir;
}

std::vector<AlbumSuspect> suspectsOf(const std::vector<suspectTrack>& tracks) {
  std::vector<AlbumSuspect> out;
  const suspectTrack* base = tracks.data();
  std::vector<bool> handled(tracks.size(), false);

  // Folders in byte order; a stable sort keeps each folder's tracks in the
  // order read.
  std::vector<size_t> order(tracks.size());
  // Indices are sorted rather than the tracks, because `handled` and `base` depend on each track's
  // original position.
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return tracks[a].dir < tracks[b].dir; });
  std::vector<const suspectTrack*> group;
  for (size_t i = 0; i < order.size();) {
    size_t end = i;
    const std::string& dir = tracks[order[i]].dir;
    group.clear();
    while (end < order.size() && tracks[order[end]].dir == dir)
      group.push_back(&tracks[order[end++]]);
    // Must come before the `continue`, or a skipped folder would be visited again without end.
    i = end;
    // A single track cannot disagree with itself. Tracks skipped here are not handled, so they
    // still take part in the artist pass.
    if (group.size() < 2 || folderName(dir) == kUploadFolder) continue;
    folderSuspects(dir, group, handled, base, out);
  }

  // The artist pass, over what no folder suspect already fixes.
  std::vector<std::string> artists(tracks.size());
  std::vector<size_t> rest;
  for (size_t i = 0; i < tracks.size(); ++i) {
    // Only tracks whose tags a folder fix would change are skipped; those that already hold the
    // proposed value are still compared.
    if (handled[i]) continue;
    // Folded once per track, since the sort and the grouping below both compare these strings
    // repeatedly.
    artists[i] = fold(tracks[i].sortArtist);
    rest.push_back(i);
  }
  std::stable_sort(rest.begin(), rest.end(),
                   [&](size_t a, size_t b) { return artists[a] < artists[b]; });
  for (size_t i = 0; i < rest.size();) {
    size_t end = i;
    const std::string& artist = artists[rest[i]];
    group.clear();
    while (end < rest.size() && artists[rest[end]] == artist) group.push_back(&tracks[rest[end++]]);
    i = end;
    spellingSuspects(group, out);
  }
  return out;
}

Suspects::Suspects(sqlite::DB& db, Libraries& libraries) : db_(db), libraries_(libraries) {}

Result<std::vector<AlbumSuspect>> Suspects::albumSuspects(const Ctx&) {
  auto q = db_.Query(
      "SELECT id, artist, album_artist, album, sort_artist, "
      "CASE WHEN file_path <> '' THEN file_path ELSE path END FROM tracks "
      "WHERE media_type = 'audio' AND content = 'music' AND album <> ''");
  if (!q) return q.error();
  std::vector<suspectTrack> tracks;
  for (;;) {
    auto has = q->Next();
    // A failed read discards the rows gathered so far and returns the error, rather than suspects
    // drawn from part of the library.
    if (!has) return has.error();
    if (!*has) break;
    tracks.push_back(suspectTrack{.id = q->Int(0),
                                  .artist = q->Text(1),
                                  .albumArtist = q->Text(2),
                                  .album = q->Text(3),
                                  .sortArtist = q->Text(4),
                                  .dir = albumDir(q->TextView(5))});
  }
  // The list is complete before this call, which keeps pointers into it; the suspects hold their
  // own strings and outlive it.
  return suspectsOf(tracks);
}

std::unordered_set<std::string> Suspects::dismissedSuspects(const Ctx&) {
  // A filter only: when the dismissals cannot be read, every suspect shows.
  std::unordered_set<std::string> out;
  constexpr std::string_view prefix = "suspect:";
  auto q = db_.Query("SELECT key FROM content_dismissed WHERE key LIKE ?", "suspect:%");
  if (!q) return out;
  for (;;) {
    auto has = q->Next();
    // An error ends the loop just as the last row does, and the keys read up to then still apply.
    if (!has || !*has) break;
    std::string_view key = q->TextView(0);
    // The prefix is cut off so that what remains can be compared directly with the key from
    // suspectKey.
    if (key.size() >= prefix.size()) out.emplace(key.substr(prefix.size()));
  }
  return out;
}

Result<std::vector<AlbumSuspect>> Suspects::AlbumSuspects(const Ctx& ctx, bool includeDismissed) {
  auto suspects = albumSuspects(ctx);
  if (!suspects) return suspects.error();
  std::unordered_set<std::string> dismissed = dismissedSuspects(ctx);
  std::vector<AlbumSuspect> out;
  out.reserve(suspects->size());
  for (AlbumSuspect& s : *suspects) {
    // The key is read before the suspect is moved out below. Dismissed suspects that are asked for
    // keep this flag, so the caller can tell them apart.
    s.dismissed = dismissed.contains(s.key);
    if (!s.dismissed || includeDismissed) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace sumbra
