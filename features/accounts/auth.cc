/*
 * Keeps accounts and login sessions in SQLite and decides what a non-administrator may call.
 * Passwords are stored as Argon2id texts; a login checks one, then hands out a random token of
 * which the database gets just the SHA-256, and userForToken turns that token back into a user on
 * later requests. Slow derivations run before a write transaction is opened, and checks that a
 * write depends on run inside it. The whole process shares one limit on simultaneous derivations.
 * The server's own id and display name are also worked out here.
 */
#include "features/accounts/auth.h"

#include <argon2.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <mutex>
#include <semaphore>

#include "core/base/crypto.h"
#include "core/base/encoding.h"
#include "core/base/text.h"
#include "core/base/timefmt.h"
#include "core/msg/error.h"
#include "core/sqlite/sqlite.h"
#include "features/settings.h"

namespace sumbra {

const Error& ErrAuthRequired() {
  static const Error e =
      msg::New("auth.required", "connexion requise").As(ErrorCategory::kUnauthorized);
  return e;
}
// setupFirstUser returns this too once an account exists; the setup route recognises it and
// answers with a conflict instead.
const Error& ErrAdminOnly() {
  static const Error e = msg::New("auth.adminOnly", "réservé à l'administrateur du serveur")
                             .As(ErrorCategory::kForbidden);
  return e;
}
// Shared by the unknown name and the wrong password, so the answer does not tell which names
// exist.
const Error& ErrBadLogin() {
  static const Error e =
      msg::New("auth.badLogin", "nom ou mot de passe incorrect").As(ErrorCategory::kUnauthorized);
  return e;
}

namespace {

constexpr uint32_t kArgonVersion = 19;
constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;
// Stored parameters beyond these are refused rather than tried: a damaged
// hash must not make a login allocate gigabytes or run for hours.
constexpr uint32_t kMaxMemoryKiB = 1u << 22;
constexpr uint32_t kMaxPasses = 64;
// Bounds the buffer that checkPassword sizes from the stored key; keys made here have 32 bytes.
constexpr size_t kMaxKeyBytes = 1024;

// In seconds: 90 days, or 7,776,000.
constexpr int64_t kSessionLifetime = 90 * 24 * 3600;
constexpr int64_t kSessionSlideStep = 3600;
constexpr size_t kDeviceMaxCodePoints = 100;

// Each derivation holds 64 MiB: at most this many run at once, so requests
// without an account cannot exhaust memory.
std::counting_semaphore<2>& Derivations() {
  static std::counting_semaphore<2> sem(2);
  return sem;
}

bool Derive(std::string_view password, std::span<const uint8_t> salt, uint32_t m, uint32_t t,
            uint32_t p, std::span<uint8_t> key) {
  // Blocks while two derivations are running. A return added between here and the release would
  // lose the slot for the life of the process.
  Derivations().acquire();
  // The library takes passes before memory, the reverse of this function's parameters. Both are
  // uint32_t, so a swap would still compile.
  int rc = argon2id_hash_raw(t, m, p, password.data(), password.size(), salt.data(), salt.size(),
                             key.data(), key.size());
  Derivations().release();
  return rc == ARGON2_OK;
}

// The length of the code point at s[i]; an invalid byte counts as one, the
// way a decoder that replaces it does.
size_t CodePointLength(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The leading bits give the length: 110 means two bytes, 1110 three, 11110 four. For 0xC3, c >>
  // 5 is 6, hence 2. A stray continuation byte falls through to 1.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text counts byte by byte, so callers that add the result
  // never step past the end.
  if (i + len > s.size()) return 1;
  for (size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 1;
  }
  return len;
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += CodePointLength(s, i)) ++n;
  return n;
}

// The first `max` code points.
std::string CutCodePoints(std::string_view s, size_t max) {
  size_t i = 0;
  // Moves by whole code points, so a valid character is not split: with max 1, "éa" is cut after
  // two bytes, leaving "é".
  for (size_t n = 0; i < s.size() && n < max; ++n) i += CodePointLength(s, i);
  return std::string(s.substr(0, i));
}

// Reads "<key>=<digits>" at the front of s into v.
bool ReadParam(std::string_view& s, std::string_view key, uint32_t max, uint32_t& v) {
  // On success s is left just behind the digits, so calls can be chained. On failure it may
  // already have lost the key, and the caller has to give up on the text.
  if (!s.starts_with(key)) return false;
  s.remove_prefix(key.size());
  const char* end = s.data() + s.size();
  // Stops at the first character that is not a digit; a number too large for 32 bits comes back as
  // an error and not as a wrapped value.
  auto [ptr, ec] = std::from_chars(s.data(), end, v);
  if (ec != std::errc() || ptr == s.data() || v > max) return false;
  s.remove_prefix(static_cast<size_t>(ptr - s.data()));
  return true;
}

std::string EncodeHash(const LoginCost& cost, std::string_view salt, std::string_view key) {
  return "$argon2id$v=" + std::to_string(kArgonVersion) + "$m=" + std::to_string(cost.memory_kib) +
         ",t=" + std::to_string(cost.passes) + ",p=" + std::to_string(cost.lanes) + "$" +
         std::string(salt) + "$" + std::string(key);
}

// Checked when a login names no account, so that it costs what checking a
// real account's password does. Its key was drawn at random, not derived
// from any password: it matches none.
std::string PlaceholderHash(const LoginCost& cost) {
  return EncodeHash(cost, "MjmbBQ9nkbly07y5Cr1tDQ", "5Ij4IfE+Q+/AdovAnJO+wKlos+Bo23Z1r/19ob+slwY");
}

Error UserNotFound() {
  return msg::Wrap(msg::NotFound(), "auth.userNotFound", "compte introuvable")
      .As(ErrorCategory::kNotFound);
}

Result<User> ReadUser(sqlite::Stmt& row) {
  // Every query read through here must select id, name, admin and created in this order. Login and
  // userForToken put their extra column behind them, at index 4.
  return User{row.Int(0), row.Text(1), row.Int(2) != 0, row.Text(3)};
}

}  // namespace

