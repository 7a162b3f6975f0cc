// Case- and accent-insensitive comparison of names: `fold` and the SQLite
// collation UNICASE built on it.
#pragma once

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

// Registers UNICASE with the SQLite layer for every connection opened
// afterwards. Idempotent; called before any database is opened.
void RegisterUnicase();

}  // namespace sumbra
