// The index of a film's downloaded subtitles, `subtitles.json` in the
// film's metadata store: its entries, how it is read and written, and the
// names its entries may give their files.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace sumbra {

class MetadataStore;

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

}  // namespace sumbra
