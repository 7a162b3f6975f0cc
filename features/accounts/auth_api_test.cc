/*
 * Drives the account routes from outside, as a client sees them, by status, headers and JSON body.
 * A fixture opens a Core in a temporary directory, and its helpers push requests straight into the
 * Core's handler, so most cases need no socket. Three cases put the same handler behind a real
 * HTTP server on loopback, where closing, kept connections and the full route matter. A
 * server-mode test usually starts with Setup, whose token then opens the administrator's routes,
 * and may go on to Member for a second account with fewer rights. The login throttle is also
 * tested alone, with times passed in by hand, so that its windows need no waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/http/client_testutil.h"
#include "core/http/memory_response.h"
#include "core/http/server.h"
#include "core/httpclient/httpclient.h"
#include "features/accounts/auth.h"
#include "features/accounts/auth_testutil.h"
#include "features/accounts/login_throttle.h"
#include "features/api_testutil.h"
#include "features/core.h"
#include "features/settings.h"
#include "tests/support/testutil.h"

namespace sumbra {
namespace {

using namespace std::chrono_literals;

// What a test looks at in one answer. Both helpers fill it by position, so the order of the fields
// matters. A body that is not JSON leaves body null, and LoginFrom leaves text empty.
struct AuthAnswer {
  int status = 0;
  Json body;
  http::Headers header;
  std::string text;  // the body as sent
};

// Gives each test a server-mode Core on its own empty data directory. A test that needs another
// mode, cost or local token resets core_ and calls Open again on that same directory.
class AuthAPITest : public ::testing::Test {
 protected:
  // Opens or reopens the Core on dir_/data. When called a second time, reset core_ first:
  // assigning the new Core destroys the old one after the new one has opened, so both would hold
  // the same data for a while.
  void Open(const std::string& mode, const std::string& local = "", bool cheap = true) {
    auto c = Core::Open(dir_ / "data", mode, "Salon", local);
    // Done before a test can create an account, so that the first password hash is already made at
    // the low cost and a wrong login does not wait the full second.
    if (c && cheap) (*c)->accounts().setCost(testing::kCheapLogin);
    ASSERT_TRUE(c) << c.error().Text();
    core_ = std::move(*c);
  }
  void SetUp() override { Open(kModeServer); }

  // One request through the Core's handler (the middleware in server mode).
  AuthAnswer Call(std::string method, std::string path, const std::string& token = "",
                  const std::string& body = "") {
    http::Headers headers;
    // An empty token sends no Authorization header at all, which is how the tests play a client
    // that is not logged in.
    if (!token.empty()) headers.Set("Authorization", "Bearer " + token);
    testing::Answer a =
        testing::CallHandler(core_->Handler(), std::move(method), std::move(path), body, headers);
    return AuthAnswer{a.status, std::move(a.json), std::move(a.header), std::move(a.body)};
  }

  // A login from the given client address.
  AuthAnswer LoginFrom(std::vector<uint8_t> ip, const std::string& name,
                       const std::string& password) {
    // Built by hand because Call has no parameter for the client address, and that address is what
    // the throttle counts failures by.
    http::Request r;
    r.method = "POST";
    r.path = "/api/v1/auth/login";
    r.remote_addr.ip = std::move(ip);
    // Name and password are pasted in without escaping, so callers must pass text free of quotes
    // and backslashes.
    std::string body = R"({"name":")" + name + R"(","password":")" + password + R"("})";
    r.body = http::BytesBody(body);
    r.content_length = static_cast<int64_t>(body.size());
    http::memoryResponse w;
    core_->Handler()(w, r);
    AuthAnswer a{w.status, Json(), w.header};
    if (auto j = ParseJSON(w.BodyText()); j) a.body = *j;
    return a;
  }

  // Setup of the first account; its token.
  std::string Setup(const std::string& name = "admin") {
    // Works once per data directory: as soon as an account exists the route answers 409. The name
    // is pasted into the JSON unescaped, and the password is password1, which later logins in the
    // tests rely on.
    auto a = Call("POST", "/api/v1/auth/setup", "",
                  R"({"name":")" + name + R"(","password":"password1","device":"test"})");
    EXPECT_EQ(a.status, 201) << a.body.dump();
    return a.body["token"].get<std::string>();
  }

  // A member account and its token.
  std::pair<int64_t, std::string> Member(const std::string& admin_token) {
    // Creates the account with the administrator's token, then logs in as it, since the id comes
    // from the first answer and the token from the second. The name is fixed, so a second call on
    // the same Core would be refused as a taken name.
    auto made = Call("POST", "/api/v1/users", admin_token,
                     R"({"name":"kid","password":"password2","admin":false})");
    EXPECT_EQ(made.status, 201) << made.body.dump();
    auto s = Call("POST", "/api/v1/auth/login", "", R"({"name":"kid","password":"password2"})");
    EXPECT_EQ(s.status, 200) << s.body.dump();
    return {made.body["id"].get<int64_t>(), s.body["token"].get<std::string>()};
  }

  // Declared before core_, so that it is destroyed after it: the Core must be gone before the
  // directory holding its data is.
  testutil::TempDir dir_;
  std::unique_ptr<Core> core_;
};

TEST_F(AuthAPITest, HealthBeforeAndAfterSetup) {
  auto h = Call("GET", "/api/v1/health");
  ASSERT_EQ(h.status, 200);
  EXPECT_EQ(h.body["status"], "ok");
  EXPECT_EQ(h.body["version"], "1.0");
  EXPECT_EQ(h.body["build"], "17");
  EXPECT_EQ(h.body["mode"], "server");
  EXPECT_EQ(h.body["name"], "Salon");
  EXPECT_EQ(h.body["id"].get<std::string>().size(), 16u);
  EXPECT_EQ(h.body["needsSetup"], true);
  EXPECT_FALSE(h.body.contains("address"));  // not over TCP
  Setup();
  // Once an account exists the field is left out, not sent as false, so a client has to test for
  // its presence.
  EXPECT_FALSE(Call("GET", "/api/v1/health").body.contains("needsSetup"));
  // A token given to an open route is not examined.
  EXPECT_EQ(Call("GET", "/api/v1/health", "garbage").status, 200);
}

TEST_F(AuthAPITest, SetupOnceThenConflict) {
  // Four refused attempts come first. None of them may use up the one setup, which the successful
  // Setup below proves.
  auto bad = Call("POST", "/api/v1/auth/setup", "", R"({"name":"a/b","password":"password1"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["errorMsg"]["code"], "auth.badName");
  auto weak = Call("POST", "/api/v1/auth/setup", "", R"({"name":"ab","password":"1234567"})");
  EXPECT_EQ(weak.status, 400);
  EXPECT_EQ(weak.body["error"], "mot de passe trop court (8 caractères au moins)");
  EXPECT_EQ(Call("POST", "/api/v1/auth/setup", "", "").status, 400);
  // A name of the wrong JSON type is the client's error, answered 400 like the empty body above.
  EXPECT_EQ(Call("POST", "/api/v1/auth/setup", "", R"({"name":5})").status, 400);

  // The spaces around the name are sent on purpose: the account must be stored as Alice, which the
  // me route confirms at the end.
  std::string token = Setup(" Alice ");
  EXPECT_EQ(token.size(), 43u);
  // Name and password are both valid here, so the 409 can come from nothing but the account that
  // already exists.
  auto again = Call("POST", "/api/v1/auth/setup", "", R"({"name":"b","password":"password1"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["errorMsg"]["code"], "auth.hasAdmin");
  EXPECT_EQ(again.body["error"], "ce serveur a déjà un administrateur : connecte-toi");

  auto me = Call("GET", "/api/v1/auth/me", token);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.body["name"], "Alice");
  EXPECT_EQ(me.body["admin"], true);
}

TEST_F(AuthAPITest, TokensRequiredAndRefused) {
  std::string token = Setup();
  // A missing token and an unknown one must get the same answer, with the challenge header that
  // tells a client to send a bearer token.
  for (const std::string& t : {std::string(), std::string("not-a-token")}) {
    auto a = Call("GET", "/api/v1/auth/me", t);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.header.Get("WWW-Authenticate"), "Bearer realm=\"Sumbra\"");
    EXPECT_EQ(a.body["errorMsg"]["code"], "auth.required");
  }
  // Logout ends the session; logging out again is no error.
  EXPECT_EQ(Call("POST", "/api/v1/auth/logout", token).status, 204);
  EXPECT_EQ(Call("GET", "/api/v1/auth/me", token).status, 401);
}

// Answers list their fields in the documented order, byte for byte.
TEST_F(AuthAPITest, AnswersKeepTheirFieldOrder) {
  // The id differs from one data directory to the next, so it is read from the parsed answer and
  // put back into the expected text. The comparison also covers the line feed that ends the body.
  auto h = Call("GET", "/api/v1/health");
  std::string id = h.body["id"];
  EXPECT_EQ(h.text, R"({"status":"ok","version":"1.0","build":"17","mode":"server","id":")" + id +
                        R"(","name":"Salon","needsSetup":true})"
                        "\n");
  auto refused = Call("GET", "/api/v1/libraries");
  // Ten characters are exactly the opening brace, the quoted key, the colon and the quote that
  // opens the message.
  EXPECT_EQ(refused.text.substr(0, 10), R"({"error":")");
  EXPECT_EQ(refused.body.begin().key(), "error");
  EXPECT_EQ(std::next(refused.body.begin()).key(), "errorMsg");
}

TEST_F(AuthAPITest, WrongPasswordWaitsThenAnswers401) {
  // The fixture's Core has the cheap login cost. It is closed and reopened at full cost because
  // the one-second wait is the subject of this test.
  core_.reset();
  Open(kModeServer, "", /*cheap=*/false);  // the program's wait
  Setup();
  // Taken after Setup, so that the time spent hashing the first password is not counted as part of
  // the wait.
  auto start = std::chrono::steady_clock::now();
  auto a = Call("POST", "/api/v1/auth/login", "", R"({"name":"admin","password":"wrong-one"})");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body["errorMsg"]["code"], "auth.badLogin");
  // Unlike a refused token, a failed login carries no bearer challenge, although both are 401.
  EXPECT_FALSE(a.header.Has("WWW-Authenticate"));
  EXPECT_GE(took, 1s);
  auto unknown = Call("POST", "/api/v1/auth/login", "", R"({"name":"nobody","password":"x"})");
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(unknown.body, a.body);  // nothing tells the two apart
}

