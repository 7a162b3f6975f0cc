// The account routes and the authentication middleware.
#include <chrono>

#include "core/auth.h"
#include "core/base/json.h"
#include "core/core.h"
#include "core/http/mux.h"
#include "core/model.h"
#include "core/msg/error.h"

namespace sumbra {
namespace {

// Bodies of the account routes.
struct Credentials {
  std::string name;
  std::string password;
  // Passed on to the session that setup or login opens; it plays no part in checking the name and
  // password.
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
  // Whole-path comparison, made after authenticate has removed a /t/ prefix: a trailing slash or
  // any other spelling is not open and needs a token.
  return path == "/api/v1/health" || path == "/api/v1/auth/setup" || path == "/api/v1/auth/login";
}

constexpr std::chrono::seconds kBadLoginDelay{1};

}  // namespace

// Lists by hand what clients get to see of an account: a field added to User stays out of the
// answers until it is added here.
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

// Returns a copy of the user that authenticate stored in the context; empty on the open routes,
// which are served before that step.
std::optional<User> requestUser(const http::Request& r) {
  if (const User* u = r.ctx.Value(userKey)) return *u;
  return std::nullopt;
}

std::string bearer(const http::Request& r) { return bearerToken(r.header.Get("Authorization")); }

// On false the 501 answer is already written, so the caller must return without writing anything
// more.
bool Core::serverOnly(http::ResponseWriter& w) {
  if (ServerMode()) return true;
  writeError(w, 501,
             msg::New("server.accountsOnly", "les comptes n'existent que sur Sumbra Server")
                 .As(ErrorCategory::kNotBuilt));
  return false;
}

// These handlers do not check for an administrator themselves: authenticate decides that from
// method and path, so the routes must be served behind it.
void Core::authRoutes(http::Mux& m) {
  m.Handle("POST /api/v1/auth/setup", bind(&Core::setup));
  m.Handle("POST /api/v1/auth/login", bind(&Core::login));
  m.Handle("POST /api/v1/auth/logout", bind(&Core::logout));
  m.Handle("GET /api/v1/auth/me", bind(&Core::me));
  m.Handle("GET /api/v1/users", bind(&Core::listUsers));
  m.Handle("POST /api/v1/users", bind(&Core::addUser));
  m.Handle("DELETE /api/v1/users/{id}", bind(&Core::removeUser));
  m.Handle("PUT /api/v1/users/{id}/password", bind(&Core::changePassword));
}

void Core::setup(http::ResponseWriter& w, http::Request& r) {
  if (!serverOnly(w)) return;
  Credentials c;
  if (!readJSON(w, r, c)) return;
  auto user = setupFirstUser(r.ctx, c.name, c.password);
  if (!user) {
    // This route is open, so the refusal by setupFirstUser is what keeps a second caller from
    // setting up the server again.
    if (Is(user.error(), ErrAdminOnly())) {
      writeError(w, 409,
                 msg::New("auth.hasAdmin", "ce serveur a déjà un administrateur : connecte-toi")
                     .As(ErrorCategory::kConflict));
    } else {
      writeError(w, 400, user.error());
    }
    return;
  }
  // The account exists by now: if opening the session fails, the client gets a 500 and has to go
  // through login rather than repeat the setup.
  auto s = openSession(r.ctx, *user, c.device);
  if (!s) return writeError(w, 500, s.error());
  writeJSON(w, 201, *s);
}

void Core::login(http::ResponseWriter& w, http::Request& r) {
  if (!serverOnly(w)) return;
  Credentials c;
  if (!readJSON(w, r, c)) return;
  auto s = Login(r.ctx, c.name, c.password, c.device);
  if (!s) {
    if (Is(s.error(), ErrBadLogin())) {
      // The same wait for an unknown name and a wrong password; no
      // derivation slot is held meanwhile.
      (void)r.ctx.Sleep(kBadLoginDelay);
      // The result of the wait is ignored, so one that ends early still gives the same 401.
      return writeError(w, 401, s.error());
    }
    return writeError(w, 500, s.error());
  }
  writeJSON(w, 200, *s);
}

void Core::logout(http::ResponseWriter& w, http::Request& r) {
  if (!serverOnly(w)) return;
  if (Status st = Logout(r.ctx, bearer(r)); !st) return writeError(w, 500, st.error());
  w.WriteHeader(204);
}

void Core::me(http::ResponseWriter& w, http::Request& r) {
  if (!serverOnly(w)) return;
  auto u = requestUser(r);
  // Without a user in the context there is nobody to describe, so the answer is the same error as
  // for a missing login.
  if (!u) return writeError(w, 401, ErrAuthRequired());
  writeJSON(w, 200, *u);
}

void Core::listUsers(http::ResponseWriter& w, http::Request& r) {
  if (!serverOnly(w)) return;
  auto users = Users(r.ctx);
  if (!users) return writeError(w, 500, users.error());
  // Starts as an array so that an empty list is sent as [] and not as null.
  Json list = Json::array();
  for (const User& u : *users) list.push_back(u);
  writeJSON(w, 200, list);
}

void Core::addUser(http::ResponseWriter& w, http::Request& r) {
  if (!serverOnly(w)) return;
  NewUser n;
  if (!readJSON(w, r, n)) return;
  auto u = CreateUser(r.ctx, n.name, n.password, n.admin);
  if (!u) return writeError(w, 400, u.error());
  writeJSON(w, 201, *u);
}

void Core::removeUser(http::ResponseWriter& w, http::Request& r) {
  if (!serverOnly(w)) return;
  auto id = pathID(r);
  if (!id) return writeError(w, 400, id.error());
  if (Status st = DeleteUser(r.ctx, *id); !st) {
    return writeError(w, msg::Is(st.error(), "auth.userNotFound") ? 404 : 400, st.error());
  }
  w.WriteHeader(204);
}

// Serves administrators for any id and members for their own; the ids are compared in
// authenticate, not here.
void Core::changePassword(http::ResponseWriter& w, http::Request& r) {
  if (!serverOnly(w)) return;
  auto id = pathID(r);
  if (!id) return writeError(w, 400, id.error());
  PasswordChange p;
  if (!readJSON(w, r, p)) return;
  if (Status st = SetPassword(r.ctx, *id, p.password); !st) {
    return writeError(w, msg::Is(st.error(), "auth.userNotFound") ? 404 : 400, st.error());
  }
  w.WriteHeader(204);
}

// Wraps api: finds the token, serves open routes at once, resolves the token to a user, checks a
// member's rights, then calls api with the user in the context. The handler keeps a bare pointer
// to this Core, which must outlive it.
http::Handler Core::authenticate(http::Handler api) {
  return [this, api = std::move(api)](http::ResponseWriter& w, http::Request& in) {
    std::string token = bearer(in);
    // Declared outside the branch because r may point to it until api returns.
    http::Request rewritten;
    http::Request* r = &in;
    if (in.path.starts_with("/t/")) {
      // For "/t/abc/api/v1/users" the token is "abc" and the path becomes "/api/v1/users";
      // "/t/abc" has no second slash and gets a 404.
      std::string_view rest = std::string_view(in.path).substr(3);
      size_t slash = rest.find('/');
      if (slash == std::string_view::npos) return http::NotFound(w, in);
      // The path's token stands in for the header's, even when empty.
      token = std::string(rest.substr(0, slash));
      rewritten = in;
      rewritten.path = std::string(rest.substr(slash));
      // The raw path would still carry the prefix and the token.
      rewritten.raw_path.clear();
      r = &rewritten;
    }
    if (OpenRoute(r->path)) return api(w, *r);

    auto user = userForToken(r->ctx, token);
    if (!user) {
      // Other lookup failures answer 500, so that a client does not take a server fault for a
      // rejected token.
      if (Is(user.error(), ErrAuthRequired())) {
        w.Header().Set("WWW-Authenticate", "Bearer realm=\"Sumbra\"");
        return writeError(w, 401, user.error());
      }
      return writeError(w, 500, user.error());
    }
    if (!user->admin) {
      // Rights are decided on the path the route table will serve: the
      // router sends an unclean path to its cleaned form.
      std::string path = http::CleanPath(r->path);
      // For user 7, a PUT on /api/v1/users/7/password passes here, while the same on
      // /users/8/password is left to memberAllowed.
      bool own_password =
          r->method == "PUT" && path == "/api/v1/users/" + std::to_string(user->id) + "/password";
      if (!own_password && !memberAllowed(r->method, path)) {
        return writeError(w, 403, ErrAdminOnly());
      }
    }
    // Read back by requestUser. The user is moved from, so it must not be used after this.
    r->ctx = r->ctx.WithValue(userKey, std::move(*user));
    api(w, *r);
  };
}

}  // namespace sumbra
