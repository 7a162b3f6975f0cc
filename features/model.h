// The conventions every API handler follows: JSON answers, the error body,
// path ids, integer query values, JSON request bodies, the per-item failure of
// bulk operations, the capped error list of a scan, and the server's own
// address as a client sees it.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/io.h"
#include "core/base/json.h"
#include "core/base/result.h"
#include "core/http/http.h"
#include "core/msg/msg.h"

namespace sumbra {

// The mode a Core opens in: "server" (accounts, tokens and background
// finders) or "embedded".
inline constexpr const char* kModeServer = "server";
inline constexpr const char* kModeEmbedded = "embedded";

// Error values made once; handlers recognise them through wrapping (Is).
const Error& ErrBadJSON();      // "api.badJSON" "corps JSON invalide": 400
const Error& ErrBadID();        // "api.badID" "identifiant invalide": 400
const Error& ErrFileMissing();  // "file.missing" "fichier introuvable sur le disque": 404
const Error& ErrCoverBadURL();  // "cover.badURL" "adresse de pochette non reconnue": 400
// "search.tooLong" "texte de recherche trop long": 400, for a search text
// longer than kMaxSearchBytes once trimmed.
const Error& ErrSearchTooLong();
// The database refuses LIKE patterns of more than 50,000 bytes, and a
// search text is matched between two "%".
inline constexpr size_t kMaxSearchBytes = 50000 - 2;
// "api.notBuilt": 501, what an operation answers when its feature was built
// without the link it needs (a LAN server, a stream client, the tunings).
const Error& ErrNotBuilt();

// The one mapping from an error's category to the status that answers it:
// not found 404, invalid 400, conflict 409, forbidden 403, unauthorized 401,
// not built 501, unavailable 503, upstream 502, too large 413, internal (a
// database or file-system fault among others) 500.
int errorStatus(const Error& err);

// The failure of an operation whose route gives every failure it does not
// single out one category (a route documented as "404, else 400"): a missing
// thing, a feature not built and a busy database keep their own, every
// other failure becomes `c`.
Error failedAs(const Error& err, ErrorCategory c);
// The failure of an operation whose route refuses whatever goes wrong with
// 400, a missing track included: only a feature not built and a busy
// database keep their own.
Error refusal(const Error& err);
// The failure of an operation whose route answers every failure with one
// category's status, whatever its own (a route documented as "any error
// 502"): only a busy database keeps its own.
Error everyFailureAs(const Error& err, ErrorCategory c);
// The busy resource behind an error (itself or one it wraps, of the
// unavailable category), else null: whatever the route, such a failure is
// answered 503 with that cause, since the same request may succeed later.
const Error* unavailableCause(const Error& err);

// The JSON body of every failed API request.
struct apiError {
  std::string error;  // the error's French text
  msg::Msg errorMsg;  // its message
};
void to_json(Json& j, const apiError& e);

// The error's text and its message (a message error's own, else "text").
apiError newAPIError(const Error& err);

// One failed item of a bulk operation.
struct EditFailure {
  int64_t id = 0;
  std::string error;
  msg::Msg errorMsg;
};
void to_json(Json& j, const EditFailure& f);
EditFailure editFailure(int64_t id, const Error& err);

// The answer of a library scan. `errors` and `errorsMsg` run in step and hold
// at most kMaxErrors entries; `failed` counts every failure.
struct ScanResult {
  static constexpr size_t kMaxErrors = 20;

  int added = 0;
  int updated = 0;
  int removed = 0;
  int failed = 0;
  int64_t durationMs = 0;
  std::vector<std::string> errors;
  std::vector<msg::Msg> errorsMsg;

  // Counts a file that failed and keeps "<path> : <cause>" while there is room.
  void fail(std::string_view path, const Error& err);
};
void to_json(Json& j, const ScanResult& r);

// A span in seconds as clients read it: whole seconds without a fraction
// ("4", not "4.0"), so that comparing values stays exact.
Json secondsJSON(double s);

// Sends `status` with the value as compact JSON and a line feed
// (application/json). <, >, & and the line separators go out as \u escapes.
// A failure to write the body is not reported (the status is already sent).
void writeJSON(http::ResponseWriter& w, int status, const Json& value);
// writeJSON of a value already written as compact JSON text.
void writeJSONText(http::ResponseWriter& w, int status, std::string_view json);
// A JSON answer written as it is produced, in parts of compact JSON text
// (each escaped as writeJSON escapes, so a part ends between two values): the
// status and the head go with the first part, End adds the line feed.
class JSONStream {
 public:
  JSONStream(http::ResponseWriter& w, int status) : w_(w), status_(status) {}
  Status Write(std::string_view json);
  void End();
  // Whether the head went out (a failure can no longer change the status).
  bool started() const { return started_; }