// Ten wrong passwords from one address within a minute, even sent all at
// once, and the eleventh is refused (429) without a password check; the
// right password from another address is served at once.
TEST_F(AuthAPITest, WrongPasswordsAreThrottled) {
  Setup();
  const std::vector<uint8_t> guesser{192, 0, 2, 7}, owner{192, 0, 2, 8};
  std::vector<std::thread> guesses;
  // Counts the answers other than 401. It is atomic because ten threads raise it, and it is read
  // once they have all been joined.
  std::atomic<int> refused{0};
  for (int i = 0; i < 10; ++i) {
    guesses.emplace_back([&] {
      if (LoginFrom(guesser, "admin", "wrong-one").status != 401) ++refused;
    });
  }
  for (auto& t : guesses) t.join();
  EXPECT_EQ(refused.load(), 0);

  auto start = std::chrono::steady_clock::now();
  // The other letter case and the correct password change nothing: ten failures already stand
  // against this address, so the answer is 429 where a checked password would have given 200.
  auto eleventh = LoginFrom(guesser, "ADMIN", "password1");  // even the right one
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(eleventh.status, 429);
  EXPECT_EQ(eleventh.body["errorMsg"]["code"], "auth.tooManyLogins");
  // Retry-After is in whole seconds. It must be at least 1, or the client would retry at once, and
  // at most 60, the length of the window.
  int retry = std::stoi(std::string(eleventh.header.Get("Retry-After")));
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 60);
  // Refused at once: not after the wait it tells the client to make.
  EXPECT_LT(took, std::chrono::seconds(retry));
  // Another account from the same address: the address is what is refused.
  EXPECT_EQ(LoginFrom(guesser, "nobody", "x").status, 429);

  auto right = LoginFrom(owner, "admin", "password1");
  EXPECT_EQ(right.status, 200) << right.body.dump();
  // The account is over its limit, but only to the addresses that failed on
  // it: a wrong password from elsewhere is still checked (and answered 401).
  EXPECT_EQ(LoginFrom({198, 51, 100, 1}, "admin", "wrong-two").status, 401);
}