Result<std::string> hashPassword(std::string_view password, const LoginCost& cost) {
  // A new salt for each call, so the same password gives a different text each time and texts
  // can't be compared with each other.
  auto salt = RandomBytes(kSaltBytes);
  if (!salt) return salt.error();
  std::vector<uint8_t> key(kKeyBytes);
  if (!Derive(password, *salt, cost.memory_kib, cost.passes, cost.lanes, key)) {
    return Error::Plain("argon2 : dérivation impossible");
  }
  return EncodeHash(cost, Base64Encode(*salt, B64::kRawStd), Base64Encode(key, B64::kRawStd));
}

bool checkPassword(std::string_view stored, std::string_view password) {
  // The text starts with "$", so the first part is empty and a well-formed hash gives six: "",
  // "argon2id", the version, the parameters, the salt and the key.
  std::vector<std::string> parts = Split(stored, "$");
  if (parts.size() != 6 || parts[1] != "argon2id") return false;
  std::string_view params = parts[3];
  uint32_t m = 0, t = 0, p = 0;
  // The parameters must come in exactly this order with nothing behind them: "m=65536,t=3,p=2"
  // passes, while a missing or additional one makes the password not match.
  if (!ReadParam(params, "m=", kMaxMemoryKiB, m) || !ReadParam(params, ",t=", kMaxPasses, t) ||
      !ReadParam(params, ",p=", 255, p) || !params.empty()) {
    return false;
  }
  auto salt = Base64Decode(parts[4], B64::kRawStd);
  auto want = Base64Decode(parts[5], B64::kRawStd);
  // The key's length sets how much is derived below, so it is limited first; an empty key would
  // leave nothing to compare.
  if (!salt || !want || want->empty() || want->size() > kMaxKeyBytes) return false;
  std::vector<uint8_t> got(want->size());
  if (!Derive(password, *salt, m, t, p, got)) return false;
  return ConstantTimeEqual(got, *want);
}

Result<std::string> newToken() {
  auto b = RandomBytes(32);
  if (!b) return b.error();
  return Base64Encode(*b, B64::kRawURL);
}

std::string tokenHash(std::string_view token) {
  // Unsalted on purpose of lookup: the same token must give the same hash for the sessions table
  // to be searched by it. The token is 32 random bytes, so a slow derivation would add nothing
  // against guessing.
  auto d = Sha256(token);
  return HexEncode(d);
}

Status validName(std::string_view name) {
  size_t n = CodePoints(name);
  // The explicit length 3 keeps the NUL in the searched set; built from the bare literal, the view
  // would end before it.
  if (n < 1 || n > 64 ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return msg::New("auth.badName", "nom de compte invalide (1 à 64 caractères, sans / ni \\)")
        .As(ErrorCategory::kInvalid);
  }
  return Ok();
}

Status validPassword(std::string_view password) {
  constexpr int64_t kMin = 8;
  // Counts code points, not bytes: "éééé" takes 8 bytes but is 4 characters long, and is refused.
  if (CodePoints(password) < static_cast<size_t>(kMin)) {
    return msg::NewPlural("auth.shortPassword", "mot de passe trop court (%lld caractère au moins)",
                          "mot de passe trop court (%lld caractères au moins)", kMin)
        .As(ErrorCategory::kInvalid);
  }
  return Ok();
}

