#include "features/organize/pathpattern.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core/msg/error.h"
#include "features/library/library.h"

namespace sumbra {
namespace {

constexpr const char* kDefault =
    "{albumartist,artist}/{album}[ ({year})]/[{disc}-]{track:2} - {title}";

std::string PatternCode(const Error& e) {
  const msg::Msg* m = e.Message();
  return m == nullptr ? "" : m->Code();
}

TEST(PathPattern, ParseErrors) {
  struct Case {
    const char* pattern;
    const char* code;
    const char* text;  // the French text, when the case checks it
  };
  const Case cases[] = {
      {"///", "pattern.empty", "modèle vide"},
      {"   ", "pattern.empty", nullptr},
      {"", "pattern.empty", nullptr},
      {" / ", "pattern.empty", nullptr},
      {"{title", "pattern.openBrace", "« { » sans « } »"},
      {"title}", "pattern.closeBrace", "« } » sans « { »"},
      {"[{title}", "pattern.openBracket", "« [ » sans « ] »"},
      {"[[{title}]", "pattern.openBracket", nullptr},
      {"{title}]", "pattern.closeBracket", "« ] » sans « [ »"},
      // The token runs to the next "}" whatever stands between.
      {"[{title]}", "pattern.unknownToken", "jeton inconnu : {title]}"},
      {"{foo}", "pattern.unknownToken", "jeton inconnu : {foo}"},
      {"{}", "pattern.unknownToken", "jeton inconnu : {}"},
      {"{title,}", "pattern.unknownToken", "jeton inconnu : {}"},
      {"{ Title , FOO }", "pattern.unknownToken", "jeton inconnu : {foo}"},
      {"{title:2}", "pattern.widthOnly",
       "{title:2} : la largeur ne vaut que pour track, disc et year"},
      {"{title,track:2}", "pattern.widthOnly", nullptr},
      {"{track:0}", "pattern.badWidth", "largeur invalide : {track:0}"},
      {"{track:7}", "pattern.badWidth", nullptr},
      {"{track:x}", "pattern.badWidth", nullptr},
      {"{track:}", "pattern.badWidth", nullptr},
      {"{track:2|upper}x{track: 9 |lower}", "pattern.badWidth",
       "largeur invalide : {track: 9 |lower}"},
      // The width is checked before the names.
      {"{foo:9}", "pattern.badWidth", nullptr},
      {"{skip|upper}", "pattern.skipPlain", "{skip} ne prend ni repli, ni largeur, ni filtre"},
      {"{skip,title}", "pattern.skipPlain", nullptr},
      {"{skip:2}", "pattern.widthOnly", nullptr},
      {"{title|bold}", "pattern.unknownFilter",
       "filtre inconnu : |bold (upper, lower, caps, initial, nothe, ascii)"},
      {"{title|}", "pattern.unknownFilter", nullptr},
      {"{skip}", "pattern.noTag", "le modèle ne contient aucun tag, par exemple {title}"},
      {"Musique/{skip}/[{skip}]", "pattern.noTag", nullptr},
      {"plain text", "pattern.noTag", nullptr},
      // The first fault in reading order wins.
      {"{foo}}", "pattern.unknownToken", nullptr},
      {"}{foo}", "pattern.closeBrace", nullptr},
      {"]{title", "pattern.closeBracket", nullptr},
      {"{title}[{foo}", "pattern.unknownToken", nullptr},
  };
  for (const Case& c : cases) {
    auto p = parsePathPattern(c.pattern);
    ASSERT_FALSE(p) << c.pattern;
    EXPECT_EQ(PatternCode(p.error()), c.code) << c.pattern;
    EXPECT_EQ(p.error().Category(), ErrorCategory::kInvalid) << c.pattern;
    if (c.text != nullptr) {
      EXPECT_EQ(p.error().Text(), c.text) << c.pattern;
    }
  }
}

TEST(PathPattern, ParseAccepted) {
  const char* accepted[] = {
      "{year,track:2}", "  /{title}/  ",  "{ Title | UPPER }", "{artist}/{artist|initial}",
      "[]{title}",      "{skip}/{title}", "\\{x\\}{title}\\",  "Ünïcode/{title}",
  };
  for (const char* a : accepted) EXPECT_TRUE(parsePathPattern(a)) << a;

  auto p = parsePathPattern("  /{title}/  ");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->nodes.size(), 1u);
  EXPECT_EQ(p->nodes[0].names, std::vector<std::string>{"title"});

