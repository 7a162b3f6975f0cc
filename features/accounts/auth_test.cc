/*
 * Tests the account code from within, below the HTTP layer. The first half checks functions that
 * need no database: password hashing, tokens, name and password rules, the bearer header and the
 * rule for members. The second half opens a Core in a temporary directory and works through its
 * accounts service, from first setup to login, session and deletion, reading the sessions table
 * directly where the service does not show what was stored. Errors are compared by kind or by
 * message code, since callers rely on both.
 */
#include "features/accounts/auth.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/base/text.h"
#include "core/msg/error.h"
#include "core/sqlite/sqlite.h"
#include "features/accounts/auth_testutil.h"
#include "features/core.h"
#include "tests/support/testutil.h"

namespace sumbra {
namespace {

using testutil::TempDir;

// Opens a server-mode Core at the low login cost and hands over its ownership. The directory must
// outlive the Core, so the tests declare it first.
std::unique_ptr<Core> OpenServer(const TempDir& dir, const std::string& local = "") {
  auto c = testing::Cheap(Core::Open(dir.path(), kModeServer, "", local));
  EXPECT_TRUE(c) << c.error().Text();
  return std::move(*c);
}

TEST(AuthTest, HashFormatAndCheck) {
  auto h = hashPassword("correct horse");
  ASSERT_TRUE(h);
  // The cost is written into the hash itself: 65536 KiB, which is 64 MiB, with 3 passes and 2
  // lanes.
  EXPECT_TRUE(h->starts_with("$argon2id$v=19$m=65536,t=3,p=2$")) << *h;
  std::vector<std::string> parts = Split(*h, "$");
  // Six parts for five fields, because the text begins with the separator and the first part is
  // therefore empty. Part 4 is the salt and part 5 the hash.
  ASSERT_EQ(parts.size(), 6u);
  EXPECT_EQ(parts[4].size(), 22u);  // 16 bytes, unpadded base64
  EXPECT_EQ(parts[5].size(), 43u);  // 32 bytes
  EXPECT_TRUE(checkPassword(*h, "correct horse"));
  EXPECT_FALSE(checkPassword(*h, "correct horsE"));
}

// Tests check passwords at a lower cost; the program never does.
TEST(AuthTest, TheProgramChecksAtFullCost) {
  const LoginCost full;
  EXPECT_EQ(full.memory_kib, 65536u);
  EXPECT_EQ(full.passes, 3u);
  EXPECT_EQ(full.lanes, 2u);
  EXPECT_EQ(full.bad_login_wait, std::chrono::seconds(1));
  TempDir dir;
  // Opened directly, not through OpenServer, which would lower the very cost this test wants to
  // see.
  auto c = Core::Open(dir.path(), kModeServer, "", "");
  ASSERT_TRUE(c) << c.error().Text();
  const LoginCost& used = (*c)->accounts().cost();
  EXPECT_EQ(used.memory_kib, full.memory_kib);
  EXPECT_EQ(used.passes, full.passes);
  EXPECT_EQ(used.lanes, full.lanes);
  EXPECT_EQ(used.bad_login_wait, full.bad_login_wait);

  auto cheap = hashPassword("correct horse", testing::kCheapLogin);
  ASSERT_TRUE(cheap);
  EXPECT_TRUE(cheap->starts_with("$argon2id$v=19$m=8,t=1,p=1$")) << *cheap;
  // No cost is passed to the check, which takes it from the stored text. Hashes made at different
  // costs can therefore live side by side.
  EXPECT_TRUE(checkPassword(*cheap, "correct horse"));
  EXPECT_FALSE(checkPassword(*cheap, "correct horsE"));
}

TEST(AuthTest, DamagedHashesNeverMatch) {
  // Cheap parameters, so that only the parsing is at stake.
  const char* cases[] = {
      "",
      "plain",
      "$argon2i$v=19$m=8,t=1,p=1$c2FsdHNhbHRzYWx0$AAAA",
      "$argon2id$v=19$m=8,t=1$c2FsdHNhbHRzYWx0$AAAA",
      "$argon2id$v=19$m=x,t=1,p=1$c2FsdHNhbHRzYWx0$AAAA",
      "$argon2id$v=19$m=8,t=1,p=1$not base64!$AAAA",
      "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHRzYWx0$",
      "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHRzYWx0$AAAA$extra",
      "$argon2id$v=19$m=4294967295,t=1,p=1$c2FsdHNhbHRzYWx0$AAAA",  // would allocate 4 TiB
      "$argon2id$v=19$m=8,t=4000000000,p=1$c2FsdHNhbHRzYWx0$AAAA",  // would run for ever
      "$argon2id$v=19$m=8,t=1,p=300$c2FsdHNhbHRzYWx0$AAAA",
  };
  // A damaged hash must count as a wrong password, without a crash, a huge allocation or an
  // endless run. Cost values read from the text need bounds before they are used.
  for (const char* c : cases) EXPECT_FALSE(checkPassword(c, "password")) << c;
}

TEST(AuthTest, TokensAndTheirHash) {
  auto a = newToken();
  auto b = newToken();
  ASSERT_TRUE(a && b);
  // 43 characters are what 32 bytes take in unpadded base64. The check below excludes +, / and =,
  // so a token can stand in a URL path as it is.
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_of("+/="), std::string::npos);
  // No salt goes into it: the same token must give the same 64 hex digits at any time, or a
  // session could not be found again by its hash.
  EXPECT_EQ(tokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(AuthTest, NameAndPasswordRules) {
  // The limit of 64 counts characters, not bytes: the last case has 64 characters in 65 bytes and
  // is accepted. The name with a zero byte is built with an explicit length, since it would
  // otherwise end after the a.
  struct Case {
    std::string name;
    bool ok;
  } names[] = {
      {"bob", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {std::string(64, 'a').replace(0, 1, "é"), true},
  };
  for (const Case& c : names) {
    Status st = validName(c.name);
    EXPECT_EQ(bool(st), c.ok) << c.name;
    if (!st) {
      EXPECT_TRUE(msg::Is(st.error(), "auth.badName"));
    }
  }
  // Seven characters, one below the minimum of eight.
  Status short_pw = validPassword("1234567");
  ASSERT_FALSE(short_pw);
  EXPECT_TRUE(msg::Is(short_pw.error(), "auth.shortPassword"));
  EXPECT_EQ(short_pw.error().Text(), "mot de passe trop court (8 caractères au moins)");
  EXPECT_TRUE(validPassword("12345678"));
  EXPECT_TRUE(validPassword("éééééééé"));  // code points, not bytes
  EXPECT_FALSE(validPassword("ééé"));
  // Eight characters with the spaces, four without: the password passes because it is taken
  // exactly as typed.
  EXPECT_TRUE(validPassword("  1234  "));  // never trimmed
}

TEST(AuthTest, BearerHeader) {
  // The scheme is matched in any letter case and the spaces around the token are dropped. Another
  // scheme, or no token, gives an empty string.
  EXPECT_EQ(bearerToken("Bearer abc"), "abc");
  EXPECT_EQ(bearerToken("bearer   abc  "), "abc");
  EXPECT_EQ(bearerToken("Bearer "), "");
  EXPECT_EQ(bearerToken("Basic abc"), "");
  EXPECT_EQ(bearerToken(""), "");
}

// Members may read by default, except under the listed prefixes, and may write just where a route
// is named for them. A new route for administrators that answers GET therefore has to be added to
// the refused prefixes, or members can read it.
TEST(AuthTest, MemberRule) {
  struct Case {
    const char* method;
    const char* path;
    bool allowed;
  } cases[] = {
      {"GET", "/api/v1/tracks", true},
      {"HEAD", "/api/v1/tracks/7", true},
      {"PATCH", "/api/v1/tracks", false},
      {"GET", "/api/v1/tracks/7/files", false},
      {"GET", "/api/v1/settings", false},
      {"GET", "/api/v1/settingsx", false},  // plain prefixes, no segment boundary
      {"GET", "/api/v1/journal/3", false},
      {"GET", "/api/v1/excluded", false},
      {"GET", "/api/v1/users", false},
      {"GET", "/api/v1/rename/suggestions", false},
      {"GET", "/api/v1/rename", true},
      {"GET", "/api/v1/fs", false},
      {"POST", "/api/v1/renderers/x/play", true},
      {"GET", "/api/v1/renderers", true},
      {"PUT", "/api/v1/renderers/hints", false},
      {"DELETE", "/api/v1/radio/favorites/3", true},
      {"POST", "/api/v1/podcasts", true},
      {"PUT", "/api/v1/tracks/3/position", true},
      {"PUT", "/api/v1/tracks/3/gain", true},
      {"PUT", "/api/v1/tracks/3/problem", true},
      {"POST", "/api/v1/auth/logout", true},
      {"GET", "/api/v1/auth/me", true},
      {"POST", "/api/v1/tasks", true},
      {"DELETE", "/api/v1/tasks/4", true},
      {"PUT", "/api/v1/users/2/password", false},  // only one's own, decided by the middleware
      {"POST", "/api/v1/libraries", false},
      {"get", "/api/v1/tracks", false},  // the method is compared exactly
  };
  for (const Case& c : cases) {
    EXPECT_EQ(memberAllowed(c.method, c.path), c.allowed) << c.method << " " << c.path;
  }
}

TEST(AuthTest, FirstAccountThenAccounts) {
  TempDir dir;
  auto core = OpenServer(dir);
  Ctx ctx;
  // Setup depends on this count: the first account can be made while it is zero, and it becomes an
  // administrator.
  EXPECT_EQ(*core->accounts().userCount(ctx), 0);
  auto first = core->accounts().setupFirstUser(ctx, "  Alice  ", "password1");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->name, "Alice");
  EXPECT_TRUE(first->admin);
  EXPECT_FALSE(first->created.empty());

  auto second = core->accounts().setupFirstUser(ctx, "Bob", "password2");
  // Refused because an account exists, not because of the name, which is free: CreateUser accepts
  // bob just below.
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrAdminOnly()));