std::string bearerToken(std::string_view authorization) {
  // 7 is the length of "Bearer " with its space. "bearer abc" gives "abc"; the bare scheme gives
  // "".
  if (authorization.size() <= 7 || !EqualFoldASCII(authorization.substr(0, 7), "Bearer "))
    return {};
  return std::string(TrimSpace(authorization.substr(7)));
}

// The first rule that matches decides, so their order matters: the refusal of hints has to precede
// the renderers prefix, which would let it through. The path is compared as given, so the caller
// must pass it in cleaned form, as the middleware does.
bool memberAllowed(std::string_view method, std::string_view path) {
  // A hint makes the server fetch an address and dial another: administrators only.
  if (method == "PUT" && path == "/api/v1/renderers/hints") return false;
  for (std::string_view open : {"/api/v1/renderers", "/api/v1/radio", "/api/v1/podcasts"}) {
    if (path.starts_with(open)) return true;
  }
  // These three per-track actions are open with any method, whereas other writes under tracks are
  // refused below.
  if (path.starts_with("/api/v1/tracks/") &&
      (path.ends_with("/position") || path.ends_with("/gain") || path.ends_with("/problem"))) {
    return true;
  }
  if (path == "/api/v1/auth/logout" || path == "/api/v1/auth/me" || path == "/api/v1/tasks" ||
      path.starts_with("/api/v1/tasks/")) {
    return true;
  }
  // From here on members can only read, and the prefixes that follow are closed even to reading.
  if (method != "GET" && method != "HEAD") return false;
  for (std::string_view closed : {"/api/v1/settings", "/api/v1/journal", "/api/v1/excluded",
                                  "/api/v1/users", "/api/v1/rename/", "/api/v1/fs"}) {
    if (path.starts_with(closed)) return false;
  }
  // What no rule named is readable: GET /api/v1/tracks/5 is allowed, GET /api/v1/tracks/5/files is
  // not.
  return !path.ends_with("/files");
}

// ---- Accounts

Accounts::Accounts(sqlite::DB& db, std::string local, LoginCost cost)
    : db_(db), local_(std::move(local)), cost_(cost) {}

Result<int64_t> Accounts::userCount(const Ctx&) {
  auto row = db_.QueryRow("SELECT COUNT(*) FROM users");
  if (!row) return row.error();
  return row->Int(0);
}

Result<bool> Accounts::hasUsers(const Ctx& ctx) {
  if (has_users_.load(std::memory_order_acquire)) return true;
  auto n = userCount(ctx);
  if (!n) return n.error();
  // Only a yes is kept. A no is asked again each time, since the first account may be created at
  // any moment.
  if (*n > 0) has_users_.store(true, std::memory_order_release);
  return *n > 0;
}

Result<User> Accounts::CreateUser(const Ctx&, std::string_view name, std::string_view password,
                                  bool admin) {
  std::string n(TrimSpace(name));
  // The cheap checks come first, so a refused name or password costs no derivation. The trimmed
  // name is the one checked and stored, and Login trims the same way.
  if (Status st = validName(n); !st) return st.error();
  if (Status st = validPassword(password); !st) return st.error();
  auto hash = hashPassword(password, cost_);
  if (!hash) return hash.error();
  std::string created = NowText();
  auto r = db_.Exec("INSERT INTO users (name, password, admin, created) VALUES (?, ?, ?, ?)", n,
                    *hash, admin, created);
  if (!r) {
    // The database's own constraint detects a taken name, so there is no gap between a check and
    // the insertion: of two requests for one name, the later gets the conflict.
    if (r.error().Text().find("UNIQUE") != std::string::npos) {
      return msg::New("auth.nameTaken", "ce nom de compte existe déjà")
          .As(ErrorCategory::kConflict);
    }
    return r.error();
  }
  return User{r->last_id, n, admin, created};
}

Result<User> Accounts::setupFirstUser(const Ctx&, std::string_view name,
                                      std::string_view password) {
  std::string n(TrimSpace(name));
  if (Status st = validName(n); !st) return st.error();
  if (Status st = validPassword(password); !st) return st.error();
  auto hash = hashPassword(password, cost_);  // before the write lock: it takes a while
  if (!hash) return hash.error();
  // The count and the insertion under one write lock: at most one first
  // account, and the loser of a race is told an account exists.
  auto tx = db_.BeginImmediate();
  if (!tx) return tx.error();
  auto count = tx->QueryRow("SELECT COUNT(*) FROM users");
  if (!count) return count.error();
  if (count->Int(0) > 0) return ErrAdminOnly();
  // The value has been read, so an empty statement replaces the finished query and it is not held
  // across the insertion and the commit.
  count = sqlite::Stmt();
  std::string created = NowText();
  auto r = tx->Exec("INSERT INTO users (name, password, admin, created) VALUES (?, ?, 1, ?)", n,
                    *hash, created);
  if (!r) return r.error();
  // The user is returned only once the commit has succeeded; the caller opens a session for that
  // id straight away.
  if (Status st = tx->Commit(); !st) return st.error();
  return User{r->last_id, n, true, created};
}