  p = parsePathPattern("{ Title | UPPER }");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->nodes[0].names, std::vector<std::string>{"title"});
  EXPECT_EQ(p->nodes[0].filters, std::vector<std::string>{"upper"});

  p = parsePathPattern("{year,track:2}");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->nodes[0].names, (std::vector<std::string>{"year", "track"}));
  EXPECT_EQ(p->nodes[0].width, 2);

  // Escapes: the characters themselves; a last "\" is a literal backslash.
  p = parsePathPattern("\\[live\\] \\é{title}\\");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->nodes.size(), 3u);
  EXPECT_EQ(p->nodes[0].text, "[live] é");
  EXPECT_EQ(p->nodes[2].text, "\\");

  // Nested groups.
  p = parsePathPattern("a[b[{disc}]c]{title}");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->nodes.size(), 3u);
  ASSERT_TRUE(p->nodes[1].isGroup);
  ASSERT_EQ(p->nodes[1].optional.size(), 3u);
  EXPECT_EQ(p->nodes[1].optional[0].text, "b");
  EXPECT_TRUE(p->nodes[1].optional[1].isGroup);
  EXPECT_EQ(p->nodes[1].optional[2].text, "c");
}

TEST(PathPattern, Fields) {
  auto p = parsePathPattern("{albumartist,artist}/{album}[ ({year,album})]/{skip}/{artist}");
  ASSERT_TRUE(p);
  EXPECT_EQ(fields(*p, false),
            (std::vector<std::string>{"albumartist", "album", "year", "artist"}));
  EXPECT_EQ(fields(*p, true), (std::vector<std::string>{"albumartist", "artist", "album", "year"}));
}

Track Sample() {
  Track t;
  t.artist = "Vento Sul";
  t.album = "Mar Aberto";
  t.year = 1972;
  t.trackNumber = 3;
  t.title = "Cais";
  return t;
}

TEST(PathPattern, RenderDefault) {
  auto p = parsePathPattern(kDefault);
  ASSERT_TRUE(p);
  struct Case {
    const char* name;
    void (*change)(Track&);
    const char* path;
    std::vector<std::string> missing;
  };
  const Case cases[] = {
      {"complete", [](Track&) {}, "Vento Sul/Mar Aberto (1972)/03 - Cais", {}},
      {"no year", [](Track& t) { t.year = 0; }, "Vento Sul/Mar Aberto/03 - Cais", {}},
      {"disc 2", [](Track& t) { t.discNumber = 2; }, "Vento Sul/Mar Aberto (1972)/2-03 - Cais", {}},
      {"album artist first",
       [](Track& t) { t.albumArtist = "Vários"; },
       "Vários/Mar Aberto (1972)/03 - Cais",
       {}},
      {"blank album artist",
       [](Track& t) { t.albumArtist = "  "; },
       "Vento Sul/Mar Aberto (1972)/03 - Cais",
       {}},
      {"trimmed",
       [](Track& t) { t.title = "  Cais \t"; },
       "Vento Sul/Mar Aberto (1972)/03 - Cais",
       {}},
      {"track above the width",
       [](Track& t) { t.trackNumber = 123; },
       "Vento Sul/Mar Aberto (1972)/123 - Cais",
       {}},
      {"slashes",
       [](Track& t) { t.title = "Lune/Soleil\\Mer"; },
       "Vento Sul/Mar Aberto (1972)/03 - Lune-Soleil-Mer",
       {}},
      {"no artist",
       [](Track& t) { t.artist = ""; },
       "/Mar Aberto (1972)/03 - Cais",
       {"albumartist,artist"}},
      {"no title", [](Track& t) { t.title = ""; }, "Vento Sul/Mar Aberto (1972)/03 - ", {"title"}},
      {"nothing",
       [](Track& t) { t = Track{}; },
       "// - ",
       {"albumartist,artist", "album", "track", "title"}},
  };
  for (const Case& c : cases) {
    Track t = Sample();
    c.change(t);
    renderedPath r = render(*p, t);
    EXPECT_EQ(r.path, c.path) << c.name;
    EXPECT_EQ(r.missing, c.missing) << c.name;
  }
}

