#include "core/tags/id3_v1.h"

#include <algorithm>
#include <cstring>

#include "core/tags/id3_strings.h"

namespace sumbra::tags {

namespace {

constexpr std::string_view kGenres[kGenreCount] = {
    "Blues",
    "Classic Rock",
    "Country",
    "Dance",
    "Disco",
    "Funk",
    "Grunge",
    "Hip-Hop",
    "Jazz",
    "Metal",
    "New Age",
    "Oldies",
    "Other",
    "Pop",
    "R&B",
    "Rap",
    "Reggae",
    "Rock",
    "Techno",
    "Industrial",
    "Alternative",
    "Ska",
    "Death Metal",
    "Pranks",
    "Soundtrack",
    "Euro-Techno",
    "Ambient",
    "Trip-Hop",
    "Vocal",
    "Jazz-Funk",
    "Fusion",
    "Trance",
    "Classical",
    "Instrumental",
    "Acid",
    "House",
    "Game",
    "Sound Clip",
    "Gospel",
    "Noise",
    "Alternative Rock",
    "Bass",
    "Soul",
    "Punk",
    "Space",
    "Meditative",
    "Instrumental Pop",
    "Instrumental Rock",
    "Ethnic",
    "Gothic",
    "Darkwave",
    "Techno-Industrial",
    "Electronic",
    "Pop-Folk",
    "Eurodance",
    "Dream",
    "Southern Rock",
    "Comedy",
    "Cult",
    "Gangsta",
    "Top 40",
    "Christian Rap",
    "Pop/Funk",
    "Jungle",
    "Native American",
    "Cabaret",
    "New Wave",
    "Psychedelic",
    "Rave",
    "Showtunes",
    "Trailer",
    "Lo-Fi",
    "Tribal",
    "Acid Punk",
    "Acid Jazz",
    "Polka",
    "Retro",
    "Musical",
    "Rock & Roll",
    "Hard Rock",
    "Folk",
    "Folk Rock",
    "National Folk",
    "Swing",
    "Fast Fusion",
    "Bebop",
    "Latin",
    "Revival",
    "Celtic",
    "Bluegrass",
    "Avant-garde",
    "Gothic Rock",
    "Progressive Rock",
    "Psychedelic Rock",
    "Symphonic Rock",
    "Slow Rock",
    "Big Band",
    "Chorus",
    "Easy Listening",
    "Acoustic",
    "Humour",
    "Speech",
    "Chanson",
    "Opera",
    "Chamber Music",
    "Sonata",
    "Symphony",
    "Booty Bass",
    "Primus",
    "Porn Groove",
    "Satire",
    "Slow Jam",
    "Club",
    "Tango",
    "Samba",
    "Folklore",
    "Ballad",
    "Power Ballad",
    "Rhythmic Soul",
    "Freestyle",
    "Duet",
    "Punk Rock",
    "Drum Solo",
    "A Cappella",
    "Euro-House",
    "Dancehall",
    "Goa",
    "Drum & Bass",
    "Club-House",
    "Hardcore Techno",
    "Terror",
    "Indie",
    "Britpop",
    "Worldbeat",
    "Polsk Punk",
    "Beat",
    "Christian Gangsta Rap",
    "Heavy Metal",
    "Black Metal",
    "Crossover",
    "Contemporary Christian",
    "Christian Rock",
    "Merengue",
    "Salsa",
    "Thrash Metal",
    "Anime",
    "Jpop",
    "Synthpop",
    "Abstract",
    "Art Rock",
    "Baroque",
    "Bhangra",
    "Big Beat",
    "Breakbeat",
    "Chillout",
    "Downtempo",
    "Dub",
    "EBM",
    "Eclectic",
    "Electro",
    "Electroclash",
    "Emo",
    "Experimental",
    "Garage",
    "Global",
    "IDM",
    "Illbient",
    "Industro-Goth",
    "Jam Band",
    "Krautrock",
    "Leftfield",
    "Lounge",
    "Math Rock",
    "New Romantic",
    "Nu-Breakz",
    "Post-Punk",
    "Post-Rock",
    "Psytrance",
    "Shoegaze",
    "Space Rock",
    "Trop Rock",
    "World Music",
    "Neoclassical",
    "Audiobook",
    "Audio Theatre",
    "Neue Deutsche Welle",
    "Podcast",
    "Indie Rock",
    "G-Funk",
    "Dubstep",
    "Garage Rock",
    "Psybient",
};

struct Legacy {
  std::string_view name;
  uint8_t index;
};
constexpr Legacy kLegacyGenres[] = {
    {"Bebob", 85},     {"BritPop", 132},   {"Hardcore", 129},   {"Folk/Rock", 81},
    {"Jazz+Funk", 29}, {"Avantgarde", 90}, {"Dance Hall", 125},
};

// A field read up to its first zero byte, as Latin-1.
std::string Field(std::span<const uint8_t> b) { return Id3Latin1String(b); }

std::string_view TrimV1(std::string_view s) {
  constexpr std::string_view kWs = "\t\n\f\r ";
  size_t a = s.find_first_not_of(kWs);
  if (a == std::string_view::npos) return {};
  size_t z = s.find_last_not_of(kWs);
  return s.substr(a, z - a + 1);
}

void PutField(uint8_t* dst, size_t width, const std::string& text) {
  std::memset(dst, 0, width);
  if (!Id3IsLatin1(text)) return;  // not expressible: written as empty
  std::vector<uint8_t> b = Id3Encode(text, kEncLatin1);
  if (!b.empty()) std::memcpy(dst, b.data(), std::min(width, b.size()));
}

const std::string* First(const TagMap& tags, const char* key) {
  auto it = tags.find(key);
  if (it == tags.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

}  // namespace

std::string_view Id3GenreName(int64_t index) {
  if (index < 0 || index >= kGenreCount) return {};
  return kGenres[index];
}

uint8_t Id3GenreIndex(std::string_view name) {
  for (int i = 0; i < kGenreCount; ++i) {
    if (kGenres[i] == name) return static_cast<uint8_t>(i);
  }
  for (const auto& l : kLegacyGenres) {
    if (l.name == name) return l.index;
  }
  return 255;
}

Id3v1 ParseID3v1(std::span<const uint8_t> b) {
  Id3v1 t;
  if (b.size() < kId3v1Size) return t;
  t.title = std::string(TrimV1(Field(b.subspan(3, 30))));
  t.artist = std::string(TrimV1(Field(b.subspan(33, 30))));
  t.album = std::string(TrimV1(Field(b.subspan(63, 30))));
  t.year = std::string(TrimV1(Field(b.subspan(93, 4))));
  if (b[125] == 0 && b[126] != 0) {
    t.comment = std::string(TrimV1(Field(b.subspan(97, 28))));
    t.track = b[126];
  } else {
    t.comment = Field(b.subspan(97, 30));
    t.track = 0;
  }
  t.genre = b[127];
  return t;
}

bool Id3v1::IsEmpty() const {
  return title.empty() && artist.empty() && album.empty() && comment.empty() && genre > 191 &&
         Id3LeadingInt(year) == 0 && track == 0;
}

TagMap Id3v1::Properties() const {
  TagMap m;
  if (!title.empty()) m["TITLE"] = {title};
  if (!artist.empty()) m["ARTIST"] = {artist};
  if (!album.empty()) m["ALBUM"] = {album};
  if (!comment.empty()) m["COMMENT"] = {comment};
  if (genre <= 191) m["GENRE"] = {std::string(kGenres[genre])};
  if (int64_t y = Id3LeadingInt(year); y != 0) m["DATE"] = {std::to_string(y)};
  if (track != 0) m["TRACKNUMBER"] = {std::to_string(track)};
  return m;
}

void Id3v1::SetProperties(const TagMap& tags) {
  auto text = [&](const char* key) {
    const std::string* v = First(tags, key);
    return v ? *v : std::string();
  };
  title = text("TITLE");
  artist = text("ARTIST");
  album = text("ALBUM");
  comment = text("COMMENT");
  const std::string* g = First(tags, "GENRE");
  genre = g ? Id3GenreIndex(*g) : 255;
  year.clear();
  if (const std::string* d = First(tags, "DATE")) {
    if (Id3Int n = Id3ToInt(*d); n.ok) SetYear(n.value);
  }
  track = 0;
  if (const std::string* t = First(tags, "TRACKNUMBER")) {
    if (Id3Int n = Id3ToInt(*t); n.ok && n.value >= 0 && n.value <= 255) {
      track = static_cast<uint8_t>(n.value);
    }
  }
}

void Id3v1::SetYear(int64_t y) { year = y == 0 ? std::string() : std::to_string(y); }

std::array<uint8_t, kId3v1Size> Id3v1::Render() const {
  std::array<uint8_t, kId3v1Size> b{};
  b[0] = 'T', b[1] = 'A', b[2] = 'G';
  PutField(&b[3], 30, title);
  PutField(&b[33], 30, artist);
  PutField(&b[63], 30, album);
  PutField(&b[93], 4, year);
  PutField(&b[97], 28, comment);
  b[125] = 0;
  b[126] = track;
  b[127] = genre;
  return b;
}

}  // namespace sumbra::tags
