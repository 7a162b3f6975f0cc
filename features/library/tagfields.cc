#include "features/library/tagfields.h"

#include <algorithm>

#include "core/base/encoding.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/msg/error.h"
#include "features/model.h"

namespace sumbra {

const std::array<tagField, 10> tagFieldTable = {{
    {"TITLE", "title", "field.title", "Titre", "title", &Track::title, &TrackChanges::title,
     nullptr, nullptr},
    {"ARTIST", "artist", "field.artist", "Artiste", "artist", &Track::artist, &TrackChanges::artist,
     nullptr, nullptr},
    {"ALBUMARTIST", "albumArtist", "field.albumArtist", "Artiste de l'album", "albumartist",
     &Track::albumArtist, &TrackChanges::albumArtist, nullptr, nullptr},
    {"ALBUM", "album", "field.album", "Album", "album", &Track::album, &TrackChanges::album,
     nullptr, nullptr},
    {"GENRE", "genre", "field.genre", "Genre", "genre", &Track::genre, &TrackChanges::genre,
     nullptr, nullptr},
    {"COMPOSER", "composer", "field.composer", "Compositeur", "composer", &Track::composer,
     &TrackChanges::composer, nullptr, nullptr},
    {"COMMENT", "comment", "field.comment", "Commentaire", "comment", &Track::comment,
     &TrackChanges::comment, nullptr, nullptr},
    {"DATE", "year", "field.year", "Année", "year", nullptr, nullptr, &Track::year,
     &TrackChanges::year},
    {"TRACKNUMBER", "trackNumber", "field.trackNumber", "N°", "track", nullptr, nullptr,
     &Track::trackNumber, &TrackChanges::trackNumber},
    {"DISCNUMBER", "discNumber", "field.discNumber", "Disque", "disc", nullptr, nullptr,
     &Track::discNumber, &TrackChanges::discNumber},
}};

std::string tagField::Of(const Track& t) const {
  if (!IsNumber()) return t.*text;
  int n = t.*number;
  return n > 0 ? std::to_string(n) : std::string();
}

bool tagField::In(const TrackChanges& c) const {
  return IsNumber() ? (c.*numberChange).has_value() : (c.*textChange).has_value();
}

const tagField* fieldByKey(std::string_view key) {
  auto row = std::find_if(tagFieldTable.begin(), tagFieldTable.end(),
                          [&](const tagField& f) { return key == f.key; });
  return row == tagFieldTable.end() ? nullptr : &*row;
}

const tagField* fieldByToken(std::string_view token) {
  auto row = std::find_if(tagFieldTable.begin(), tagFieldTable.end(),
                          [&](const tagField& f) { return token == f.token; });
  return row == tagFieldTable.end() ? nullptr : &*row;
}

msg::Msg fieldLabel(const tagField& f) { return msg::Make(f.code, f.label); }

fieldTable trackFields(const Track& t) {
  fieldTable out;
  for (const tagField& f : tagFieldTable) out[f.key] = f.Of(t);
  return out;
}

TrackChanges changesFromFields(const fieldTable& fields) {
  TrackChanges c;
  for (const tagField& f : tagFieldTable) {
    auto it = fields.find(f.key);
    if (it == fields.end()) continue;
    if (f.IsNumber()) {
      c.*f.numberChange = parseDecimal(TrimSpace(it->second)).value_or(0);
    } else {
      c.*f.textChange = it->second;
    }
  }
  return c;
}

Status checkNumbers(const tags::TagMap& m) {
  for (const tagField& f : tagFieldTable) {
    if (!f.IsNumber()) continue;
    auto it = m.find(f.tag);
    if (it == m.end() || it->second.empty()) continue;
    const int64_t most = std::string_view(f.tag) == "DATE" ? 9999 : 32767;
    const std::string& text = it->second.front();
    auto n = parseDecimal(TrimSpace(text));
    if (n && *n <= most) continue;
    return msg::New("edit.numberRange", "%1$@ : %2$@ hors limites (au plus %3$@)", fieldLabel(f),
                    text, std::to_string(most))
        .As(ErrorCategory::kInvalid);
  }
  return Ok();
}

bool TrackChanges::empty() const {
  return std::none_of(tagFieldTable.begin(), tagFieldTable.end(),
                      [&](const tagField& f) { return f.In(*this); }) &&
         !artwork;
}

tags::TagMap TrackChanges::tags() const {
  tags::TagMap m;
  for (const tagField& f : tagFieldTable) {
    if (!f.In(*this)) continue;
    if (f.IsNumber()) {
      int64_t v = *(this->*f.numberChange);
      m[f.tag] = v > 0 ? std::vector<std::string>{std::to_string(v)} : std::vector<std::string>{};
    } else {
      const std::string& v = *(this->*f.textChange);
      m[f.tag] = v.empty() ? std::vector<std::string>{} : std::vector<std::string>{v};
    }
  }
  return m;
}

bool decodeJSON(const Json& j, TrackChanges& out) {
  std::optional<std::string> artwork;
  JSONFields f(j);
  for (const tagField& field : tagFieldTable) {
    if (field.IsNumber()) {
      f.Get(field.key, out.*field.numberChange);
    } else {
      f.Get(field.key, out.*field.textChange);
    }
  }
  f.Get("artwork", artwork);
  if (!f.ok()) return false;
  out.artwork.reset();
  if (artwork) {
    auto bytes = Base64Decode(*artwork);
    if (!bytes) return false;
    out.artwork = std::move(*bytes);
  }
  return true;
}

void to_json(Json& j, const TrackChanges& c) {
  j = Json::object();
  for (const tagField& f : tagFieldTable) {
    if (!f.In(c)) continue;
    if (f.IsNumber()) {
      j[f.key] = *(c.*f.numberChange);
    } else {
      j[f.key] = *(c.*f.textChange);
    }
  }
  if (c.artwork) j["artwork"] = Base64Encode(*c.artwork);
}

}  // namespace sumbra
