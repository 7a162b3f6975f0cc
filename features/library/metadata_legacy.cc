// Deleting a track's metadata by kind, and the one-time move of the data
// folder's older layout (posters and subtitles kept by track id) into the
// store.
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>

#include "core/base/bytes_text.h"
#include "core/base/encoding.h"
#include "core/base/io.h"
#include "core/base/json.h"
#include "core/base/path.h"
#include "features/library/library.h"
#include "features/library/metadata.h"
#include "features/library/subtitle_index.h"

namespace sumbra {
namespace {

namespace fs = std::filesystem;

// A decimal 64-bit integer and nothing else.
std::optional<int64_t> ParseID(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The picture's type by its first bytes; everything unknown is taken for JPEG.
std::string_view PictureExt(const std::vector<uint8_t>& b) {
  std::string_view s = AsText(b);
  if (s.starts_with("GIF87a") || s.starts_with("GIF89a")) return "gif";
  if (s.starts_with("\x89PNG\r\n\x1a\n")) return "png";
  if (s.size() >= 14 && s.starts_with("RIFF") && s.substr(8, 6) == "WEBPVP") return "webp";
  return "jpg";
}

bool IsNotFound(const Error& err) { return sumbra::Is(err, msg::NotFound()); }

void MovePosters(MetadataStore& store, const std::string& folder, const MetaTrackPath& track_path) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return;
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!name.ends_with(".json")) continue;
    std::string number = name.substr(0, name.size() - 5);
    auto id = ParseID(number);
    if (!id) continue;
    std::string desc = folder + "/" + name;
    std::string pic = folder + "/" + number + ".img";
    auto path = track_path(*id);
    if (!path) {
      if (IsNotFound(path.error())) {
        ::unlink(pic.c_str());
        ::unlink(desc.c_str());
      }
      continue;
    }
    if (!Exists(*path)) continue;  // perhaps an unplugged drive: kept for a later start
    if (auto img = io::ReadFile(pic)) {
      std::string suffix = "poster." + std::string(PictureExt(*img));
      if (!store.writeMeta(*path, suffix, *img)) continue;
    }
    if (auto d = io::ReadFile(desc)) {
      if (!store.writeMeta(*path, "poster.json", *d)) continue;
    }
    ::unlink(pic.c_str());
    ::unlink(desc.c_str());
  }
  ::rmdir(folder.c_str());
}

// Moves one track's legacy subtitle folder; true when it can go.
bool MoveSubtitleFolder(MetadataStore& store, const std::string& dir,
                        const std::string& media_path) {
  std::vector<externalSubtitle> list;
  if (auto bytes = io::ReadFile(dir + "/index.json")) list = decodeSubtitleIndex(AsText(*bytes));
  bool all_written = true;
  for (externalSubtitle& entry : list) {
    // Names come from a file: only a plain name inside the folder is read.
    if (!IsPlainName(entry.File)) continue;
    auto content = io::ReadFile(dir + "/" + entry.File);
    if (!content) continue;
    std::string suffix = subtitleSuffix(entry.Language, entry.ID, PathExt(entry.File));
    // The new name must be one of the store's own; otherwise the legacy
    // folder stays, so the file is not lost.
    if (!isSubtitleKind(suffix) || !store.writeMeta(media_path, suffix, *content)) {
      all_written = false;
      continue;
    }
    entry.File = suffix;
  }
  auto lock = store.lockSubtitleIndex(media_path);
  return all_written && saveSubtitleIndex(store, list, media_path);
}

void MoveSubtitles(MetadataStore& store, const std::string& folder,
                   const MetaTrackPath& track_path) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->symlink_status(sec).type() == fs::file_type::directory) {
      names.push_back(it->path().filename().string());
    }
  }
  if (ec) return;
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    auto id = ParseID(name);
    if (!id) continue;
    std::string dir = folder + "/" + name;
    auto path = track_path(*id);
    if (!path) {
      if (IsNotFound(path.error())) fs::remove_all(dir, ec);
      continue;
    }
    if (!Exists(*path)) continue;
    if (MoveSubtitleFolder(store, dir, *path)) fs::remove_all(dir, ec);
  }
  ::rmdir(folder.c_str());
}

}  // namespace

bool IsPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Status deleteMetadataKind(MetadataStore& store, const std::string& media_path,
                          std::string_view kind, const std::function<Status()>& reject_poster) {
  if (kind.empty() || kind == "all") {
    store.removeAllMeta(media_path);
    return Ok();
  }
  if (kind == "poster") return reject_poster();
  if (kind == "subtitles") {
    auto lock = store.lockSubtitleIndex(media_path);
    for (const externalSubtitle& entry : downloadedSubtitles(store, media_path)) {
      // The index names the files to delete: only the store's own names.
      if (isSubtitleKind(entry.File)) store.removeMeta(media_path, entry.File);
    }
    return saveSubtitleIndex(store, {}, media_path);
  }
  return msg::New("metadata.unknownKind", "type de métadonnée inconnu").As(ErrorCategory::kInvalid);
}

void moveLegacyMetadata(MetadataStore& store, const std::string& data_dir,
                        const MetaTrackPath& track_path) {
  MovePosters(store, data_dir + "/posters", track_path);
  MoveSubtitles(store, data_dir + "/subtitles", track_path);
}

}  // namespace sumbra

// ---- Operations that look the track up

namespace sumbra {

Status MetadataStore::DeleteMetadata(const Ctx& ctx, int64_t id, std::string_view kind) {
  auto t = libraries_.Track(ctx, id);
  if (!t) return t.error();
  return deleteMetadataKind(*this, t->path, kind, [&] { return reject_poster_(ctx, *t); });
}

void MetadataStore::migrateLegacyMetadata(const Ctx& ctx) {
  moveLegacyMetadata(*this, data_dir_, [&](int64_t id) -> Result<std::string> {
    auto t = libraries_.Track(ctx, id);
    if (!t) return t.error();
    return t->path;
  });
}

}  // namespace sumbra
