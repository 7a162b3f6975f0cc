// The tag map's view of ID3v2 frames: the keys a frame gives (`Properties`)
// and the frame a key becomes (`Id3NewFrameForKey`). Apart from the frame
// layer (id3_frames.cc), which reads and writes frames as the format lays
// them out: these tables follow the tag map's keys, and grow with them.
#include <string>
#include <string_view>
#include <vector>

#include "core/base/text.h"
#include "core/tags/id3_frames.h"
#include "core/tags/id3_strings.h"
#include "core/tags/id3_v1.h"

namespace sumbra::tags {

namespace {

// Frame ids and tag-map keys, searched in this order.
constexpr Id3Pair kFrameKeys[] = {
    {"TALB", "ALBUM"},
    {"TBPM", "BPM"},
    {"TCOM", "COMPOSER"},
    {"TCON", "GENRE"},
    {"TCOP", "COPYRIGHT"},
    {"TDEN", "ENCODINGTIME"},
    {"TDLY", "PLAYLISTDELAY"},
    {"TDOR", "ORIGINALDATE"},
    {"TDRC", "DATE"},
    {"TDRL", "RELEASEDATE"},
    {"TDTG", "TAGGINGDATE"},
    {"TENC", "ENCODEDBY"},
    {"TEXT", "LYRICIST"},
    {"TFLT", "FILETYPE"},
    {"TIT1", "WORK"},
    {"TIT2", "TITLE"},
    {"TIT3", "SUBTITLE"},
    {"TKEY", "INITIALKEY"},
    {"TLAN", "LANGUAGE"},
    {"TLEN", "LENGTH"},
    {"TMED", "MEDIA"},
    {"TMOO", "MOOD"},
    {"TOAL", "ORIGINALALBUM"},
    {"TOFN", "ORIGINALFILENAME"},
    {"TOLY", "ORIGINALLYRICIST"},
    {"TOPE", "ORIGINALARTIST"},
    {"TOWN", "OWNER"},
    {"TPE1", "ARTIST"},
    {"TPE2", "ALBUMARTIST"},
    {"TPE3", "CONDUCTOR"},
    {"TPE4", "REMIXER"},
    {"TPOS", "DISCNUMBER"},
    {"TPRO", "PRODUCEDNOTICE"},
    {"TPUB", "LABEL"},
    {"TRCK", "TRACKNUMBER"},
    {"TRSN", "RADIOSTATION"},
    {"TRSO", "RADIOSTATIONOWNER"},
    {"TSOA", "ALBUMSORT"},
    {"TSOC", "COMPOSERSORT"},
    {"TSOP", "ARTISTSORT"},
    {"TSOT", "TITLESORT"},
    {"TSO2", "ALBUMARTISTSORT"},
    {"TSRC", "ISRC"},
    {"TSSE", "ENCODING"},
    {"TSST", "DISCSUBTITLE"},
    {"WCOP", "COPYRIGHTURL"},
    {"WOAF", "FILEWEBPAGE"},
    {"WOAR", "ARTISTWEBPAGE"},
    {"WOAS", "AUDIOSOURCEWEBPAGE"},
    {"WORS", "RADIOSTATIONWEBPAGE"},
    {"WPAY", "PAYMENTWEBPAGE"},
    {"WPUB", "PUBLISHERWEBPAGE"},
    {"COMM", "COMMENT"},
    {"PCST", "PODCAST"},
    {"TCAT", "PODCASTCATEGORY"},
    {"TDES", "PODCASTDESC"},
    {"TGID", "PODCASTID"},
    {"WFED", "PODCASTURL"},
    {"MVNM", "MOVEMENTNAME"},
    {"MVIN", "MOVEMENTNUMBER"},
    {"GRP1", "GROUPING"},
    {"TCMP", "COMPILATION"},
};

// TXXX descriptions and tag-map keys.
constexpr Id3Pair kUserText[] = {
    {"MUSICBRAINZ ALBUM ID", "MUSICBRAINZ_ALBUMID"},
    {"MUSICBRAINZ ARTIST ID", "MUSICBRAINZ_ARTISTID"},
    {"MUSICBRAINZ ALBUM ARTIST ID", "MUSICBRAINZ_ALBUMARTISTID"},
    {"MUSICBRAINZ ALBUM RELEASE COUNTRY", "RELEASECOUNTRY"},
    {"MUSICBRAINZ ALBUM STATUS", "RELEASESTATUS"},
    {"MUSICBRAINZ ALBUM TYPE", "RELEASETYPE"},
    {"MUSICBRAINZ RELEASE GROUP ID", "MUSICBRAINZ_RELEASEGROUPID"},
    {"MUSICBRAINZ RELEASE TRACK ID", "MUSICBRAINZ_RELEASETRACKID"},
    {"MUSICBRAINZ WORK ID", "MUSICBRAINZ_WORKID"},
    {"ACOUSTID ID", "ACOUSTID_ID"},
    {"ACOUSTID FINGERPRINT", "ACOUSTID_FINGERPRINT"},
    {"MUSICIP PUID", "MUSICIP_PUID"},
};

// Roles of a TIPL frame and the keys they give. They are in upper case because TiplProps folds a
// role to upper case before it compares; a role not listed here makes the whole frame unsupported.
constexpr Id3Role kRoles[] = {
    {"ARRANGER", "ARRANGER"}, {"ENGINEER", "ENGINEER"}, {"PRODUCER", "PRODUCER"},
    {"DJ-MIX", "DJMIXER"},    {"MIX", "MIXER"},
};

// The opposite of Id3Lookup: finds the first column from the second. It walks from the top, so the
// first pair would win if a key were listed twice. No entry has an empty first column, so an empty
// view can stand for no match.
template <size_t N>
std::string_view Reverse(const Id3Pair (&table)[N], std::string_view b) {
  for (const auto& p : table) {
    if (p.b == b) return p.a;
  }
  return {};
}

// One field can name several people: "Ann,Bob" becomes two values.
std::vector<std::string> SplitComma(const std::string& s) { return Split(s, ","); }

// Fields alternate between a role and its names: {"Producer", "Ann,Bob", "mix", "Cy"} gives
// PRODUCER with Ann and Bob, and MIXER with Cy. The frame is taken whole or not at all: an odd
// field count or an unknown role gives no entries, just the unsupported flag.
Id3Props TiplProps(const std::vector<std::string>& f) {
  Id3Props p;
  if (f.size() % 2 != 0) {
    p.unsupported = true;
    return p;
  }
  for (size_t i = 0; i < f.size(); i += 2) {
    std::string role = ToUpperASCII(f[i]);
    const Id3Role* found = nullptr;
    for (const auto& r : kRoles) {
      if (r.role == role) found = &r;
    }
    if (!found) {
      // A fresh object drops the pairs already inserted, so a caller never sees half a frame.
      Id3Props none;
      none.unsupported = true;
      return none;
    }
    p.Insert(found->key, SplitComma(f[i + 1]));
  }
  return p;
}

// Same layout as TIPL, but the first of each pair is an instrument and need not be in a table:
// {"Guitar", "Ann"} gives PERFORMER:GUITAR with Ann.
Id3Props TmclProps(const std::vector<std::string>& f) {
  Id3Props p;
  if (f.size() % 2 != 0) {
    p.unsupported = true;
    return p;
  }
  for (size_t i = 0; i < f.size(); i += 2) {
    std::string instrument = ToUpperASCII(f[i]);
    if (instrument.empty()) {
      Id3Props none;
      none.unsupported = true;
      return none;
    }
    p.Insert("PERFORMER:" + instrument, SplitComma(f[i + 1]));
  }
  return p;
}

// Folds four further date and time ids into TDRC, so that they give DATE. They have no row of
// their own in kFrameKeys and would otherwise yield no key.
std::string_view KeyForId(std::string_view id) {
  if (id == "TRDA" || id == "TYER" || id == "TDAT" || id == "TIME") id = "TDRC";
  return Id3Lookup(kFrameKeys, id);
}

}  // namespace

std::span<const Id3Role> Id3Roles() { return kRoles; }

// Looks up the id as it stands, without the date folding of KeyForId, so TYER finds nothing here.
std::string_view Id3KeyForFrame(std::string_view id) { return Id3Lookup(kFrameKeys, id); }

// Keys are stored in upper case and occur once. A repeated key adds its values to the existing
// entry, so the pairs "Guitar", "Ann" and "guitar", "Bob" end as one PERFORMER:GUITAR entry with
// both names. An empty value list still makes an entry, which PODCAST relies on.
void Id3Props::Insert(std::string_view key, const std::vector<std::string>& values) {
  std::string k = ToUpperASCII(key);
  for (auto& e : entries) {
    if (e.first == k) {
      e.second.insert(e.second.end(), values.begin(), values.end());
      return;
    }
  }
  entries.emplace_back(std::move(k), values);
}

// Turns one frame into tag-map entries, choosing by kind. A frame without a matching key gives an
// empty result with the unsupported flag untouched; just TIPL and TMCL set that flag here.
Id3Props Id3Frame::Properties() const {
  Id3Props p;
  switch (kind) {
    case kKindText: {
      if (id == "TIPL") return TiplProps(fields);
      if (id == "TMCL") return TmclProps(fields);
      std::string_view key = KeyForId(id);
      if (key.empty()) return p;
      // A copy, since the changes below are for the tag map and the frame must keep its fields as
      // they were.
      std::vector<std::string> values = fields;
      if (key == "DATE") {
        for (auto& v : values) {
          // Replaces the first T of each value: 2020-01-02T10:30 becomes 2020-01-02 10:30.
          if (size_t t = v.find('T'); t != std::string::npos) v[t] = ' ';
        }
      } else if (key == "GENRE") {
        for (auto& v : values) {
          // A value that parses as a number is replaced by the name of that genre; other text
          // stays.
          if (Id3Int n = Id3ToInt(v); n.ok) v = std::string(Id3GenreName(n.value));
        }
      }
      p.Insert(key, values);
      return p;
    }
    case kKindUserText: {
      // The first field is the description and the rest are values, so the range from begin() + 1
      // needs at least one field.
      if (fields.empty()) return p;
      std::string d = ToUpperASCII(fields[0]);
      std::string_view key = Id3Lookup(kUserText, d);
      // A description missing from the table becomes the key itself, in upper case.
      p.Insert(key.empty() ? std::string_view(d) : key,
               std::vector<std::string>(fields.begin() + 1, fields.end()));
      return p;
    }
    case kKindComment:
    case kKindLyrics: {
      std::string name = kind == kKindComment ? "COMMENT" : "LYRICS";
      std::string d = ToUpperASCII(desc);
      // A description joins the key, as in COMMENT:NOTE. One that is empty or repeats the name
      // adds nothing, which lets the LYRICS description written by Id3NewFrameForKey read back as
      // plain LYRICS.
      p.Insert(d.empty() || d == name ? name : name + ":" + d, {text});
      return p;
    }
    case kKindUFID:
      // Identifiers of other owners give no entry.
      if (owner == kMusicBrainzOwner) p.Insert("MUSICBRAINZ_TRACKID", {Id3Latin1String(data)});
      return p;
    case kKindURL: {
      std::string_view key = KeyForId(id);
      if (!key.empty()) p.Insert(key, {url});
      return p;
    }
    case kKindUserURL: {
      std::string d = ToUpperASCII(desc);
      p.Insert(d.empty() || d == "URL" ? "URL" : "URL:" + d, {url});
      return p;
    }
    case kKindPodcast:
      p.Insert("PODCAST", {});
      return p;
    default:
      return p;
  }
}

// For TXXX the caller must pass the description as the first value, since Properties reads it from
// there.
Id3Frame Id3NewTextFrame(std::string_view id, std::vector<std::string> values) {
  Id3Frame f;
  f.id = std::string(id);
  f.kind = id == "TXXX" ? kKindUserText : kKindText;
  f.enc = kEncLatin1;
  f.fields = std::move(values);
  return f;
}

// The way back from Properties: frame table first, then the keys with a frame layout of their own,
// then TXXX, which accepts whatever is left, so each key gets a frame.
Id3Frame Id3NewFrameForKey(std::string_view key, const std::vector<std::string>& values) {
  Id3Frame f;
  std::string up = ToUpperASCII(key);
  std::string_view id = Reverse(kFrameKeys, up);
  if (!id.empty()) {
    if (Id3TextLikeId(id)) {
      f.id = std::string(id);
      f.kind = kKindText;
      f.enc = kEncUTF8;
      f.fields = values;
      return f;
    }
    if (id[0] == 'W' && values.size() == 1) {
      f.id = std::string(id);
      f.kind = kKindURL;
      f.url = values[0];
      return f;
    }
    if (id == "PCST") {
      f.id = "PCST";
      f.kind = kKindPodcast;
      // The values are not used: the frame's presence is what Properties reports.
      f.data = {0, 0, 0, 0};
      return f;
    }
  }
  auto startsWith = [&](std::string_view prefix) {
    return key.size() >= prefix.size() && key.substr(0, prefix.size()) == prefix;
  };
  if (key == "MUSICBRAINZ_TRACKID" && values.size() == 1) {
    f.id = "UFID";
    f.kind = kKindUFID;
    f.owner = std::string(kMusicBrainzOwner);
    f.data.assign(values[0].begin(), values[0].end());
    return f;
  }
  if ((key == "LYRICS" || startsWith("LYRICS:")) && values.size() == 1) {
    f.id = "USLT";
    f.kind = kKindLyrics;
    f.enc = kEncUTF8;
    // 7 is the length of "LYRICS:", so LYRICS:ENG gets the description ENG.
    f.desc = key == "LYRICS" ? "LYRICS" : std::string(key.substr(7));
    f.text = values[0];
    return f;
  }
  if ((key == "URL" || startsWith("URL:")) && values.size() == 1) {
    f.id = "WXXX";
    f.kind = kKindUserURL;
    f.enc = kEncUTF8;
    f.desc = key == "URL" ? "URL" : std::string(key.substr(4));
    f.url = values[0];
    return f;
  }
  if ((key == "COMMENT" || startsWith("COMMENT:")) && values.size() == 1) {
    f.id = "COMM";
    f.kind = kKindComment;
    f.enc = kEncUTF8;
    // Unlike lyrics and URLs, a plain comment gets an empty description; Properties maps it back
    // to COMMENT.
    f.desc = key == "COMMENT" ? "" : std::string(key.substr(8));
    f.text = values[0];
    return f;
  }
  f.id = "TXXX";
  f.kind = kKindUserText;
  f.enc = kEncUTF8;
  std::string_view d = Reverse(kUserText, up);
  // The description must go in before the values, the order Properties expects.
  // MUSICBRAINZ_ALBUMID is written as MUSICBRAINZ ALBUM ID; a key without a row keeps its own
  // spelling.
  f.fields.emplace_back(d.empty() ? key : d);
  f.fields.insert(f.fields.end(), values.begin(), values.end());
  return f;
}

}  // namespace sumbra::tags
