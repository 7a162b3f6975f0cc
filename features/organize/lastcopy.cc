#include "features/organize/lastcopy.h"

#include <re2/re2.h>

#include "core/base/text.h"
#include "core/sqlite/sqlite.h"
#include "features/library/collate.h"
#include "features/library/library.h"
#include "features/organize/plan.h"

namespace sumbra {
namespace {

// RE2's \s and \d are the ASCII classes and its matching is leftmost-first,
// which is what these patterns are written for.
const RE2& leadingNumbers() {
  static const RE2 re(R"(^\s*(\d{1,3}[\s.\-_]+)+)");
  return re;
}
const RE2& bracketed() {
  static const RE2 re(R"(\s*[\(\[][^\)\]]*[\)\]])");
  return re;
}
const RE2& featuring() {
  static const RE2 re(R"((?i)\s+(feat\.?|ft\.?|featuring)\s+.*$)");
  return re;
}
const RE2& separators() {
  static const RE2 re("[\\s_\\-\u2013\u2014.,:;'\u2019!?]+");
  return re;
}

std::string artistKey(std::string_view artist, std::string_view album_artist) {
  return copyKey(artist.empty() ? album_artist : artist);
}

// A look-alike of the track examined.
struct Candidate {
  PrintCandidate p;
  std::string title, artist, albumArtist;
};

}  // namespace

std::string copyKey(std::string_view text) {
  std::string s(text);
  RE2::Replace(&s, leadingNumbers(), "");
  RE2::GlobalReplace(&s, bracketed(), "");
  RE2::Replace(&s, featuring(), "");
  s = fold(s);
  RE2::GlobalReplace(&s, separators(), " ");
  return std::string(TrimSpace(s));
}

LastCopies::LastCopies(sqlite::DB& db, SameRecordingFn same, Clock& clock)
    : db_(db), same_(std::move(same)), clock_(clock) {}

Result<bool> LastCopies::otherCopyExists(const Ctx& ctx, const std::unordered_set<int64_t>* seen,
                                         PrintDeadline deadline, const Track& t) {
  const std::string title = copyKey(t.title);
  if (title.empty() || t.durationMs <= 0) return false;
  const std::string artist = artistKey(t.artist, t.albumArtist);

  PrintCandidate own;
  {
    auto row = db_.QueryRow("SELECT path, file_path, size, mtime FROM tracks WHERE id = ?", t.id);
    if (!row) return row.error();
    own = {.id = t.id,
           .path = row->Text(0),
           .file = row->Text(1),
           .size = row->Int(2),
           .mtime = row->Int(3)};
  }
  // Read whole before any print is computed: a computation may take seconds,
  // and holds no connection meanwhile.
  auto rows = sqlite::Collect<Candidate>(
      db_.Query("SELECT id, title, artist, album_artist, path, file_path, size, mtime "
                "FROM tracks WHERE id <> ? AND media_type = ? AND duration_ms BETWEEN ? AND ?",
                t.id, t.mediaType, t.durationMs - kCopyDurationSlackMs,
                t.durationMs + kCopyDurationSlackMs),
      [](const sqlite::Stmt& s) {
        return Candidate{.p = {.id = s.Int(0),
                               .path = s.Text(4),
                               .file = s.Text(5),
                               .size = s.Int(6),
                               .mtime = s.Int(7)},
                         .title = s.Text(1),
                         .artist = s.Text(2),
                         .albumArtist = s.Text(3)};
      });
  if (!rows) return rows.error();

  for (const Candidate& c : *rows) {
    if (seen && seen->contains(c.p.id)) continue;
    if (copyKey(c.title) != title || artistKey(c.artist, c.albumArtist) != artist) continue;
    const SameRecording r = same_(ctx, deadline, own, c.p);
    // A print that cannot be had leaves the look-alike standing as a copy.
    if (!r.known || r.same) return true;
  }
  return false;
}

void LastCopies::markLastCopies(const Ctx& ctx, std::vector<PreparedAction>& actions) {
  const PrintDeadline deadline = clock_.Now() + kPreviewPrintTime;
  std::unordered_set<int64_t> seen;
  for (std::string_view type : {"remove", "trash"}) {
    for (PreparedAction& p : actions) {
      if (p.action.type != type || p.Failed() || !p.Changes()) continue;
      for (const Track& t : p.tracks) {
        if (seen.contains(t.id)) continue;
        auto other = otherCopyExists(ctx, &seen, deadline, t);
        if (other && !*other) p.preview.lastCopies.push_back(t.id);
        seen.insert(t.id);
      }
    }
  }
}

}  // namespace sumbra
