/*
 * Turns the tracks of a stream's file into the rows a client chooses from, and resolves language
 * codes against a fixed table. Media() walks the file once and takes its labels from labels(),
 * which numbers audio and subtitle tracks as separate groups by display name. The result of
 * codec() decides how a track is delivered: streamed, drawn as an overlay, or not at all, with a
 * reason. The language functions go through lookupLanguage() and differ in what they return for a
 * code the table does not have.
 */
#include "core/hls/tracks.h"

#include <nlohmann/json.hpp>

#include "core/base/text.h"
#include "core/hls/codec.h"
#include "core/msg/error.h"
#include "core/msg/msg_json.h"

namespace sumbra::hls {
namespace {

// Two-letter code, three-letter code, French and English names. The order
// decides which row a lookup finds ("he" finds "iw" first).
constexpr language kLanguages[] = {
    {"bg", "bul", "Bulgare", "Bulgarian"},
    {"hr", "hrv", "Croate", "Croatian"},
    {"sr", "srp", "Serbe", "Serbian"},
    {"sl", "slv", "Slovène", "Slovenian"},
    {"sk", "slo", "Slovaque", "Slovak"},
    {"sk", "slk", "Slovaque", "Slovak"},
    {"et", "est", "Estonien", "Estonian"},
    {"lv", "lav", "Letton", "Latvian"},
    {"lt", "lit", "Lituanien", "Lithuanian"},
    {"is", "ice", "Islandais", "Icelandic"},
    {"is", "isl", "Islandais", "Icelandic"},
    {"th", "tha", "Thaï", "Thai"},
    {"id", "ind", "Indonésien", "Indonesian"},
    {"ms", "may", "Malais", "Malay"},
    {"vi", "vie", "Vietnamien", "Vietnamese"},
    {"he", "iw", "Hébreu", "Hebrew"},
    {"nb", "nob", "Norvégien", "Norwegian"},
    {"fr", "fre", "Français", "French"},
    {"fr", "fra", "Français", "French"},
    {"en", "eng", "Anglais", "English"},
    {"it", "ita", "Italien", "Italian"},
    {"de", "ger", "Allemand", "German"},
    {"de", "deu", "Allemand", "German"},
    {"es", "spa", "Espagnol", "Spanish"},
    {"pt", "por", "Portugais", "Portuguese"},
    {"nl", "dut", "Néerlandais", "Dutch"},
    {"nl", "nld", "Néerlandais", "Dutch"},
    {"ja", "jpn", "Japonais", "Japanese"},
    {"zh", "chi", "Chinois", "Chinese"},
    {"zh", "zho", "Chinois", "Chinese"},
    {"ko", "kor", "Coréen", "Korean"},
    {"ru", "rus", "Russe", "Russian"},
    {"sv", "swe", "Suédois", "Swedish"},
    {"no", "nor", "Norvégien", "Norwegian"},
    {"da", "dan", "Danois", "Danish"},
    {"fi", "fin", "Finnois", "Finnish"},
    {"pl", "pol", "Polonais", "Polish"},
    {"cs", "cze", "Tchèque", "Czech"},
    {"cs", "ces", "Tchèque", "Czech"},
    {"hu", "hun", "Hongrois", "Hungarian"},
    {"el", "gre", "Grec", "Greek"},
    {"el", "ell", "Grec", "Greek"},
    {"tr", "tur", "Turc", "Turkish"},
    {"ar", "ara", "Arabe", "Arabic"},
    {"he", "heb", "Hébreu", "Hebrew"},
    {"hi", "hin", "Hindi", "Hindi"},
    {"ro", "rum", "Roumain", "Romanian"},
    {"ro", "ron", "Roumain", "Romanian"},
    {"ca", "cat", "Catalan", "Catalan"},
    {"uk", "ukr", "Ukrainien", "Ukrainian"},
};

// Must stay in lower case, accents included, since isForced() looks for them in a lower-cased
// name. They match as parts of words: "forcé" also finds "forcés".
constexpr std::string_view kForcedWords[] = {"forced", "forcé",  "forzat",    "forzad",
                                             "forçat", "forçad", "erzwungen", "geforceerd"};

msg::Msg codecUnsupported(const std::string& name) {
  return msg::Make("track.codecUnsupported", "%@ : pas encore lu par Sumbra", name);
}

template <typename J>
void toJSON(J& j, const MediaTrack& t) {
  // Makes j an empty object first, so nothing it held before survives beside the new keys.
  j = J::object();
  j["id"] = t.id;
  j["kind"] = t.kind;
  if (!t.language.empty()) j["language"] = t.language;
  j["languageName"] = t.languageName;
  if (!t.title.empty()) j["title"] = t.title;
  j["label"] = t.label;
  j["codec"] = t.codec;
  if (t.channels != 0) j["channels"] = t.channels;
  j["default"] = t.Default;
  j["forced"] = t.forced;
  j["delivery"] = t.delivery;
  // Writes the French text and, under "reasonMsg", the code with its arguments, from which a
  // client can build the sentence in its own language.
  if (!t.reason.empty()) msg::PutText(j, "reason", t.reason, t.reasonMsg);
}

// Labels one group: the k-th track of one display name (k >= 2) gets "%s (%d)".
void labelGroup(const std::vector<const Track*>& group, std::map<uint64_t, std::string>& out) {
  std::map<std::string, int> seen;
  for (const Track* t : group) {
    std::string name = displayName(*t);
    // A name not seen yet starts at 0, so its first track gets 1 and keeps the plain name. Two
    // tracks called "Français" become "Français" and "Français (2)".
    int k = ++seen[name];
    out[t->Number] = k == 1 ? name : name + " (" + std::to_string(k) + ")";
  }
}

}  // namespace

void MediaTrack::setReason(const msg::Msg& m) {
  // Both fields are set together because toJSON() tests only the text: with an empty reason, the
  // message would not be written either.
  reason = m.French();
  reasonMsg = m;
}

void to_json(nlohmann::ordered_json& j, const MediaTrack& t) { toJSON(j, t); }

const language* lookupLanguage(std::string_view code) {
  // Without a "-", find() gives npos and substr() takes the whole code. "pt-BR" is looked up as
  // "pt", and an empty code matches no row.
  std::string key = ToLowerASCII(code.substr(0, code.find('-')));
  for (const language& l : kLanguages) {
    // Where a language has two rows, its two-letter code finds the upper one, "sk" the row of
    // "slo", while "slk" still finds its own. The pointer refers to the static table and stays
    // valid.
    if (l.three == key || l.two == key) return &l;
  }
  return nullptr;
}

std::string bcp47(std::string_view code) {
  // Codes of this shape pass through without a lookup or a change of case: "EN" stays "EN" and
  // "zz-Latn" is kept although the table has no such language.
  if (code.find('-') != std::string_view::npos || code.size() == 2) return std::string(code);
  const language* l = lookupLanguage(code);
  return l ? std::string(l->two) : "";
}

std::string iso639_2(std::string_view code) {
  // Three characters are taken as a code already, known or not: "xyz" stays "xyz" and "fra" is not
  // turned into "fre". Other lengths go through the table, so "fr-CA" gives "fre".
  if (code.size() == 3) return ToLowerASCII(code);
  const language* l = lookupLanguage(code);
  return l ? std::string(l->three) : "und";
}

std::string languageName(std::string_view code) {
  if (const language* l = lookupLanguage(code)) return std::string(l->french);
  if (code.empty() || code == "und") return "Inconnue";
  // An unknown code is shown as it is, which tells the user more than "Inconnue".
  return std::string(code);
}

std::string LanguageCode(std::string_view code) {
  // Unlike bcp47(), drops the region and normalizes the case: "pt-BR" gives "pt" and "EN" gives
  // "en".
  const language* l = lookupLanguage(code);
  return l ? std::string(l->two) : "";
}

std::string LanguageName(std::string_view code) { return languageName(code); }

std::string EnglishLanguageName(std::string_view code) {
  const language* l = lookupLanguage(code);
  return l ? std::string(l->english) : "";
}

std::string displayName(const Track& t) {
  std::string name = t.Name.empty() ? languageName(t.Language) : t.Name;
  for (char& c : name) {
    // A quoted value in an HLS playlist has no escape for a double quote, so one inside a name
    // would end the value early.
    if (c == '"') c = '\'';
  }
  return name;
}

bool isForced(const Track& t) {
  if (t.Forced) return true;
  // Needs the Unicode version: lowering ASCII alone would leave the É of "FORCÉS" as it is, and
  // "forcé" would not be found.
  const std::string name = ToLowerUnicode(t.Name);
  for (std::string_view w : kForcedWords) {
    if (name.find(w) != std::string::npos) return true;
  }
  return false;
}

std::vector<const Track*> audioTracks(const Stream& s) {
  const File& f = s.file();
  // The pointers lead into the track list of the stream's file, so they must not outlive the
  // stream.
  std::vector<const Track*> out;
  for (const Track& t : f.Tracks) {
    if (t.Type == 2 && codec(t) != kUnsupported) out.push_back(&t);
  }
  return out;
}

std::vector<const Track*> subtitleTracks(const Stream& s) {
  const File& f = s.file();
  std::vector<const Track*> out;
  for (const Track& t : f.Tracks) {
    if (t.Type == 17 && codec(t) == kTextSubtitles) out.push_back(&t);
  }
  return out;
}

std::map<uint64_t, std::string> labels(const Stream& s) {
  const File& f = s.file();
  std::map<uint64_t, std::string> out;
  labelGroup(audioTracks(s), out);
  // Text and bitmap subtitles share one group: a French text track followed by a French PGS track
  // gives "Français" and "Français (2)". Audio was numbered apart, so its own "Français" does not
  // count here.
  std::vector<const Track*> subtitles;
  for (const Track& t : f.Tracks) {
    int k = codec(t);
    if (t.Type == 17 && (k == kTextSubtitles || k == kPGS || k == kVobSub)) {
      subtitles.push_back(&t);
    }
  }
  labelGroup(subtitles, out);
  return out;
}

std::vector<MediaTrack> Media(const Stream& s) {
  const File& f = s.file();
  const std::map<uint64_t, std::string> names = labels(s);
  std::vector<MediaTrack> out;
  for (const Track& t : f.Tracks) {
    if (t.Type != 2 && t.Type != 17) continue;
    MediaTrack m;
    m.language = bcp47(t.Language);
    m.languageName = languageName(t.Language);
    m.title = t.Name;
    // Tracks with an unsupported codec have no entry in the map and show their plain display name,
    // without a number.
    auto it = names.find(t.Number);
    m.label = it != names.end() ? it->second : displayName(t);
    m.codec = codecName(t);
    m.Default = t.Default;
    m.forced = isForced(t);
    const std::string number = std::to_string(t.Number);
    const int kind = codec(t);
    if (t.Type == 2) {
      m.id = "a" + number;
      m.kind = "audio";
      m.channels = t.Channels;
      m.delivery = "stream";
      if (kind == kUnsupported) {
        m.delivery = "none";
        m.setReason(codecUnsupported(m.codec));
      }
    } else if (kind == kTextSubtitles) {
      m.id = "s" + number;
      m.kind = "subtitle";
      m.delivery = "stream";
    } else if (kind == kPGS || kind == kVobSub) {
      m.id = "b" + number;
      m.kind = "subtitle";
      m.delivery = "overlay";
    } else {
      // Shares the "b" of the bitmap tracks, so the id does not say whether a subtitle can be
      // shown; only the delivery does.
      m.id = "b" + number;
      m.kind = "subtitle";
      m.delivery = "none";
      m.setReason(codecUnsupported(m.codec));
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace sumbra::hls