Result<std::vector<User>> Accounts::Users(const Ctx&) {
  auto rows = db_.Query("SELECT id, name, admin, created FROM users ORDER BY name COLLATE NOCASE");
  if (!rows) return rows.error();
  std::vector<User> out;
  while (true) {
    auto more = rows->Next();
    // A failure midway drops the rows already read: the caller gets the full list or an error.
    if (!more) return more.error();
    if (!*more) break;
    auto u = ReadUser(*rows);
    if (!u) return u.error();
    out.push_back(std::move(*u));
  }
  return out;
}

Status Accounts::DeleteUser(const Ctx&, int64_t id) {
  // Read, check and delete under one write lock, so two deletions at once
  // cannot remove the last two administrators.
  auto tx = db_.BeginImmediate();
  if (!tx) return tx.error();
  auto row = tx->QueryRow("SELECT admin FROM users WHERE id = ?", id);
  // A missing row means an unknown account; other database errors are passed on as they are.
  if (!row) return sqlite::NoRows().SameAs(row.error()) ? UserNotFound() : row.error();
  bool admin = row->Int(0) != 0;
  row = sqlite::Stmt();
  if (admin) {
    auto count = tx->QueryRow("SELECT COUNT(*) FROM users WHERE admin = 1");
    if (!count) return count.error();
    // The count includes the account being deleted, so 1 means it is the last administrator and 2
    // leaves one behind. hasUsers relies on this rule when it keeps its answer.
    if (count->Int(0) < 2) {
      return msg::New("auth.lastAdmin",
                      "c'est le seul administrateur : crée d'abord un autre administrateur")
          .As(ErrorCategory::kConflict);
    }
  }
  auto r = tx->Exec("DELETE FROM users WHERE id = ?", id);
  if (!r) return r.error();
  return tx->Commit();
}

Status Accounts::SetPassword(const Ctx&, int64_t id, std::string_view password) {
  if (Status st = validPassword(password); !st) return st;
  auto hash = hashPassword(password, cost_);
  if (!hash) return hash.error();
  // The new password and the end of every session of the account together:
  // no device keeps its session past the change.
  auto tx = db_.BeginImmediate();
  if (!tx) return tx.error();
  auto r = tx->Exec("UPDATE users SET password = ? WHERE id = ?", *hash, id);
  if (!r) return r.error();
  // No row changed means no account has this id; returning here leaves the transaction
  // uncommitted.
  if (r->changes == 0) return UserNotFound();
  if (auto d = tx->Exec("DELETE FROM sessions WHERE user_id = ?", id); !d) return d.error();
  return tx->Commit();
}

Result<Session> Accounts::Login(const Ctx& ctx, std::string_view name, std::string_view password,
                                std::string_view device) {
  std::string n(TrimSpace(name));
  auto row = db_.QueryRow("SELECT id, name, admin, created, password FROM users WHERE name = ?", n);
  if (!row) {
    // Only a missing row counts as a bad login. A database failure keeps its own error, so the
    // login route does not treat it as a wrong guess.
    if (!sqlite::NoRows().SameAs(row.error())) return row.error();
    (void)checkPassword(PlaceholderHash(cost_), password);  // the same cost as a known name
    return ErrBadLogin();
  }
  auto user = ReadUser(*row);
  std::string stored = row->Text(4);
  // Everything needed has been copied out, so the query is let go before the password check, which
  // is slow and may wait for a derivation slot.
  row = sqlite::Stmt();
  if (!user) return user.error();
  if (!checkPassword(stored, password)) return ErrBadLogin();
  return openSession(ctx, *user, device);
}

// Checks no password: the caller must have established who the user is, as Login does, or have
// just created the account, as the setup route does.
Result<Session> Accounts::openSession(const Ctx&, const User& user, std::string_view device) {
  auto token = newToken();
  if (!token) return token.error();
  // One reading of the clock serves both columns: created is stored as text, expires as Unix
  // seconds that can be compared directly.
  int64_t now = UnixNow();
  auto r = db_.Exec(
      "INSERT INTO sessions (token_hash, user_id, device, created, expires) VALUES (?, ?, ?, ?, ?)",
      tokenHash(*token), user.id, CutCodePoints(device, kDeviceMaxCodePoints),
      FormatRFC3339Unix(now), now + kSessionLifetime);
  if (!r) return r.error();
  // The token itself leaves only here; the table has its hash, so it can't be shown again later.
  return Session{*token, user};
}