// Begin returns nothing when an attempt may go ahead and the time to wait when it may not. An
// attempt let through counts as a failure from that moment, until Forget takes it back, which is
// why simultaneous guesses cannot slip past the limit.
TEST(LoginThrottleTest, Windows) {
  using namespace std::chrono_literals;
  LoginThrottle::Options o;
  o.max_failures = 3;
  o.window = 60s;
  LoginThrottle t(o);
  // An arbitrary instant for the cases below. Being an hour past the clock's epoch, it leaves room
  // to subtract the 60 s window without going below zero.
  auto t0 = LoginThrottle::Clock::time_point() + 1h;
  // Three failures from a (on any names); the fourth attempt waits until the
  // first has passed.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(t.Begin("a", "n" + std::to_string(i), t0 + i * 10s));
  // The failures stand at 0, 10 and 20 s. At 30 s the oldest has 30 s left in the window of 60,
  // hence the wait of 30 s.
  auto wait = t.Begin("a", "other", t0 + 30s);
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, 30s);
  // At exactly 60 s the first failure has left the window. The refused attempt at 30 s was not
  // counted: with it, 10, 20 and 30 s would still make three and this call would be refused.
  EXPECT_FALSE(t.Begin("a", "other", t0 + 60s));

  // Three failures on one name from three addresses: a fourth address is
  // let through, the three are not, until the window has passed.
  LoginThrottle v(o);
  for (const char* from : {"x", "y", "z"}) EXPECT_FALSE(v.Begin(from, "acct", t0));
  EXPECT_FALSE(v.Begin("w", "acct", t0 + 5s));
  v.Forget("w", "acct");  // w's was the right password
  // Address x has one failure of its own, below its limit of three. It is held back by the three
  // on the account, made at t0, so at 20 s there are 40 s left.
  wait = v.Begin("x", "acct", t0 + 20s);
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, 40s);
  EXPECT_FALSE(v.Begin("x", "acct", t0 + 60s));
  // A successful attempt does not count.
  LoginThrottle u(o);
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(u.Begin("c", "x", t0));
    // Takes back what Begin has just counted. Without it the fourth round would find three
    // failures and be refused.
    u.Forget("c", "x");
  }
  // Keys: IPv4 also when mapped, IPv6 by its /64; names trimmed, ASCII case folded.
  std::vector<uint8_t> v4{10, 0, 0, 1};
  std::vector<uint8_t> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  // The first two IPv6 addresses share their first eight bytes and so one key. The third differs
  // in the eighth byte, 2 instead of 1, and gets another, although its last eight bytes equal
  // those of the first.
  std::vector<uint8_t> v6a{0x20, 1, 0xd, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  std::vector<uint8_t> v6b{0x20, 1, 0xd, 0xb8, 0, 0, 0, 1, 9, 9, 9, 9, 9, 9, 9, 9};
  std::vector<uint8_t> v6c{0x20, 1, 0xd, 0xb8, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(LoginThrottle::AddressKey(v4), LoginThrottle::AddressKey(mapped));
  EXPECT_EQ(LoginThrottle::AddressKey(v6a), LoginThrottle::AddressKey(v6b));
  EXPECT_NE(LoginThrottle::AddressKey(v6a), LoginThrottle::AddressKey(v6c));
  EXPECT_EQ(LoginThrottle::AccountKey("  Bob "), "bob");
}

// With room for 100 keys, 1000 different addresses and accounts pass through one millisecond
// apart. Older keys may be dropped to keep the bound, but not the latest, or a flood of new names
// would wipe out a count in progress.
TEST(LoginThrottleTest, KeysAreBounded) {
  using namespace std::chrono_literals;
  LoginThrottle::Options o;
  o.max_failures = 2;
  o.max_keys = 100;
  LoginThrottle t(o);
  auto t0 = LoginThrottle::Clock::time_point() + 1h;
  for (int i = 0; i < 1000; ++i) {
    auto at = t0 + std::chrono::milliseconds(i);
    EXPECT_FALSE(t.Begin("addr" + std::to_string(i), "acct" + std::to_string(i), at));
  }
  // The most recent addresses are still followed.
  EXPECT_FALSE(t.Begin("addr999", "z", t0 + 1s));
  // The third attempt from addr999, after those at 999 ms and 1 s, meets the limit of two. Had its
  // first one been dropped, this would be its second and would pass.
  EXPECT_TRUE(t.Begin("addr999", "z", t0 + 2s));
}

// A request the middleware refuses is answered at once and its connection
// closed: its body is never waited for.
TEST_F(AuthAPITest, RefusedRequestsCloseWithoutReadingTheBody) {
  http::ServerOptions o;
  // Port 0 lets the system choose a free port, read back below. Listen comes before the serving
  // thread starts, so the port is bound by the time a client connects.
  o.addr = "127.0.0.1:0";
  o.handler = core_->Handler();
  http::Server server(std::move(o));
  ASSERT_TRUE(server.Listen());
  std::thread serving([&] { (void)server.Serve(); });
  uint16_t port = http::testing::PortOf(server.Addr());
  std::string member_token;
  {
    // The accounts are made through the handler directly. The server shares the same Core, so the
    // member's token is valid over the socket too.
    std::string admin = Setup();
    member_token = Member(admin).second;
  }
  // Three refusals: no token, an unknown token, and a valid token of a member who may not change
  // tracks. The last is 403, since the caller is known but lacks the right. Each head stops before
  // its blank line, so that the loop can add Content-Length.
  struct Case {
    std::string head;
    std::string status;
  } cases[] = {
      {"PATCH /api/v1/tracks HTTP/1.1\r\nHost: h\r\n", "HTTP/1.1 401 "},
      {"PATCH /api/v1/tracks HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer nope\r\n",
       "HTTP/1.1 401 "},
      {"PATCH /api/v1/tracks HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer " + member_token + "\r\n",
       "HTTP/1.1 403 "},
  };
  for (const auto& c : cases) {
    http::testing::RawConn conn(port);
    // A body announced and begun, then nothing more.
    conn.Send(c.head + "Content-Length: 1000\r\n\r\n{\"ids\":");
    bool closed = false;
    std::string r = conn.ReadAll(3s, &closed);
    EXPECT_TRUE(r.starts_with(c.status)) << r.substr(0, 80);
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;
    EXPECT_TRUE(closed) << c.head;
  }
  // Close makes Serve return, so it has to come before the join. The thread must be joined before
  // its object is destroyed, or the program would terminate.
  server.Close();
  serving.join();
}

// Many clients at once, each keeping its connection: every answer comes,
// whatever the number of database connections the pool keeps.
TEST_F(AuthAPITest, TwoHundredKeptConnections) {
  http::ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.handler = core_->Handler();
  http::Server server(std::move(o));
  ASSERT_TRUE(server.Listen());
  std::thread serving([&] { (void)server.Serve(); });
  uint16_t port = http::testing::PortOf(server.Addr());
  constexpr int kClients = 200;
  // All 200 connections are opened before the first request is sent, so the server has to hold
  // them at the same time.
  std::vector<std::unique_ptr<http::testing::RawConn>> conns;
  for (int i = 0; i < kClients; ++i) {
    conns.push_back(std::make_unique<http::testing::RawConn>(port));
    ASSERT_TRUE(conns.back()->ok()) << i;
  }
  const std::string get = "GET /api/v1/health HTTP/1.1\r\nHost: h\r\n\r\n";
  // Two requests go out in one write: the second answer has to come over the same connection,
  // which the server must therefore have kept open.
  for (auto& c : conns) ASSERT_TRUE(c->Send(get + get));
  int answered = 0;
  for (auto& c : conns) {
    // Reads on until the health body has appeared twice. The status lines are then counted, and a
    // client is taken as answered with exactly two of them.
    std::string r = c->ReadUntil("\"status\":\"ok\"", 2, 30s);
    size_t ok = 0;
    for (size_t at = r.find("HTTP/1.1 200 "); at != std::string::npos;
         at = r.find("HTTP/1.1 200 ", at + 1)) {
      ++ok;
    }
    if (ok == 2) ++answered;
  }
  EXPECT_EQ(answered, kClients);
  conns.clear();
  server.Close();
  serving.join();
}

TEST_F(AuthAPITest, PathTokenForm) {
  std::string token = Setup();
  // The token can stand in the path, after /t/, for clients that cannot set a header.
  EXPECT_EQ(Call("GET", "/t/" + token + "/api/v1/auth/me").status, 200);
  // The path's token wins over a valid header.
  EXPECT_EQ(Call("GET", "/t/wrong/api/v1/auth/me", token).status, 401);
  // Open routes are served without examining the token.
  EXPECT_EQ(Call("GET", "/t/anything/api/v1/health").status, 200);
  // Nothing follows the token here, so there is no route to pass on to.
  auto short_form = Call("GET", "/t/abc");
  EXPECT_EQ(short_form.status, 404);
  EXPECT_TRUE(short_form.body.is_null());  // plain text, not JSON
}

TEST_F(AuthAPITest, MemberRights) {
  std::string admin = Setup();
  auto [id, member] = Member(admin);
  EXPECT_EQ(Call("GET", "/api/v1/auth/me", member).status, 200);
  EXPECT_EQ(Call("GET", "/t/" + member + "/api/v1/auth/me").status, 200);
  auto settings = Call("GET", "/api/v1/settings", member);
  EXPECT_EQ(settings.status, 403);
  EXPECT_EQ(settings.body["errorMsg"]["code"], "auth.adminOnly");
  // Decided on the cleaned path: a detour through an open prefix stays closed.
  EXPECT_EQ(Call("GET", "/api/v1/radio/../settings", member).status, 403);
  EXPECT_EQ(Call("GET", "/api/v1/tracks/3/files", member).status, 403);
  EXPECT_EQ(Call("GET", "/api/v1/users", member).status, 403);

  // Its own password, not another's.
  EXPECT_EQ(Call("PUT", "/api/v1/users/1/password", member, R"({"password":"password9"})").status,
            403);
  // The middleware allows this because the id in the path is the caller's own. The general rule
  // for members refuses password routes.
  auto own = Call("PUT", "/api/v1/users/" + std::to_string(id) + "/password", member,
                  R"({"password":"password3"})");
  EXPECT_EQ(own.status, 204);
  EXPECT_EQ(Call("GET", "/api/v1/auth/me", member).status, 401);  // every session ended
}

TEST_F(AuthAPITest, AccountsByTheAdministrator) {
  std::string admin = Setup();
  // Names are compared without regard to letter case, so ADMIN collides with the admin made by
  // Setup.
  auto dup = Call("POST", "/api/v1/users", admin, R"({"name":"ADMIN","password":"password1"})");
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(dup.body["errorMsg"]["code"], "auth.nameTaken");
  auto list = Call("GET", "/api/v1/users", admin);
  ASSERT_EQ(list.status, 200);
  ASSERT_TRUE(list.body.is_array());
  EXPECT_EQ(list.body.size(), 1u);
  EXPECT_FALSE(list.body[0].contains("password"));

  int64_t me = list.body[0]["id"];
  // Deleting the sole administrator would leave nobody able to manage the accounts, so it is
  // refused even when they ask for it themselves.
  auto last = Call("DELETE", "/api/v1/users/" + std::to_string(me), admin);
  EXPECT_EQ(last.status, 400);
  EXPECT_EQ(last.body["errorMsg"]["code"], "auth.lastAdmin");
  EXPECT_EQ(Call("DELETE", "/api/v1/users/999", admin).status, 404);
  // Id 0 belongs to the local administrator, who is not a stored account: it is not found, like
  // 999. An id that is not a number is a malformed request instead, hence the 400 below.
  EXPECT_EQ(Call("DELETE", "/api/v1/users/0", admin).status, 404);
  EXPECT_EQ(Call("DELETE", "/api/v1/users/x1", admin).status, 400);
  EXPECT_EQ(Call("PUT", "/api/v1/users/999/password", admin, R"({"password":"password1"})").status,
            404);
}

TEST_F(AuthAPITest, LocalAdministrator) {
  core_.reset();
  // Forty characters, long enough to be accepted as a local token. It is handed to the Core at
  // opening and works as a bearer token although no account has been set up.
  std::string local(40, 'L');
  Open(kModeServer, local);
  auto me = Call("GET", "/api/v1/auth/me", local);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.body["id"], 0);
  EXPECT_EQ(me.body["name"], "Sumbra Server");
  EXPECT_EQ(me.body["created"], "");
  EXPECT_EQ(Call("GET", "/api/v1/settings", local).status, 200);
}

