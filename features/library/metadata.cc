// The per-track metadata store: where sidecar files live, and their atomic
// writes, listing, moves and removal.
#include "features/library/metadata.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <vector>

#include "core/base/crypto.h"
#include "core/base/encoding.h"
#include "core/base/filesystem.h"
#include "core/base/io.h"
#include "core/base/path.h"
#include "core/base/safe_write.h"
#include "features/library/subtitle_index.h"

namespace sumbra {
namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr size_t kFallbackHashBytes = 8;

std::string Join(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

// The sidecar's file name: the media base, ".", the suffix.
std::string SidecarName(const std::string& media_path, std::string_view suffix) {
  return MetaBase(media_path) + "." + std::string(suffix);
}

}  // namespace

std::string MetaMediaDir(std::string_view media_path) { return PathDir(media_path); }

std::string MetaBase(std::string_view media_path) {
  while (media_path.size() > 1 && media_path.back() == '/') media_path.remove_suffix(1);
  std::string_view name = media_path;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name = name.substr(slash + 1);
  }
  // The extension starts at the last "." that no separator follows, "\\"
  // included although the name is cut at "/" alone: not PathStem's rule, and
  // the sidecar names already on disk depend on it.
  size_t dot = media_path.rfind('.');
  if (dot != std::string_view::npos &&
      media_path.find_first_of("/\\", dot) == std::string_view::npos) {
    size_t ext_len = media_path.size() - dot;
    if (ext_len <= name.size()) name.remove_suffix(ext_len);
  }
  return std::string(name);
}

std::string MetaFallbackDir(const std::string& data_dir, std::string_view media_dir) {
  auto digest = Sha1(media_dir);
  return data_dir + "/metadata/" +
         HexEncode(std::span<const uint8_t>(digest.data(), kFallbackHashBytes));
}

bool IsMetaSuffix(std::string_view suffix) {
  static const RE2 kPattern(R"(^(?:poster\.(?:jpg|png|webp|gif|json)|subtitles\.json)$)");
  return RE2::FullMatch(suffix, kPattern) || isSubtitleKind(suffix);
}

Status writeFileIn(io::FileSystem& fs, const std::string& folder, const std::string& name,
                   std::span<const uint8_t> bytes) {
  if (Status st = fs.MakeDirs(folder, kFolderMode); !st) return st;
  return io::ReplaceFile(fs, Join(folder, name), bytes,
                         io::SafeWriteOptions{.temp = io::TempName::Hidden(), .mode = kFileMode});
}

bool hasLegacyMetadata(const std::string& data_dir) {
  io::FileSystem& fs = io::SystemFileSystem();
  return fs.Lstat(Join(data_dir, "posters")) || fs.Lstat(Join(data_dir, "subtitles"));
}

std::string MetaDirCache::Get(const std::string& media_dir) const {
  std::shared_lock lock(mu_);
  auto it = dirs_.find(media_dir);
  return it == dirs_.end() ? "" : it->second;
}

void MetaDirCache::Put(const std::string& media_dir, const std::string& meta_dir) {
  std::unique_lock lock(mu_);
  dirs_[media_dir] = meta_dir;
}

void MetaDirCache::Clear() {
  std::unique_lock lock(mu_);
  dirs_.clear();
}

std::shared_ptr<std::mutex> MetaDirCache::DecisionLock(const std::string& media_dir) {
  std::unique_lock lock(mu_);
  auto& l = locks_[media_dir];
  if (!l) l = std::make_shared<std::mutex>();
  return l;
}

MetadataStore::MetadataStore(io::FileSystem& fs, std::string data_dir, Libraries& libraries,
                             RejectPosterFn reject_poster)
    : fs_(fs),
      data_dir_(std::move(data_dir)),
      libraries_(libraries),
      reject_poster_(std::move(reject_poster)) {}

std::string MetadataStore::metaDir(const std::string& media_dir) {
  if (std::string cached = dir_cache_.Get(media_dir); !cached.empty()) return cached;
  auto decision = dir_cache_.DecisionLock(media_dir);
  std::lock_guard lock(*decision);
  // A thread that waited here finds the answer of the one before it.
  if (std::string cached = dir_cache_.Get(media_dir); !cached.empty()) return cached;

  std::string dir = Join(media_dir, kMetaDirName);
  if (auto st = fs_.Stat(dir); !st && io::IsNotExist(st.error())) {
    std::string legacy = Join(media_dir, kLegacyMetaDirName);
    // Without replacing: a `.sumbra` made meanwhile by another program stays.
    if (fs_.IsDir(legacy) && !fs_.RenameNoReplace(legacy, dir)) dir = legacy;
  }
  dir_cache_.Put(media_dir, dir);
  return dir;
}