  auto bob = core->accounts().CreateUser(ctx, "bob", "password2", false);
  ASSERT_TRUE(bob) << bob.error().Text();
  EXPECT_FALSE(bob->admin);
  auto dup = core->accounts().CreateUser(ctx, "BOB", "password3", false);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(msg::Is(dup.error(), "auth.nameTaken"));

  auto users = core->accounts().Users(ctx);
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].name, "Alice");
  EXPECT_EQ((*users)[1].name, "bob");

  // Login in another letter case answers the stored name.
  auto s = core->accounts().Login(ctx, "ALICE ", "password1", "phone");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->user.name, "Alice");
  auto u = core->accounts().userForToken(ctx, s->token);
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->id, first->id);

  // A wrong password and an unknown name must give the same error, or a caller could find out
  // which accounts exist.
  for (auto [name, pw] : {std::pair{"Alice", "wrong-password"}, std::pair{"nobody", "password1"}}) {
    auto bad = core->accounts().Login(ctx, name, pw, "");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(Is(bad.error(), ErrBadLogin())) << name;
  }
  // Nothing stored holds the token itself.
  auto row = core->Database().QueryRow("SELECT token_hash FROM sessions");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), tokenHash(s->token));
}

// Three threads try to create the first account together, each under another name, so that a clash
// of names cannot decide the outcome. Counting the accounts and adding one must form a single
// step: done apart, all three could read zero and succeed.
TEST(AuthTest, SetupRaceCreatesOneAccount) {
  TempDir dir;
  auto core = OpenServer(dir);
  std::atomic<int> ok{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      auto r = core->accounts().setupFirstUser(Ctx(), "admin" + std::to_string(i), "password1");
      if (r) {
        ++ok;
      } else if (Is(r.error(), ErrAdminOnly())) {
        ++refused;
      } else {
        // Catches failures of another kind, such as a busy database: the losers must be told that
        // an account exists, not that something broke.
        ++other;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), 2);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(*core->accounts().userCount(Ctx()), 1);
}