TEST_F(AuthAPITest, SettingsMaskSecrets) {
  std::string admin = Setup();
  auto fresh = Call("GET", "/api/v1/settings", admin);
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body["language"], "fr");
  // Counts the fields of the answer, so adding a setting to it means changing this number.
  EXPECT_EQ(fresh.body.size(), 10u);

  auto set = Call("PATCH", "/api/v1/settings", admin,
                  R"({"tmdbKey":"k","openSubtitlesUser":"me","openSubtitlesPassword":"pw"})");
  ASSERT_EQ(set.status, 200) << set.body.dump();
  // Eight bullets whatever the secret's length: the one-letter key and the two-letter password
  // below give the same mask, so the answer does not reveal how long they are.
  const std::string mask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
  for (const AuthAnswer& a : {set, Call("GET", "/api/v1/settings", admin)}) {
    EXPECT_EQ(a.body["tmdbKey"], mask);
    EXPECT_EQ(a.body["openSubtitlesPassword"], mask);
    EXPECT_EQ(a.body["openSubtitlesUser"], "me");
    // A secret that is not set is answered as empty, not masked, so a client can tell whether one
    // is stored.
    EXPECT_EQ(a.body["omdbKey"], "");
    EXPECT_EQ(a.body.dump().find("\"k\""), std::string::npos);
  }
  EXPECT_EQ(core_->settings().Get(Ctx())->TMDBKey, "k");  // stored as given

  // One unknown name refuses the whole change: the valid tmdbKey sent with it must not be stored,
  // so the value remains k.
  auto unknown = Call("PATCH", "/api/v1/settings", admin, R"({"tmdbKey":"k2","nope":"x"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body["errorMsg"]["code"], "settings.unknown");
  EXPECT_EQ(core_->settings().Get(Ctx())->TMDBKey, "k");
  EXPECT_EQ(Call("PATCH", "/api/v1/settings", admin, R"({"language":5})").status, 400);
  EXPECT_EQ(Call("PATCH", "/api/v1/settings", admin, R"([1])").status, 400);
  // A null body counts as a change of nothing and is accepted, whereas an array is refused.
  EXPECT_EQ(Call("PATCH", "/api/v1/settings", admin, "null").status, 200);
  auto emptied = Call("PATCH", "/api/v1/settings", admin, R"({"tmdbKey":""})");
  EXPECT_EQ(emptied.body["tmdbKey"], "");
}

