// Accounts, sessions and the member rule: the records, the routines that need
// no database (hashing, tokens, name and password rules), the feature that
// keeps the users and sessions tables, and its routes with the middleware.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/result.h"
#include "core/http/http.h"
#include "features/accounts/login_throttle.h"

namespace sumbra {

namespace sqlite {
class DB;
}
namespace http {
class Mux;
}

// The user of a request. The local administrator has id 0 and no row.
struct User {
  int64_t id = 0;
  std::string name;
  bool admin = false;
  std::string created;  // RFC 3339, UTC
};

// The answer of login and setup.
struct Session {
  std::string token;
  User user;
};

// {"id","name","admin","created"} and {"token","user"}.
void to_json(nlohmann::ordered_json& j, const User& u);
void to_json(nlohmann::ordered_json& j, const Session& s);

inline constexpr const char* kLocalAdminName = "Sumbra Server";
// Shorter local tokens are not accepted as the local administrator's.
inline constexpr size_t kLocalTokenMinLength = 32;

// Error values made once: "auth.required" (401), "auth.adminOnly" (403),
// "auth.badLogin" (401).
const Error& ErrAuthRequired();
const Error& ErrAdminOnly();
const Error& ErrBadLogin();

// What a password costs to derive (Argon2id's memory, passes and lanes) and
// the wait before a failed login is answered. The program always uses these
// defaults; tests give cheaper ones, since they derive hundreds of hashes.
struct LoginCost {
  uint32_t memory_kib = 65536;
  uint32_t passes = 3;
  uint32_t lanes = 2;
  std::chrono::milliseconds bad_login_wait{1000};
};

// "$argon2id$v=19$m=65536,t=3,p=2$<salt>$<key>" (the parameters of `cost`)
// with a fresh 16-byte salt and a 32-byte key (standard base64 without
// padding). Fails only when no random bytes can be had.
Result<std::string> hashPassword(std::string_view password, const LoginCost& cost = {});
// Derives again with the stored parameters and compares in constant time;
// a stored text that does not parse never matches.
bool checkPassword(std::string_view stored, std::string_view password);

// 32 random bytes in URL-safe base64 without padding (43 characters).
Result<std::string> newToken();
// Lower-case hex SHA-256 of the token text: what the sessions table keeps.
std::string tokenHash(std::string_view token);

// 1 to 64 code points, without "/", "\" or NUL ("auth.badName").
Status validName(std::string_view name);
// At least 8 code points ("auth.shortPassword"); never trimmed.
Status validPassword(std::string_view password);

// Where the authentication middleware puts the user of a request.
inline constexpr CtxKey<User> userKey{"user"};

// The user of a request, when the middleware put one there (never in
// embedded mode, nor for the open routes).
std::optional<User> requestUser(const http::Request& r);

// The token of the request's Authorization header ("Bearer <token>").
std::string bearer(const http::Request& r);

// The token of an Authorization header value: what follows "Bearer "
// (any case), trimmed; "" otherwise.
std::string bearerToken(std::string_view authorization);

// The member rule: whether a non-administrator may call method and path.
bool memberAllowed(std::string_view method, std::string_view path);

// The users and sessions tables.
class Accounts {
 public:
  // `local` is the local administrator token given at opening (may be empty).
  Accounts(sqlite::DB& db, std::string local, LoginCost cost = {});

  Result<int64_t> userCount(const Ctx& ctx);
  // Whether any account exists. A deletion never takes the last
  // administrator, so once true the answer is kept and the health route,
  // which clients ask often, costs no query.
  Result<bool> hasUsers(const Ctx& ctx);
  Result<User> CreateUser(const Ctx& ctx, std::string_view name, std::string_view password,
                          bool admin);
  // The first account, always an administrator; ErrAdminOnly() once any
  // account exists.
  Result<User> setupFirstUser(const Ctx& ctx, std::string_view name, std::string_view password);
  Result<std::vector<User>> Users(const Ctx& ctx);
  Status DeleteUser(const Ctx& ctx, int64_t id);
  Status SetPassword(const Ctx& ctx, int64_t id, std::string_view password);
  // ErrBadLogin() for an unknown name or a wrong password, after the same work.
  Result<Session> Login(const Ctx& ctx, std::string_view name, std::string_view password,
                        std::string_view device);
  Result<Session> openSession(const Ctx& ctx, const User& user, std::string_view device);
  Status Logout(const Ctx& ctx, std::string_view token);
  // ErrAuthRequired() for an empty, unknown or expired token.
  Result<User> userForToken(const Ctx& ctx, std::string_view token);
  // The brake on password guessing that the login route applies.
  LoginThrottle& loginThrottle() { return throttle_; }
  const LoginCost& cost() const { return cost_; }
  // For tests, before the first request; the program keeps the defaults.
  void setCost(const LoginCost& cost) { cost_ = cost; }

 private:
  sqlite::DB& db_;
  std::string local_;
  LoginThrottle throttle_;
  LoginCost cost_;
  std::atomic<bool> has_users_{false};
};

// Which server a client reached: what the health route and the mDNS
// announcement tell.
class ServerIdentity {
 public:
  // `name` is the display name given at opening (may be empty).
  ServerIdentity(sqlite::DB& db, std::string name) : db_(db), name_(std::move(name)) {}

  // 16 lower-case hex digits, made once and kept in the settings table.
  std::string serverID(const Ctx& ctx);
  // The display name given at opening, else the machine's name.
  std::string ServerName() const;

 private:
  sqlite::DB& db_;
  std::string name_;
  // The server's id once read: it never changes after it is first stored.
  std::mutex id_mu_;
  std::string id_;
};

// The account routes; outside server mode each answers 501
// "server.accountsOnly".
void RegisterAuthRoutes(http::Mux& m, Accounts& accounts, bool server_mode);
// The health route, which tells a client which server it reached.
void RegisterHealthRoutes(http::Mux& m, Accounts& accounts, ServerIdentity& identity,
                          std::string mode);
// The authentication middleware of server mode in front of the route table.
http::Handler Authenticate(Accounts& accounts, http::Handler api);

}  // namespace sumbra
