// Subtitles of films outside their container: the files a user puts beside a
// video (side files) and the ones downloaded from the subtitle services, kept
// in the video's metadata store with their index `subtitles.json`. Lists them
// as tracks for the playback decision and for clients, serves the cues of
// one, deletes downloaded ones. Search and download are not built yet.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/result.h"
#include "core/hls/tracks.h"
#include "core/subtitles/parse.h"

namespace sumbra {

namespace http {
class Mux;
}
namespace io {
class FileSystem;
}
class Libraries;
class MetadataStore;
struct Track;

// One subtitle outside the container; also an entry of the index.
struct externalSubtitle {
  std::string ID;        // "x" and 8 lower-case hex digits
  std::string File;      // in the index: the sidecar kind; once listed: the full path
  std::string Language;  // two-letter code, or empty
  std::string Title;     // side file: its name; download: the release name
  bool Forced = false;
  std::string Provider;  // service key of a download; empty for side files
};
void to_json(nlohmann::ordered_json& j, const externalSubtitle& s);

// The index's entries as far as they decode: invalid JSON or anything but an
// array gives none, an element that is no object is skipped, and a field of
// the wrong type stays empty.
std::vector<externalSubtitle> decodeSubtitleIndex(std::string_view json);

// Whether the extension (with its dot, any case) is one of a subtitle file.
bool isSubtitleExtension(std::string_view ext);
// The first 4 bytes of the SHA-1 of the text, as 8 lower-case hex digits.
std::string shortHash(std::string_view text);
// The display name of a subtitle service ("OpenSubtitles"), else the key.
std::string providerName(std::string_view key);
// The sidecar kind of a downloaded subtitle: "fr.x1a2b3c4d.srt", or
// "x1a2b3c4d.srt" without a language.
std::string subtitleSuffix(std::string_view language, std::string_view id, std::string_view ext);
// Whether an index entry's file names a downloaded subtitle of the store.
// The index lies beside the media and travels with it, so what it names is
// checked: any other name is never read or removed.
bool isSubtitleKind(std::string_view kind);

// The index of the media file's downloaded subtitles as stored; empty when
// there is none or it cannot be read.
std::vector<externalSubtitle> downloadedSubtitles(MetadataStore& store,
                                                  const std::string& media_path);
// Writes the index (two spaces of indentation), or removes it when the list
// is empty. A read-change-write of one index holds store.lockSubtitleIndex.
Status saveSubtitleIndex(MetadataStore& store, const std::vector<externalSubtitle>& list,
                         const std::string& media_path);

class Subtitles {
 public:
  Subtitles(io::FileSystem& fs, Libraries& libraries, MetadataStore& metadata);

  // The side files of the video in name order, then the downloaded
  // subtitles whose file exists, in index order; File holds full paths.
  std::vector<externalSubtitle> externalSubtitles(const Track& t);
  // externalSubtitles as track rows, in the same order.
  std::vector<hls::MediaTrack> ExternalTracks(const Track& t);
  // ExternalTracks of a track given by id; msg::NotFound() for no such track.
  Result<std::vector<hls::MediaTrack>> ListSubtitles(const Ctx& ctx, int64_t id);
  // The cues of one listed subtitle; msg::NotFound() when it is not listed
  // or its file cannot be read.
  Result<std::vector<subtitles::Cue>> SubtitleCues(const Ctx& ctx, int64_t id,
                                                   const std::string& sid);
  // Deletes a downloaded subtitle and its index entry; a side file's id is
  // not found.
  Status DeleteSubtitle(const Ctx& ctx, int64_t id, const std::string& sid);

  // Stores a subtitle downloaded from a service (key "opensubtitles",
  // "subdl" or "subsource", the service's id `sid`) as a sidecar of the video
  // in UTF-8, with its index entry (replacing one of the same id), and
  // answers its track row. Fails with "subtitles.noCues", storing nothing,
  // when the file yields no cue.
  Result<hls::MediaTrack> storeDownload(const Track& t, const std::string& key,
                                        const std::string& sid, const std::string& language,
                                        const std::string& release, bool forced,
                                        std::vector<uint8_t> bytes);

  // Forgets the cached login of the subtitle service, so that the next
  // request logs in again with the account of the settings.
  void ForgetLogin() {
    std::lock_guard lock(os_mu_);
    os_token_.clear();
  }

 private:
  std::vector<externalSubtitle> sideFiles(const std::string& media_path);

  io::FileSystem& fs_;
  Libraries& libraries_;
  MetadataStore& metadata_;
  std::mutex os_mu_;      // guards os_token_
  std::string os_token_;  // the cached OpenSubtitles login
};

// The list, cues and delete routes of a film's subtitles; search and
// download answer 501 until they are built.
void RegisterSubtitleRoutes(http::Mux& m, Subtitles& subtitles);

}  // namespace sumbra