Status Accounts::Logout(const Ctx&, std::string_view token) {
  // A token with no session deletes nothing and still succeeds, so logging out twice is no error.
  auto r = db_.Exec("DELETE FROM sessions WHERE token_hash = ?", tokenHash(token));
  if (!r) return r.error();
  return Ok();
}

Result<User> Accounts::userForToken(const Ctx&, std::string_view token) {
  if (token.empty()) return ErrAuthRequired();
  // Answered without a query. The minimum length also turns this branch off when no local token
  // was given, and the sizes are compared before the contents.
  if (local_.size() >= kLocalTokenMinLength && token.size() == local_.size() &&
      ConstantTimeEqual(AsBytes(token), AsBytes(local_))) {
    return User{0, kLocalAdminName, true, ""};
  }
  std::string hash = tokenHash(token);
  auto row = db_.QueryRow(
      "SELECT u.id, u.name, u.admin, u.created, s.expires FROM sessions s "
      "JOIN users u ON u.id = s.user_id WHERE s.token_hash = ?",
      hash);
  // The join needs the account as well, so a session whose account row is gone is refused like an
  // unknown token.
  if (!row) return sqlite::NoRows().SameAs(row.error()) ? ErrAuthRequired() : row.error();
  auto user = ReadUser(*row);
  int64_t expires = row->Int(4);
  row = sqlite::Stmt();
  if (!user) return user.error();
  int64_t now = UnixNow();
  // A session ends at the very second of its expiry. The row is removed on this occasion, and the
  // refusal stands even if that deletion fails.
  if (expires <= now) {
    (void)db_.Exec("DELETE FROM sessions WHERE token_hash = ?", hash);
    return ErrAuthRequired();
  }
  // Sliding expiry, written at most about once an hour of use.
  int64_t next = now + kSessionLifetime;
  // The difference is the time since the expiry was last set: after 30 minutes it is 1800 and
  // nothing is written, after two hours it is 7200 and the expiry moves. A failed update is
  // ignored and the request still goes through.
  if (next - expires > kSessionSlideStep) {
    (void)db_.Exec("UPDATE sessions SET expires = ? WHERE token_hash = ?", next, hash);
  }
  return *user;
}

std::string ServerIdentity::serverID(const Ctx&) {
  {
    // The lock covers just the cached id, not the queries below, so several first calls may run
    // them at once.
    std::lock_guard lock(id_mu_);
    if (!id_.empty()) return id_;
  }
  auto keep = [this](std::string v) {
    std::lock_guard lock(id_mu_);
    // The first caller to arrive sets the id; later ones get that value back, whatever they read
    // themselves.
    if (id_.empty()) id_ = std::move(v);
    return id_;
  };
  if (auto row = db_.QueryRow("SELECT value FROM settings WHERE key = ?", kServerIDKey)) {
    if (std::string v = row->Text(0); !v.empty()) return keep(std::move(v));
  }
  auto bytes = RandomBytes(8);
  // Eight bytes make 16 hex digits. Without random bytes the text is empty, which the statement
  // below treats as no id, so a later call can still fill it.
  std::string made = bytes ? HexEncode(*bytes) : std::string();
  // The first value stored stays for good; an empty row is no id and is filled.
  (void)db_.Exec(
      "INSERT INTO settings (key, value) VALUES (?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value WHERE settings.value = ''",
      kServerIDKey, made);
  // Read back rather than trusting the value just made: another writer may have stored its own
  // first, and that one counts.
  auto row = db_.QueryRow("SELECT value FROM settings WHERE key = ?", kServerIDKey);
  if (!row) return made;
  std::string v = row->Text(0);
  // An empty value is not cached, so the next call tries again.
  return v.empty() ? v : keep(std::move(v));
}

std::string ServerIdentity::ServerName() const {
  if (!name_.empty()) return name_;
  char buf[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends the text even if the
  // name was cut.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return kLocalAdminName;
  std::string host(buf);
  // Both endings are tried in turn, so "nas.local" and "nas.lan.local" both become "nas".
  if (host.ends_with(".local")) host.resize(host.size() - 6);
  if (host.ends_with(".lan")) host.resize(host.size() - 4);
  return host;
}

}  // namespace sumbra