TEST_F(AuthAPITest, EmbeddedModeHasNoAccounts) {
  core_.reset();
  Open(kModeEmbedded);
  auto h = Call("GET", "/api/v1/health");
  ASSERT_EQ(h.status, 200);
  // The id, the name and needsSetup belong to server mode and are absent here.
  EXPECT_EQ(h.body.size(), 4u);  // status, version, build, mode
  EXPECT_EQ(h.body["mode"], "embedded");
  for (auto [method, path] :
       {std::pair{"POST", "/api/v1/auth/setup"}, std::pair{"GET", "/api/v1/users"},
        std::pair{"GET", "/api/v1/auth/me"}}) {
    auto a = Call(method, path, "", "{}");
    EXPECT_EQ(a.status, 501) << path;
    EXPECT_EQ(a.body["errorMsg"]["code"], "server.accountsOnly");
  }
  EXPECT_EQ(Call("GET", "/api/v1/settings").status, 200);  // no middleware
}

// The whole road over loopback: the HTTP server, the middleware and the route table.
TEST_F(AuthAPITest, OverTheNetwork) {
  http::ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.handler = core_->Handler();
  http::Server server(std::move(o));
  ASSERT_TRUE(server.Listen());
  std::thread serving([&] { (void)server.Serve(); });
  std::string base = "http://" + server.Addr();
  httpclient::Client client;

  auto h = client.Do(Ctx(), {.url = base + "/api/v1/health"});
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->status, 200);
  auto hj = ParseJSON(h->body);
  ASSERT_TRUE(hj);
  EXPECT_EQ((*hj)["needsSetup"], true);
  // Present this time because the request came in over TCP, and equal to the address the server
  // listens on.
  EXPECT_EQ((*hj)["address"], server.Addr());

  auto denied = client.Do(Ctx(), {.url = base + "/api/v1/settings"});
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401);
  EXPECT_EQ(denied->Header("WWW-Authenticate"), "Bearer realm=\"Sumbra\"");

  auto setup = client.Do(Ctx(), {.method = "POST",
                                 .url = base + "/api/v1/auth/setup",
                                 .headers = {{"Content-Type", "application/json"}},
                                 .body = R"({"name":"admin","password":"password1"})"});
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->status, 201);
  std::string token = (*ParseJSON(setup->body))["token"];
  auto via_path = client.Do(Ctx(), {.url = base + "/t/" + token + "/api/v1/settings"});
  ASSERT_TRUE(via_path);
  EXPECT_EQ(via_path->status, 200);

  // Stops the server in good order within five seconds, which also lets Serve return so that the
  // join below can end.
  EXPECT_TRUE(server.Shutdown(5s));
  serving.join();
}

}  // namespace
}  // namespace sumbra
