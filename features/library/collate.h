// Case- and accent-insensitive comparison of names: `fold` and the SQLite
// collation UNICASE built on it; the case-insensitive LIKE of the track
// search, UNILIKE.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace sumbra {

// The folded form of a text: ASCII letters lowered when the text is all
// ASCII; otherwise canonical decomposition (NFD), non-spacing marks dropped
// and every other code point lowered by its simple mapping (not recomposed).
// So "Élodie" and "ELODIE" fold alike, "Straße" folds to "straße", and a
// ligature or a spacing mark stays as it is.
std::string fold(std::string_view s);

// The byte order of the folded forms: -1, 0 or 1.
int CompareUnicase(std::string_view a, std::string_view b);

// Simple case folding of every code point (Unicode's CaseFolding, the
// one-to-one mappings): "Été" gives "été", "RIVIÈRES" "rivières"; accents
// and every other mark stay. Ill-formed bytes are kept as they are.
std::string foldCase(std::string_view s);

// Whether `text` matches the LIKE pattern ("%" any run, "_" one character,
// no escape) when both are case-folded; accents still count. The pattern is
// folded once, when the matcher is made.
std::function<bool(std::string_view)> likeAnyCase(std::string_view pattern);

// Registers UNICASE, and UNILIKE(pattern, text) (likeAnyCase), with the
// SQLite layer for every connection opened afterwards. Idempotent; called
// before any database is opened.
void RegisterUnicase();

}  // namespace sumbra
