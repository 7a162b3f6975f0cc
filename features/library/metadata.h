// The per-track metadata store: data that belongs to one media file but is
// not a tag (a film's poster and description, downloaded subtitles) lives in
// sidecar files in a hidden folder beside the media, so it travels with the
// library; when that folder cannot be written, in a folder of the data folder.
// This header holds the naming rules, the atomic write they share and the
// store itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/result.h"

namespace sumbra {

namespace io {
class FileSystem;
}

// The hidden folder beside the media, and the name the earlier product gave it.
inline constexpr std::string_view kMetaDirName = ".sumbra";
inline constexpr std::string_view kLegacyMetaDirName = ".dravik";

// The folder part of a media path, cleaned ("/music/Artist").
std::string MetaMediaDir(std::string_view media_path);
// The media file's name without its extension ("01 Song"; "a.b" for
// "a.b.mkv"; "" for ".hidden").
std::string MetaBase(std::string_view media_path);
// "metadata/" and the first 16 hex digits of the SHA-1 of the media folder,
// inside the data folder.
std::string MetaFallbackDir(const std::string& data_dir, std::string_view media_dir);
// Whether a suffix names a sidecar of the store: a poster picture or
// description, the subtitle index, or a downloaded subtitle file.
bool IsMetaSuffix(std::string_view suffix);

// Writes `bytes` to folder/name with the safe writer, through a ".tmp-" file
// of 8 random hex digits in the folder (created with its parents when
// missing), synced and renamed over the target; the temporary file is
// removed on any failure.
Status writeFileIn(io::FileSystem& fs, const std::string& folder, const std::string& name,
                   std::span<const uint8_t> bytes);

// Whether the data folder still holds the `posters` or `subtitles` folder of
// the older layout.
bool hasLegacyMetadata(const std::string& data_dir);

// Whether a name read from an index file can name a file of one folder: not
// empty, ".", "..", and without a separator.
bool IsPlainName(std::string_view name);

class MetadataStore;
class Libraries;
struct Track;

// The poster rejection that DeleteMetadata of kind "poster" hands over to
// (the poster feature is built after the store, which keeps its sidecars).
using RejectPosterFn = std::function<Status(const Ctx& ctx, const Track& t)>;

// What the kinds of DeleteMetadata and the legacy move need of a track: its
// media path, or an error (msg::NotFound() when there is no such track).
using MetaTrackPath = std::function<Result<std::string>(int64_t id)>;

// DeleteMetadata once the track is found: "" or "all" removes every sidecar,
// "poster" hands over to the poster rejection, "subtitles" removes the
// downloaded subtitle files and their index; any other kind fails with
// "metadata.unknownKind".
Status deleteMetadataKind(MetadataStore& store, const std::string& media_path,
                          std::string_view kind, const std::function<Status()>& reject_poster);

// Moves the older layout of the data folder (`posters/N.json`, `posters/N.img`,
// `subtitles/N/`) into the store; what cannot be moved stays for a later
// start. Reports nothing.
void moveLegacyMetadata(MetadataStore& store, const std::string& data_dir,
                        const MetaTrackPath& track_path);

// The primary folder decided for each media folder, kept for the life of the
// process. The decision for one folder (with the takeover of a legacy folder)
// is made by one thread at a time.
class MetaDirCache {
 public:
  // The cached answer for the media folder, or "".
  std::string Get(const std::string& media_dir) const;
  void Put(const std::string& media_dir, const std::string& meta_dir);
  // Forgets every answer (the media folders have moved).
  void Clear();
  // The lock under which the folder's answer is decided.
  std::shared_ptr<std::mutex> DecisionLock(const std::string& media_dir);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> dirs_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> locks_;
};

// The per-track store. Paths are media paths; a suffix names one sidecar
// ("poster.json"). Sidecars live in the primary folder `.sumbra` beside the
// media, else in the data folder's fallback folder.
class MetadataStore {
 public:
  MetadataStore(io::FileSystem& fs, std::string data_dir, Libraries& libraries,
                RejectPosterFn reject_poster);

  // The primary folder of a media folder; takes a `.dravik` folder over.
  std::string metaDir(const std::string& media_dir);
  // (primary folder, fallback folder) of a media path.
  std::pair<std::string, std::string> metaDirs(const std::string& media_path);
  // The existing sidecar, primary folder first; "" when there is none.
  std::string metaPath(const std::string& media_path, std::string_view suffix);
  // The sidecar's bytes; the system's "no such file" error when there is none.
  Result<std::vector<uint8_t>> readMeta(const std::string& media_path, std::string_view suffix);
  // Writes the sidecar to the primary folder, else to the fallback folder.
  Status writeMeta(const std::string& media_path, std::string_view suffix,
                   std::span<const uint8_t> bytes);
  // Deletes the sidecar from both folders, and a folder it leaves empty.
  void removeMeta(const std::string& media_path, std::string_view suffix);
  // The sidecars present, primary folder first, each once.
  std::vector<std::string> metaSuffixes(const std::string& media_path);
  // Moves every sidecar to the names of the new media path; stops at the
  // first failure (what moved before it stays moved).
  Status moveMeta(const std::string& old_path, const std::string& new_path);
  void removeAllMeta(const std::string& media_path);
  // Forgets the folders decided so far, after a library has moved.
  void forgetDirs() { dir_cache_.Clear(); }

  // Held across a read-change-write of the media file's subtitle index:
  // each change rewrites the whole index, so two at once would lose an entry.
  std::unique_lock<std::mutex> lockSubtitleIndex(const std::string& media_path);

  // Deletes a track's metadata of one kind ("" or "all", "poster",
  // "subtitles"); msg::NotFound() for an unknown track.
  Status DeleteMetadata(const Ctx& ctx, int64_t id, std::string_view kind);
  // Moves the older layout's posters and subtitles folders into the store
  // (started when hasLegacyMetadata finds them).
  void migrateLegacyMetadata(const Ctx& ctx);

 private:
  io::FileSystem& fs_;
  std::string data_dir_;
  Libraries& libraries_;
  RejectPosterFn reject_poster_;
  MetaDirCache dir_cache_;
  std::mutex index_locks_mu_;  // guards index_locks_
  // One per media file whose index was changed; never removed, so a lock
  // handed out stays valid.
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> index_locks_;
};

}  // namespace sumbra
