#include "features/playback/subtitles.h"

#include <re2/re2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

#include "core/base/crypto.h"
#include "core/base/encoding.h"
#include "core/base/filesystem.h"
#include "core/base/json.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/http/mux.h"
#include "core/msg/error.h"
#include "core/subtitles/pick.h"
#include "core/subtitles/text.h"
#include "features/library/library.h"
#include "features/library/metadata.h"
#include "features/model.h"

namespace sumbra {
namespace {

constexpr std::array<std::string_view, 4> kSubtitleExtensions = {".srt", ".vtt", ".ass", ".ssa"};
constexpr std::array<std::string_view, 3> kForcedParts = {"forced", "forcé", "forces"};

int32_t characters(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size()))).countChar32();
}

// "SRT", "ASS", "SSA", or "WebVTT" for ".vtt".
std::string codecOf(std::string_view path) {
  std::string ext = ToUpperASCII(PathExt(path, kAnySlash));
  if (!ext.empty()) ext.erase(0, 1);
  return ext == "VTT" ? "WebVTT" : ext;
}

const Error& ErrSubtitleFileTooLarge() {
  static const Error e =
      msg::New("subtitles.fileTooLarge", "le fichier de sous-titres dépasse 10 Mio");
  return e;
}

}  // namespace

bool isSubtitleExtension(std::string_view ext) {
  std::string lower = ToLowerASCII(ext);
  return std::find(kSubtitleExtensions.begin(), kSubtitleExtensions.end(), lower) !=
         kSubtitleExtensions.end();
}

std::string shortHash(std::string_view text) {
  auto digest = Sha1(text);
  return HexEncode(std::span<const uint8_t>(digest.data(), 4));
}

std::string providerName(std::string_view key) {
  if (key == "opensubtitles") return "OpenSubtitles";
  if (key == "subdl") return "SubDL";
  if (key == "subsource") return "SubSource";
  return std::string(key);
}

// ---- Subtitles

Subtitles::Subtitles(io::FileSystem& fs, Libraries& libraries, MetadataStore& metadata,
                     SettingsStore& settings, Online& online)
    : fs_(fs), libraries_(libraries), metadata_(metadata), settings_(settings), online_(online) {}

