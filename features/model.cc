#include "features/model.h"

#include <array>
#include <bit>
#include <charconv>
#include <climits>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/msg/error.h"
#include "core/msg/msg_json.h"
#include "core/netif/netif.h"

namespace sumbra {

const Error& ErrBadJSON() {
  static const Error e = msg::New("api.badJSON", "corps JSON invalide").As(ErrorCategory::kInvalid);
  return e;
}

const Error& ErrBadID() {
  static const Error e = msg::New("api.badID", "identifiant invalide").As(ErrorCategory::kInvalid);
  return e;
}

const Error& ErrSearchTooLong() {
  static const Error e =
      msg::New("search.tooLong", "texte de recherche trop long").As(ErrorCategory::kInvalid);
  return e;
}

const Error& ErrFileMissing() {
  static const Error e =
      msg::New("file.missing", "fichier introuvable sur le disque").As(ErrorCategory::kNotFound);
  return e;
}

const Error& ErrCoverBadURL() {
  static const Error e =
      msg::New("cover.badURL", "adresse de pochette non reconnue").As(ErrorCategory::kInvalid);
  return e;
}

const Error& ErrNotBuilt() {
  static const Error e = msg::New("api.notBuilt", "fonction pas encore disponible sur ce serveur")
                             .As(ErrorCategory::kNotBuilt);
  return e;
}

int errorStatus(const Error& err) {
  if (unavailableCause(err) != nullptr) return 503;
  switch (err.Category()) {
    case ErrorCategory::kNotFound:
      return 404;
    case ErrorCategory::kInvalid:
      return 400;
    case ErrorCategory::kConflict:
      return 409;
    case ErrorCategory::kForbidden:
      return 403;
    case ErrorCategory::kUnauthorized:
      return 401;
    case ErrorCategory::kNotBuilt:
      return 501;
    case ErrorCategory::kUnavailable:
      return 503;
    case ErrorCategory::kUpstream:
      return 502;
    case ErrorCategory::kTooLarge:
      return 413;
    case ErrorCategory::kInternal:
      break;
  }
  return 500;
}

const Error* unavailableCause(const Error& err) {
  if (!err) return nullptr;
  // The innermost such error is the one made so, with its own message; a
  // wrapper inherits the category but carries the lower layer's text.
  for (const Error& w : err.Wrapped()) {
    if (const Error* found = unavailableCause(w)) return found;
  }
  if (err.Category() == ErrorCategory::kUnavailable) return &err;
  return nullptr;
}

Error failedAs(const Error& err, ErrorCategory c) {
  switch (err.Category()) {
    case ErrorCategory::kNotFound:
    case ErrorCategory::kNotBuilt:
    case ErrorCategory::kUnavailable:
      return err;
    default:
      return err.As(c);
  }
}

Error refusal(const Error& err) {
  switch (err.Category()) {
    case ErrorCategory::kNotBuilt:
    case ErrorCategory::kUnavailable:
      return err;
    default:
      return err.As(ErrorCategory::kInvalid);
  }
}

Error everyFailureAs(const Error& err, ErrorCategory c) {
  // A busy database is answered 503 whatever the category it is given, but
  // only while it is found: recategorising the busy error itself would hide it.
  if (err.Category() == ErrorCategory::kUnavailable) return err;
  return err.As(c);
}

// ---- Error bodies and bulk failures -----------------------------------------

apiError newAPIError(const Error& err) { return apiError{err.Text(), msg::Of(err)}; }

void to_json(Json& j, const apiError& e) {
  j = Json::object();
  msg::PutText(j, "error", e.error, e.errorMsg);
}

EditFailure editFailure(int64_t id, const Error& err) {
  return EditFailure{id, err.Text(), msg::Of(err)};
}

void to_json(Json& j, const EditFailure& f) {
  j = Json::object();
  j["id"] = f.id;
  msg::PutText(j, "error", f.error, f.errorMsg);
}

void ScanResult::fail(std::string_view path, const Error& err) {
  ++failed;
  if (errors.size() >= kMaxErrors) return;
  msg::Msg m = msg::Of(msg::Colon(path, err));
  errors.push_back(m.French());
  errorsMsg.push_back(std::move(m));
}

Json secondsJSON(double s) {
  if (std::isfinite(s) && s == std::trunc(s) && std::fabs(s) < 9e15) return static_cast<int64_t>(s);
  return s;
}

void to_json(Json& j, const ScanResult& r) {
  j = Json::object();
  j["added"] = r.added;
  j["updated"] = r.updated;
  j["removed"] = r.removed;
  j["failed"] = r.failed;
  j["durationMs"] = r.durationMs;
  if (!r.errors.empty()) msg::PutTexts(j, "errors", r.errors, r.errorsMsg);
}

// ---- JSON answers -----------------------------------------------------------

namespace {

// <, > and & could close a script or start an entity when a page embeds the
// answer; U+2028/2029 end a line in older script engines. They only occur
// inside strings, where the escape means the same.
// The first byte from `i` on that may need an escape (<, >, & or the lead
// byte of U+2028/2029), or s.size(). Answers are mostly plain text, so the
// search looks at sixteen bytes at a time.
size_t NextToLook(std::string_view s, size_t i) {
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xE2));
  for (; i + 16 <= s.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)),
                               _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, e2)));
    if (int mask = _mm_movemask_epi8(hit); mask != 0) return i + std::countr_zero(unsigned(mask));
  }