TEST(PathPattern, RenderGroupsAndFilters) {
  struct Case {
    const char* pattern;
    const char* artist;
    const char* title;
    const char* path;
    std::vector<std::string> missing;
  };
  const Case cases[] = {
      {"[{title} ]{artist}", "", "Cais", "Cais ", {"artist"}},
      {"[{title} ]{artist}", "Vento Sul", "", "Vento Sul", {}},
      // A nested group that fails drops only itself.
      {"[<{artist}[ / {title}]>]x{artist}", "V", "", "<V>xV", {}},
      {"[<{title}[{artist}]>]{artist}", "", "T", "<T>", {"artist"}},
      {"\\[live\\] {title}", "", "Cais", "[live] Cais", {}},
      {"{artist|nothe}", "The Vantrels", "", "Vantrels, The", {}},
      {"{artist|nothe}", "Thermala", "", "Thermala", {}},
      {"{artist|nothe}", "les Brumiers", "", "Brumiers, les", {}},
      {"{artist|nothe}", "L'Écume", "", "Écume, L'", {}},
      {"{artist|initial}", "2 Soleils", "", "#", {}},
      {"{artist|initial}", "  (Hors) Saison", "", "H", {}},
      {"{artist|initial}", "?!", "", "", {"artist"}},
      {"[{artist|initial}/]{title}", "?!", "Cais", "Cais", {}},
      {"{artist|upper|initial}", "The Vantrels", "", "V", {}},
      {"{artist|initial|lower}", "The Vantrels", "", "v", {}},
      {"{artist|initial}", "été", "", "E", {}},
      {"{artist|initial}", "...Andare", "", "A", {}},
      {"{artist|initial}", "æther", "", "Æ", {}},
      {"{artist|initial}", "l'Orage", "", "O", {}},
      {"{artist|upper}", "Élodie straße", "", "ÉLODIE STRASSE", {}},
      {"{artist|lower}", "ÉLODIE", "", "élodie", {}},
      {"{artist|caps}", "  the  DARK side  ", "", "The Dark Side", {}},
      {"{artist|ascii}", "Fjörður Œuvre ß Łódź", "", "Fjorður OEuvre ss Lodz", {}},
      {"{artist|ascii|upper}", "crème brûlée", "", "CREME BRULEE", {}},
      // The filter's result goes through the "/" replacement too.
      {"{artist|nothe}", "The AC/DC", "", "AC-DC, The", {}},
  };
  for (const Case& c : cases) {
    auto p = parsePathPattern(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    Track t;
    t.artist = c.artist;
    t.title = c.title;
    renderedPath r = render(*p, t);
    EXPECT_EQ(r.path, c.path) << c.pattern << " / " << c.artist;
    EXPECT_EQ(r.missing, c.missing) << c.pattern << " / " << c.artist;
  }
}

TEST(PathPattern, Filters) {
  struct Case {
    const char* value;
    const char* filter;
    const char* want;
  };
  const Case cases[] = {
      {"The Vantrels", "nothe", "Vantrels, The"},
      {"L'", "nothe", "L'"},  // two bytes only
      {"the", "nothe", "the"},
      {"LA Gente", "nothe", "Gente, LA"},
      {"été", "ascii", "ete"},
      {"Ærø", "ascii", "AEro"},
      {"đakovo", "ascii", "dakovo"},
      {"", "initial", ""},
      {"The", "initial", "T"},
      {"L'", "initial", ""},
      {"Ωmega", "initial", "Ω"},
      {"x", "bold", "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(applyFilter(c.value, c.filter), c.want) << c.value << " | " << c.filter;
  }
  EXPECT_EQ(foldAccents("\xff\xfe"), "\xff\xfe");
}

TEST(PathPattern, UndoNoThe) {
  const std::pair<const char*, const char*> cases[] = {
      {"Vantrels, The", "The Vantrels"},
      {"Écume, L'", "L'Écume"},
      {"Gente, la", "la Gente"},
      {"Vantrels,The", "Vantrels,The"},
      {"Vantrels, I", "I Vantrels"},
      {"Plain", "Plain"},
      {", The", ", The"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(undoNoThe(in), want) << in;
}

TEST(PathPattern, Regexp) {
  auto p = parsePathPattern("{artist}/{album}/{track} - {title}");
  ASSERT_TRUE(p);
  auto re = regexp(*p);
  ASSERT_TRUE(re);
  EXPECT_EQ(re->re->pattern(),
            "(?:^|/)(?P<artist>[^/]+?)/(?P<album>[^/]+?)/(?P<track>\\d{1,3}) - "
            "(?P<title>[^/]+?)$");
  EXPECT_EQ(re->names, (std::vector<std::string>{"artist", "album", "track", "title"}));

  p = parsePathPattern("{skip}/[{disc}-]{year|initial}{title|upper}.x");
  ASSERT_TRUE(p);
  re = regexp(*p);
  ASSERT_TRUE(re);
  EXPECT_EQ(re->re->pattern(),
            "(?:^|/)(?:[^/]*?)/(?:(?P<disc>\\d{1,2})-)?(?:[^/])(?P<title>[^/]+?)\\.x$");
  EXPECT_EQ(re->names, (std::vector<std::string>{"disc", "title"}));

  struct Bad {
    const char* pattern;
    const char* code;
    const char* text;
  };
  const Bad bad[] = {
      {"{title|initial}", "pattern.noTag", "le modèle ne contient aucun tag, par exemple {title}"},
      {"{artist}/{artist}", "pattern.duplicate", "jeton en double : {artist}"},
      {"{artist}/[{artist,title}]", "pattern.duplicate", nullptr},
      {"{title}\xff", "pattern.invalid", nullptr},
  };
  for (const Bad& b : bad) {
    auto pp = parsePathPattern(b.pattern);
    ASSERT_TRUE(pp) << b.pattern;
    auto r = regexp(*pp);
    ASSERT_FALSE(r) << b.pattern;
    EXPECT_EQ(PatternCode(r.error()), b.code) << b.pattern;
    if (b.text != nullptr) {
      EXPECT_EQ(r.error().Text(), b.text);
    }
  }
  // Renders, but reads twice the same name.
  p = parsePathPattern("{artist}/{artist}");
  ASSERT_TRUE(p);
  EXPECT_EQ(render(*p, Sample()).path, "Vento Sul/Vento Sul");
  p = parsePathPattern("{artist}/{artist|initial}");
  ASSERT_TRUE(p);
  EXPECT_TRUE(regexp(*p));
}

TEST(PathPattern, Reads) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matched;
    std::map<std::string, std::string> values;
  };
  const Case cases[] = {
      {"{artist} - {title}", "A - B - C", true, {{"artist", "A"}, {"title", "B - C"}}},
      {"{artist} - {title}",
       "D:/Music/Vento Sul - Cais",
       true,
       {{"artist", "Vento Sul"}, {"title", "Cais"}}},
      {"{artist}/{album}",
       "/m/Vantrels, The/Mar/Cais",
       true,
       {{"artist", "Mar"}, {"album", "Cais"}}},
      {"{year} - {album}", "/m/72 - Mar", false, {}},
      {"{year} - {album}", "/m/1972 - Mar", true, {{"year", "1972"}, {"album", "Mar"}}},
      {"{track} {title}", "/m/007 Cais", true, {{"track", "007"}, {"title", "Cais"}}},
      {"{track} {title}", "/m/1007 Cais", false, {}},
      {"[{disc}-]{track} - {title}",
       "/m/2-03 - Cais",
       true,
       {{"disc", "2"}, {"track", "03"}, {"title", "Cais"}}},
      {"[{disc}-]{track} - {title}", "/m/03 - Cais", true, {{"track", "03"}, {"title", "Cais"}}},
      {"{artist}/{skip}/{title}", "/m/A/x/y/T", true, {{"artist", "x"}, {"title", "T"}}},
      {"{artist|initial}/{artist}/{title}",
       "/m/V/Vento/Cais",
       true,
       {{"artist", "Vento"}, {"title", "Cais"}}},
      {"{title}", "", false, {}},
  };
  for (const Case& c : cases) {
    auto p = parsePathPattern(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    auto re = regexp(*p);
    ASSERT_TRUE(re) << c.pattern;
    const int n = re->re->NumberOfCapturingGroups();
    std::vector<re2::StringPiece> groups(n + 1);
    bool matched = re->re->Match(c.path, 0, std::string_view(c.path).size(), RE2::UNANCHORED,
                                 groups.data(), n + 1);
    EXPECT_EQ(matched, c.matched) << c.pattern << " on " << c.path;
    std::map<std::string, std::string> values;
    if (matched) {
      for (const auto& [name, index] : re->re->NamedCapturingGroups()) {
        if (!groups[index].empty()) values[name] = std::string(groups[index]);
      }
    }
    EXPECT_EQ(values, c.values) << c.pattern << " on " << c.path;
  }
}

TEST(PathPattern, ReadFiltersAndSkip) {
  auto p = parsePathPattern("{artist|nothe}/[{album|upper}]/{skip}/{artist|initial|lower}/{title}");
  ASSERT_TRUE(p);
  auto f = readFilters(*p);
  EXPECT_EQ(f["artist"], (std::vector<std::string>{"initial", "lower"}));
  EXPECT_EQ(f["album"], (std::vector<std::string>{"upper"}));
  EXPECT_EQ(f["title"], std::vector<std::string>{});
  EXPECT_TRUE(f.contains("skip"));
  EXPECT_TRUE(hasSkip(*p));
  EXPECT_EQ(ErrSkipReadOnly().Text(), "{skip} ne sert qu'à lire un chemin");
  auto q = parsePathPattern("{artist}/[{ SKIP }]{title}");
  ASSERT_TRUE(q);
  EXPECT_TRUE(hasSkip(*q));
  EXPECT_FALSE(hasSkip(*parsePathPattern(kDefault)));
}

TEST(PathPattern, TrackValue) {
  Track t = Sample();
  t.albumArtist = "AA";
  t.genre = "G";
  t.composer = "C";
  t.comment = "Com";
  EXPECT_EQ(trackValue("albumartist", t), "AA");
  EXPECT_EQ(trackValue("genre", t), "G");
  EXPECT_EQ(trackValue("composer", t), "C");
  EXPECT_EQ(trackValue("comment", t), "Com");
  EXPECT_EQ(trackValue("track", t), "3");
  EXPECT_EQ(trackValue("disc", t), "");
  EXPECT_EQ(trackValue("year", t), "1972");
  EXPECT_EQ(trackValue("skip", t), "");
  t.year = -5;
  EXPECT_EQ(trackValue("year", t), "");
}

}  // namespace
}  // namespace sumbra