TEST(AuthTest, DeletingAndTheLastAdministrator) {
  TempDir dir;
  auto core = OpenServer(dir);
  Ctx ctx;
  auto a = core->accounts().setupFirstUser(ctx, "a", "password1");
  ASSERT_TRUE(a);
  Status last = core->accounts().DeleteUser(ctx, a->id);
  ASSERT_FALSE(last);
  EXPECT_TRUE(msg::Is(last.error(), "auth.lastAdmin"));

  // With a second administrator in place, either of the two may be deleted. Once b is gone, a is
  // the last one again and is refused as before.
  auto b = core->accounts().CreateUser(ctx, "b", "password1", true);
  ASSERT_TRUE(b);
  auto s = core->accounts().Login(ctx, "b", "password1", "");
  ASSERT_TRUE(s);
  EXPECT_TRUE(core->accounts().DeleteUser(ctx, b->id));
  // Its sessions went with it.
  EXPECT_TRUE(Is(core->accounts().userForToken(ctx, s->token).error(), ErrAuthRequired()));
  EXPECT_FALSE(core->accounts().DeleteUser(ctx, a->id));

  // Id 0 stands for the local administrator, who has no row to delete. The error carries both its
  // own code and the general not-found kind.
  for (int64_t id : {int64_t{0}, int64_t{999}}) {
    Status st = core->accounts().DeleteUser(ctx, id);
    ASSERT_FALSE(st);
    EXPECT_TRUE(msg::Is(st.error(), "auth.userNotFound"));
    EXPECT_TRUE(Is(st.error(), msg::NotFound()));
  }
}