#endif
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<' || c == '>' || c == '&' || c == '\xE2') return i;
  }
  return s.size();
}

std::string EscapeForHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  size_t run = 0;
  for (size_t i = NextToLook(s, 0); i < s.size(); i = NextToLook(s, i + 1)) {
    const char* with = nullptr;
    size_t len = 1;
    if (s[i] == '<') {
      with = "\\u003c";
    } else if (s[i] == '>') {
      with = "\\u003e";
    } else if (s[i] == '&') {
      with = "\\u0026";
    } else if (i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      with = s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      len = 3;
    }
    if (with == nullptr) continue;
    out.append(s, run, i - run);
    out += with;
    i += len - 1;
    run = i + 1;
  }
  out.append(s, run, s.size() - run);
  return out;
}

}  // namespace

void writeJSON(http::ResponseWriter& w, int status, const Json& value) {
  writeJSONText(w, status, DumpJSON(value));
}

void writeJSONText(http::ResponseWriter& w, int status, std::string_view json) {
  std::string body = EscapeForHTML(json);
  body += '\n';
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.WriteString(body);
}

Status JSONStream::Write(std::string_view json) {
  if (!started_) {
    w_.Header().Set("Content-Type", "application/json");
    w_.WriteHeader(status_);
    started_ = true;
  }
  return w_.WriteString(EscapeForHTML(json));
}

void JSONStream::End() { (void)Write("\n"); }

void replyError(http::ResponseWriter& w, const Error& err) {
  const int status = errorStatus(err);
  writeError(w, status, err);
}

void Reply(http::ResponseWriter& w, const Status& result) {
  if (!result) return replyError(w, result.error());
  w.WriteHeader(204);
}

bool searchFits(http::ResponseWriter& w, std::string_view q) {
  if (TrimSpace(q).size() <= kMaxSearchBytes) return true;
  replyError(w, ErrSearchTooLong());
  return false;
}

void writeError(http::ResponseWriter& w, int status, const Error& err) {
  if (const Error* busy = unavailableCause(err)) {
    return writeJSON(w, 503, Json(newAPIError(*busy)));
  }
  writeJSON(w, status, Json(newAPIError(err)));
}

// ---- Path and query values --------------------------------------------------

