#include "features/library/content.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "features/library/collate.h"

namespace sumbra {
namespace {

TEST(ContentKeys, AlbumAndFolder) {
  EXPECT_EQ(albumRuleKey("Été Indien", "Contes"), albumRuleKey("ETE INDIEN", "contes"));
  EXPECT_EQ(albumRuleKey("A", "B"),
            "a\x1F"
            "b");
  struct Case {
    const char* folder;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"/m/Livres/Contes", "/m/Livres/Contes/"},
      {"/m/Livres/Contes/", "/m/Livres/Contes/"},
      {"/m//Livres/./x/../Contes//", "/m/Livres/Contes/"},
      {"/", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(folderRuleKey(c.folder), c.want) << c.folder;
}

TEST(ContentRules, Resolve) {
  contentRules rules;
  rules.add("folder", folderRuleKey("/m/A"), "audiobook");
  rules.add("folder", folderRuleKey("/m/A/B"), "ignored");
  rules.add("folder", folderRuleKey("/m/Livres"), "audiobook");
  rules.add("track", "/m/A/t.mp3", "music");
  rules.add("artist", fold("Été Indien"), "ignored");
  rules.add("album", albumRuleKey("X", "Contes"), "audiobook");
  rules.add("playlist", "whatever", "ignored");  // unknown scope: ignored
  rules.finish();

  struct Case {
    const char* path;
    const char* artist;
    const char* album;
    const char* want;
    bool decided;
  };
  const std::vector<Case> cases = {
      {"/m/A/t.mp3", "", "", "music", true},  // the track rule before the folder rule
      {"/m/A/u.mp3", "", "", "audiobook", true},
      {"/m/A/B/u.mp3", "", "", "ignored", true},  // the longer folder wins
      {"/m/LivresAudio/x.mp3", "", "", "music", false},
      {"/m/livres/x.mp3", "", "", "music", false},  // folders keep case
      {"/m/Livres/x.mp3", "", "", "audiobook", true},
      {"/n/x.mp3", "ETE INDIEN", "", "ignored", true},
      {"/n/x.mp3", "x", "CONTES", "audiobook", true},
      {"/m/A/B/x.mp3", "x", "Contes", "audiobook", true},  // album before folder
      {"/n/x.mp3", "", "Contes", "music", false},
      {"/n/x.mp3", "", "", "music", false},
  };
  for (const Case& c : cases) {
    auto r = rules.resolve(c.path, c.artist, c.album);
    EXPECT_EQ(r.content, c.want) << c.path << " " << c.artist << " " << c.album;
    EXPECT_EQ(r.decided, c.decided) << c.path;
  }
}

// Tracks of one album or folder, in path order.
std::vector<SuggestionTrack> Group(const std::string& folder, const std::string& artist,
                                   const std::string& album, int n, const std::string& genre = "",
                                   const std::string& format = "mp3", int64_t ms = 180'000) {
  std::vector<SuggestionTrack> out;
  for (int i = 1; i <= n; ++i) {
    out.push_back({folder + "/" + std::to_string(10 + i) + "." + format, artist, album, genre,
                   format, ms, "Titre " + std::to_string(i)});
  }
  return out;
}

std::vector<SuggestionTrack> Cat(std::vector<std::vector<SuggestionTrack>> parts) {
  std::vector<SuggestionTrack> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ContentSuggestions, Votes) {
  struct Case {
    const char* name;
    std::vector<SuggestionTrack> tracks;
    const char* content;  // "" when nothing is proposed
    std::vector<std::string> reasons;
  };
  const std::vector<Case> cases = {
      {"four of ten tracks with the genre",
       Cat({Group("/m/a", "A", "L", 4, "Livre audio"), Group("/m/a", "A", "L", 6)}),
       "",
       {}},
      {"six of ten tracks with the genre",
       Cat({Group("/m/a", "A", "L", 6, "Livre audio"), Group("/m/b", "A", "L", 4)}),
       "audiobook",
       {"genre « Livre audio »"}},
      {"genre with spaces matches trimmed, reason as stored",
       Group("/m/a", "A", "L", 2, " Hörbücher "),
       "audiobook",
       {"genre «  Hörbücher  »"}},
      {"half m4b",
       Cat({Group("/m/a", "A", "L", 2, "", "M4B"), Group("/m/a", "A", "L", 2)}),
       "audiobook",
       {"fichiers .m4b (livre audio)"}},
      {"three long tracks",
       Group("/m/Dune", "", "", 3, "", "mp3", 3'000'000),
       "audiobook",
       {"pistes de plus de 45 minutes, plus de 2 heures en tout"}},
      {"three tracks of 40 minutes", Group("/m/Dune", "", "", 3, "", "mp3", 2'400'000), "", {}},
      {"comedy in a folder named as an audiobook",
       Group("/m/Livre audio", "Jean", "Sketches", 3, "Comedy"),
       "ignored",
       {"genre « Comedy » (humour)", "livre audio (« Livre audio »)"}},
      {"language method from the album, not the folder",
       Group("/m/Assimil", "X", "Leçon 12", 2),
       "ignored",
       {"méthode de langue (« Leçon 12 »)"}},
      {"plain music", Group("/m/a", "Band", "Album", 5, "Rock"), "", {}},
  };
  for (const Case& c : cases) {
    auto got = suggestContent(contentRules{}, {}, c.tracks);
    if (*c.content == 0) {
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].content, c.content) << c.name;
    EXPECT_EQ(got[0].reasons, c.reasons) << c.name;
    ASSERT_EQ(got[0].reasonsMsg.size(), c.reasons.size()) << c.name;
    for (size_t i = 0; i < c.reasons.size(); ++i) {
      EXPECT_EQ(got[0].reasonsMsg[i].French(), c.reasons[i]) << c.name;
    }
    EXPECT_EQ(got[0].trackCount, static_cast<int64_t>(c.tracks.size())) << c.name;
  }
}

TEST(ContentSuggestions, Groups) {
  // One album over two folders, a folder group, then a covered album.
  auto tracks = Cat({Group("/m/cd1", "Auteur", "Roman", 2, "Livre audio"),
                     Group("/m/cd2", "AUTEUR", "roman", 2, "Livre audio"),
                     Group("/m/loose", "", "", 1, "Audiobook"),
                     Group("/m/covered", "Z", "Z", 2, "Audiobook")});
  contentRules rules;
  rules.add("album", albumRuleKey("Z", "Z"), "music");
  rules.finish();
  auto got = suggestContent(rules, {}, tracks);
  ASSERT_EQ(got.size(), 2u);
  // No artist sorts first.
  EXPECT_EQ(got[0].key, "folder:/m/loose/");
  EXPECT_EQ(got[0].scope, "folder");
  EXPECT_EQ(got[0].path, "/m/loose");
  EXPECT_EQ(got[1].key, "album:" + albumRuleKey("auteur", "roman"));
  EXPECT_EQ(got[1].scope, "album");
  EXPECT_EQ(got[1].artist, "Auteur");
  EXPECT_EQ(got[1].path, "/m/cd1");
  EXPECT_EQ(got[1].trackCount, 4);
  EXPECT_EQ(got[1].durationMs, 4 * 180'000);
  EXPECT_EQ(got[1].titles, (std::vector<std::string>{"Titre 1", "Titre 2", "Titre 1"}));

  // A dismissed key stays hidden.
  got = suggestContent(rules, {"album:" + albumRuleKey("auteur", "roman")}, tracks);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].scope, "folder");
}

TEST(ContentSuggestions, Order) {
  auto tracks =
      Cat({Group("/m/1", "b", "x", 1, "Audiobook"), Group("/m/2", "Émile", "z", 1, "Audiobook"),
           Group("/m/3", "Émile", "b", 1, "Audiobook"), Group("/m/4", "emile", "a", 1, "Audiobook"),
           Group("/m/5", "A", "y", 1, "Audiobook")});
  auto got = suggestContent(contentRules{}, {}, tracks);
  std::vector<std::string> order;
  for (const auto& s : got) order.push_back(s.artist + "/" + s.album);
  EXPECT_EQ(order, (std::vector<std::string>{"A/y", "b/x", "Émile/b", "Émile/z", "emile/a"}))
      << "equal artists by album; artists equal only when folded keep their order";
}

}  // namespace
}  // namespace sumbra