 private:
  http::ResponseWriter& w_;
  int status_;
  bool started_ = false;
};
// writeJSON of the apiError of err; an error with an unavailable cause
// answers 503 with that cause instead.
void writeError(http::ResponseWriter& w, int status, const Error& err);
// False, having answered 400 ErrSearchTooLong, when the search text q is too
// long for the database to match; checked before any query.
bool searchFits(http::ResponseWriter& w, std::string_view q);
// writeError with the status of the error's category.
void replyError(http::ResponseWriter& w, const Error& err);

// The answer of a handler that passes on what its operation returned: the
// value as JSON with `status` (an nlohmann conversion of T must be visible),
// or the error with the status of its category.
template <typename T>
void Reply(http::ResponseWriter& w, const Result<T>& result, int status = 200) {
  if (!result) return replyError(w, result.error());
  writeJSON(w, status, *result);
}
// 204 without a body, or the error with the status of its category.
void Reply(http::ResponseWriter& w, const Status& result);

// A signed decimal 64-bit integer (optional sign, digits only, within range).
std::optional<int64_t> parseDecimal(std::string_view s);

// A signed decimal 64-bit integer, or the number parser's own error
// ("parsing \"abc\": invalid syntax", "…: value out of range", of the invalid
// category), for the routes that answer with it.
Result<int64_t> parseInt64(std::string_view s);

// The wildcard `id` as a signed decimal 64-bit integer; ErrBadID() otherwise.
Result<int64_t> pathID(const http::Request& r);

// The first value of the query key as a decimal integer, clamped to
// [min, max]; absent, empty or not a number gives `def` unchanged.
int64_t queryInt(const http::Request& r, std::string_view key, int64_t def, int64_t min,
                 int64_t max);

// The largest body readJSON reads.
inline constexpr size_t kReadJSONLimit = 65536;
// decodeBody has no small limit, but a body past this guard is refused rather
// than held in memory.
inline constexpr size_t kDecodeBodyGuard = size_t(64) << 20;

// Reads one JSON value from the body (at most kReadJSONLimit bytes; what
// follows the first value is not read). On failure it has answered 400 with
// ErrBadJSON() and returns false; the caller stops.
bool readJSON(http::ResponseWriter& w, http::Request& r, Json& out);
// readJSON of a route with a limit of its own: the whole body, of at most
// `limit` bytes, is one JSON value; a longer body, or one with more after its
// value, answers 400 with ErrBadJSON().
bool readJSON(http::ResponseWriter& w, http::Request& r, Json& out, size_t limit);
// readJSON without the small limit.
bool decodeBody(http::ResponseWriter& w, http::Request& r, Json& out);

// Request records decode through an ADL function
//   bool decodeJSON(const Json& j, T& out);
// written with JSONFields, so keys match without regard to case.
template <typename T>
concept JSONRecord = requires(const Json& j, T& t) {
  { decodeJSON(j, t) } -> std::same_as<bool>;
};

// The record of a body read into `j` (`read` false: already answered); false,
// having answered 400 with ErrBadJSON(), when it is not one.
template <JSONRecord T>
bool decodeRecord(http::ResponseWriter& w, bool read, const Json& j, T& target) {
  if (!read) return false;
  if (decodeJSON(j, target)) return true;
  replyError(w, ErrBadJSON());
  return false;
}
template <JSONRecord T>
bool readJSON(http::ResponseWriter& w, http::Request& r, T& target) {
  Json j;
  return decodeRecord(w, readJSON(w, r, j), j, target);
}
template <JSONRecord T>
bool readJSON(http::ResponseWriter& w, http::Request& r, T& target, size_t limit) {
  Json j;
  return decodeRecord(w, readJSON(w, r, j, limit), j, target);
}
template <JSONRecord T>
bool decodeBody(http::ResponseWriter& w, http::Request& r, T& target) {
  Json j;
  return decodeRecord(w, decodeBody(w, r, j), j, target);
}

// Reads the fields of a JSON object into a record: a key matches exactly or,
// failing that, without regard to ASCII case; absent keys and nulls leave the
// field as it is; a value of another type makes ok() false. Anything but an
// object or null is a failure.
class JSONFields {
 public:
  explicit JSONFields(const Json& j);

  // For std::string, int64_t, int, bool, double, std::vector of int64_t or
  // std::string, and std::optional of std::string, int64_t or bool. An
  // optional is set when the key is present (even empty); a null empties a
  // list or an optional.
  template <typename T>
  JSONFields& Get(std::string_view key, T& out);
  // The raw value of the key, for nested records; null when absent.
  const Json* Find(std::string_view key) const;

  bool ok() const { return ok_; }

 private:
  const Json* obj_;
  bool ok_;
};

// The address by which the client reached this server, "host:port" (IPv6 in
// brackets); a loopback or unspecified local address is replaced by the
// local-network interface's IP (`find`, netif::Find by default) when there is
// one. Empty when not over TCP.
std::string serverAddress(const http::Request& r);
std::string serverAddress(const http::Request& r,
                          const std::function<std::optional<std::array<uint8_t, 4>>()>& find);

// A file that offers only reading and seeking: handed to the content server,
// it is copied to the client through ordinary reads instead of sendfile.
std::unique_ptr<io::ReadableFile> plainFile(std::unique_ptr<io::ReadableFile> f);

}  // namespace sumbra
