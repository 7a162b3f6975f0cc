/*
 * Checks the language lookups, the display names with the forced flag, and the rows and labels
 * made for a file. The first two tests run tables of inputs through the functions. The third
 * builds a small file in memory, with supported and unsupported codecs, and follows its tracks
 * through labels() and Media() to the JSON a client receives.
 */
#include "core/hls/tracks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sumbra::hls {
namespace {

// Leaves Default and Channels at the values a new Track has. The expected rows below rely on it:
// the default flag of track 2 is true without being set here.
Track track(uint64_t number, int type, std::string codecID, std::string language,
            std::string name = "", bool forced = false) {
  Track t;
  t.Number = number;
  t.Type = type;
  t.CodecID = std::move(codecID);
  t.Language = std::move(language);
  t.Name = std::move(name);
  t.Forced = forced;
  return t;
}

TEST(Languages, Lookups) {
  struct Case {
    const char* code;
    const char* bcp47;
    const char* iso;
    const char* name;
    const char* two;
    const char* english;
  };
  // The columns after the code are the results of bcp47(), iso639_2(), languageName(),
  // LanguageCode() and EnglishLanguageName(). The rows with an unknown code show how they differ:
  // "xyz" passes through as ISO code and name but gives an empty string in the other three.
  const Case cases[] = {
      {"fre", "fr", "fre", "Français", "fr", "French"},
      {"fra", "fr", "fra", "Français", "fr", "French"},
      {"fr", "fr", "fre", "Français", "fr", "French"},
      {"pt-BR", "pt-BR", "por", "Portugais", "pt", "Portuguese"},
      {"fr-CA", "fr-CA", "fre", "Français", "fr", "French"},
      {"und", "", "und", "Inconnue", "", ""},
      {"", "", "und", "Inconnue", "", ""},
      {"xyz", "", "xyz", "xyz", "", ""},
      {"EN", "EN", "eng", "Anglais", "en", "English"},
      {"en", "en", "eng", "Anglais", "en", "English"},
      {"de", "de", "ger", "Allemand", "de", "German"},
      {"he", "he", "iw", "Hébreu", "he", "Hebrew"},  // the first row that matches
      {"heb", "he", "heb", "Hébreu", "he", "Hebrew"},
      {"iw", "iw", "iw", "Hébreu", "he", "Hebrew"},
      {"GER", "de", "ger", "Allemand", "de", "German"},
      {"zz-Latn", "zz-Latn", "und", "zz-Latn", "", ""},
      {"x", "", "und", "x", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bcp47(c.code), c.bcp47) << c.code;
    EXPECT_EQ(iso639_2(c.code), c.iso) << c.code;
    EXPECT_EQ(languageName(c.code), c.name) << c.code;
    EXPECT_EQ(LanguageName(c.code), c.name) << c.code;
    EXPECT_EQ(LanguageCode(c.code), c.two) << c.code;
    EXPECT_EQ(EnglishLanguageName(c.code), c.english) << c.code;
  }
}

TEST(Languages, NamesAndForcedFlags) {
  struct Case {
    Track t;
    const char* display;
    bool forced;
  };
  // The first three are forced by their name alone, the fourth by its flag alone, with the name
  // taken from its language. Quotes are replaced for display.
  const Case cases[] = {
      {track(1, 17, "S_TEXT/ASS", "eng", "English (Forced)"), "English (Forced)", true},
      {track(1, 17, "S_TEXT/ASS", "fre", "FORCÉS"), "FORCÉS", true},
      {track(1, 17, "S_TEXT/ASS", "ger", "Erzwungen"), "Erzwungen", true},
      {track(1, 17, "S_TEXT/UTF8", "fre", "", true), "Français", true},
      {track(1, 17, "S_TEXT/UTF8", "fre", "Le \"vrai\" titre"), "Le 'vrai' titre", false},
      {track(1, 2, "A_AAC", "und"), "Inconnue", false},
      {track(1, 2, "A_AAC", "xyz"), "xyz", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(displayName(c.t), c.display) << c.t.Name;
    EXPECT_EQ(isForced(c.t), c.forced) << c.t.Name;
  }
}

TEST(Languages, LabelsAndRows) {
  File f;
  f.Tracks = {
      track(1, 1, "V_MPEG4/ISO/AVC", "und"), track(2, 2, "A_AAC", "fre"),
      track(3, 2, "A_DTS", "fre"),  // unsupported: does not shift the numbering
      track(4, 2, "A_AC3", "fre"),           track(5, 2, "A_EAC3", "eng", "Commentaire \"audio\""),
      track(6, 17, "S_TEXT/UTF8", "fre"),    track(7, 17, "S_TEXT/ASS", "eng", "English (Forced)"),
      track(8, 17, "S_HDMV/PGS", "fre"),     track(9, 17, "S_DVBSUB", "ger"),
  };
  // Indexes count from 0 and track numbers from 1: Tracks[4] is track 5, the commentary.
  f.Tracks[4].Channels = 6;
  f.Tracks[1].Channels = 2;
  f.Tracks[2].Default = false;
  const std::shared_ptr<Stream> s = newStream(f);
  std::map<uint64_t, std::string> l = labels(*s);
  // Tracks 1, 3 and 9 are absent: a video track and two with unsupported codecs. Track 8 is "(2)"
  // because it follows track 6 among the subtitles, whatever the audio tracks are called.
  EXPECT_EQ(l, (std::map<uint64_t, std::string>{{2, "Français"},
                                                {4, "Français (2)"},
                                                {5, "Commentaire 'audio'"},
                                                {6, "Français"},
                                                {7, "English (Forced)"},
                                                {8, "Français (2)"}}));
  std::vector<MediaTrack> rows = Media(*s);
  // Nine tracks less the video one. Row i therefore belongs to track i + 2, unsupported ones
  // included.
  ASSERT_EQ(rows.size(), 8u);
  // Converts each row through to_json(). The ordered type keeps the keys as inserted, which lets
  // the dumps below be compared as strings.
  nlohmann::ordered_json j = rows;
  EXPECT_EQ(j[0].dump(),
            R"({"id":"a2","kind":"audio","language":"fr","languageName":"Français",)"
            R"("label":"Français","codec":"AAC","channels":2,"default":true,"forced":false,)"
            R"("delivery":"stream"})");
  // Has no "channels", as track 3 was given none, and carries the reason both as French text and
  // as a code with its argument.
  EXPECT_EQ(j[1].dump(), R"({"id":"a3","kind":"audio","language":"fr","languageName":"Français",)"
                         R"("label":"Français","codec":"DTS","default":false,"forced":false,)"
                         R"("delivery":"none","reason":"DTS : pas encore lu par Sumbra",)"
                         R"("reasonMsg":{"code":"track.codecUnsupported","args":["DTS"]}})");
  EXPECT_EQ(rows[2].label, "Français (2)");
  // The title keeps the double quotes of the file, while the label has them replaced.
  EXPECT_EQ(rows[3].title, "Commentaire \"audio\"");
  EXPECT_EQ(rows[3].label, "Commentaire 'audio'");
  EXPECT_EQ(rows[3].channels, 6);
  EXPECT_EQ(rows[4].id, "s6");
  EXPECT_EQ(rows[4].delivery, "stream");
  EXPECT_EQ(rows[4].channels, 0);
  EXPECT_EQ(rows[5].id, "s7");
  EXPECT_TRUE(rows[5].forced);
  EXPECT_EQ(rows[6].id, "b8");
  EXPECT_EQ(rows[6].delivery, "overlay");
  EXPECT_EQ(rows[7].id, "b9");
  EXPECT_EQ(rows[7].delivery, "none");
  EXPECT_EQ(rows[7].reason, "DVBSUB : pas encore lu par Sumbra");
  EXPECT_EQ(rows[7].label, "Allemand");  // not labelled: its display name
  // Unnamed track with an unknown language: no language key, "Inconnue".
  File g;
  g.Tracks = {track(1, 2, "A_AAC", "und")};
  // The stream and its rows are temporaries that end with this statement; the conversion to JSON
  // has copied what the checks need by then.
  nlohmann::ordered_json row = Media(*newStream(g))[0];
  EXPECT_FALSE(row.contains("language"));
  EXPECT_FALSE(row.contains("title"));
  EXPECT_EQ(row["languageName"], "Inconnue");
  // Tracks 2, 4 and 5; the DTS track has a row but is not offered.
  EXPECT_EQ(audioTracks(*s).size(), 3u);
  // Tracks 6 and 7. The PGS track has a label and a row, yet this list is for text only.
  EXPECT_EQ(subtitleTracks(*s).size(), 2u);
}

}  // namespace
}  // namespace sumbra::hls
