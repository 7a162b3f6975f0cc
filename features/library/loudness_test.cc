#include "features/library/loudness.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace sumbra {
namespace {

TEST(ParseGainDB, Texts) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {"-6.48 dB", -6.48}, {"-6,48 dB", -6.48}, {"+2.5 dB", 2.5}, {"3.1db", 3.1},
      {"-7", -7},          {" 1.5 DB ", 1.5},   {"39.99", 39.99}, {"-39.99 dB", -39.99},
      {"40 dB", {}},       {"-40", {}},         {"abc", {}},      {"", {}},
      {"dB", {}},          {"+", {}},           {"++1", {}},      {"1 2", {}},
      {"nan", {}},         {"inf", {}},         {"1e1", 10},      {"1.2.3", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseGainDB(c.text), c.want) << c.text;
}

TEST(TagGain, ReplayGainThenR128) {
  struct Case {
    std::map<std::string, std::string, std::less<>> tags;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {{{"REPLAYGAIN_TRACK_GAIN", "-6.48 dB"}, {"R128_TRACK_GAIN", "256"}}, -6.48},
      {{{"REPLAYGAIN_TRACK_GAIN", "40 dB"}, {"R128_TRACK_GAIN", "256"}}, 6},
      {{{"REPLAYGAIN_TRACK_GAIN", "abc"}, {"R128_TRACK_GAIN", "-1280"}}, 0},
      {{{"R128_TRACK_GAIN", "+512"}}, 7},
      {{{"R128_TRACK_GAIN", "12.5"}}, {}},
      {{{"R128_TRACK_GAIN", "8960"}}, {}},  // 35 + 5 = 40
      {{{"R128_TRACK_GAIN", ""}}, {}},
      {{{"REPLAYGAIN_ALBUM_GAIN", "-3 dB"}}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    auto first = [&](std::string_view name) {
      auto it = c.tags.find(name);
      return it == c.tags.end() ? std::string() : it->second;
    };
    EXPECT_EQ(tagGain(first), c.want) << (c.tags.empty() ? "" : c.tags.begin()->second);
  }
}

TEST(ClipProblem, TrimsAndCutsOnACharacterBoundary) {
  EXPECT_EQ(clipProblem("   "), "");
  EXPECT_EQ(clipProblem("  saute à 1:20  "), "saute à 1:20");
  EXPECT_EQ(clipProblem(std::string(400, 'a')), std::string(300, 'a'));
  // "é" is two bytes: 299 ASCII bytes and then "é" would put the cut inside it.
  std::string note = std::string(299, 'a') + "éé";
  EXPECT_EQ(clipProblem(note), std::string(299, 'a'));
  // A four-byte character across the limit.
  note = std::string(298, 'a') + "\xF0\x9F\x8E\xB5";
  EXPECT_EQ(clipProblem(note), std::string(298, 'a'));
  note = std::string(296, 'a') + "\xF0\x9F\x8E\xB5" + "b";
  EXPECT_EQ(clipProblem(note), note.substr(0, 300));
}

}  // namespace
}  // namespace sumbra
