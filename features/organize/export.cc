// Playlist export (the plan a client carries out) and the tag copy that
// gives a converted or extracted file the tags and cover of its library file.
#include "features/organize/export.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/base/filesystem.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/msg/error.h"
#include "core/probe/probe.h"
#include "core/sqlite/sqlite.h"
#include "features/artwork/artwork.h"
#include "features/journal/journal.h"
#include "features/library/library.h"
#include "features/library/playlists.h"
#include "features/library/tagfields.h"
#include "features/model.h"
#include "features/organize/naming.h"

namespace sumbra {
namespace {

// The bit rate a converted file is estimated at, in bit/s.
constexpr int64_t kConvertBitRate = 256000;
// A picture for a copy is read whole, up to this size.
constexpr size_t kCopyPictureLimit = 32 * 1024 * 1024;

// The expression is compiled once, on first use. Both the check in planExport and the substitution
// in Render go through it, so they agree on what counts as a token.
const RE2& TokenPattern() {
  static const RE2 re(re2::StringPiece(exportTokenPattern.data(), exportTokenPattern.size()));
  return re;
}

bool IsField(std::string_view name) {
  return std::find(exportFields.begin(), exportFields.end(), name) != exportFields.end();
}

// Every token of the text replaced by its value; the pattern was checked,
// so every token names a field.
std::string Render(std::string_view text, const std::map<std::string, std::string>& values) {
  const RE2& re = TokenPattern();
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m[2];
  size_t pos = 0;
  // m[0] is the whole token and m[1] the field name inside it. Both point into text, which is why
  // subtracting text.data() gives the token's offset.
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, m, 2)) {
    size_t start = static_cast<size_t>(m[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    auto it = values.find(std::string(m[1].data(), m[1].size()));
    if (it != values.end()) out += it->second;
    // The search resumes after the token in the source text, not in the output, so a tag value
    // that looks like a token is copied as it is and never expanded.
    pos = start + m[0].size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// The width is a minimum: 7 at width 2 gives "07", while 123 at width 2 stays "123".
std::string Padded(int64_t n, int width) { return fmt::format("{:0{}d}", n, width); }

// Counts decimal digits, with 1 for zero: 120 becomes 12, then 1, which gives 3.
int DigitCount(size_t n) {
  int d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

}  // namespace

// An MP4 container can hold codecs other than AAC, so its file is probed; the other formats are
// decided by name alone. A failed probe counts as not playable, which makes planExport choose a
// conversion.
bool playableInCar(const Track& track) {
  std::string format = ToLowerASCII(track.format);
  if (format == "mp3" || format == "aac") return true;
  if (format == "m4a" || format == "m4b" || format == "mp4") {
    auto info = probe::File(track.path);
    return info && info->AudioCodec == "aac";
  }
  return false;
}

std::map<std::string, std::string> exportValues(std::string_view playlist, int64_t position,
                                                int width, const Track& t) {
  // Zero means the tag is absent, so it gives an empty text instead of "00" or "0000" in a name.
  auto number = [](int n, int digits) { return n == 0 ? std::string() : Padded(n, digits); };
  const std::string unknownArtist = "Artiste inconnu";
  std::map<std::string, std::string> v;
  v["playlist"] = std::string(playlist);
  v["position"] = Padded(position, width);
  // The two artist fields stand in for each other before the placeholder is used, so a track with
  // only one of them gets the same name in both.
  v["artist"] = !t.artist.empty()        ? t.artist
                : !t.albumArtist.empty() ? t.albumArtist
                                         : unknownArtist;
  v["albumartist"] = !t.albumArtist.empty() ? t.albumArtist
                     : !t.artist.empty()    ? t.artist
                                            : unknownArtist;
  v["album"] = t.album.empty() ? std::string("Album inconnu") : t.album;
  v["year"] = number(t.year, 4);
  v["track"] = number(t.trackNumber, 2);
  v["disc"] = t.discNumber == 0 ? std::string() : std::to_string(t.discNumber);
  v["title"] = t.title.empty() ? std::string(PathStem(t.path)) : t.title;
  v["genre"] = t.genre;
  return v;
}

namespace {

// A text on a line of the M3U: a line break from a tag would start an entry
// of its own, which car players read and follow.
std::string oneLine(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

// Makes one folder or file name out of rendered text. The result may be empty, which planExport
// has to handle.
std::string exportComponent(std::string_view text) {
  std::string s = sanitizeFileName(tidySeparators(text));
  while (CodePointCount(s) > kMaxExportComponent) {
    s.resize(CodePointPrefix(s, kMaxExportComponent));
    // The cut can land just after a separator, so trailing spaces, dots and dashes are trimmed
    // again; a name made only of those becomes empty.
    size_t end = s.find_last_not_of(" .-");
    s.resize(end == std::string::npos ? 0 : end + 1);
  }
  return s;
}

tags::TagMap trackTags(const Track& t) {
  tags::TagMap m;
  for (const tagField& f : tagFieldTable) {
    // Of gives "" for an empty text and for a number of 0 or less.
    if (std::string v = f.Of(t); !v.empty()) m[f.tag] = {std::move(v)};
  }
  return m;
}

// Computes names, sizes and actions without writing anything. The pattern is checked in full
// before the first track, so a bad one yields an error and no partial plan.
Result<ExportPlan> planExport(std::string_view playlist, const std::vector<Track>& tracks,
                              std::string_view pattern, bool convert) {
  std::string_view p = TrimSpace(pattern);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) {
    return msg::New("export.emptyPattern", "modèle de rangement vide").As(ErrorCategory::kInvalid);
  }
  {
    re2::StringPiece input(p.data(), p.size());
    std::string name;
    // FindAndConsume moves input past each token it finds, so the loop reaches them all. Unknown
    // names must be refused here because Render would drop them silently.
    while (RE2::FindAndConsume(&input, TokenPattern(), &name)) {
      if (!IsField(name)) {
        return msg::New("export.unknownField", "champ inconnu dans le modèle : {%@}", name)
            .As(ErrorCategory::kInvalid);
      }
    }
  }
  // Splitting comes before the values are filled in, so a slash inside a tag cannot add a folder
  // level.
  const std::vector<std::string> pieces = Split(p, "/");

  ExportPlan plan;
  plan.playlist = std::string(playlist);
  plan.m3u = "#EXTM3U\n";
  // At least two digits, and enough for the last position: 9 tracks start at "01", 120 tracks at
  // "001".
  const int width = std::max(2, DigitCount(tracks.size()));
  // Folders by their lower-case path, as first written; paths without
  // extension in lower case.
  std::unordered_map<std::string, std::string> folders;
  // Leaving the extension out means "Song.mp3" and "song.m4a" in one folder count as a clash, and
  // the later one is numbered.
  std::unordered_set<std::string> taken;

  int64_t position = 0;
  for (const Track& t : tracks) {
    ++position;
    ExportItem item;
    item.trackId = t.id;
    item.source = t.path;
    item.size = t.size;
    item.durationMs = t.durationMs;
    item.action = "copy";
    std::string ext = ToLowerASCII(t.format);
    // Milliseconds times bit/s, divided by 8000, gives bytes: 180000 ms at 256000 bit/s is 5760000
    // bytes.
    const int64_t convertedSize = t.durationMs * kConvertBitRate / 8000;
    // A CUE part is only a stretch of a larger file, so it can never be a plain copy: it is either
    // converted or extracted.
    if (t.IsCuePart()) {
      item.streamed = true;
      if (convert) {
        item.action = "convert";
        ext = "m4a";
        item.size = convertedSize;
      } else {
        item.action = "extract";
        ext = "wav";
        // 16-bit stereo PCM.
        item.size = t.durationMs * std::max<int64_t>(t.sampleRate, 44100) * 4 / 1000;
      }
    } else if (convert && !playableInCar(t)) {
      item.action = "convert";
      ext = "m4a";
      item.size = convertedSize;
    } else if (ext == "m4b") {
      // The same file: players that skip ".m4b" read it as ".m4a".
      ext = "m4a";
    }

    const auto values = exportValues(playlist, position, width, t);
    std::vector<std::string> parts;
    for (const std::string& piece : pieces) {
      std::string c = exportComponent(Render(piece, values));
      // An empty piece is dropped, so a missing tag removes its folder level instead of leaving a
      // nameless one.
      if (!c.empty()) parts.push_back(std::move(c));
    }
    // The code below takes parts.back(), so there must be at least one part.
    if (parts.empty()) parts.push_back(exportComponent(values.at("title")));

    std::string path;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      std::string folder = path.empty() ? parts[i] : path + "/" + parts[i];
      // try_emplace keeps the first spelling: after "Jazz/A", a track for "jazz/B" also goes into
      // "Jazz". The next level is built on that spelling.
      auto [it, added] = folders.try_emplace(ToLowerUnicode(folder), folder);
      path = it->second;
    }
    path = path.empty() ? parts.back() : path + "/" + parts.back();
    std::string chosen = path;
    // Each candidate is tested in turn, so a third "Song" finds "Song (2)" taken and becomes "Song
    // (3)".
    for (int n = 2; taken.contains(ToLowerUnicode(chosen)); ++n) {
      chosen = fmt::format("{} ({})", path, n);
    }
    taken.insert(ToLowerUnicode(chosen));
    item.path = chosen + "." + ext;

    // The length is cut to whole seconds, so 1999 ms is written as 1.
    plan.m3u +=
        fmt::format("#EXTINF:{},{} - {}\n{}\n", t.durationMs / 1000, oneLine(values.at("artist")),
                    oneLine(values.at("title")), oneLine(item.path));
    plan.items.push_back(std::move(item));
  }
  // The list has no folder of its own, so the relative paths written in it resolve from the
  // export's root.
  plan.m3uPath = exportComponent(playlist) + ".m3u";
  return plan;
}

Exporter::Exporter(std::string mode, sqlite::DB& db, io::FileSystem& files, Playlists& playlists)
    : mode_(std::move(mode)), db_(db), files_(files), playlists_(playlists) {}

Result<sumbra::ExportPlan> Exporter::ExportPlan(const Ctx& ctx, int64_t playlist_id,
                                                std::string_view pattern, bool convert) {
  auto p = playlists_.Get(ctx, playlist_id);
  if (!p) return p.error();
  return planExport(p->playlist.name, p->tracks, pattern, convert);
}

// Tags are written first, then the picture. If the picture fails, an error is returned although
// the destination already has its new tags.
Status Exporter::CopyTags(const Ctx&, const std::string& source, const std::string& destination) {
  // Tag copies are the app's alone: the server always refuses them.
  if (mode_ != kModeEmbedded) {
    return msg::New("export.appOnly", "disponible seulement dans l'app")
        .As(ErrorCategory::kInvalid);
  }
  auto readFailure = [](const Error& cause) {
    return msg::New("edit.readTags", "lecture des tags : %@", cause);
  };

  tags::TagMap tag_map;
  std::string picture_file;
  if (auto st = files_.Stat(source); st) {
    auto read = tags::ReadTags(source);
    if (!read) return readFailure(read.error());
    tag_map = std::move(*read);
    picture_file = source;
  } else {
    // A CUE part has no file of its own: its path names it in the library.
    auto row = db_.QueryRow(std::string("SELECT ") + kTrackColumns + " FROM tracks WHERE path = ?",
                            source);
    // The error from Stat is the one reported, both for an unknown path and for an ordinary track
    // whose file is gone; the stored row replaces the file's tags only for a CUE part.
    if (!row) return readFailure(st.error());
    Track t = scanTrack(*row);
    if (!t.IsCuePart()) return readFailure(st.error());
    tag_map = trackTags(t);
    // The picture is looked up through the file the part belongs to, since source itself does not
    // exist on disk.
    picture_file = t.file;
  }

  if (Status w = tags::WriteTags(destination, tag_map, true); !w) {
    return msg::New("edit.writeTags", "écriture des tags : %@", w.error());
  }

  std::vector<uint8_t> picture;
  // An embedded picture wins over one in the folder. A failed read is treated like no picture, and
  // the search goes on.
  if (auto embedded = tags::ReadImage(picture_file); embedded) picture = std::move(*embedded);
  if (picture.empty()) {
    if (std::string file = folderArtwork(files_, picture_file); !file.empty()) {
      if (auto bytes = files_.ReadFile(file, kCopyPictureLimit); bytes) picture = std::move(*bytes);
    }
  }
  // Having no picture is not a failure: the copied tags are enough.
  if (picture.empty()) return Ok();
  if (Status w = tags::WriteImage(destination, picture); !w) {
    return msg::New("edit.writeArtwork", "écriture de la pochette : %@", w.error());
  }
  return Ok();
}

}  // namespace sumbra
