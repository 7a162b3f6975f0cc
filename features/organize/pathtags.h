// Tags from paths: a path pattern read backwards. The values a pattern's
// expression captures from a track's stored path are proposed as its tags,
// and on request written into the file as tag edits.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "features/organize/organize.h"

namespace re2 {
class RE2;
}

namespace sumbra {

struct pathMatch {
  bool matched = false;
  std::map<std::string, std::string> values;  // token name → captured text
};

// Matches a path ("/" or "\" separated; its extension is cut off) and reads
// the named groups that captured something, underscores read as spaces when
// asked, white-space runs made one space, the ends trimmed.
pathMatch parsePath(const re2::RE2& re, std::string_view path, bool underscores);

// The changes that the values propose for a track: texts that differ from
// the track's (exactly), numbers above 0 that differ; with only_empty, only
// fields the track has not set.
TrackChanges pathChanges(const std::map<std::string, std::string>& values, bool only_empty,
                         const Track& t);

}  // namespace sumbra