std::optional<int64_t> parseDecimal(std::string_view s) {
  size_t digits_at = 0;
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
  } else if (!s.empty() && s[0] == '-') {
    digits_at = 1;
  }
  if (s.size() <= digits_at || s[digits_at] < '0' || s[digits_at] > '9') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Result<int64_t> parseInt64(std::string_view s) {
  std::string_view digits = s;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return Error::Plain("parsing \"" + std::string(s) + "\": value out of range")
        .As(ErrorCategory::kInvalid);
  }
  if (digits.empty() || digits[0] == '+' || ec != std::errc() ||
      end != digits.data() + digits.size()) {
    return Error::Plain("parsing \"" + std::string(s) + "\": invalid syntax")
        .As(ErrorCategory::kInvalid);
  }
  return v;
}

Result<int64_t> pathID(const http::Request& r) {
  auto v = parseDecimal(r.PathValue("id"));
  if (!v) return ErrBadID();
  return *v;
}

int64_t queryInt(const http::Request& r, std::string_view key, int64_t def, int64_t min,
                 int64_t max) {
  auto v = parseDecimal(r.QueryValue(key));
  if (!v) return def;
  if (*v < min) return min;
  if (*v > max) return max;
  return *v;
}

// ---- JSON bodies ------------------------------------------------------------

namespace {

// The first `limit` bytes of the body (what lies beyond is not read).
Result<std::string> ReadAtMost(http::Request& r, size_t limit) {
  std::string out;
  if (!r.body) return out;
  uint8_t buf[16 * 1024];
  while (out.size() < limit) {
    size_t want = std::min(sizeof buf, limit - out.size());
    auto rr = r.body->Read(std::span(buf, want));
    out.append(reinterpret_cast<const char*>(buf), rr.n);
    if (rr.err) {
      if (Is(rr.err, io::Eof())) break;
      return rr.err;
    }
  }
  return out;
}

// What a body may build: the tree of a body read whole stays within a few
// times the body's limit. A body of readJSON's size bounds its own tree; the
// larger guard of decodeBody would allow tens of millions of values.
constexpr JSONLimits kReadJSONTree{.max_depth = 64, .max_values = kReadJSONLimit / 2};
constexpr JSONLimits kDecodeBodyTree{.max_depth = 64, .max_values = kDecodeBodyGuard / 32};

// The value read, or false having answered 400 with ErrBadJSON().
bool Decoded(http::ResponseWriter& w, Result<Json> j, Json& out) {
  if (!j) {
    replyError(w, ErrBadJSON());
    return false;
  }
  out = std::move(*j);
  return true;
}

bool DecodeLimited(http::ResponseWriter& w, http::Request& r, Json& out, size_t limit,
                   const JSONLimits& tree) {
  auto body = ReadAtMost(r, limit);
  // Invalid UTF-8 inside strings becomes U+FFFD rather than a refusal.
  return Decoded(w, body ? ParseFirstJSON(ValidUTF8(*body), tree) : Result<Json>(body.error()),
                 out);
}

}  // namespace

bool readJSON(http::ResponseWriter& w, http::Request& r, Json& out) {
  return DecodeLimited(w, r, out, kReadJSONLimit, kReadJSONTree);
}

bool readJSON(http::ResponseWriter& w, http::Request& r, Json& out, size_t limit) {
  auto body = http::ReadBody(r, limit);
  const JSONLimits tree{.max_depth = 64, .max_values = limit / 2};
  return Decoded(w, body ? ParseJSON(ValidUTF8(*body), tree) : Result<Json>(body.error()), out);
}

bool decodeBody(http::ResponseWriter& w, http::Request& r, Json& out) {
  return DecodeLimited(w, r, out, kDecodeBodyGuard, kDecodeBodyTree);
}

// ---- JSONFields -------------------------------------------------------------

JSONFields::JSONFields(const Json& j) : obj_(&j), ok_(j.is_object() || j.is_null()) {}

const Json* JSONFields::Find(std::string_view key) const {
  if (!obj_->is_object()) return nullptr;
  if (auto it = obj_->find(key); it != obj_->end()) return &*it;
  for (auto it = obj_->begin(); it != obj_->end(); ++it) {
    if (EqualFoldASCII(it.key(), key)) return &*it;
  }
  return nullptr;
}

