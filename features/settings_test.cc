#include "features/settings.h"

#include <gtest/gtest.h>

#include "core/base/crypto.h"
#include "core/base/encoding.h"
#include "core/msg/error.h"
#include "core/sqlite/sqlite.h"
#include "features/accounts/auth.h"
#include "features/accounts/auth_testutil.h"
#include "features/core.h"
#include "tests/support/testutil.h"

namespace sumbra {
namespace {

using testutil::TempDir;

std::unique_ptr<Core> OpenCore(const TempDir& dir) {
  auto c = testing::Cheap(Core::Open(dir.path(), kModeServer, "", ""));
  EXPECT_TRUE(c) << c.error().Text();
  return std::move(*c);
}

TEST(SettingsTest, FreshDatabaseHasTheDefaults) {
  TempDir dir;
  auto core = OpenCore(dir);
  auto s = core->settings().Get(Ctx());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Language, "fr");
  EXPECT_TRUE(s->TMDBKey.empty() && s->MusicBrainzURL.empty() && s->OpenSubtitlesPassword.empty());
  auto digest = Sha256("fr|||");
  EXPECT_EQ(s->fingerprint(), HexEncode(std::span<const uint8_t>(digest.data(), 8)));
}

TEST(SettingsTest, UpdateStoresOnlyGivenKeys) {
  TempDir dir;
  auto core = OpenCore(dir);
  Ctx ctx;
  ASSERT_TRUE(core->settings().Update(ctx, {{"tmdbKey", "k1"}, {"subdlKey", "k2"}}));
  std::string before = core->settings().Get(ctx)->fingerprint();
  auto s = core->settings().Update(ctx, {{"language", "de"}});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Language, "de");
  EXPECT_EQ(s->TMDBKey, "k1");
  EXPECT_EQ(s->SubDLKey, "k2");
  EXPECT_NE(s->fingerprint(), before);
  // Keys outside the poster services leave the fingerprint alone.
  std::string fp = s->fingerprint();
  s = core->settings().Update(ctx, {{"subdlKey", "other"}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->fingerprint(), fp);
  // An empty value empties the key; an empty language reads as "fr".
  s = core->settings().Update(ctx, {{"tmdbKey", ""}, {"language", ""}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->TMDBKey, "");
  EXPECT_EQ(s->Language, "fr");
}

TEST(SettingsTest, UnknownKeyStoresNothing) {
  TempDir dir;
  auto core = OpenCore(dir);
  Ctx ctx;
  for (const char* key : {"nope", "server.id", "backgroundImages", "Language"}) {
    auto r = core->settings().Update(ctx, {{key, "1"}});
    ASSERT_FALSE(r) << key;
    EXPECT_TRUE(msg::Is(r.error(), "settings.unknown"));
  }
  // "language" is stored before "zzz" is met: the whole update rolls back.
  auto r = core->settings().Update(ctx, {{"language", "de"}, {"zzz", "1"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "réglage inconnu : zzz");
  EXPECT_EQ(core->settings().Get(ctx)->Language, "fr");
}

TEST(SettingsTest, OtherKeysOfTheTableAreNotSettings) {
  TempDir dir;
  auto core = OpenCore(dir);
  std::string id = core->identity().serverID(Ctx());
  ASSERT_TRUE(core->Database().Exec("INSERT INTO settings VALUES ('backgroundImages', 'off')"));
  auto s = core->settings().Get(Ctx());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Language, "fr");
  EXPECT_EQ(core->identity().serverID(Ctx()), id);
}

TEST(SettingsTest, MusicBrainzAddress) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"mb.local:5000/ws/2/", "http://mb.local:5000"},
      {"https://MB.example.org/", "https://MB.example.org"},
      {"HTTP://mb.example.org/base/ws/2?x=1#f", "http://mb.example.org/base"},
      {"http://user:pw@mb.example.org/ws/2", "http://mb.example.org"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"http://mb.example.org/a%20b", "http://mb.example.org/a b"},
      {"ftp://mb.example.org", nullptr},
      {"http://", nullptr},
      {"http://host:port/", nullptr},
      {"http://bad host/", nullptr},
      {"http://mb.example.org/%zz", nullptr},
  };
  for (const Case& c : cases) {
    auto r = cleanMusicBrainzURL(c.in);
    if (c.want == nullptr) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_TRUE(msg::Is(r.error(), "settings.badMusicBrainzURL"));
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  auto bad = cleanMusicBrainzURL("bad host");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "adresse MusicBrainz invalide : « http://bad host »");

  TempDir dir;
  auto core = OpenCore(dir);
  auto s = core->settings().Update(Ctx(), {{"musicBrainzURL", "mb.local/ws/2"}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->MusicBrainzURL, "http://mb.local");
  EXPECT_FALSE(core->settings().Update(Ctx(), {{"musicBrainzURL", "ftp://x"}}));
  EXPECT_EQ(core->settings().Get(Ctx())->MusicBrainzURL, "http://mb.local");
}

}  // namespace
}  // namespace sumbra
