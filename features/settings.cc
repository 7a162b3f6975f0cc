#include "features/settings.h"

#include <string_view>

#include "core/base/crypto.h"
#include "core/base/encoding.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/http/mux.h"
#include "core/msg/error.h"
#include "core/sqlite/sqlite.h"
#include "features/model.h"

namespace sumbra {
namespace {

// The field of one of the ten keys (the JSON keys); null for any other.
std::string* Field(Settings& s, std::string_view key) {
  if (key == "language") return &s.Language;
  if (key == "tmdbKey") return &s.TMDBKey;
  if (key == "omdbKey") return &s.OMDbKey;
  if (key == "fanartKey") return &s.FanartKey;
  if (key == "openSubtitlesKey") return &s.OpenSubtitlesKey;
  if (key == "openSubtitlesUser") return &s.OpenSubtitlesUser;
  if (key == "openSubtitlesPassword") return &s.OpenSubtitlesPassword;
  if (key == "subdlKey") return &s.SubDLKey;
  if (key == "subsourceKey") return &s.SubSourceKey;
  if (key == "musicBrainzURL") return &s.MusicBrainzURL;
  return nullptr;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Resolves percent escapes; false for a malformed one.
bool Unescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
    i += 2;
  }
  return true;
}

// Characters a host may hold besides letters and digits (before escapes are resolved).
bool HostChar(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// scheme://host[:port]/path of an http(s) address, path unescaped; false
// when the text is not such an address.
bool ParseHTTPAddress(std::string_view text, std::string& out) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme = ToLowerASCII(text.substr(0, sep));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = text.substr(sep + 3);
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  for (unsigned char c : authority) {
    if (!HostChar(c)) return false;
  }
  std::string_view name = authority;
  if (name.starts_with("[")) {
    size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = name.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return false;
    name = name.substr(0, close + 1);
    if (!after.empty()) {
      for (char c : after.substr(1)) {
        if (c < '0' || c > '9') return false;
      }
    }
  } else if (size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    for (char c : name.substr(colon + 1)) {
      if (c < '0' || c > '9') return false;
    }
    name = name.substr(0, colon);
  }
  if (name.empty()) return false;
  std::string host, p;
  if (!Unescape(authority, host) || !Unescape(path, p)) return false;
  out = scheme + "://" + host + p;
  return true;
}

}  // namespace

std::string Settings::fingerprint() const {
  std::string text = Language + "|" + TMDBKey + "|" + OMDbKey + "|" + FanartKey;
  auto digest = Sha256(text);
  return HexEncode(std::span<const uint8_t>(digest.data(), 8));
}

Result<std::string> cleanMusicBrainzURL(std::string_view text) {
  std::string s(TrimSpace(text));
  if (s.empty()) return std::string();
  if (s.find("://") == std::string::npos) s = "http://" + s;
  std::string out;
  if (!ParseHTTPAddress(s, out)) {
    return msg::New("settings.badMusicBrainzURL", "adresse MusicBrainz invalide : « %@ »", s)
        .As(ErrorCategory::kInvalid);
  }
  // Only the path is trimmed: scheme://host stays whole.
  size_t path_start = out.find("://") + 3;
  path_start = out.find('/', path_start);
  if (path_start != std::string::npos) {
    if (out.ends_with("/")) out.pop_back();
    if (out.size() >= path_start + 5 && out.ends_with("/ws/2")) out.resize(out.size() - 5);
  }
  return out;
}

SettingsStore::SettingsStore(sqlite::DB& db, std::function<void()> changed)
    : db_(db), changed_(std::move(changed)) {}

Result<sumbra::Settings> SettingsStore::Get(const Ctx& ctx) {
  auto rows = db_.Query("SELECT key, value FROM settings");
  if (!rows) return rows.error();
  sumbra::Settings s;
  while (true) {
    auto more = rows->Next();
    if (!more) return more.error();
    if (!*more) break;
    // Keys of other features (server.id, backgroundImages) name no field.
    if (std::string* f = Field(s, rows->Text(0))) *f = rows->Text(1);
  }
  if (s.Language.empty()) s.Language = "fr";
  return s;
}

Result<sumbra::Settings> SettingsStore::Update(const Ctx& ctx,
                                               const std::map<std::string, std::string>& values) {
  {
    auto tx = db_.BeginImmediate();
    if (!tx) return tx.error();
    sumbra::Settings probe;
    for (const auto& [key, raw] : values) {
      if (Field(probe, key) == nullptr)
        return msg::New("settings.unknown", "réglage inconnu : %@", key)
            .As(ErrorCategory::kInvalid);
      std::string value = raw;
      if (key == "musicBrainzURL") {
        auto clean = cleanMusicBrainzURL(raw);
        if (!clean) return clean.error();
        value = *clean;
      }
      auto r = tx->Exec(
          "INSERT INTO settings (key, value) VALUES (?, ?) "
          "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
          key, value);
      if (!r) return r.error();
    }
    if (Status st = tx->Commit(); !st) return st.error();
  }
  // The next subtitle request logs in again with the new account.
  if (changed_) changed_();
  return Get(ctx);
}

// ---- Routes

namespace {

// What a client sees of a secret: whether it is set, never its value.
constexpr const char* kSecretMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

Json MaskedJSON(const sumbra::Settings& s) {
  auto mask = [](const std::string& v) {
    return v.empty() ? std::string() : std::string(kSecretMask);
  };
  Json j = Json::object();
  j["language"] = s.Language;
  j["tmdbKey"] = mask(s.TMDBKey);
  j["omdbKey"] = mask(s.OMDbKey);
  j["fanartKey"] = mask(s.FanartKey);
  j["openSubtitlesKey"] = mask(s.OpenSubtitlesKey);
  j["openSubtitlesUser"] = s.OpenSubtitlesUser;
  j["openSubtitlesPassword"] = mask(s.OpenSubtitlesPassword);
  j["subdlKey"] = mask(s.SubDLKey);
  j["subsourceKey"] = mask(s.SubSourceKey);
  j["musicBrainzURL"] = s.MusicBrainzURL;
  return j;
}

}  // namespace

void RegisterSettingsRoutes(http::Mux& m, SettingsStore& settings) {
  m.Handle("GET /api/v1/settings", [&settings](http::ResponseWriter& w, http::Request& r) {
    auto s = settings.Get(r.ctx);
    if (!s) return replyError(w, s.error());
    writeJSON(w, 200, MaskedJSON(*s));
  });
  m.Handle("PATCH /api/v1/settings", [&settings](http::ResponseWriter& w, http::Request& r) {
    Json body;
    if (!readJSON(w, r, body)) return;
    // One object whose values are all texts; null changes nothing.
    std::map<std::string, std::string> values;
    if (!body.is_null()) {
      if (!body.is_object()) return replyError(w, ErrBadJSON());
      for (const auto& [k, v] : body.items()) {
        if (!v.is_string()) return replyError(w, ErrBadJSON());
        values[k] = v.get<std::string>();
      }
    }
    auto s = settings.Update(r.ctx, values);
    // Every failure of a change answers 400.
    if (!s) return replyError(w, everyFailureAs(s.error(), ErrorCategory::kInvalid));
    writeJSON(w, 200, MaskedJSON(*s));
  });
}

}  // namespace sumbra