namespace {

// Conversions of one JSON value; false when it has another type.
bool Convert(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool Convert(const Json& v, int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

bool Convert(const Json& v, int& out) {
  int64_t n = 0;
  if (!Convert(v, n) || n < INT_MIN || n > INT_MAX) return false;
  out = static_cast<int>(n);
  return true;
}

bool Convert(const Json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool Convert(const Json& v, double& out) {
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}

// A null leaves a plain field unchanged, and empties a list or an optional.
template <typename T>
bool Convert(const Json& v, std::vector<T>& out) {
  out.clear();
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  for (const Json& e : v) {
    T item{};
    if (!Convert(e, item)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

template <typename T>
bool Convert(const Json& v, std::optional<T>& out) {
  out.reset();
  if (v.is_null()) return true;
  T item{};
  if (!Convert(v, item)) return false;
  out = std::move(item);
  return true;
}

template <typename T>
struct IsListOrOptional : std::false_type {};
template <typename T>
struct IsListOrOptional<std::vector<T>> : std::true_type {};
template <typename T>
struct IsListOrOptional<std::optional<T>> : std::true_type {};

}  // namespace

template <typename T>
JSONFields& JSONFields::Get(std::string_view key, T& out) {
  const Json* v = Find(key);
  if (v == nullptr) return *this;
  if (v->is_null() && !IsListOrOptional<T>::value) return *this;
  if (!Convert(*v, out)) ok_ = false;
  return *this;
}

template JSONFields& JSONFields::Get(std::string_view, std::string&);
template JSONFields& JSONFields::Get(std::string_view, int64_t&);
template JSONFields& JSONFields::Get(std::string_view, int&);
template JSONFields& JSONFields::Get(std::string_view, bool&);
template JSONFields& JSONFields::Get(std::string_view, double&);
template JSONFields& JSONFields::Get(std::string_view, std::vector<int64_t>&);
template JSONFields& JSONFields::Get(std::string_view, std::vector<std::string>&);
template JSONFields& JSONFields::Get(std::string_view, std::optional<std::string>&);
template JSONFields& JSONFields::Get(std::string_view, std::optional<int64_t>&);
template JSONFields& JSONFields::Get(std::string_view, std::optional<bool>&);

// ---- The server's address ---------------------------------------------------

std::string serverAddress(const http::Request& r) {
  return serverAddress(r, []() -> std::optional<std::array<uint8_t, 4>> {
    if (auto i = netif::Find(); i) return i->IP;
    return std::nullopt;
  });
}

std::string serverAddress(const http::Request& r,
                          const std::function<std::optional<std::array<uint8_t, 4>>()>& find) {
  http::TCPAddr a = r.local_addr;
  if (!a.Valid()) return "";
  if (a.IsLoopback() || a.IsUnspecified()) {
    if (auto ip = find(); ip) a.ip.assign(ip->begin(), ip->end());
  }
  if (a.IsV4Mapped()) a.ip = std::vector<uint8_t>(a.ip.begin() + 12, a.ip.end());
  return a.String();
}

// ---- plainFile --------------------------------------------------------------

namespace {

class PlainFile final : public io::ReadableFile {
 public:
  explicit PlainFile(std::unique_ptr<io::ReadableFile> f) : f_(std::move(f)) {}
  io::ReadResult ReadAt(std::span<uint8_t> dst, int64_t off) override {
    return f_->ReadAt(dst, off);
  }
  io::ReadResult Read(std::span<uint8_t> dst) override { return f_->Read(dst); }
  Result<int64_t> Seek(int64_t off, io::Whence whence) override { return f_->Seek(off, whence); }
  Result<int64_t> Size() override { return f_->Size(); }
  Status Close() override { return f_->Close(); }
  const std::string& Name() const override { return f_->Name(); }
  // No descriptor: the content server copies through reads.

 private:
  std::unique_ptr<io::ReadableFile> f_;
};

}  // namespace

std::unique_ptr<io::ReadableFile> plainFile(std::unique_ptr<io::ReadableFile> f) {
  return std::make_unique<PlainFile>(std::move(f));
}

}  // namespace sumbra
