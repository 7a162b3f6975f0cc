// Tag edits of the parts of a CUE image: their tags live in the sheet, so an
// edit rewrites the sheet's lines, and a picture goes into the image that
// all the parts share. The image is then indexed again so that every row of
// it follows the sheet.
#include <array>
#include <map>
#include <memory>
#include <mutex>

#include "core/base/filesystem.h"
#include "core/base/path.h"
#include "core/base/safe_write.h"
#include "core/base/text.h"
#include "core/cue/sheet.h"
#include "core/cue/text.h"
#include "core/msg/error.h"
#include "core/tags/format.h"
#include "features/journal/journal.h"
#include "features/library/library.h"
#include "features/organize/edit.h"
#include "features/scan/scan.h"

namespace sumbra {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Where a tag goes in the sheet, in the order the keys are handled: the
// track's lines first, then the album's.
struct cueKey {
  const char* tag;
  const char* command;
  bool track;  // the track's block, else the album's
  bool quoted;
};
constexpr std::array<cueKey, 9> kCueKeys = {{
    {"TITLE", "TITLE", true, true},
    {"ARTIST", "PERFORMER", true, true},
    {"COMPOSER", "SONGWRITER", true, true},
    {"ALBUM", "TITLE", false, true},
    {"ALBUMARTIST", "PERFORMER", false, true},
    {"GENRE", "REM GENRE", false, true},
    {"DATE", "REM DATE", false, false},
    {"DISCNUMBER", "REM DISCNUMBER", false, false},
    {"COMMENT", "REM COMMENT", false, true},
}};

// Edits of one sheet run one at a time in the process: each reads the sheet,
// rewrites it and renames the new one over it, and two at once would each
// write the sheet as they read it, losing the other's change.
class SheetLocks {
 public:
  std::shared_ptr<std::mutex> For(const std::string& path) {
    std::lock_guard lock(mu_);
    for (auto it = locks_.begin(); it != locks_.end();) {
      it = it->second.expired() ? locks_.erase(it) : std::next(it);
    }
    auto& weak = locks_[path];
    auto m = weak.lock();
    if (!m) {
      m = std::make_shared<std::mutex>();
      weak = m;
    }
    return m;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

SheetLocks& sheetLocks() {
  static SheetLocks locks;
  return locks;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view leadingBlanks(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && isBlank(line[n])) ++n;
  return line.substr(0, n);
}

// Whether the line's first words (as many as the command has), joined by
// one space, are the command in any case.
bool startsWithCommand(std::string_view line, std::string_view command) {
  if (line.starts_with(kBOM)) line.remove_prefix(kBOM.size());
  const std::vector<std::string> want = Split(command, " ");
  for (const std::string& word : want) {
    while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
    size_t end = 0;
    while (end < line.size() && !isBlank(line[end])) ++end;
    if (!EqualFoldASCII(line.substr(0, end), word)) return false;
    line.remove_prefix(end);
  }
  return true;
}

// The number of a TRACK line: its first word as a decimal number; 0 when it
// is not one; -1 when the line has nothing after the command.
int64_t trackLineNumber(std::string_view rest) {
  if (rest.empty()) return -1;
  std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
  int64_t n = 0;
  for (char c : word) {
    if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The value a key writes: its first value, with control characters (a line
// break would add a command of its own) as spaces, trimmed, and double
// quotes as apostrophes, which the sheet's quoting cannot hold.
std::string cueValue(const std::vector<std::string>& values) {
  if (values.empty()) return "";
  std::string v = values.front();
  for (char& c : v) {
    if ((static_cast<unsigned char>(c) < 0x20) || c == 0x7F) c = ' ';
  }
  v = std::string(TrimSpace(v));
  for (char& c : v) {
    if (c == '"') c = '\'';
  }
  return v;
}

}  // namespace

Status rewriteCue(io::FileSystem& fs, const std::string& sheet, int64_t number,
                  const tags::TagMap& edit) {
  auto lock_of = sheetLocks().For(CleanPath(sheet));
  std::lock_guard lock(*lock_of);

  auto read = fs.ReadFile(sheet, cue::kMaxSheetBytes);
  if (!read) return read.error();
  const std::string_view bytes(reinterpret_cast<const char*>(read->data()), read->size());
  const bool had_bom = bytes.starts_with(kBOM);
  const bool was_utf8 = IsValidUTF8(bytes);
  std::string text = cue::decodeCueText(bytes);
  const bool crlf = text.find("\r\n") != std::string::npos;

  std::string lf;
  lf.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  std::vector<std::string> lines = Split(lf, "\n");

  // The blocks: the album's runs to the first FILE line, the track's from
  // its TRACK line to the next TRACK line.
  size_t file_line = lines.size();
  size_t track_line = lines.size();
  size_t track_end = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    cue::Fields f = cue::cueFields(lines[i]);
    if (f.command == "FILE" && file_line == lines.size()) file_line = i;
    if (f.command != "TRACK") continue;
    if (track_line == lines.size()) {
      if (trackLineNumber(f.rest) == number) track_line = i;
    } else {
      track_end = i;
      break;
    }
  }
  if (track_line == lines.size()) {
    return msg::New("cue.trackMissing", "piste %lld absente de la feuille", number);
  }
  std::string indent = "    ";
  if (track_line + 1 < lines.size()) {
    std::string_view lead = leadingBlanks(lines[track_line + 1]);
    if (!lead.empty()) indent = std::string(lead);
  }

  // Markers after a line inserted at `at` move down one; after a line
  // removed at `at`, up one.
  auto inserted = [&](size_t at) {
    for (size_t* m : {&file_line, &track_line, &track_end}) {
      if (*m >= at) ++*m;
    }
  };
  auto removed = [&](size_t at) {
    for (size_t* m : {&file_line, &track_line, &track_end}) {
      if (*m > at) --*m;
    }
  };

  for (const cueKey& k : kCueKeys) {
    auto it = edit.find(k.tag);
    if (it == edit.end()) continue;
    const std::string value = cueValue(it->second);
    const size_t begin = k.track ? track_line : 0;
    const size_t end = k.track ? track_end : file_line;
    size_t found = end;
    for (size_t i = begin; i < end; ++i) {
      if (startsWithCommand(lines[i], k.command)) {
        found = i;
        break;
      }
    }
    std::string written = std::string(k.command) + " " + (k.quoted ? "\"" + value + "\"" : value);
    if (found != end) {
      if (value.empty()) {
        lines.erase(lines.begin() + static_cast<ptrdiff_t>(found));
        removed(found);
      } else {
        lines[found] = std::string(leadingBlanks(lines[found])) + written;
      }
    } else if (!value.empty()) {
      size_t at = k.track ? track_line + 1 : file_line;
      lines.insert(lines.begin() + static_cast<ptrdiff_t>(at),
                   k.track ? indent + written : written);
      inserted(at);
    }
  }

  std::string out;
  const std::string_view eol = crlf ? "\r\n" : "\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += eol;
    out += lines[i];
  }
  const bool high = std::any_of(out.begin(), out.end(),
                                [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (had_bom || !was_utf8 || high) out.insert(0, kBOM);

  io::SafeWriteOptions opts;
  opts.temp = io::TempName::Suffix(".sumbra-tmp");
  opts.before_rename = [&](const std::string&) -> Status {
    if (!cue::parseCue(sheet, cue::decodeCueText(out))) {
      return msg::New("cue.unreadableAfter", "feuille illisible après modification");
    }
    return Ok();
  };
  return io::SafeWrite(fs, sheet, opts, [&](io::FileWriter& w) {
    return w.Write(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
  });
}

Status Scanner::reindexCue(const Ctx& ctx, const sumbra::Track& track) {
  const std::string dir = PathDir(track.cue);
  auto listed = fs_.List(dir);
  if (!listed) return listed.error();
  std::vector<DirEntry> entries;
  entries.reserve(listed->size());
  for (io::DirEntry& e : *listed) {
    entries.push_back(DirEntry{std::move(e.name), e.type == io::FileType::kDir});
  }
  for (const FoundCue& found : imageCues(dir, entries)) {
    if (found.sheet != track.cue) continue;
    auto lib = libraries_.Get(ctx, track.libraryId);
    if (!lib) return lib.error();
    // Empty tables: every part is written again, whatever its freshness,
    // and existing rows keep their ids.
    TrackWriter writer(db_);
    ScanResult result;
    ScanState st(*lib, writer, result);
    BranchResult r = scanCueImage(ctx, st, *found.cue);
    Status committed = writer.Commit();
    if (r.err) return r.err;
    return committed;
  }
  return msg::New("cue.albumGone", "la feuille .cue ne décrit plus cet album");
}

Result<Track> TagEditor::editCueTrack(const Ctx& ctx, const Track& track,
                                      const tags::TagMap& requested,
                                      const std::optional<std::vector<uint8_t>>& artwork) {
  if (auto n = requested.find("TRACKNUMBER"); n != requested.end()) {
    if (n->second.empty() || leadingInt(n->second.front()) != track.trackNumber) {
      return msg::New("cue.fixedNumber",
                      "le numéro de piste d'un morceau de feuille .cue est fixé par la feuille")
          .As(ErrorCategory::kInvalid);
    }
  }
  // The sheet reader keeps no comment for a part: a comment written into the
  // sheet would never be read back, and nothing could undo its line. The
  // comment the part already has (none) is no change and is let through.
  tags::TagMap tag_map = requested;
  if (auto c = tag_map.find("COMMENT"); c != tag_map.end()) {
    if (cueValue(c->second) != track.comment) {
      return msg::New("cue.noComment",
                      "un morceau de feuille .cue ne peut pas porter de commentaire : la feuille "
                      "n'en garde pas")
          .As(ErrorCategory::kInvalid);
    }
    tag_map.erase(c);
  }
  if (artwork) {
    if (EqualFoldASCII(track.format, "bin")) {
      return msg::New("cue.noArtwork",
                      "une image brute de CD ne peut pas porter de pochette : mets une image "
                      "dans le dossier")
          .As(ErrorCategory::kInvalid);
    }
    Status st = safeRewrite(files_, track.file, [&](const std::string& work) -> Status {
      if (Status w = tags::WriteImage(work, *artwork); !w) {
        return msg::New("edit.writeArtwork", "écriture de la pochette : %@", w.error());
      }
      if (auto loaded = tags::Load(work); !loaded) return loaded.error();
      return Ok();
    });
    if (!st) return st.error();
  }
  if (!tag_map.empty()) {
    if (Status st = rewriteCue(files_, track.cue, track.trackNumber, tag_map); !st) {
      return st.error();
    }
  }
  if (Status st = scanner_.reindexCue(ctx, track); !st) return st.error();
  auto after = libraries_.Track(ctx, track.id);
  if (!after) return after.error();
  if (!tag_map.empty()) recordTags(ctx, tag_map, track, *after);
  return after;
}

}  // namespace sumbra