std::pair<std::string, std::string> MetadataStore::metaDirs(const std::string& media_path) {
  std::string d = MetaMediaDir(media_path);
  return {metaDir(d), MetaFallbackDir(data_dir_, d)};
}

std::string MetadataStore::metaPath(const std::string& media_path, std::string_view suffix) {
  auto [primary, fallback] = metaDirs(media_path);
  std::string name = SidecarName(media_path, suffix);
  for (const std::string& dir : {primary, fallback}) {
    std::string p = Join(dir, name);
    if (fs_.Stat(p)) return p;
  }
  return "";
}

Result<std::vector<uint8_t>> MetadataStore::readMeta(const std::string& media_path,
                                                     std::string_view suffix) {
  std::string p = metaPath(media_path, suffix);
  if (p.empty()) {
    return Error::Sys("open", Join(metaDirs(media_path).first, SidecarName(media_path, suffix)),
                      ENOENT);
  }
  return fs_.ReadFile(p);
}

Status MetadataStore::writeMeta(const std::string& media_path, std::string_view suffix,
                                std::span<const uint8_t> bytes) {
  std::string d = MetaMediaDir(media_path);
  std::string name = SidecarName(media_path, suffix);
  std::string fallback = MetaFallbackDir(data_dir_, d);
  // Read-only media, a permission or a vanished folder: the data folder
  // takes the sidecar instead.
  if (!fs_.Stat(d) || !writeFileIn(fs_, metaDir(d), name, bytes)) {
    return writeFileIn(fs_, fallback, name, bytes);
  }
  // The primary copy is now the only one.
  (void)fs_.Remove(Join(fallback, name));
  return Ok();
}

void MetadataStore::removeMeta(const std::string& media_path, std::string_view suffix) {
  auto [primary, fallback] = metaDirs(media_path);
  std::string name = SidecarName(media_path, suffix);
  for (const std::string& dir : {primary, fallback}) {
    // rmdir only succeeds on a folder left empty (not one holding a trash
    // or the sidecars of other media).
    if (fs_.Remove(Join(dir, name))) (void)fs_.RemoveDir(dir);
  }
}

std::vector<std::string> MetadataStore::metaSuffixes(const std::string& media_path) {
  auto [primary, fallback] = metaDirs(media_path);
  std::string prefix = MetaBase(media_path) + ".";
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& dir : {primary, fallback}) {
    // A folder that cannot be listed is skipped; names come in byte-wise order.
    auto entries = fs_.List(dir);
    if (!entries) continue;
    for (const io::DirEntry& e : *entries) {
      if (e.type == io::FileType::kDir || !e.name.starts_with(prefix)) continue;
      std::string suffix = e.name.substr(prefix.size());
      if (IsMetaSuffix(suffix) && seen.insert(suffix).second) out.push_back(suffix);
    }
  }
  return out;
}

Status MetadataStore::moveMeta(const std::string& old_path, const std::string& new_path) {
  // Same folder and same base name (only the extension changed): the
  // sidecars already have their names, and moving each onto itself would
  // delete it.
  if (MetaMediaDir(old_path) == MetaMediaDir(new_path) &&
      MetaBase(old_path) == MetaBase(new_path)) {
    return Ok();
  }
  for (const std::string& suffix : metaSuffixes(old_path)) {
    auto bytes = readMeta(old_path, suffix);
    if (!bytes) return bytes.error();
    if (Status st = writeMeta(new_path, suffix, *bytes); !st) return st;
    removeMeta(old_path, suffix);
  }
  return Ok();
}

void MetadataStore::removeAllMeta(const std::string& media_path) {
  for (const std::string& suffix : metaSuffixes(media_path)) removeMeta(media_path, suffix);
}

}  // namespace sumbra

namespace sumbra {

std::unique_lock<std::mutex> MetadataStore::lockSubtitleIndex(const std::string& media_path) {
  std::mutex* mu = nullptr;
  {
    std::lock_guard lock(index_locks_mu_);
    auto& slot = index_locks_[media_path];
    if (!slot) slot = std::make_unique<std::mutex>();
    mu = slot.get();
  }
  return std::unique_lock(*mu);
}

}  // namespace sumbra
