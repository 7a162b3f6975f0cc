#include "features/library/subtitle_index.h"

#include <re2/re2.h>

#include "core/base/encoding.h"
#include "core/base/json.h"
#include "features/library/metadata.h"

namespace sumbra {
namespace {

constexpr std::string_view kIndexKind = "subtitles.json";

}  // namespace

void to_json(nlohmann::ordered_json& j, const externalSubtitle& s) {
  j = Json{{"id", s.ID},
           {"file", s.File},
           {"language", s.Language},
           {"title", s.Title},
           {"forced", s.Forced}};
  SetOpt(j, "provider", s.Provider);
}

std::vector<externalSubtitle> decodeSubtitleIndex(std::string_view json) {
  std::vector<externalSubtitle> out;
  auto j = ParseJSON(json);
  if (!j || !j->is_array()) return out;
  for (const Json& e : *j) {
    if (!e.is_object()) continue;
    externalSubtitle s;
    GetString(e, "id", s.ID);
    GetString(e, "file", s.File);
    GetString(e, "language", s.Language);
    GetString(e, "title", s.Title);
    GetBool(e, "forced", s.Forced);
    GetString(e, "provider", s.Provider);
    out.push_back(std::move(s));
  }
  return out;
}

std::string subtitleSuffix(std::string_view language, std::string_view id, std::string_view ext) {
  std::string out;
  if (!language.empty()) {
    out += language;
    out += '.';
  }
  out += id;
  out += ext;
  return out;
}

bool isSubtitleKind(std::string_view kind) {
  static const RE2 kPattern(
      R"(^(?:[A-Za-z]{2,3}(?:-[A-Za-z0-9]{2,4})?\.)?x[0-9a-f]{8}\.(?:srt|vtt|ass|ssa)$)");
  return RE2::FullMatch(re2::StringPiece(kind.data(), kind.size()), kPattern);
}

std::vector<externalSubtitle> downloadedSubtitles(MetadataStore& store,
                                                  const std::string& media_path) {
  auto bytes = store.readMeta(media_path, kIndexKind);
  if (!bytes) return {};
  return decodeSubtitleIndex(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

Status saveSubtitleIndex(MetadataStore& store, const std::vector<externalSubtitle>& list,
                         const std::string& media_path) {
  if (list.empty()) {
    store.removeMeta(media_path, kIndexKind);
    return Ok();
  }
  std::string text = DumpJSON(Json(list), 2);
  return store.writeMeta(media_path, kIndexKind, AsBytes(text));
}

}  // namespace sumbra
