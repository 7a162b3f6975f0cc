// The structure of a Matroska/WebM file: EBML header, Segment, the top-level
// metadata elements, cue points (read or made from the clusters) and the
// first frame of each track.
#include "core/hls/matroska.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/msg/error.h"

namespace sumbra::hls {
namespace {

Error notMatroska() { return msg::New("mkv.notMatroska", "pas un fichier Matroska"); }
Error badDocType(const std::string& t) {
  return msg::New("mkv.docType", "type de document « %@ » non pris en charge", t);
}
Error noSegment() { return msg::New("mkv.noSegment", "segment Matroska introuvable"); }
Error noTrack() { return msg::New("mkv.noTrack", "aucune piste"); }
Error noCluster() { return msg::New("mkv.noCluster", "aucun cluster"); }
Error unindexable() {
  return msg::New("mkv.unindexable", "clusters de taille inconnue : fichier non indexable");
}
Error noKeyframe() { return msg::New("mkv.noKeyframe", "aucun point d'accès"); }

// The body of an element at `off`, declared `size` bytes long. Only what the
// file can hold is allocated, so a size field claiming more than the file
// costs nothing; such a body ends early, as a read at the end of the file.
Result<std::vector<uint8_t>> readBody(io::ReadableFile& h, int64_t off, int64_t size,
                                      int64_t fileSize) {
  int64_t avail = std::max<int64_t>(0, fileSize - off);
  std::vector<uint8_t> out(static_cast<size_t>(std::min(size, avail)));
  io::ReadResult r = h.ReadAt(out, off);
  if (r.err) return r.err;
  if (static_cast<int64_t>(out.size()) < size) return io::Eof();
  return out;
}

void parseTrackEntry(bytes body, File& f) {
  Track t;
  bool enabled = true;
  bool inflatePrivate = false;
  children(body, [&](uint32_t id, bytes v) {
    switch (id) {
      case kTrackNumber:
        t.Number = readUint(v);
        break;
      case kTrackType:
        t.Type = static_cast<int>(readUint(v));
        break;
      case kFlagEnabled:
        enabled = readUint(v) != 0;
        break;
      case kFlagDefault:
        t.Default = readUint(v) != 0;
        break;
      case kFlagForced:
        t.Forced = readUint(v) != 0;
        break;
      case kDefaultDuration:
        t.DefaultDuration = readUint(v);
        break;
      case kName:
        t.Name = readString(v);
        break;
      case kLanguage:
        t.Language = readString(v);
        break;
      case kLanguageBCP47:
        if (std::string l = readString(v); !l.empty()) t.Language = std::move(l);
        break;
      case kCodecID:
        t.CodecID = readString(v);
        break;
      case kCodecPrivate:
        t.Private.assign(v.begin(), v.end());
        break;
      case kVideo:
        children(v, [&](uint32_t vid, bytes x) {
          if (vid == kPixelWidth) t.Width = static_cast<int>(readUint(x));
          if (vid == kPixelHeight) t.Height = static_cast<int>(readUint(x));
        });
        break;
      case kAudio:
        t.SampleRate = 8000;
        t.Channels = 1;
        children(v, [&](uint32_t aid, bytes x) {
          if (aid == kSamplingFrequency) t.SampleRate = readFloat(x);
          if (aid == kChannels) t.Channels = static_cast<int>(readUint(x));
        });
        break;
      case kContentEncodings:
        children(v, [&](uint32_t eid, bytes enc) {
          if (eid != kContentEncoding) return;
          uint64_t scope = 1;
          children(enc, [&](uint32_t sid, bytes x) {
            if (sid == kContentEncodingScope) scope = readUint(x);
          });
          children(enc, [&](uint32_t cid, bytes comp) {
            if (cid != kContentCompression) return;
            uint64_t algo = 0;
            bytes settings;
            children(comp, [&](uint32_t xid, bytes x) {
              if (xid == kContentCompAlgo) algo = readUint(x);
              if (xid == kContentCompSettings) settings = x;
            });
            if (algo == 3) {
              t.strip.assign(settings.begin(), settings.end());
            } else if (algo == 0) {
              if (scope & 1) t.zlib = true;
              if (scope & 2) inflatePrivate = true;
            } else {
              t.compressed = true;
            }
          });
        });
        break;
      default:
        break;
    }
  });
  if (inflatePrivate) {
    // A private that does not inflate (or would pass the bound) stays as read.
    if (auto p = inflate(t.Private, kMaxPrivateInflate)) t.Private = std::move(*p);
  }
  if (enabled && t.Number != 0) f.Tracks.push_back(std::move(t));
}

}  // namespace

Result<File> Open(const std::string& path) {
  auto h = io::Open(path);
  if (!h) return h.error();
  File f;
  f.Path = path;
  Status st = [&]() -> Status {
    struct stat info;
    if (::fstat((*h)->Fd(), &info) != 0) return Error::Sys("stat", path, errno);
    f.Size = info.st_size;
    f.ModTime = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    // Element headers are read 12 bytes at a time around the file's head
    // and cues: a small read-ahead spares most of those system calls.
    auto cached = io::ReadAhead(std::move(*h));
    Status parsed = parse(*cached, f);
    (void)cached->Close();
    if (!parsed) return msg::Colon(path, parsed.error());
    return Ok();
  }();
  if (*h) (void)(*h)->Close();
  if (!st) return st.error();
  return f;
}

Status parse(io::ReadableFile& h, File& f) {
  auto ebml = headerAt(h, 0);
  if (!ebml || ebml->id != kEBMLHeader || ebml->size < 0) return notMatroska();
  if (ebml->size > kMaxEBMLHeader) return errInvalidEBML();
  auto head = readBody(h, ebml->length, ebml->size, f.Size);
  if (!head) return head.error();
  std::string docType;
  children(*head, [&](uint32_t id, bytes v) {
    if (id == kDocType) docType = readString(v);
  });
  if (docType != "matroska" && docType != "webm") return badDocType(docType);

  const int64_t segPos = ebml->length + ebml->size;  // both small: no overflow
  auto seg = headerAt(h, segPos);
  if (!seg || seg->id != kSegment) return noSegment();
  f.segStart = segPos + seg->length;
  f.segEnd = f.Size;
  if (int64_t end; seg->size >= 0 && addOffset(f.segStart, seg->size, &end) && end <= f.Size) {
    f.segEnd = end;
  }

  int64_t cuesPos = 0;
  bool haveCluster = false;
  for (int64_t pos = f.segStart; pos < f.segEnd;) {
    auto e = headerAt(h, pos);
    if (!e) break;
    const int64_t data = pos + e->length;
    bool stop = false;
    switch (e->id) {
      case kSeekHead:
      case kInfo:
      case kTracks:
      case kCues: {
        if (e->size < 0 || e->size > kMaxMetadata) return errInvalidEBML();
        auto body = readBody(h, data, e->size, f.Size);
        if (!body) return body.error();
        if (e->id == kSeekHead) {
          if (int64_t p = parseSeekHead(*body, f); p != 0) cuesPos = p;
        } else if (e->id == kInfo) {
          parseInfo(*body, f);
        } else if (e->id == kTracks) {
          parseTracks(*body, f);
        } else {
          parseCues(*body, f);
        }
        break;
      }
      case kCluster:
        if (!haveCluster) {
          haveCluster = true;
          f.clusters = pos;
        }
        stop = cuesPos != 0 || !f.cues.empty();
        break;
      default:
        break;
    }
    if (stop || e->size < 0 || !addOffset(data, e->size, &pos)) break;
  }

  if (f.cues.empty() && cuesPos != 0) {
    // Cues that cannot be read here are made from the clusters instead.
    if (auto e = headerAt(h, cuesPos);
        e && e->id == kCues && e->size >= 0 && e->size < kMaxMetadata) {
      if (auto body = readBody(h, cuesPos + e->length, e->size, f.Size)) parseCues(*body, f);
    }
  }

  if (f.Tracks.empty()) return noTrack();
  if (!haveCluster) return noCluster();
  if (f.cues.empty()) {
    if (Status st = indexClusters(h, f); !st) return st.error();
  }
  readFirstFrames(h, f);
  if (f.duration == 0) f.duration = static_cast<double>(f.cues.back().time);
  return Ok();
}

int64_t parseSeekHead(bytes body, const File& f) {
  int64_t found = 0;
  children(body, [&](uint32_t id, bytes seek) {
    if (id != kSeek) return;
    uint64_t seekID = 0;
    int64_t pos = -1;
    children(seek, [&](uint32_t sid, bytes v) {
      if (sid == kSeekID) seekID = readUint(v);
      if (sid == kSeekPosition) pos = static_cast<int64_t>(readUint(v));
    });
    if (int64_t abs; seekID == kCues && pos >= 0 && addOffset(pos, f.segStart, &abs)) found = abs;
  });
  return found;
}

void parseInfo(bytes body, File& f) {
  children(body, [&](uint32_t id, bytes v) {
    if (id == kTimestampScale) {
      if (auto s = static_cast<int64_t>(readUint(v)); s > 0) f.scale = s;
    } else if (id == kDuration) {
      f.duration = readFloat(v);
    }
  });
}

void parseTracks(bytes body, File& f) {
  children(body, [&](uint32_t id, bytes v) {
    if (id == kTrackEntry) parseTrackEntry(v, f);
  });
}

void parseCues(bytes body, File& f) {
  // Cue points of the video track only: the segments of a presentation start
  // at video key frames. Tracks read after the Cues are not known yet.
  const Track* ref = f.videoTrack();
  children(body, [&](uint32_t id, bytes point) {
    if (id != kCuePoint) return;
    int64_t time = -1;
    children(point, [&](uint32_t pid, bytes v) {
      if (pid == kCueTime) {
        time = static_cast<int64_t>(readUint(v));
        return;
      }
      if (pid != kCueTrackPositions || time < 0) return;
      uint64_t track = 0;
      int64_t pos = -1;
      children(v, [&](uint32_t tid, bytes x) {
        if (tid == kCueTrack) track = readUint(x);
        if (tid == kCueClusterPosition) pos = static_cast<int64_t>(readUint(x));
      });
      if (pos < 0 || (ref != nullptr && track != ref->Number)) return;
      if (int64_t abs; addOffset(pos, f.segStart, &abs)) f.cues.push_back({time, abs});
    });
  });
  sortCues(f.cues);
}

void sortCues(std::vector<cuePoint>& cues) {
  std::sort(cues.begin(), cues.end(),
            [](const cuePoint& a, const cuePoint& b) { return a.time < b.time; });
  size_t kept = 0;
  for (size_t i = 0; i < cues.size(); ++i) {
    if (kept == 0 || (cues[i].time > cues[kept - 1].time && cues[i].pos != cues[kept - 1].pos)) {
      cues[kept++] = cues[i];
    }
  }
  cues.resize(kept);
}

Status indexClusters(io::ReadableFile& h, File& f) {
  const Track* ref = f.videoTrack();
  std::vector<uint8_t> buf;
  for (int64_t pos = f.clusters; pos < f.segEnd;) {
    auto e = headerAt(h, pos);
    if (!e) break;
    if (e->size < 0) return unindexable();
    const int64_t data = pos + e->length;
    if (e->id == kCluster && e->size < kMaxCluster) {
      int64_t n = std::min({e->size, kIndexRead, std::max<int64_t>(0, f.Size - data)});
      buf.resize(static_cast<size_t>(n));
      // A short read is indexed as far as it goes.
      io::ReadResult r = h.ReadAt(buf, data);
      int64_t time = 0;
      bool found = false;
      parseCluster(
          bytes(buf.data(), r.n), f, [&](int64_t t) { time = t; },
          [&](Frame fr) {
            if (ref != nullptr && fr.Track != ref->Number) return true;
            found = true;
            if (fr.Key) f.cues.push_back({fr.PTS, pos});
            return false;
          });
      if (ref == nullptr && !found) f.cues.push_back({time, pos});
    }
    if (!addOffset(data, e->size, &pos)) break;
  }
  sortCues(f.cues);
  if (f.cues.empty()) return noKeyframe();
  return Ok();
}

void readFirstFrames(io::ReadableFile& h, File& f) {
  std::vector<bool> got(f.Tracks.size(), true);
  size_t left = 0;
  for (size_t i = 0; i < f.Tracks.size(); ++i) {
    Track& t = f.Tracks[i];
    if (t.Type == 1 || t.Type == 2) {
      got[i] = false;
      ++left;
    }
  }
  if (left == 0) return;
  int64_t read = 0;
  // What the walk found before a failure still counts.
  (void)readClusters(
      h, f, f.clusters,
      [&](Frame fr) {
        if (fr.Lace != 0) return true;
        for (size_t i = 0; i < f.Tracks.size(); ++i) {
          if (f.Tracks[i].Number != fr.Track) continue;
          // Frames of a number belong to the first track that has it.
          if (!got[i]) {
            got[i] = true;
            --left;
            f.Tracks[i].firstPTS = fr.PTS;
            f.Tracks[i].firstFrame = std::move(fr.Data);
          }
          break;
        }
        return left > 0;
      },
      [&](int64_t, int64_t size) {
        read += size;
        return read < kFirstFramesRead;
      });
}

}  // namespace sumbra::hls
