// The search of the three subtitle services: one worker per service, the
// answers merged under one lock and ranked against the video's file name.

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/base/filesystem.h"
#include "core/base/json.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/http/http.h"
#include "core/msg/error.h"
#include "core/msg/msg_json.h"
#include "core/subtitles/pick.h"
#include "features/library/library.h"
#include "features/library/titles.h"
#include "features/model.h"
#include "features/online.h"
#include "features/playback/subtitles.h"
#include "features/settings.h"

namespace sumbra {
namespace {

using httpclient::QueryEscape;

constexpr std::string_view kOpenSubtitlesAgent = "Sumbra v1.0";
constexpr std::string_view kSubdlPageSize = "30";

// A form query: keys in alphabetical order (the map's), blanks as "+".
std::string formQuery(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

// OpenSubtitles tells the Portuguese and the Chinese variants apart.
std::string openSubtitlesLanguages(const std::string& code) {
  if (code == "pt") return "pt-br,pt-pt";
  if (code == "zh") return "zh-cn,zh-tw";
  return code;
}

// The first title variant, which the services are asked with; empty when
// the title gives none (then the services go without a title).
std::optional<std::string> firstVariant(const Track& t) {
  std::vector<std::string> variants = titleVariants(t.title);
  if (variants.empty()) return std::nullopt;
  return variants.front();
}

// The file name of the video without its extension.
std::string videoStem(const Track& t) {
  std::string name = PathBase(t.path);
  std::string_view stem = PathStem(name);
  // A name that is all extension (".mkv") is its own stem.
  return stem.empty() ? name : std::string(stem);
}

// One service of a search.
struct provider {
  std::string name;  // service key
  std::function<Result<std::vector<SubtitleResult>>()> search;
};

}  // namespace

void to_json(Json& j, const SubtitleResult& r) {
  j = Json::object();
  j["provider"] = r.Provider;
  j["id"] = r.ID;
  j["language"] = r.Language;
  j["languageName"] = r.LanguageName;
  j["release"] = r.Release;
  if (r.Downloads != 0) j["downloads"] = r.Downloads;
  j["hearingImpaired"] = r.HearingImpaired;
  j["forced"] = r.Forced;
  j["exactMatch"] = r.ExactMatch;
  if (r.FPS != 0) j["fps"] = r.FPS;
}

void to_json(Json& j, const SubtitleSearch& s) {
  j = Json::object();
  Json results = Json::array();
  for (const SubtitleResult& r : s.Results) results.push_back(Json(r));
  j["results"] = std::move(results);
  j["providers"] = Json(s.Providers);
  if (!s.Errors.empty()) msg::PutTexts(j, "errors", s.Errors, s.ErrorsMsg);
}

std::string openSubtitlesKey(const Settings& s, const std::string& fallback) {
  return s.OpenSubtitlesKey.empty() ? fallback : s.OpenSubtitlesKey;
}

httpclient::Headers openSubtitlesHeader(const Settings& s, const std::string& fallback) {
  return {{"Accept", "application/json"},
          {"User-Agent", std::string(kOpenSubtitlesAgent)},
          {"Api-Key", openSubtitlesKey(s, fallback)}};
}

int subtitleScore(const SubtitleResult& r, std::string_view video_stem) {
  return subtitles::releaseScore(r.Release, video_stem) + (r.ExactMatch ? 1000 : 0) -
         (r.HearingImpaired ? 5 : 0);
}

Result<SubtitleSearch> Subtitles::SearchSubtitles(const Ctx& ctx, int64_t id,
                                                  const std::string& language) {
  auto t = libraries_.Track(ctx, id);
  if (!t) return t.error();
  auto s = settings_.Get(ctx);
  if (!s) return s.error();
  std::string code = hls::LanguageCode(language.empty() ? s->Language : language);
  if (code.empty()) return msg::New("subtitles.unknownLanguage", "langue inconnue");

  const Track& track = *t;
  const Settings& settings = *s;
  std::vector<provider> providers;
  if (!openSubtitlesKey(settings, online_.services().openSubtitlesKey).empty()) {
    providers.push_back(
        {"opensubtitles", [&] { return openSubtitlesSearch(ctx, code, settings, track); }});
  }
  if (!settings.SubDLKey.empty()) {
    providers.push_back({"subdl", [&] { return subdlSearch(ctx, code, settings, track); }});
  }
  if (!settings.SubSourceKey.empty()) {
    providers.push_back({"subsource", [&] { return subsourceSearch(ctx, code, settings, track); }});
  }
  if (providers.empty()) {
    return msg::New(
               "subtitles.noService",
               "aucun service de sous-titres configuré : ajoute une clé dans Réglages, Services en "
               "ligne")
        .As(ErrorCategory::kConflict);
  }

  SubtitleSearch out;
  for (const provider& p : providers) out.Providers.push_back(providerName(p.name));
  // Guards `out` while the workers add to it.
  std::mutex mu;
  {
    std::vector<std::thread> workers;
    struct Joiner {
      std::vector<std::thread>& list;
      ~Joiner() {
        for (std::thread& w : list) {
          if (w.joinable()) w.join();
        }
      }
    } joiner{workers};
    for (const provider& p : providers) {
      workers.emplace_back([&mu, &out, &p] {
        Result<std::vector<SubtitleResult>> found = std::vector<SubtitleResult>();
        try {
          found = p.search();
        } catch (const std::exception& e) {
          found = Error::Plain(e.what());
        } catch (...) {
          found = Error::Plain("erreur interne");
        }
        std::lock_guard lock(mu);
        if (found) {
          for (SubtitleResult& r : *found) out.Results.push_back(std::move(r));
          return;
        }
        msg::Msg m = msg::Of(msg::Colon(providerName(p.name), found.error()));
        out.Errors.push_back(m.French());
        out.ErrorsMsg.push_back(std::move(m));
      });
    }
  }

  std::string stem = videoStem(track);
  for (SubtitleResult& r : out.Results) {
    r.LanguageName = hls::LanguageName(r.Language);
    r.score = subtitleScore(r, stem);
  }
  std::stable_sort(out.Results.begin(), out.Results.end(),
                   [](const SubtitleResult& a, const SubtitleResult& b) {
                     if (a.score != b.score) return a.score > b.score;
                     return a.Downloads > b.Downloads;
                   });
  return out;
}

Result<std::vector<SubtitleResult>> Subtitles::openSubtitlesSearch(const Ctx& ctx,
                                                                   const std::string& code,
                                                                   const Settings& s,
                                                                   const Track& t) {
  std::map<std::string, std::string> query;
  query["languages"] = openSubtitlesLanguages(code);
  // A DVD title's path is no file; a file that cannot be hashed is searched
  // by its title alone.
  if (!t.IsDiscTitle()) {
    if (auto f = fs_.Open(t.path); f) {
      if (auto hash = subtitles::movieHash(**f); hash) query["moviehash"] = *hash;
    }
  }
  if (auto title = firstVariant(t)) query["query"] = ToLowerUnicode(*title);
  if (t.year > 0) query["year"] = std::to_string(t.year);
  query["type"] = "movie";

  Json j;
  Status st = online_.fetchJSON(
      ctx, online_.services().openSubtitlesAPI + "/api/v1/subtitles?" + formQuery(query),
      openSubtitlesHeader(s, online_.services().openSubtitlesKey), j);
  if (!st) return st.error();

  std::vector<SubtitleResult> out;
  for (const Json& entry : answer::List(&j, "data")) {
    const Json* a = answer::Member(&entry, "attributes");
    std::span<const Json> files = answer::List(a, "files");
    if (files.empty()) continue;
    SubtitleResult r;
    r.Provider = "opensubtitles";
    r.ID = std::to_string(answer::Int(&files[0], "file_id").value_or(0));
    r.Release = answer::Text(a, "release");
    if (r.Release.empty()) r.Release = answer::Text(&files[0], "file_name");
    r.Language = hls::LanguageCode(answer::Text(a, "language"));
    r.Downloads = answer::Int(a, "download_count").value_or(0);
    r.HearingImpaired = answer::Bool(a, "hearing_impaired");
    r.Forced = answer::Bool(a, "foreign_parts_only");
    r.ExactMatch = answer::Bool(a, "moviehash_match");
    r.FPS = answer::Number(a, "fps");
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<SubtitleResult>> Subtitles::subdlSearch(const Ctx& ctx, const std::string& code,
                                                           const Settings& s, const Track& t) {
  std::map<std::string, std::string> query;
  query["api_key"] = s.SubDLKey;
  query["client"] = "custom_integration";
  if (auto title = firstVariant(t)) query["film_name"] = *title;
  query["languages"] = ToUpperASCII(code);
  query["subs_per_page"] = std::string(kSubdlPageSize);
  query["type"] = "movie";
  if (t.year > 0) query["year"] = std::to_string(t.year);

  Json j;
  Status st = online_.fetchJSON(
      ctx, online_.services().subdlAPI + "/api/v1/subtitles?" + formQuery(query), {}, j);
  if (!st) return st.error();

  const Json* status = answer::Member(&j, "status");
  std::string error = answer::Text(&j, "error");
  if (status != nullptr && status->is_boolean() && !status->get<bool>() && !error.empty()) {
    // "can't find movie or tv": nothing for this film is no failure.
    if (ToLowerASCII(error).find("find") != std::string::npos) return std::vector<SubtitleResult>();
    return Error::Plain(error);
  }

  std::vector<SubtitleResult> out;
  for (const Json& entry : answer::List(&j, "subtitles")) {
    std::string url = answer::Text(&entry, "url");
    if (url.empty()) continue;
    SubtitleResult r;
    r.Provider = "subdl";
    r.ID = std::move(url);
    r.Release = answer::Text(&entry, "release_name");
    if (r.Release.empty()) r.Release = answer::Text(&entry, "name");
    r.Language = hls::LanguageCode(ToLowerUnicode(answer::Text(&entry, "language")));
    if (r.Language.empty()) r.Language = code;
    r.Forced = ToLowerASCII(r.Release).find("forced") != std::string::npos;
    r.HearingImpaired = answer::Bool(&entry, "hi");
    r.FPS = answer::Number(&entry, "fps");
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<SubtitleResult>> Subtitles::subsourceSearch(const Ctx& ctx,
                                                               const std::string& code,
                                                               const Settings& s, const Track& t) {
  const std::string& base = online_.services().subsourceAPI;
  httpclient::Headers headers = {{"Accept", "application/json"}, {"X-API-Key", s.SubSourceKey}};
  const bool loose = t.year > 0;
  std::optional<int64_t> film;
  for (const std::string& variant : titleVariants(t.title)) {
    Json j;
    Status st = online_.fetchJSON(
        ctx,
        base + "/api/v1/movies/search?searchType=text&q=" + QueryEscape(ToLowerUnicode(variant)),
        headers, j);
    if (!st) return st.error();
    for (const Json& f : answer::List(&j, "data")) {
      std::optional<int64_t> movie = answer::Int(&f, "movieId");
      if (!movie) continue;
      std::optional<int64_t> year = answer::Int(&f, "releaseYear");
      if (t.year > 0 && year && *year > 0 && std::llabs(*year - t.year) > 1) continue;
      if (sameTitle(answer::Text(&f, "title"), variant, loose) ||
          sameTitle(answer::Text(&f, "alternateTitle"), variant, loose)) {
        film = movie;
        break;
      }
    }
    if (film) break;
  }
  if (!film) return std::vector<SubtitleResult>();

  std::string name = ToLowerUnicode(hls::EnglishLanguageName(code));
  if (name.empty()) {
    return msg::New("subtitles.subsourceLanguage", "langue non prise en charge par SubSource");
  }
  Json j;
  Status st =
      online_.fetchJSON(ctx,
                        base + "/api/v1/subtitles?movieId=" + QueryEscape(std::to_string(*film)) +
                            "&language=" + QueryEscape(name),
                        headers, j);
  if (!st) return st.error();

  std::vector<SubtitleResult> out;
  for (const Json& entry : answer::List(&j, "data")) {
    std::optional<int64_t> sid = answer::Int(&entry, "subtitleId");
    if (!sid) continue;
    SubtitleResult r;
    r.Provider = "subsource";
    r.ID = std::to_string(*sid);
    if (const Json* info = answer::Member(&entry, "releaseInfo"); info != nullptr) {
      if (info->is_string()) {
        r.Release = info->get<std::string>();
      } else if (info->is_array()) {
        for (const Json& part : *info) {
          if (!part.is_string()) continue;
          if (!r.Release.empty()) r.Release += " / ";
          r.Release += part.get<std::string>();
        }
      }
    }
    r.Language = code;
    r.Downloads = answer::Int(&entry, "downloads").value_or(0);
    r.HearingImpaired = answer::Bool(&entry, "hearingImpaired");
    r.Forced = answer::Bool(&entry, "foreignParts");
    out.push_back(std::move(r));
  }
  return out;
}

void searchSubtitles(Subtitles& subtitles, http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return replyError(w, id.error());
  auto found = subtitles.SearchSubtitles(r.ctx, *id, r.QueryValue("language"));
  if (!found) return replyError(w, found.error());
  writeJSON(w, 200, Json(*found));
}

}  // namespace sumbra
