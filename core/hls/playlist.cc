/*
 * Turns a resource name into its bytes. `parts` reads the name, finds the track and, for a
 * segment, gathers its frames, then returns a head plus views of the samples that follow it.
 * `resource` copies those pieces into one buffer, while `Serve` hands them out in place and keeps
 * their owner alive with the body. The playlists advertise names that `parts` must be able to
 * parse back, so the two sides of that grammar have to change together.
 */
#include "core/hls/playlist.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/hls/codec.h"
#include "core/hls/mp4.h"
#include "core/hls/subtitle.h"
#include "core/hls/tracks.h"

namespace sumbra::hls {
namespace {

constexpr const char* kPlaylistType = "application/vnd.apple.mpegurl";

// A value inside a quoted attribute: a line break from the file would start
// a playlist line of its own.
std::string quoted(std::string_view v) {
  // Bytes are replaced one for one, so a CR LF pair becomes two spaces and the length stays the
  // same.
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// A language tag goes out only when it cannot break the attribute list.
bool plainTag(std::string_view v) {
  for (char c : v) {
    // "fr-CA" passes; a quote, a comma or a line break fails. An empty tag passes too, which is
    // why the caller tests for that itself.
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Writes the attribute with its trailing comma, or nothing at all, so the caller must have another
// attribute to write after it.
void languageAttribute(std::string& out, const Track& t) {
  std::string tag = bcp47(t.Language);
  if (!tag.empty() && plainTag(tag)) out += "LANGUAGE=\"" + tag + "\",";
}

std::vector<uint8_t> toBytes(std::string_view s) { return {s.begin(), s.end()}; }

// Decimal digits only, within 64 bits.
bool parseUnsigned(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = uint64_t(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. With v at
    // 1844674407370955161, a last digit of 5 gives exactly the 64-bit maximum and passes; a 6
    // lowers the limit to 1844674407370955160 and is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  // `out` is written only on success; a refused text leaves the caller's value alone.
  out = v;
  return true;
}

// An optional sign, then decimal digits, within 64 bits.
bool parseSigned(std::string_view s, int64_t& out) {
  bool negative = false;
  // At most one sign is taken: a lone "+" leaves an empty text and "--1" leaves "-1", and
  // `parseUnsigned` refuses both.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  if (!parseUnsigned(s, v)) return false;
  if (negative) {
    // The negative side reaches one further than the positive. The subtraction below is done
    // unsigned, because negating 2^63 as a signed value would overflow.
    if (v > uint64_t(std::numeric_limits<int64_t>::max()) + 1) return false;
    out = static_cast<int64_t>(0 - v);
  } else {
    if (v > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(v);
  }
  return true;
}

}  // namespace

std::string yesNo(bool flag) { return flag ? "YES" : "NO"; }

bool contains(const std::vector<std::string>& list, std::string_view text) {
  for (const std::string& s : list) {
    if (s == text) return true;
  }
  return false;
}

// Follows the track's type and not the letter it was asked by: "a1.mp4" on a video track is
// video/mp4.
std::string mimeType(const Track& t) { return t.Type == 1 ? "video/mp4" : "audio/mp4"; }

std::string master(const Stream& s) {
  const File& f = s.file();
  std::string out = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  const Track* video = f.videoTrack();
  const std::map<uint64_t, std::string> names = labels(s);
  auto label = [&](const Track& t) {
    auto it = names.find(t.Number);
    return quoted(it != names.end() ? it->second : displayName(t));
  };

  const std::vector<const Track*> audio = audioTracks(s);
  // The first track marked default, else the first of the list; null only when there is no audio.
  const Track* chosen = audio.empty() ? nullptr : audio.front();
  for (const Track* t : audio) {
    if (t->Default) {
      chosen = t;
      break;
    }
  }
  // One rendition group per audio codec, each with a variant of its own
  // that names only the video's codec and that one: a player that cannot
  // decode one of the codecs drops that variant alone instead of the whole
  // film, and never gets a rendition it cannot decode. The variant of the
  // default track's group comes first; a film with one audio codec has the
  // one group "audio".
  struct group {
    std::string codec;
    std::string id;
    std::vector<const Track*> tracks;
    const Track* chosen = nullptr;
  };
  std::vector<group> groups;
  // Finds the codec's group or appends it. Appending can move the groups in memory, so a returned
  // reference must not be kept across a later call that may add one.
  auto groupOf = [&](const std::string& codec) -> group& {
    for (group& g : groups) {
      if (g.codec == codec) return g;
    }
    return groups.emplace_back(group{codec, "", {}, nullptr});
  };
  // Called for its side effect: it creates the default track's group before the others, and the
  // variants are written in group order. The loop below then gives each group at least one track,
  // which `front()` relies on.
  if (chosen) groupOf(codecString(*chosen));
  for (const Track* t : audio) groupOf(codecString(*t)).tracks.push_back(t);
  for (group& g : groups) {
    g.id = groups.size() == 1 ? "audio" : "audio-" + quoted(g.codec);
    // The default track in its group; in another, the group's first track
    // marked default, else its first.
    g.chosen = g.tracks.front();
    for (const Track* t : g.tracks) {
      if (t->Default) {
        g.chosen = t;
        break;
      }
    }
    // The film's own choice wins over the group's first marked track; the two differ only if that
    // order of search changes.
    if (std::find(g.tracks.begin(), g.tracks.end(), chosen) != g.tracks.end()) g.chosen = chosen;
  }
  // The renditions keep the order of the tracks, whatever their group.
  for (const Track* t : audio) {
    const group& g = groupOf(codecString(*t));
    out += "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"" + g.id + "\",NAME=\"" + label(*t) + "\",";
    languageAttribute(out, *t);
    // DEFAULT is decided within the group, so a film with two audio codecs shows two renditions
    // with DEFAULT=YES, one in each group.
    out += "DEFAULT=" + yesNo(t == g.chosen) + ",AUTOSELECT=YES,CHANNELS=\"" +
           std::to_string(t->Channels < 1 ? 1 : t->Channels) + "\",URI=\"a" +
           std::to_string(t->Number) + ".m3u8\"\n";
  }

  const std::vector<const Track*> subtitles = subtitleTracks(s);
  for (const Track* t : subtitles) {
    out += "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"" + label(*t) + "\",";
    languageAttribute(out, *t);
    const std::string forced = yesNo(isForced(*t));
    // Only forced subtitles may be selected by the player on its own; the others wait for the
    // viewer's choice.
    out += "DEFAULT=NO,AUTOSELECT=" + forced + ",FORCED=" + forced + ",URI=\"s" +
           std::to_string(t->Number) + ".m3u8\"\n";
  }

  // The floor of one second keeps an empty duration from dividing by zero. The rate is that of the
  // whole file: 1000000000 bytes over 3600 s give 2222222 bit/s on average, and 2666666 with the
  // margin of a fifth.
  const double d = std::max(f.DurationSeconds(), 1.0);
  const double bits = static_cast<double>(f.Size) * 8 / d;
  auto variant = [&](const group* g) {
    // The fixed text takes 47 characters and two 64-bit numbers at most 20 each, so the line fits
    // with its terminator.
    char line[96];
    std::snprintf(line, sizeof line, "#EXT-X-STREAM-INF:BANDWIDTH=%lld,AVERAGE-BANDWIDTH=%lld",
                  static_cast<long long>(bits * 1.2), static_cast<long long>(bits));
    out += line;
    // For MPEG-2 video the whole attribute is left out, the audio codec included, rather than
    // giving a partial list.
    if (video && codec(*video) != kMPEG2Video) {
      std::vector<std::string> codecs = {codecString(*video)};
      if (g && !contains(codecs, g->codec)) codecs.push_back(g->codec);
      out += ",CODECS=\"";
      for (size_t i = 0; i < codecs.size(); ++i) {
        if (i > 0) out += ",";
        out += quoted(codecs[i]);
      }
      out += "\"";
    }
    if (video && video->Width > 0 && video->Height > 0) {
      out += ",RESOLUTION=" + std::to_string(video->Width) + "x" + std::to_string(video->Height);
    }
    if (g) out += ",AUDIO=\"" + g->id + "\"";
    if (!subtitles.empty()) out += ",SUBTITLES=\"subs\"";
    // The variants share the one video playlist and differ only in the audio group and codecs they
    // name.
    out += "\nv.m3u8\n";
  };
  // Without audio there is no group, yet the playlist still needs one variant to lead to the
  // video.
  if (groups.empty()) variant(nullptr);
  for (const group& g : groups) variant(&g);
  return out;
}

std::string mediaPlaylist(const Stream& s, std::string_view map,
                          const std::function<std::string(size_t)>& nameOf) {
  const size_t n = s.segments().size();
  double target = 1;
  // The target must cover the longest segment, so it is rounded up: 6.5 s gives 7. Starting from 1
  // keeps it from being 0 when there are no segments.
  for (size_t i = 0; i < n; ++i) target = std::max(target, s.segmentSeconds(i));
  std::string out = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:" +
                    std::to_string(static_cast<long long>(std::ceil(target))) +
                    "\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n"
                    "#EXT-X-INDEPENDENT-SEGMENTS\n";
  if (!map.empty()) out += "#EXT-X-MAP:URI=\"" + std::string(map) + "\"\n";
  char extinf[64];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(extinf, sizeof extinf, "#EXTINF:%.3f,\n", s.segmentSeconds(i));
    out += extinf;
    out += nameOf(i);
    out += "\n";
  }
  out += "#EXT-X-ENDLIST\n";
  return out;
}

Result<resourceBytes> frame(Stream& s) {
  const Track* video = s.file().videoTrack();
  if (!video || codec(*video) == kUnsupported) return errNoResource();
  // A tenth by count of segments: 25 segments give segment 2, and fewer than ten give segment 0.
  auto frames = s.gather(s.segments().size() / 10);
  if (!frames) return frames.error();
  timedSamples v = s.videoSamples(*video, (*frames)->of(video->Number));
  // A still must decode by itself, so a segment that does not open on a key frame has none to
  // offer.
  if (v.samples.empty() || !v.samples.front().key) return errNoResource();
  std::vector<sample> one;
  one.push_back(std::move(v.samples.front()));
  // With a base of 0 as well, the lone sample starts at time zero instead of at its place in the
  // film.
  one.front().cto = 0;
  // Initialization and fragment are joined in one buffer, so the still plays without a playlist.
  std::vector<uint8_t> out = initSegment(*video);
  std::vector<uint8_t> seg = mediaSegment(1, 0, one, true);
  out.insert(out.end(), seg.begin(), seg.end());
  return resourceBytes{std::move(out), "video/mp4"};
}

namespace {

// A resource as a head and the bytes that follow it in place: a media
// segment's samples, which stay in the read that `frames` holds.
struct resourceParts {
  std::vector<uint8_t> head;
  std::string type;
  // Set only for media segments. It must live as long as the views in `after`, which own nothing.
  SharedFrames frames;
  std::vector<bytes> after;
};

Result<resourceParts> parts(Stream& s, std::string_view name) {
  if (name == "master.m3u8") {
    // A presentation without video has no variant to offer.
    if (!s.file().videoTrack()) return errNoResource();
    return resourceParts{toBytes(master(s)), kPlaylistType};
  }
  if (name == "frame.mp4") {
    auto f = frame(s);
    if (!f) return f.error();
    return resourceParts{std::move(f->data), std::move(f->type)};
  }

  std::string_view base = name, ext;
  // The split is at the first dot, so "v.m3u8.x" has the extension "m3u8.x", which matches nothing
  // below.
  if (size_t dot = name.find('.'); dot != std::string_view::npos) {
    base = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  if (base.empty()) return errNoResource();
  const char letter = base[0];
  const std::string_view rest = base.substr(1);
  std::string_view number, index;
  const Track* track = nullptr;
  const File& f = s.file();
  if (letter == 'a' || letter == 'b' || letter == 's') {
    number = rest;
    // "a2-1" is track 2, segment 1. Video has no track number, so in "v1" the digits are the
    // index.
    if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
      number = rest.substr(0, dash);
      index = rest.substr(dash + 1);
    }
    uint64_t n = 0;
    if (!parseUnsigned(number, n)) return errNoResource();
    track = f.track(n);
  } else if (letter == 'v') {
    track = f.videoTrack();
    index = rest;
  } else {
    return errNoResource();
  }
  // Bitmap subtitles answer to 'b' alone and other tracks never do, so "s5" on a bitmap track and
  // "b4" on a text one are both unknown.
  if (!track || codec(*track) == kUnsupported || (letter == 'b') != track->isBitmap()) {
    return errNoResource();
  }

  // The index covers the presentation; the number only has to name a bitmap track.
  if (letter == 'b' && ext == "json" && index.empty()) {
    auto j = bitmapIndex(s);
    if (!j) return j.error();
    return resourceParts{toBytes(*j), "application/json"};
  }
  // Segment names are this prefix, the index and an extension: "v0.m4s" but "a2-0.m4s". The
  // lambdas below hold it by reference, which works because `mediaPlaylist` calls them before it
  // returns.
  std::string prefix(1, letter);
  prefix += number;
  if (letter != 'v') prefix += "-";
  if (ext == "m3u8" && index.empty()) {
    if (letter == 's') {
      return resourceParts{
          toBytes(
              mediaPlaylist(s, "", [&](size_t i) { return prefix + std::to_string(i) + ".vtt"; })),
          kPlaylistType};
    }
    if (letter == 'a' || letter == 'v') {
      std::string map = std::string(1, letter) + std::string(number) + ".mp4";
      return resourceParts{
          toBytes(
              mediaPlaylist(s, map, [&](size_t i) { return prefix + std::to_string(i) + ".m4s"; })),
          kPlaylistType};
    }
  }
  if (ext == "mp4" && index.empty() && (letter == 'a' || letter == 'v')) {
    return resourceParts{initSegment(*track), mimeType(*track)};
  }
  int64_t i = 0;
  // What is left needs an index, so "b5.m3u8" and "s4.mp4" stop here on an empty one. The sign is
  // tested before the cast, which would turn a negative index into a huge one.
  if (!parseSigned(index, i) || i < 0 || static_cast<uint64_t>(i) >= s.segments().size()) {
    return errNoResource();
  }
  auto frames = s.gather(static_cast<size_t>(i));
  if (!frames) return frames.error();
  const std::span<const FrameView> mine = (*frames)->of(track->Number);
  // Fragments are numbered from 1, segments from 0.
  const uint32_t sequence = static_cast<uint32_t>(i + 1);
  if (ext == "m4s" && (letter == 'v' || letter == 'a')) {
    const bool video = letter == 'v';
    timedSamples t = video ? s.videoSamples(*track, mine) : s.audioSamples(*track, mine);
    resourceParts p{mediaSegmentHead(sequence, t.base, t.samples, video),
                    video ? "video/mp4" : "audio/mp4", *frames};
    p.after.reserve(t.samples.size());
    // The views keep the order of the samples, since the head was built from that same list.
    for (const sample& x : t.samples) p.after.push_back(x.data);
    return p;
  }
  if (ext == "vtt" && letter == 's') {
    return resourceParts{toBytes(webVTT(s, *track, mine)), "text/vtt"};
  }
  if (ext == "json" && letter == 'b') {
    auto j = bitmapEvents(s, *track, mine);
    if (!j) return j.error();
    return resourceParts{toBytes(*j), "application/json"};
  }
  return errNoResource();
}

}  // namespace

Result<resourceBytes> resource(Stream& s, std::string_view name) {
  auto p = parts(s, name);
  if (!p) return p.error();
  // Summed first so that the samples are appended without the buffer growing again.
  size_t size = p->head.size();
  for (bytes b : p->after) size += b.size();
  p->head.reserve(size);
  for (bytes b : p->after) p->head.insert(p->head.end(), b.begin(), b.end());
  return resourceBytes{std::move(p->head), std::move(p->type)};
}

Result<servedResource> Serve(Stream& s, std::string_view name) {
  auto p = parts(s, name);
  if (!p) return p.error();
  // Copied now, because the parts become const once shared and could no longer give it up.
  std::string type = p->type;
  // The head and the read it points into live as long as the answer's file.
  auto kept = std::make_shared<const resourceParts>(std::move(*p));
  std::vector<bytes> pieces;
  pieces.reserve(1 + kept->after.size());
  // Taken from `kept`, not from `p`, whose head has been moved away.
  pieces.push_back(kept->head);
  pieces.insert(pieces.end(), kept->after.begin(), kept->after.end());
  return servedResource{io::JoinedFile(std::move(pieces), kept, std::string(name)), std::move(type),
                        name.ends_with(".m3u8") ? "no-cache" : "max-age=3600",
                        SysTime{std::chrono::duration_cast<SysTime::duration>(
                            std::chrono::nanoseconds(s.file().ModTime))}};
}

}  // namespace sumbra::hls