std::vector<externalSubtitle> Subtitles::sideFiles(const std::string& media_path) {
  size_t sep = media_path.find_last_of("/\\");
  std::string folder = sep == std::string::npos ? "." : sep == 0 ? "/" : media_path.substr(0, sep);
  std::string stem = ToLowerUnicode(PathStem(media_path, kAnySlash));

  std::vector<externalSubtitle> out;
  auto entries = fs_.List(folder);
  if (!entries) return out;
  for (const io::DirEntry& e : *entries) {
    std::string_view ext = PathExt(e.name);
    if (e.type == io::FileType::kDir || e.name.starts_with('.') || !isSubtitleExtension(ext))
      continue;
    std::string base = ToLowerUnicode(PathStem(e.name));
    if (base != stem && !base.starts_with(stem + ".")) continue;

    externalSubtitle s;
    s.ID = "x" + shortHash(e.name);
    s.File = JoinPath(folder, e.name);
    s.Title = e.name;
    for (const std::string& part : Split(std::string_view(base).substr(stem.size()), ".")) {
      if (std::find(kForcedParts.begin(), kForcedParts.end(), part) != kForcedParts.end()) {
        s.Forced = true;
      } else if (s.Language.empty() && (characters(part) == 2 || characters(part) == 3)) {
        s.Language = hls::LanguageCode(part);
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<externalSubtitle> Subtitles::externalSubtitles(const Track& t) {
  std::vector<externalSubtitle> out = sideFiles(t.path);
  for (externalSubtitle& s : downloadedSubtitles(metadata_, t.path)) {
    if (!isSubtitleKind(s.File)) continue;
    std::string path = metadata_.metaPath(t.path, s.File);
    if (path.empty()) continue;
    s.File = std::move(path);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<hls::MediaTrack> Subtitles::ExternalTracks(const Track& t) {
  std::vector<hls::MediaTrack> out;
  for (const externalSubtitle& s : externalSubtitles(t)) {
    hls::MediaTrack m;
    m.id = s.ID;
    m.kind = "subtitle";
    m.language = s.Language;
    m.languageName = hls::LanguageName(s.Language);
    m.title = s.Title;
    m.label = m.languageName;
    if (!s.Provider.empty()) m.label += " (" + providerName(s.Provider) + ")";
    m.codec = codecOf(s.File);
    m.forced = s.Forced;
    m.delivery = "text";
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<hls::MediaTrack>> Subtitles::ListSubtitles(const Ctx& ctx, int64_t id) {
  auto t = libraries_.Track(ctx, id);
  if (!t) return t.error();
  return ExternalTracks(*t);
}

Result<std::vector<subtitles::Cue>> Subtitles::SubtitleCues(const Ctx& ctx, int64_t id,
                                                            const std::string& sid) {
  auto t = libraries_.Track(ctx, id);
  if (!t) return t.error();
  for (const externalSubtitle& s : externalSubtitles(*t)) {
    if (s.ID != sid) continue;
    // A side file gets the bound of an archive's entry: no subtitle comes
    // near it, and the parse holds a few copies of the text.
    auto info = fs_.Stat(s.File);
    if (!info) return msg::NotFound();
    if (info->size > subtitles::kMaxSubtitleEntry) return ErrSubtitleFileTooLarge();
    auto bytes = fs_.ReadFile(s.File);
    if (!bytes) return msg::NotFound();
    if (int64_t(bytes->size()) > subtitles::kMaxSubtitleEntry) return ErrSubtitleFileTooLarge();
    return subtitles::parseSubtitles(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }
  return msg::NotFound();
}

Status Subtitles::DeleteSubtitle(const Ctx& ctx, int64_t id, const std::string& sid) {
  auto t = libraries_.Track(ctx, id);
  if (!t) return t.error();
  auto lock = metadata_.lockSubtitleIndex(t->path);
  std::vector<externalSubtitle> list = downloadedSubtitles(metadata_, t->path);
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const externalSubtitle& s) { return s.ID == sid; });
  if (it == list.end()) return msg::NotFound();
  // An entry naming anything but a subtitle of the store goes alone.
  if (isSubtitleKind(it->File)) metadata_.removeMeta(t->path, it->File);
  list.erase(it);
  return saveSubtitleIndex(metadata_, list, t->path);
}

Result<hls::MediaTrack> Subtitles::storeDownload(const Track& t, const std::string& key,
                                                 const std::string& sid,
                                                 const std::string& language,
                                                 const std::string& release, bool forced,
                                                 std::vector<uint8_t> bytes) {
  auto picked = subtitles::pickSubtitle(std::move(bytes), PathBase(t.path));
  if (!picked) return picked.error();
  std::string text = subtitles::toUTF8(
      std::string_view(reinterpret_cast<const char*>(picked->bytes.data()), picked->bytes.size()));
  if (subtitles::parseSubtitles(text).empty()) {
    return msg::New("subtitles.noCues", "le fichier reçu ne contient aucune réplique lisible");
  }
  externalSubtitle entry{.ID = "x" + shortHash(key + "/" + sid),
                         .Language = hls::LanguageCode(language),
                         .Title = release,
                         .Forced = forced,
                         .Provider = key};
  entry.File = subtitleSuffix(entry.Language, entry.ID, picked->ext);
  if (Status st = metadata_.writeMeta(t.path, entry.File, AsBytes(text)); !st) return st.error();
  {
    auto lock = metadata_.lockSubtitleIndex(t.path);
    std::vector<externalSubtitle> list = downloadedSubtitles(metadata_, t.path);
    bool replaced = false;
    for (externalSubtitle& s : list) {
      if (s.ID != entry.ID) continue;
      if (s.File != entry.File && isSubtitleKind(s.File)) metadata_.removeMeta(t.path, s.File);
      s = entry;
      replaced = true;
    }
    if (!replaced) list.push_back(entry);
    if (Status st = saveSubtitleIndex(metadata_, list, t.path); !st) return st.error();
  }
  for (hls::MediaTrack& m : ExternalTracks(t)) {
    if (m.id == entry.ID) return std::move(m);
  }
  return msg::NotFound();
}

// ---- Routes

namespace {

void listSubtitles(Subtitles& subtitles, http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return replyError(w, id.error());
  auto tracks = subtitles.ListSubtitles(r.ctx, *id);
  if (!tracks) return replyError(w, failedAs(tracks.error(), ErrorCategory::kInternal));
  writeJSON(w, 200, Json(*tracks));
}

void getSubtitleCues(Subtitles& subtitles, http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return replyError(w, id.error());
  auto cues = subtitles.SubtitleCues(r.ctx, *id, r.PathValue("sid"));
  if (!cues) return replyError(w, failedAs(cues.error(), ErrorCategory::kInternal));
  Json body = Json::object();
  body["cues"] = cues->empty() ? Json(nullptr) : Json(*cues);
  writeJSON(w, 200, body);
}

void deleteSubtitle(Subtitles& subtitles, http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return replyError(w, id.error());
  Status st = subtitles.DeleteSubtitle(r.ctx, *id, r.PathValue("sid"));
  if (!st) return replyError(w, failedAs(st.error(), ErrorCategory::kInternal));
  w.WriteHeader(204);
}

}  // namespace

void RegisterSubtitleRoutes(http::Mux& m, Subtitles& subtitles) {
  m.Handle(
      "GET /api/v1/tracks/{id}/subtitles",
      [&subtitles](http::ResponseWriter& w, http::Request& r) { listSubtitles(subtitles, w, r); });
  m.Handle("POST /api/v1/tracks/{id}/subtitles",
           [&subtitles](http::ResponseWriter& w, http::Request& r) {
             downloadSubtitle(subtitles, w, r);
           });
  m.Handle("GET /api/v1/tracks/{id}/subtitles/search",
           [&subtitles](http::ResponseWriter& w, http::Request& r) {
             searchSubtitles(subtitles, w, r);
           });
  m.Handle("GET /api/v1/tracks/{id}/subtitles/{sid}",
           [&subtitles](http::ResponseWriter& w, http::Request& r) {
             getSubtitleCues(subtitles, w, r);
           });
  m.Handle(
      "DELETE /api/v1/tracks/{id}/subtitles/{sid}",
      [&subtitles](http::ResponseWriter& w, http::Request& r) { deleteSubtitle(subtitles, w, r); });
}

}  // namespace sumbra
