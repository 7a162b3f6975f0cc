// The account routes and the authentication middleware.
#include <chrono>

#include "core/base/json.h"
#include "core/http/mux.h"
#include "core/msg/error.h"
#include "features/accounts/auth.h"
#include "features/model.h"

namespace sumbra {
namespace {

// Bodies of the account routes.
struct Credentials {
  std::string name;
  std::string password;
  std::string device;
};
bool decodeJSON(const Json& j, Credentials& c) {
  return JSONFields(j).Get("name", c.name).Get("password", c.password).Get("device", c.device).ok();
}

struct NewUser {
  std::string name;
  std::string password;
  bool admin = false;
};
bool decodeJSON(const Json& j, NewUser& u) {
  return JSONFields(j).Get("name", u.name).Get("password", u.password).Get("admin", u.admin).ok();
}

struct PasswordChange {
  std::string password;
};
bool decodeJSON(const Json& j, PasswordChange& p) {
  return JSONFields(j).Get("password", p.password).ok();
}

// The open routes: served without a token, whatever the method.
bool OpenRoute(std::string_view path) {
  return path == "/api/v1/health" || path == "/api/v1/auth/setup" || path == "/api/v1/auth/login";
}

const Error& ErrTooManyLogins() {
  static const Error e = msg::New("auth.tooManyLogins",
                                  "trop d'essais de connexion manqués : réessaie dans une minute");
  return e;
}

}  // namespace

void to_json(Json& j, const User& u) {
  j = Json::object();
  j["id"] = u.id;
  j["name"] = u.name;
  j["admin"] = u.admin;
  j["created"] = u.created;
}

void to_json(Json& j, const Session& s) {
  j = Json::object();
  j["token"] = s.token;
  j["user"] = s.user;
}

std::optional<User> requestUser(const http::Request& r) {
  if (const User* u = r.ctx.Value(userKey)) return *u;
  return std::nullopt;
}

std::string bearer(const http::Request& r) { return bearerToken(r.header.Get("Authorization")); }

namespace {

// True in server mode; otherwise answers 501 "server.accountsOnly".
bool ServerOnly(http::ResponseWriter& w, bool server_mode) {
  if (server_mode) return true;
  replyError(w, msg::New("server.accountsOnly", "les comptes n'existent que sur Sumbra Server")
                    .As(ErrorCategory::kNotBuilt));
  return false;
}

void Setup(Accounts& accounts, http::ResponseWriter& w, http::Request& r) {
  Credentials c;
  if (!readJSON(w, r, c)) return;
  auto user = accounts.setupFirstUser(r.ctx, c.name, c.password);
  if (!user) {
    if (Is(user.error(), ErrAdminOnly())) {
      return replyError(
          w, msg::New("auth.hasAdmin", "ce serveur a déjà un administrateur : connecte-toi")
                 .As(ErrorCategory::kConflict));
    }
    // Every other refusal of the first account answers 400.
    return replyError(w, everyFailureAs(user.error(), ErrorCategory::kInvalid));
  }
  Reply(w, accounts.openSession(r.ctx, *user, c.device), 201);
}

void Login(Accounts& accounts, http::ResponseWriter& w, http::Request& r) {
  Credentials c;
  if (!readJSON(w, r, c)) return;
  std::string address = LoginThrottle::AddressKey(r.remote_addr.ip);
  std::string account = LoginThrottle::AccountKey(c.name);
  if (auto wait = accounts.loginThrottle().Begin(address, account)) {
    auto secs = std::chrono::ceil<std::chrono::seconds>(*wait).count();
    w.Header().Set("Retry-After", std::to_string(std::max<int64_t>(secs, 1)));
    // No category answers 429: only this route throttles its callers.
    return writeError(w, 429, ErrTooManyLogins());
  }
  auto s = accounts.Login(r.ctx, c.name, c.password, c.device);
  if (s || !Is(s.error(), ErrBadLogin())) accounts.loginThrottle().Forget(address, account);
  if (!s) {
    if (Is(s.error(), ErrBadLogin())) {
      // The same wait for an unknown name and a wrong password; no
      // derivation slot is held meanwhile.
      (void)r.ctx.Sleep(accounts.cost().bad_login_wait);
    }
    return replyError(w, s.error());
  }
  writeJSON(w, 200, *s);
}

void Logout(Accounts& accounts, http::ResponseWriter& w, http::Request& r) {
  Reply(w, accounts.Logout(r.ctx, bearer(r)));
}

void Me(http::ResponseWriter& w, http::Request& r) {
  auto u = requestUser(r);
  if (!u) return replyError(w, ErrAuthRequired());
  writeJSON(w, 200, *u);
}

void ListUsers(Accounts& accounts, http::ResponseWriter& w, http::Request& r) {
  Reply(w, accounts.Users(r.ctx));
}

void AddUser(Accounts& accounts, http::ResponseWriter& w, http::Request& r) {
  NewUser n;
  if (!readJSON(w, r, n)) return;
  auto u = accounts.CreateUser(r.ctx, n.name, n.password, n.admin);
  // Every refusal of a new account answers 400, a taken name included.
  if (!u) return replyError(w, everyFailureAs(u.error(), ErrorCategory::kInvalid));
  writeJSON(w, 201, *u);
}

void RemoveUser(Accounts& accounts, http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return replyError(w, id.error());
  if (Status st = accounts.DeleteUser(r.ctx, *id); !st) {
    return replyError(w, failedAs(st.error(), ErrorCategory::kInvalid));
  }
  w.WriteHeader(204);
}

void ChangePassword(Accounts& accounts, http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return replyError(w, id.error());
  PasswordChange p;
  if (!readJSON(w, r, p)) return;
  if (Status st = accounts.SetPassword(r.ctx, *id, p.password); !st) {
    return replyError(w, failedAs(st.error(), ErrorCategory::kInvalid));
  }
  w.WriteHeader(204);
}

}  // namespace

void RegisterAuthRoutes(http::Mux& m, Accounts& accounts, bool server_mode) {
  // Each route of an account exists only on the server.
  auto route = [&](std::string_view pattern, auto handler) {
    m.Handle(pattern, [&accounts, server_mode, handler](http::ResponseWriter& w, http::Request& r) {
      if (ServerOnly(w, server_mode)) handler(accounts, w, r);
    });
  };
  route("POST /api/v1/auth/setup", Setup);
  route("POST /api/v1/auth/login", Login);
  route("POST /api/v1/auth/logout", Logout);
  route("GET /api/v1/auth/me",
        [](Accounts&, http::ResponseWriter& w, http::Request& r) { Me(w, r); });
  route("GET /api/v1/users", ListUsers);
  route("POST /api/v1/users", AddUser);
  route("DELETE /api/v1/users/{id}", RemoveUser);
  route("PUT /api/v1/users/{id}/password", ChangePassword);
}

http::Handler Authenticate(Accounts& accounts, http::Handler api) {
  return [&accounts, api = std::move(api)](http::ResponseWriter& w, http::Request& in) {
    std::string token = bearer(in);
    http::Request rewritten;
    http::Request* r = &in;
    if (in.path.starts_with("/t/")) {
      std::string_view rest = std::string_view(in.path).substr(3);
      size_t slash = rest.find('/');
      if (slash == std::string_view::npos) return http::NotFound(w, in);
      // The path's token stands in for the header's, even when empty.
      token = std::string(rest.substr(0, slash));
      rewritten = in;
      rewritten.path = std::string(rest.substr(slash));
      rewritten.raw_path.clear();
      r = &rewritten;
    }
    if (OpenRoute(r->path)) return api(w, *r);

    // A refused request's body is never read: the answer goes at once and
    // the connection closes, so that no one without an account can hold it
    // open by sending that body slowly.
    auto refuse = [&w](const Error& err) {
      w.Header().Set("Connection", "close");
      replyError(w, err);
    };
    auto user = accounts.userForToken(r->ctx, token);
    if (!user) {
      if (Is(user.error(), ErrAuthRequired())) {
        w.Header().Set("WWW-Authenticate", "Bearer realm=\"Sumbra\"");
        return refuse(everyFailureAs(user.error(), ErrorCategory::kUnauthorized));
      }
      return refuse(everyFailureAs(user.error(), ErrorCategory::kInternal));
    }
    if (!user->admin) {
      // Rights are decided on the path the route table will serve: the
      // router sends an unclean path to its cleaned form.
      std::string path = http::CleanURLPath(r->path);
      bool own_password =
          r->method == "PUT" && path == "/api/v1/users/" + std::to_string(user->id) + "/password";
      if (!own_password && !memberAllowed(r->method, path)) return refuse(ErrAdminOnly());
    }
    r->ctx = r->ctx.WithValue(userKey, std::move(*user));
    api(w, *r);
  };
}

}  // namespace sumbra
