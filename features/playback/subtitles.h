// Subtitles of films outside their container: the files a user puts beside a
// video (side files) and the ones downloaded from the subtitle services, kept
// in the video's metadata store with their index `subtitles.json`. Lists them
// as tracks for the playback decision and for clients, serves the cues of
// one, deletes downloaded ones; searches the three subtitle services at
// once and stores the result a user picks.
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
#include "core/httpclient/httpclient.h"
#include "core/msg/msg.h"
#include "core/subtitles/parse.h"
#include "features/library/subtitle_index.h"

namespace sumbra {

namespace http {
class Mux;
class ResponseWriter;
struct Request;
}  // namespace http
namespace io {
class FileSystem;
}
class Libraries;
class MetadataStore;
class Online;
class SettingsStore;
struct Settings;
struct Track;

// Whether the extension (with its dot, any case) is one of a subtitle file.
bool isSubtitleExtension(std::string_view ext);
// The first 4 bytes of the SHA-1 of the text, as 8 lower-case hex digits.
std::string shortHash(std::string_view text);
// The display name of a subtitle service ("OpenSubtitles"), else the key.
std::string providerName(std::string_view key);
// One subtitle offered by a service.
struct SubtitleResult {
  std::string Provider;  // "opensubtitles", "subdl" or "subsource"
  std::string ID;        // what the service downloads it by
  std::string Language;  // two-letter code, or empty
  std::string LanguageName;
  std::string Release;
  int64_t Downloads = 0;
  bool HearingImpaired = false;
  bool Forced = false;
  bool ExactMatch = false;  // matched to this very file by its hash
  double FPS = 0;
  int score = 0;  // the rank; never sent
};
void to_json(nlohmann::ordered_json& j, const SubtitleResult& r);

// The merged answer of the services; a failing service is one entry of
// Errors and ErrorsMsg, never a failure of the search.
struct SubtitleSearch {
  std::vector<SubtitleResult> Results;
  std::vector<std::string> Providers;  // display names of the services asked
  std::vector<std::string> Errors;
  std::vector<msg::Msg> ErrorsMsg;
};
void to_json(nlohmann::ordered_json& j, const SubtitleSearch& s);

// The OpenSubtitles API key: the setting, else the deployment's key; empty
// when there is neither.
std::string openSubtitlesKey(const Settings& s, const std::string& fallback);
// Accept, User-Agent and Api-Key of every OpenSubtitles request.
httpclient::Headers openSubtitlesHeader(const Settings& s, const std::string& fallback);

// Rank of a result, highest first: the release against the video's name
// without its extension, 1000 more for a hash match, 5 less when made for
// the hearing impaired.
int subtitleScore(const SubtitleResult& r, std::string_view video_stem);

// The failure of a POST answered outside 2xx: the status and its text.
struct HttpStatusFailure {
  int code = 0;
  Error error;  // "host:port : erreur N", with " (message)" when given
};

// The error of an OpenSubtitles download refused for its daily quota; the
// reset time as the service sent it, when it did.
Error osQuota(std::string_view reset_time);

class Subtitles {
 public:
  Subtitles(io::FileSystem& fs, Libraries& libraries, MetadataStore& metadata,
            SettingsStore& settings, Online& online);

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

  // Asks every service that has a key (OpenSubtitles, SubDL, SubSource) at
  // once for subtitles of the film in one language (the `language` setting
  // when empty) and ranks what they offer. "subtitles.unknownLanguage" for
  // a language outside the table, "subtitles.noService" without any key,
  // msg::NotFound() for no such track.
  Result<SubtitleSearch> SearchSubtitles(const Ctx& ctx, int64_t id, const std::string& language);

  // Downloads one result of a search from its service and stores it
  // (storeDownload). Every failure but msg::NotFound() is the service's
  // or the download's.
  Result<hls::MediaTrack> DownloadSubtitle(const Ctx& ctx, int64_t id, const std::string& key,
                                           const std::string& sid, const std::string& language,
                                           const std::string& release, bool forced);

  // Forgets the cached login of the subtitle service, so that the next
  // request logs in again with the account of the settings.
  void ForgetLogin() {
    std::lock_guard lock(os_mu_);
    os_token_.clear();
  }

 private:
  std::vector<externalSubtitle> sideFiles(const std::string& media_path);

  // The searches of each service, in the language's two-letter code.
  Result<std::vector<SubtitleResult>> openSubtitlesSearch(const Ctx& ctx, const std::string& code,
                                                          const Settings& s, const Track& t);
  Result<std::vector<SubtitleResult>> subdlSearch(const Ctx& ctx, const std::string& code,
                                                  const Settings& s, const Track& t);
  Result<std::vector<SubtitleResult>> subsourceSearch(const Ctx& ctx, const std::string& code,
                                                      const Settings& s, const Track& t);

  // The login token of the account in the settings, logging in when none
  // is cached; empty without an account (anonymous downloads).
  Result<std::string> openSubtitlesToken(const Ctx& ctx, const Settings& s);
  Result<std::string> openSubtitlesDownload(const Ctx& ctx, const std::string& sid,
                                            const Settings& s);
  // One POST of a JSON body. The answer's body (at most 4 MiB) is decoded
  // into `answer` whatever the status; a status outside 2xx also sets
  // `refused`.
  Status postJSON(const Ctx& ctx, const std::string& url, const httpclient::Headers& headers,
                  const std::string& body, nlohmann::ordered_json& answer,
                  HttpStatusFailure* refused);

  io::FileSystem& fs_;
  Libraries& libraries_;
  MetadataStore& metadata_;
  SettingsStore& settings_;
  Online& online_;
  // Held across a login, so that downloads starting together log in once.
  std::mutex os_mu_;      // guards os_token_
  std::string os_token_;  // the cached OpenSubtitles login, in memory only
};

// The routes of a film's subtitles: list, cues, delete, search, download.
void RegisterSubtitleRoutes(http::Mux& m, Subtitles& subtitles);
// GET /api/v1/tracks/{id}/subtitles/search and POST
// /api/v1/tracks/{id}/subtitles.
void searchSubtitles(Subtitles& subtitles, http::ResponseWriter& w, http::Request& r);
void downloadSubtitle(Subtitles& subtitles, http::ResponseWriter& w, http::Request& r);

}  // namespace sumbra
