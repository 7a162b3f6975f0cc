// The download of one search result from its service, with the OpenSubtitles
// login kept in memory. What is received is stored by storeDownload.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/http/http.h"
#include "core/msg/error.h"
#include "features/library/library.h"
#include "features/model.h"
#include "features/online.h"
#include "features/playback/subtitles.h"
#include "features/settings.h"

namespace sumbra {
namespace {

// The most of a POST answer that is read; the rest is not.
constexpr size_t kPostLimit = size_t(4) << 20;

// Sets a header, replacing one of the same name.
void setHeader(httpclient::Headers& headers, const std::string& name, const std::string& value) {
  std::string key = CanonicalHeaderKey(name);
  bool replaced = false;
  for (auto& kv : headers) {
    if (kv.first == key) {
      kv.second = value;
      replaced = true;
    }
  }
  if (!replaced) headers.emplace_back(std::move(key), value);
}

Error badID() {
  return msg::New("subtitles.badID", "identifiant de sous-titre invalide")
      .As(ErrorCategory::kInvalid);
}

// Whether a segment of the path is "." or "..": the service would read it as
// a step out of the place the id is meant to stay in.
bool hasDotSegment(std::string_view path) {
  for (size_t at = 0; at <= path.size();) {
    const size_t end = std::min(path.find('/', at), path.size());
    const std::string_view segment = path.substr(at, end - at);
    if (segment == "." || segment == "..") return true;
    at = end + 1;
  }
  return false;
}

// The body of a download request.
struct SubtitleDownload {
  std::string Provider;
  std::string ID;
  std::string Language;
  std::string Release;
  bool Forced = false;
};

bool decodeJSON(const Json& j, SubtitleDownload& d) {
  JSONFields f(j);
  f.Get("provider", d.Provider)
      .Get("id", d.ID)
      .Get("language", d.Language)
      .Get("release", d.Release)
      .Get("forced", d.Forced);
  return f.ok();
}

}  // namespace

Error osQuota(std::string_view reset_time) {
  if (reset_time.empty()) {
    return msg::New("subtitles.osQuota", "quota quotidien d'OpenSubtitles atteint");
  }
  return msg::New("subtitles.osQuotaReset",
                  "quota quotidien d'OpenSubtitles atteint (de nouveau possible dans %@)",
                  std::string(reset_time));
}

Status Subtitles::postJSON(const Ctx& ctx, const std::string& url,
                           const httpclient::Headers& headers, const std::string& body,
                           Json& answer, HttpStatusFailure* refused) {
  auto host = httpclient::HostPort(url);
  if (!host) return host.error();
  httpclient::Request req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.headers = {{"User-Agent", std::string(kUserAgent)}, {"Content-Type", "application/json"}};
  for (const auto& [k, v] : headers) setHeader(req.headers, k, v);

  int status = 0;
  std::string got;
  Status st = online_.client().Stream(
      ctx, req,
      [&](const httpclient::Response& r) {
        status = r.status;
        return true;
      },
      [&](std::string_view chunk) {
        size_t room = kPostLimit - got.size();
        got.append(chunk.substr(0, room));
        return chunk.size() < room;
      });
  if (!st) return st.error();
  // The services explain a refusal in the body: it is read whatever the
  // status, and a body that is no JSON leaves the answer empty.
  if (auto j = ParseJSON(got); j) answer = std::move(*j);
  if (status >= 200 && status <= 299) return Ok();

  std::string text = *host + " : erreur " + std::to_string(status);
  if (std::string message = answer::Text(&answer, "message"); !message.empty()) {
    text += " (" + message + ")";
  }
  Error e = Error::Plain(std::move(text));
  if (refused != nullptr) *refused = HttpStatusFailure{status, e};
  return e;
}

Result<std::string> Subtitles::openSubtitlesToken(const Ctx& ctx, const Settings& s) {
  if (s.OpenSubtitlesUser.empty() || s.OpenSubtitlesPassword.empty()) return std::string();
  // Held across the login: a download that starts meanwhile waits for this
  // login and takes its token instead of logging in again.
  std::lock_guard lock(os_mu_);
  if (!os_token_.empty()) return os_token_;
  Json body = Json::object();
  body["username"] = s.OpenSubtitlesUser;
  body["password"] = s.OpenSubtitlesPassword;
  Json answer;
  // The body holds the password: it is sent and never kept or shown; a
  // failure names only the address, the status and the service's message.
  Status st = postJSON(ctx, online_.services().openSubtitlesAPI + "/api/v1/login",
                       openSubtitlesHeader(s, online_.services().openSubtitlesKey), DumpJSON(body),
                       answer, nullptr);
  if (!st) return msg::New("subtitles.osLogin", "connexion à OpenSubtitles : %@", st.error());
  // Without a token nothing is cached: the next download logs in again.
  os_token_ = answer::Text(&answer, "token");
  return os_token_;
}

Result<std::string> Subtitles::openSubtitlesDownload(const Ctx& ctx, const std::string& sid,
                                                     const Settings& s) {
  std::optional<int64_t> file_id = parseDecimal(sid);
  if (!file_id) return msg::New("subtitles.osBadID", "identifiant OpenSubtitles invalide");
  // No key is built in: without one the service is not asked.
  if (openSubtitlesKey(s, online_.services().openSubtitlesKey).empty()) {
    return msg::New(
        "subtitles.noService",
        "aucun service de sous-titres configuré : ajoute une clé dans Réglages, Services en ligne");
  }
  httpclient::Headers headers = openSubtitlesHeader(s, online_.services().openSubtitlesKey);
  auto token = openSubtitlesToken(ctx, s);
  if (!token) return token.error();
  if (!token->empty()) headers.emplace_back("Authorization", "Bearer " + *token);

  Json body = Json::object();
  body["file_id"] = *file_id;
  Json answer;
  HttpStatusFailure refused;
  Status st = postJSON(ctx, online_.services().openSubtitlesAPI + "/api/v1/download", headers,
                       DumpJSON(body), answer, &refused);
  if (!st) {
    if (refused.code == 401) {
      return msg::New("subtitles.osAnonymous",
                      "OpenSubtitles refuse le téléchargement anonyme : renseigne ton compte dans "
                      "les Réglages, ou autorise les téléchargements anonymes pour ta clé");
    }
    if (refused.code == 406) return osQuota(answer::Text(&answer, "reset_time"));
    return st.error();
  }
  std::string link = answer::Text(&answer, "link");
  if (link.empty()) {
    return msg::New("colon", "%1$@ : %2$@", "OpenSubtitles", answer::Text(&answer, "message"));
  }
  FetchResult file = Online::fetchWith(ctx, online_.client(), link, {});
  if (!file) return file.error;
  return std::move(file.body);
}

Result<hls::MediaTrack> Subtitles::DownloadSubtitle(const Ctx& ctx, int64_t id,
                                                    const std::string& key, const std::string& sid,
                                                    const std::string& language,
                                                    const std::string& release, bool forced) {
  auto t = libraries_.Track(ctx, id);
  if (!t) return t.error();
  auto s = settings_.Get(ctx);
  if (!s) return s.error();

  std::string bytes;
  if (key == "subdl") {
    // The id names a file of the download server and nothing else: it
    // never chooses the server, nor a path outside the server's base path.
    // SubDL's ids are paths ("/subtitle/1-2.zip"): each of their segments is
    // checked.
    if (hasDotSegment(sid)) return badID();
    auto url = httpclient::AppendPath(online_.services().subdlDownload, sid);
    if (!url) return url.error();
    FetchResult file = Online::fetchWith(ctx, online_.client(), *url, {});
    if (!file) return file.error;
    bytes = std::move(file.body);
  } else if (key == "subsource") {
    // One path segment of the service's address.
    if (sid.find('/') != std::string::npos || sid == "." || sid == "..") return badID();
    FetchResult file = Online::fetchWith(ctx, online_.client(),
                                         online_.services().subsourceAPI + "/api/v1/subtitles/" +
                                             httpclient::PathEscape(sid) + "/download",
                                         {{"X-API-Key", s->SubSourceKey}});
    if (!file) return file.error;
    bytes = std::move(file.body);
  } else if (key == "opensubtitles") {
    auto file = openSubtitlesDownload(ctx, sid, *s);
    if (!file) return file.error();
    bytes = std::move(*file);
  } else {
    return msg::New("subtitles.unknownService", "service inconnu");
  }
  return storeDownload(*t, key, sid, language, release, forced,
                       std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

void downloadSubtitle(Subtitles& subtitles, http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return replyError(w, id.error());
  SubtitleDownload d;
  if (!decodeBody(w, r, d)) return;
  auto row =
      subtitles.DownloadSubtitle(r.ctx, *id, d.Provider, d.ID, d.Language, d.Release, d.Forced);
  if (!row) return replyError(w, failedAs(row.error(), ErrorCategory::kUpstream));
  writeJSON(w, 201, Json(*row));
}

}  // namespace sumbra
