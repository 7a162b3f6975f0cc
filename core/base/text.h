// Small text routines on UTF-8 strings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sumbra {

// A double-quoted, escaped form: printable characters (accents included) kept,
// quotes, backslashes, control characters and invalid bytes escaped.
std::string GoQuote(std::string_view s);

// The text as HTML or XML character data or attribute value: "&", "<", ">"
// and both quotes escaped by their entities ("&#34;" and "&#39;"), every
// other byte as it is.
std::string EscapeMarkup(std::string_view s);

bool IsValidUTF8(std::string_view s);
// Each invalid byte replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);

// Code points of UTF-8 text; an ill-formed sequence (its longest start that
// could begin a code point) counts as one, as where a decoder puts U+FFFD.
size_t CodePointCount(std::string_view s);
// The length in bytes of the first n code points, counted the same way.
size_t CodePointPrefix(std::string_view s, size_t n);

// Trims Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);

std::string ToLowerASCII(std::string_view s);
// Lower case by Unicode's rules for no language in particular; an invalid
// byte comes out as U+FFFD.
std::string ToLowerUnicode(std::string_view s);
std::string ToUpperASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Equal under Unicode's full case folding ("Élodie" and "ÉLODIE", "Straße"
// and "STRASSE"); text that is not UTF-8 is compared with ASCII folding.
bool EqualFoldUnicode(std::string_view a, std::string_view b);

std::vector<std::string> Split(std::string_view s, std::string_view sep);

}  // namespace sumbra
