// The MPEG-2 program stream of a DVD title cut into frames: navigation packs,
// PES packets, MPEG-2 pictures grouped by GOP and timed in display order
// (ISO/IEC 13818-2), AC-3 sync frames and subpictures. Damaged data is
// dropped, never reported: a read fails only when the disc cannot be opened.
#include <algorithm>
#include <cmath>

#include "core/hls/codec.h"
#include "core/hls/dvd.h"

namespace sumbra::hls {
namespace {

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

bool startCode(bytes b, size_t i) {
  return i + 3 <= b.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1;
}

// The frame periods of MPEG-2 frame_rate_code 1 to 8, in seconds.
constexpr double kFramePeriods[9] = {0.04,     1001.0 / 24000, 1.0 / 24,
                                     1.0 / 25, 1001.0 / 30000, 1.0 / 30,
                                     1.0 / 50, 1001.0 / 60000, 1.0 / 60};

// The offset of the MPEG-2 pack header's end, or 0 when the bytes do not
// begin with one.
size_t afterPackHeader(bytes b) {
  if (b.size() < 14 || !startCode(b, 0) || b[3] != 0xBA) return 0;
  return 14 + (b[13] & 7);
}

int64_t wrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// Enough of a sync frame for its header (AC-3 and E-AC-3); every frame is
// longer.
constexpr size_t kDolbyHeaderBytes = 16;

int64_t roundTicks(double v) {
  v = std::round(v);
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return int64_t(9200000000000000000);
  if (v <= -9.2e18) return -int64_t(9200000000000000000);
  return static_cast<int64_t>(v);
}

}  // namespace

std::optional<vobuTimes> navTimes(bytes s) {
  if (s.size() < 1024) return std::nullopt;
  size_t i = afterPackHeader(s);
  if (i == 0) return std::nullopt;
  while (i + 6 <= s.size()) {
    if (!startCode(s, i)) break;
    const uint8_t id = s[i + 3];
    const size_t len = size_t(s[i + 4]) << 8 | s[i + 5];
    if (id == 0xBF && i + 27 <= s.size() && 6 + len >= 27 && s[i + 6] == 0) {
      // PCI_GI follows the substream byte: VOBU_S_PTM at 12, VOBU_E_PTM at 16.
      return vobuTimes{be32(&s[i + 7 + 12]), be32(&s[i + 7 + 16])};
    }
    i += 6 + len;
  }
  return std::nullopt;
}

std::optional<mpeg2Sequence> sequenceHeader(bytes b) {
  size_t at = 0;
  for (; at + 4 <= b.size(); ++at) {
    if (startCode(b, at) && b[at + 3] == 0xB3) break;
  }
  if (at + 12 > b.size()) return std::nullopt;
  mpeg2Sequence s;
  s.width = int(b[at + 4]) << 4 | b[at + 5] >> 4;
  s.height = (int(b[at + 5]) & 0x0F) << 8 | b[at + 6];
  s.aspect = b[at + 7] >> 4;
  const int rate = b[at + 7] & 0x0F;
  s.frameDuration = rate >= 1 && rate <= 8 ? kFramePeriods[rate] : 0.04;
  size_t end = b.size();
  for (size_t i = at + 4; i + 4 <= b.size();) {
    if (!startCode(b, i)) {
      ++i;
      continue;
    }
    if (b[i + 3] == 0xB5 && i + 4 < b.size() && b[i + 4] >> 4 == 1) {
      s.progressive = i + 5 < b.size() && (b[i + 5] & 0x08) != 0;
      i += 4;
      continue;
    }
    end = i;
    break;
  }
  s.config.assign(b.begin() + at, b.begin() + end);
  return s;
}

std::optional<codingExtension> pictureCodingExtension(bytes b) {
  size_t i = 4;
  while (i + 3 <= b.size() && !startCode(b, i)) ++i;
  if (i + 9 > b.size()) return std::nullopt;
  if (b[i + 3] != 0xB5 || (b[i + 4] & 0xF0) != 0x80) return std::nullopt;
  codingExtension c;
  c.structure = b[i + 6] & 3;
  c.repeatFirstField = (b[i + 7] & 2) != 0;
  return c;
}

Status dvdTitle::readFrom(int64_t pos, const FrameFn& onFrame, const ClusterFn& onCluster) {
  auto disc = open();
  if (!disc) return disc.error();
  auto vobs = disc->VOBs(title.TitleSet);
  if (!vobs) return vobs.error();
  // The audio is read from a little earlier: a frame whose first bytes come
  // before pos but whose time is the segment's would otherwise be lost, cut
  // in two between this read and the one before.
  const int64_t from = pos > 0 ? std::max<int64_t>(0, pos - kAudioLeadSectors) : 0;
  auto first = std::find_if(cells.begin(), cells.end(), [&](const dvdCell& c) {
    return c.pos + c.cell.Last - c.cell.First >= from;
  });
  if (first == cells.end()) return Ok();
  demuxer d(*this, onFrame);
  std::vector<uint8_t> buf(size_t(kReadSectors * dvd::kSectorSize));
  for (auto c = first; c != cells.end(); ++c) {
    d.setCell(*c);
    int64_t s = c->cell.First + (c == first ? std::max<int64_t>(0, from - c->pos) : 0);
    while (s <= c->cell.Last) {
      // The lead stops at pos: the sectors from there on are read whole.
      const int64_t at = c->pos + (s - c->cell.First);
      int64_t n = std::min(kReadSectors, c->cell.Last - s + 1);
      if (at < pos) n = std::min(n, pos - at);
      d.audioOnly = at < pos;
      io::ReadResult r =
          vobs->ReadAt(std::span(buf.data(), size_t(n * dvd::kSectorSize)), s * dvd::kSectorSize);
      const int64_t whole = static_cast<int64_t>(r.n) / dvd::kSectorSize;
      // A read error inside the title ends the read quietly, after the whole
      // sectors it brought; one ahead of pos only costs the lead.
      if (whole == 0 && at < pos) {
        d.flush();  // what the lead gathered does not join what follows the gap
        s += pos - at;
        continue;
      }
      if (whole == 0) return Ok();
      for (int64_t k = 0; k < whole; ++k) {
        bytes sector(buf.data() + k * dvd::kSectorSize, size_t(dvd::kSectorSize));
        if (auto nav = navTimes(sector)) {
          if (d.stopped || !onCluster(d.timeline(nav->start), dvd::kSectorSize)) {
            d.flush();
            return Ok();
          }
        }
        d.pack(sector);
        if (d.stopped) return Ok();
      }
      s += whole;
    }
    const auto next = std::next(c);
    d.flush(next != cells.end() && next->cell.First == c->cell.Last + 1);
    if (d.stopped) return Ok();
  }
  return Ok();
}

int64_t demuxer::timeline(int64_t pts) const {
  const int64_t start = roundTicks(cell_.cell.Start * 1e6);
  const int64_t scaled =
      static_cast<int64_t>(static_cast<uint64_t>(wrapSub(pts, cell_.ptsBase)) * 100);
  return wrapAdd(start, scaled / 9);
}

void demuxer::send(Frame f) {
  if (stopped) return;
  if (!onFrame_(std::move(f))) stopped = true;
}

void demuxer::pack(bytes s) {
  size_t i = afterPackHeader(s);
  if (i == 0) return;
  while (i + 6 <= s.size() && !stopped) {
    if (!startCode(s, i)) return;
    const uint8_t id = s[i + 3];
    const size_t len = size_t(s[i + 4]) << 8 | s[i + 5];
    const size_t end = std::min(i + 6 + len, s.size());
    const size_t next = i + 6 + len;
    if (id < 0xBA || id == 0xBB || id == 0xBE || id == 0xBF) {
      i = next;
      continue;
    }
    if (i + 9 > end || i + 9 + s[i + 8] > end) return;
    const uint8_t flags = s[i + 7];
    const size_t headerLength = s[i + 8];
    int64_t pts = -1;
    if ((flags & 0x80) && headerLength >= 5) {
      const uint8_t* p = &s[i + 9];
      pts = int64_t(p[0] >> 1 & 7) << 30 | int64_t(p[1]) << 22 | int64_t(p[2] >> 1) << 15 |
            int64_t(p[3]) << 7 | int64_t(p[4] >> 1);
    }
    bytes payload = s.subspan(i + 9 + headerLength, end - (i + 9 + headerLength));
    if (id == 0xE0) {
      if (!audioOnly) videoData(payload, pts);
    } else if (id == 0xBD && !payload.empty()) {
      const uint8_t sub = payload[0];
      if (sub >= 0x20 && sub <= 0x3F) {
        auto it = audioOnly ? title_.subs.end() : title_.subs.find(sub);
        if (it != title_.subs.end()) {
          spuData(it->second, payload.subspan(1), pts);
        }
      } else if (sub >= 0x80 && sub <= 0x87 && payload.size() > 3) {
        if (auto it = title_.audio.find(sub); it != title_.audio.end()) {
          ac3Data(it->second, payload.subspan(4), int(payload[2]) << 8 | payload[3], pts);
        }
      }
    }
    i = next;
  }
}

void demuxer::videoData(bytes payload, int64_t pts) {
  if (pts >= 0) {
    const size_t at = es_.size();
    if (!marks_.empty() && marks_.back().at == at) {
      marks_.back().pts = pts;
    } else {
      marks_.push_back({at, pts});
    }
  }
  es_.insert(es_.end(), payload.begin(), payload.end());
  splitPictures(false);
  // A stream that never starts a picture would otherwise pile up in memory.
  if (es_.size() > kMaxVideoBuffer) resetVideo();
}

void demuxer::resetVideo() {
  es_.clear();
  marks_.clear();
  scanPos_ = 0;
  picStart_ = -1;
  picPTS_ = -1;
}

void demuxer::splitPictures(bool final) {
  size_t u = 0;
  size_t i = scanPos_;
  auto deliver = [&](size_t to) {
    picture(bytes(es_.data() + u, to - u), size_t(picStart_) - u, picPTS_);
  };
  while (i + 4 <= es_.size()) {
    if (es_[i] != 0 || es_[i + 1] != 0 || es_[i + 2] != 1) {
      ++i;
      continue;
    }
    const uint8_t code = es_[i + 3];
    if (code == 0x00) {
      if (picStart_ >= 0) {
        deliver(i);
        u = i;
      }
      picPTS_ = -1;
      size_t used = 0;
      while (used < marks_.size() && marks_[used].at <= i) picPTS_ = marks_[used++].pts;
      marks_.erase(marks_.begin(), marks_.begin() + used);
      picStart_ = int64_t(i);
    } else if (code == 0xB3 || code == 0xB8) {
      if (picStart_ >= 0) {
        deliver(i);
        picStart_ = -1;
        u = i;
      }
    }
    i += 4;
  }
  scanPos_ = i;
  if (final && picStart_ >= 0) {
    deliver(es_.size());
    u = es_.size();
    picStart_ = -1;
  }
  if (u == 0) return;
  es_.erase(es_.begin(), es_.begin() + u);
  scanPos_ = scanPos_ > u ? scanPos_ - u : 0;
  if (picStart_ >= 0) picStart_ -= int64_t(u);
  for (ptsMark& m : marks_) m.at = m.at > u ? m.at - u : 0;
}

void demuxer::picture(bytes unit, size_t at, int64_t pts) {
  if (unit.size() < at + 6) return;
  if (auto seq = sequenceHeader(unit)) sequence_ = std::move(seq);
  bool opensGOP = false;
  for (size_t i = 0; i + 4 <= at; ++i) {
    if (startCode(unit, i) && (unit[i + 3] == 0xB8 || unit[i + 3] == 0xB3)) {
      opensGOP = true;
      break;
    }
  }
  const int tref = int(unit[at + 4]) << 2 | unit[at + 5] >> 6;
  const int kind = unit[at + 5] >> 3 & 7;
  int structure = 3;
  int fields = 2;
  if (auto ext = pictureCodingExtension(unit.subspan(at))) {
    structure = ext->structure;
    if (sequence_ && !sequence_->progressive && ext->repeatFirstField) fields = 3;
  }
  if (opensGOP && !pictures_.empty()) flushGOP();
  const bool field = structure == 1 || structure == 2;
  if (field && !pictures_.empty()) {
    pendingPicture& last = pictures_.back();
    if (last.tref == tref && last.fields == 1 && !last.second) {
      last.data.insert(last.data.end(), unit.begin(), unit.end());
      last.fields = 2;
      last.second = true;
      gopBytes_ += unit.size();
      if (gopBytes_ > kMaxGOPBytes) {
        pictures_.clear();
        gopBytes_ = 0;
      }
      return;
    }
  }
  pendingPicture p;
  p.data.assign(unit.begin(), unit.end());
  p.tref = tref;
  p.kind = kind;
  p.fields = field ? 1 : fields;
  p.pts = pts;
  gopBytes_ += unit.size();
  pictures_.push_back(std::move(p));
  // A GOP that never ends would otherwise pile up in memory.
  if (gopBytes_ > kMaxGOPBytes) {
    pictures_.clear();
    gopBytes_ = 0;
  }
}

void demuxer::flushGOP() {
  std::vector<pendingPicture> pics = std::move(pictures_);
  pictures_.clear();
  gopBytes_ = 0;
  if (pics.empty()) return;
  const double period = sequence_ ? 90000 * sequence_->frameDuration : 3600;
  std::vector<size_t> order(pics.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return pics[a].tref < pics[b].tref; });
  std::vector<double> offset(pics.size());
  double sum = 0;
  for (size_t i : order) {
    offset[i] = sum;
    sum += pics[i].fields * period / 2;
  }
  double base = 0;
  bool timed = false;
  for (size_t i = 0; i < pics.size(); ++i) {
    if (pics[i].pts >= 0) {
      base = double(pics[i].pts) - offset[i];
      timed = true;
      break;
    }
  }
  if (!timed) {
    // Without a time of its own a GOP continues the previous one of the cell.
    if (nextGOP_ < 0) return;
    base = double(nextGOP_);
  }
  nextGOP_ = static_cast<int64_t>(std::trunc(std::clamp(base + sum, -9.2e18, 9.2e18)));
  for (size_t i = 0; i < pics.size(); ++i) {
    Frame f;
    f.Track = 1;
    f.PTS = timeline(roundTicks(base + offset[i]));
    f.Key = i == 0 && pics[i].kind == 1;
    f.Duration = static_cast<int64_t>(std::trunc(pics[i].fields * period / 2 * 100 / 9));
    f.Data = std::move(pics[i].data);
    send(std::move(f));
  }
}

