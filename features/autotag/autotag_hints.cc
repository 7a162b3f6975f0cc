// The guesses of which album a group of tracks is, from their tags and the
// names of their folders. Paths may be Windows paths: "/" and "\" both
// separate their elements.
#include <re2/re2.h>

#include <cctype>
#include <map>
#include <string>
#include <unordered_map>

#include "core/base/text.h"
#include "features/artwork/artwork.h"
#include "features/autotag/autotag.h"
#include "features/library/collate.h"
#include "features/library/library.h"

namespace sumbra {

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// "C:" in front of a Windows path.
size_t volumeLength(std::string_view p) {
  return p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' ? 2 : 0;
}

// The last element; a root gives its separator and an empty path ".".
std::string_view lastElement(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && isSeparator(p.back())) p.remove_suffix(1);
  p.remove_prefix(volumeLength(p));
  size_t at = p.find_last_of("/\\");
  if (at != std::string_view::npos) p.remove_prefix(at + 1);
  return p.empty() ? std::string_view("/") : p;
}

const RE2& folderYear() {
  static const RE2 re{re2::StringPiece(folderYearPattern.data(), folderYearPattern.size())};
  return re;
}

int number(const std::string& digits) { return std::stoi(digits); }

}  // namespace

std::string pathParent(std::string_view p) {
  const size_t vol = volumeLength(p);
  size_t i = p.size();
  while (i > vol && !isSeparator(p[i - 1])) --i;
  std::string_view dir = p.substr(vol, i - vol);
  if (dir.empty()) return std::string(p.substr(0, vol)) + ".";
  size_t end = dir.size();
  while (end > 1 && isSeparator(dir[end - 1])) --end;
  return std::string(p.substr(0, vol)) + std::string(dir.substr(0, end));
}

void to_json(Json& j, const AutoTagHints& h) {
  j = Json{{"artist", h.artist}, {"album", h.album}};
  if (h.year != 0) j["year"] = h.year;
}

FolderHints folderHints(std::string_view folder) {
  std::string albumFolder(folder);
  std::string name(lastElement(albumFolder));
  if (isDiscFolder(name)) {
    albumFolder = pathParent(albumFolder);
    name = std::string(lastElement(albumFolder));
  }
  FolderHints out;
  out.artist = std::string(lastElement(pathParent(albumFolder)));

  // The groups: a leading year and the rest, or the name and a year in
  // brackets after it.
  std::string lead, rest, head, trail;
  if (RE2::FullMatch(name, folderYear(), &lead, &rest, &head, &trail)) {
    if (!lead.empty()) {
      out.year = number(lead);
      name = rest;
    } else {
      out.year = number(trail);
      name = head;
    }
  }
  name = std::string(TrimSpace(name));

  if (size_t dash = name.find(" - "); dash != std::string::npos) {
    out.artist = std::string(TrimSpace(std::string_view(name).substr(0, dash)));
    out.album = std::string(TrimSpace(std::string_view(name).substr(dash + 3)));
    if (RE2::FullMatch(out.album, folderYear(), &lead, &rest, &head, &trail) && !lead.empty()) {
      out.album = std::string(TrimSpace(rest));
      out.year = number(lead);
    }
    return out;
  }
  out.album = name;
  // A name alone, a drive's root or the upload folder names no artist.
  if (out.artist == "." || out.artist == "\\" || out.artist == "/" || out.artist == "Importés") {
    out.artist.clear();
  }
  return out;
}

std::string majority(const std::vector<std::string>& values) {
  struct group {
    std::string first;
    int count = 0;
  };
  std::vector<group> groups;
  std::unordered_map<std::string, size_t> byKey;
  for (const std::string& v : values) {
    std::string_view trimmed = TrimSpace(v);
    if (trimmed.empty()) continue;
    auto [it, added] = byKey.try_emplace(fold(trimmed), groups.size());
    if (added) groups.push_back({std::string(trimmed), 0});
    ++groups[it->second].count;
  }
  const group* best = nullptr;
  for (const group& g : groups) {
    if (best == nullptr || g.count > best->count) best = &g;
  }
  return best == nullptr ? "" : best->first;
}

AutoTagHints autoTagHints(const std::vector<Track>& tracks) {
  std::vector<std::string> tagArtists, tagAlbums, folderArtists, folderAlbums;
  std::map<int, int> votes;  // year → votes, smaller years first
  for (const Track& t : tracks) {
    tagArtists.push_back(!t.albumArtist.empty() ? t.albumArtist : t.artist);
    tagAlbums.push_back(t.album);
    FolderHints f = folderHints(pathParent(t.FilePath()));
    folderArtists.push_back(f.artist);
    folderAlbums.push_back(f.album);
    int vote = t.year > 0 ? t.year : f.year;
    if (vote > 0) ++votes[vote];
  }
  AutoTagHints h;
  h.artist = majority(tagArtists);
  if (h.artist.empty()) h.artist = majority(folderArtists);
  h.album = majority(tagAlbums);
  if (h.album.empty()) h.album = majority(folderAlbums);
  int most = 0;
  for (const auto& [year, count] : votes) {
    if (count > most) {
      most = count;
      h.year = year;
    }
  }
  return h;
}

}  // namespace sumbra