TEST(AuthTest, PasswordChangeEndsEverySession) {
  TempDir dir;
  auto core = OpenServer(dir);
  Ctx ctx;
  auto a = core->accounts().setupFirstUser(ctx, "a", "password1");
  ASSERT_TRUE(a);
  // Two sessions opened directly, without a login. Both must end with the password change, so that
  // a token obtained under the old password stops working.
  auto s1 = core->accounts().openSession(ctx, *a, "one");
  auto s2 = core->accounts().openSession(ctx, *a, "two");
  ASSERT_TRUE(s1 && s2);
  ASSERT_TRUE(core->accounts().SetPassword(ctx, a->id, "password2"));
  EXPECT_FALSE(core->accounts().userForToken(ctx, s1->token));
  EXPECT_FALSE(core->accounts().userForToken(ctx, s2->token));
  EXPECT_TRUE(core->accounts().Login(ctx, "a", "password2", ""));
  Status unknown = core->accounts().SetPassword(ctx, 999, "password3");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(msg::Is(unknown.error(), "auth.userNotFound"));
  // The rules for a new password apply to a change as well as to a new account.
  EXPECT_TRUE(
      msg::Is(core->accounts().SetPassword(ctx, a->id, "short").error(), "auth.shortPassword"));
}

TEST(AuthTest, SessionExpiryAndSliding) {
  TempDir dir;
  auto core = OpenServer(dir);
  Ctx ctx;
  auto a = core->accounts().setupFirstUser(ctx, "a", "password1");
  ASSERT_TRUE(a);
  // A device name of 150 characters, to show that it is stored cut to 100 and not refused.
  auto s = core->accounts().openSession(ctx, *a, std::string(150, 'd'));
  ASSERT_TRUE(s);
  auto& db = core->Database();
  std::string h = tokenHash(s->token);
  auto expires = [&] {
    return db.QueryRow("SELECT expires FROM sessions WHERE token_hash = ?", h)->Int(0);
  };
  auto device = db.QueryRow("SELECT device FROM sessions");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->Text(0).size(), 100u);
  // Lets go of the row that was read, ending its statement before the updates below write to the
  // same table.
  device = sqlite::Stmt();

  // Read once and used for all the cases. Writing expires relative to it makes a session look
  // older, so that nothing has to wait.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  constexpr int64_t k90Days = 90 * 24 * 3600;
  // Used 10 minutes after login: unchanged.
  ASSERT_TRUE(db.Exec("UPDATE sessions SET expires = ?", now + k90Days - 600));
  ASSERT_TRUE(core->accounts().userForToken(ctx, s->token));
  EXPECT_EQ(expires(), now + k90Days - 600);
  // Used 2 hours after login: moved to 90 days after this use.
  ASSERT_TRUE(db.Exec("UPDATE sessions SET expires = ?", now + k90Days - 7200));
  ASSERT_TRUE(core->accounts().userForToken(ctx, s->token));
  // At least, not equal: the service reads the clock itself, perhaps a second after now was taken.
  EXPECT_GE(expires(), now + k90Days);
  // Expiring this very second: refused and gone.
  ASSERT_TRUE(db.Exec("UPDATE sessions SET expires = ?", now));
  auto gone = core->accounts().userForToken(ctx, s->token);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrAuthRequired()));
  // The refused use also deletes the row, so an expired session does not stay in the table.
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM sessions")->Int(0), 0);
}

TEST(AuthTest, LocalAdministratorToken) {
  TempDir dir;
  // 32 characters, the shortest local token accepted. With 31, in the second part, the same text
  // is treated as an ordinary session token and found unknown.
  std::string local(32, 'k');
  auto core = OpenServer(dir, local);
  auto u = core->accounts().userForToken(Ctx(), local);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->id, 0);
  EXPECT_EQ(u->name, "Sumbra Server");
  EXPECT_TRUE(u->admin);
  // The whole token must match: one that merely begins with the right text is refused, and so is
  // an empty one.
  EXPECT_FALSE(core->accounts().userForToken(Ctx(), local + "k"));
  EXPECT_FALSE(core->accounts().userForToken(Ctx(), ""));

  TempDir dir2;
  std::string short_local(31, 'k');
  auto weak = OpenServer(dir2, short_local);
  auto r = weak->accounts().userForToken(Ctx(), short_local);  // an ordinary, unknown session token
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrAuthRequired()));
}

TEST(AuthTest, ServerIdentity) {
  TempDir dir;
  auto core = OpenServer(dir);
  std::string id = core->identity().serverID(Ctx());
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Asked twice, the identity must be the same, since clients may use it to recognise the server.
  EXPECT_EQ(core->identity().serverID(Ctx()), id);
  EXPECT_FALSE(core->identity().ServerName().empty());

  // Opened in a subdirectory, so that this Core has data of its own while the first one is still
  // open.
  auto named = testing::Cheap(Core::Open((dir / "n"), kModeServer, "Salon", ""));
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)->identity().ServerName(), "Salon");
}

}  // namespace
}  // namespace sumbra