void demuxer::ac3Data(uint64_t track, bytes payload, int pointer, int64_t pts) {
  esBuffer& b = ac3_[track];
  if (pts >= 0 && pointer > 0) {
    b.ptsAt = b.data.size() + size_t(pointer) - 1;
    b.ptsVal = pts;
  }
  b.data.insert(b.data.end(), payload.begin(), payload.end());
  size_t i = 0;
  // A sync word is judged once its whole header is in: one cut short by the
  // end of a packet would read as damaged and its frame be lost.
  while (i + kDolbyHeaderBytes <= b.data.size()) {
    if (b.data[i] != 0x0B || b.data[i + 1] != 0x77) {
      ++i;
      continue;
    }
    bool ok = false;
    const bytes rest(b.data.data() + i, b.data.size() - i);
    const dolbyHeader h = parseDolby(rest, &ok);
    if (!ok || h.size <= 0) {
      ++i;
      continue;
    }
    if (size_t(h.size) > rest.size()) break;
    if (b.ptsVal >= 0 && i >= b.ptsAt) {
      b.nextPTS = b.ptsVal;
      b.ptsVal = -1;
    }
    const int rate = h.fscod == 0 ? 48000 : h.fscod == 1 ? 44100 : 32000;
    const int64_t period = 138240000 / rate;
    if (b.nextPTS >= 0) {
      Frame f;
      f.Track = track;
      f.PTS = timeline(b.nextPTS);
      f.Key = true;
      f.Duration = period * 100 / 9;
      f.Data.assign(rest.begin(), rest.begin() + h.size);
      send(std::move(f));
      b.nextPTS = wrapAdd(b.nextPTS, period);
    }
    i += size_t(h.size);
  }
  b.data.erase(b.data.begin(), b.data.begin() + i);
  b.ptsAt = b.ptsAt > i ? b.ptsAt - i : 0;
}

void demuxer::spuData(uint64_t track, bytes payload, int64_t pts) {
  spuBuffer& b = spu_[track];
  if (b.data.empty()) {
    if (payload.size() < 2 || pts < 0) return;
    b.size = size_t(payload[0]) << 8 | payload[1];
    // A subpicture of size 0 would never complete and only gather bytes.
    if (b.size == 0) return;
    b.pts = pts;
  }
  b.data.insert(b.data.end(), payload.begin(), payload.end());
  if (b.data.size() >= b.size) {
    Frame f;
    f.Track = track;
    f.PTS = timeline(b.pts);
    f.Key = true;
    f.Duration = -1;
    b.data.resize(b.size);
    f.Data = std::move(b.data);
    b.data.clear();
    send(std::move(f));
  }
}

void demuxer::flush(bool audioContinues) {
  splitPictures(true);
  flushGOP();
  resetVideo();
  if (!audioContinues) {
    for (auto& [n, b] : ac3_) b = esBuffer{};
  }
  for (auto& [n, b] : spu_) b = spuBuffer{};
  nextGOP_ = -1;
}

}  // namespace sumbra::hls
