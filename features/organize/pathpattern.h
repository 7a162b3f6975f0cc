// Path patterns: a small language in which a user writes where a track's file
// lies below its library root ("{albumartist,artist}/{album}[ ({year})]/
// [{disc}-]{track:2} - {title}"). One parsed pattern serves both ways: it is
// rendered from a track's values into a relative path, and turned into a
// regular expression that reads the values back out of an existing path.
// Pure functions: no file and no database is touched, and any number of
// threads may call them at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace re2 {
class RE2;
}

namespace sumbra {

struct Track;

// A literal (text only), a token (at least one name) or an optional group
// (isGroup, its content in `optional`; groups nest).
struct patternNode {
  std::string text;
  std::vector<std::string> names;    // the token's name, then its fallbacks; lower-case
  int width = 0;                     // 0, or 1 to 6
  std::vector<std::string> filters;  // lower-case, in the order written
  std::vector<patternNode> optional;
  bool isGroup = false;

  bool isToken() const { return !names.empty(); }
};

struct pathPattern {
  std::vector<patternNode> nodes;
};

// The pattern, or its first fault in reading order ("pattern.…").
Result<pathPattern> parsePathPattern(std::string_view text);

// The distinct token names in pattern order, groups included: each token's
// first name, or all its names when all_names is set; skip is never listed.
std::vector<std::string> fields(const pathPattern& p, bool all_names);

struct renderedPath {
  std::string path;                  // "/" separated, no extension, names not cleaned
  std::vector<std::string> missing;  // a token's names joined by ","; empty when complete
};
// The relative path of a track. Tokens without value inside a group drop
// their group; outside every group they are reported missing.
renderedPath render(const pathPattern& p, const Track& t);

// The expression that reads a pattern's values out of a path ("/"
// separators, no extension), with the captured names in pattern order.
struct pathRegexp {
  std::shared_ptr<const re2::RE2> re;
  std::vector<std::string> names;
};
Result<pathRegexp> regexp(const pathPattern& p);

// A token's first name → its filters, for every token (a later token of the
// same first name wins).
std::map<std::string, std::vector<std::string>> readFilters(const pathPattern& p);

// The value of a token name for a track: the text fields as they are, the
// numbers in decimal when above 0; "" for skip and unknown names.
std::string trackValue(std::string_view name, const Track& t);

// upper, lower, caps, initial, nothe, ascii; an unknown filter changes nothing.
std::string applyFilter(std::string_view value, std::string_view filter);

// Accents removed (NFD, non-spacing marks dropped, NFC), then ß, æ, Æ, œ, Œ,
// ø, Ø, đ, ł and Ł written with plain letters. Other characters stay.
std::string foldAccents(std::string_view text);

// "Vantrels, The" → "The Vantrels": the nothe filter read backwards.
std::string undoNoThe(std::string_view text);

// "pattern.skipReadOnly": a pattern that writes paths holds a skip token.
Error ErrSkipReadOnly();
// True when a token of the pattern, in a group or not, is skip.
bool hasSkip(const pathPattern& p);

}  // namespace sumbra
