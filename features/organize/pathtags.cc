#include "features/organize/pathtags.h"

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <vector>

#include "core/base/path.h"
#include "features/library/library.h"
#include "features/library/tagfields.h"
#include "features/model.h"
#include "features/organize/edit.h"
#include "features/organize/pathpattern.h"
#include "features/tasks.h"

namespace sumbra {
namespace {

// Runs of white space made one space, the ends trimmed.
std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool space = false;
  for (size_t i = 0; i < s.size();) {
    int32_t at = static_cast<int32_t>(i);
    UChar32 c = 0;
    U8_NEXT(s.data(), at, static_cast<int32_t>(s.size()), c);
    std::string_view ch = s.substr(i, static_cast<size_t>(at) - i);
    i = static_cast<size_t>(at);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out.append(ch);
  }
  return out;
}

// A number the path proposes: decimal digits reading above 0.
std::optional<int64_t> PathNumber(const std::string& s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 1) return std::nullopt;
  return v;
}

}  // namespace

pathMatch parsePath(const re2::RE2& re, std::string_view path, bool underscores) {
  std::string p(path.substr(0, path.size() - PathExt(path, kAnySlash).size()));
  std::replace(p.begin(), p.end(), '\\', '/');
  const int n = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n) + 1);
  pathMatch out;
  if (!re.Match(p, 0, p.size(), RE2::UNANCHORED, groups.data(), n + 1)) return out;
  out.matched = true;
  for (const auto& [name, index] : re.NamedCapturingGroups()) {
    std::string v(groups[static_cast<size_t>(index)]);
    if (v.empty()) continue;
    if (underscores) std::replace(v.begin(), v.end(), '_', ' ');
    out.values[name] = CollapseSpace(v);
  }
  return out;
}

TrackChanges pathChanges(const std::map<std::string, std::string>& values, bool only_empty,
                         const Track& t) {
  TrackChanges c;
  for (const tagField& f : tagFieldTable) {
    auto v = values.find(f.token);
    if (v == values.end()) continue;
    if (f.IsNumber()) {
      const int current = t.*f.number;
      auto n = PathNumber(v->second);
      if (!n || *n == current || (only_empty && current >= 1)) continue;
      c.*f.numberChange = *n;
    } else {
      const std::string& current = t.*f.text;
      if (v->second.empty() || v->second == current) continue;
      if (only_empty && !current.empty()) continue;
      c.*f.textChange = v->second;
    }
  }
  return c;
}

Result<PathTagsResult> TagEditor::TagsFromPath(const Ctx& ctx, const PathTagsRequest& req) {
  auto pattern = parsePathPattern(req.pattern);
  if (!pattern) return pattern.error();
  auto re = regexp(*pattern);
  if (!re) return re.error();
  auto filters = readFilters(*pattern);
  PathTagsResult out;
  out.fields = re->names;
  // Every item is read before anything is written: a missing track fails
  // the whole request with nothing changed.
  for (int64_t id : req.ids) {
    auto track = libraries_.Track(ctx, id);
    if (!track) return track.error();
    PathTagsItem item;
    item.id = id;
    item.path = track->path;
    pathMatch m = parsePath(*re->re, track->path, req.underscores);
    // A CUE part's path is its sheet's: it names the album, not the track.
    if (m.matched && !track->IsCuePart()) {
      for (auto& [name, value] : m.values) {
        auto f = filters.find(name);
        if (f != filters.end() && std::ranges::find(f->second, "nothe") != f->second.end()) {
          value = undoNoThe(value);
        }
      }
      item.matched = true;
      item.values = std::move(m.values);
      if (track->mediaType == "audio")
        item.changes = pathChanges(item.values, req.onlyEmpty, *track);
    }
    out.items.push_back(std::move(item));
  }
  if (!req.apply) return out;
  EditResult& result = out.result.emplace();
  const int64_t total = static_cast<int64_t>(out.items.size());
  for (int64_t i = 0; i < total; ++i) {
    if (ctx.Done()) break;
    TaskProgress(ctx, i, total);
    const PathTagsItem& item = out.items[static_cast<size_t>(i)];
    if (item.changes.empty()) continue;
    auto edited = editTrack(ctx, item.id, item.changes.tags(), std::nullopt);
    if (edited) {
      result.tracks.push_back(std::move(*edited));
    } else {
      result.errors.push_back(editFailure(item.id, edited.error()));
    }
  }
  return out;
}

}  // namespace sumbra
