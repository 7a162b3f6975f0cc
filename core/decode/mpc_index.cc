// The indexes of the Musepack decoder: SV7 frames and SV8 audio packets,
// extended on demand, with the searches that find the stream again after
// damage and estimate how many frames or blocks were lost there.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/decode/fault.h"
#include "core/decode/mpc.h"

namespace sumbra::decode {

namespace {

// SV7 frame lengths in bits that a frame may have.
constexpr uint32_t kMinFrameBits = 8;
constexpr uint32_t kMaxFrameBits = 40000;
constexpr int kLenBits = 20;
// How far the SV7 search looks, and the bits beyond it that its candidates'
// frames (and the frames after them) may need.
constexpr int64_t kSearchBits = 160000;
constexpr int64_t kSearchSpare = 80064;
// A candidate near the end needs no frame after it.
constexpr int64_t kEndSlack = 64;
// endsWithSE looks this far back from the end of the file.
constexpr int64_t kTailBytes = 1048576;

bool UpperKey(uint8_t c) { return c >= 'A' && c <= 'Z'; }

bool KnownKey(const mpcPacket& p) {
  static constexpr const char* kKeys[] = {"AP", "CT", "EI", "RG", "SE", "SH", "SO", "ST"};
  return std::any_of(std::begin(kKeys), std::end(kKeys), [&](const char* k) { return p.is(k); });
}

}  // namespace

void mpcDecoder::sv7bytes(int64_t o, int64_t n, std::vector<uint8_t>& out) {
  const int64_t a = o & ~int64_t(3);
  const int64_t b = (o + n + 3) & ~int64_t(3);
  out.assign(size_t(b - a), 0);
  auto v = src.get(base7 + a, b - a);
  std::memcpy(out.data(), v.data(), v.size());
  for (size_t i = 0; i + 4 <= out.size(); i += 4) {
    std::swap(out[i], out[i + 3]);
    std::swap(out[i + 1], out[i + 2]);
  }
  out.erase(out.begin(), out.begin() + (o - a));
  out.resize(size_t(n));
}

uint32_t mpcDecoder::len7(int64_t p) {
  sv7bytes(p / 8, 4, tmp);
  mpcBits r(tmp, p % 8);
  return r.read(kLenBits);
}

std::optional<int64_t> mpcDecoder::check7(int64_t i, std::span<const uint8_t> rg,
                                          int64_t regionAt) {
  mpcBits r(rg, i - 8 * regionAt);
  uint32_t L = r.read(kLenBits);
  if (L < kMinFrameBits || L > kMaxFrameBits || i + kLenBits + L > end7) return std::nullopt;
  scratchParse.clear();
  mpcRand fresh;
  const int64_t start = r.pos;
  bool ok = mpcParseSV7(r, scratchParse, scratchFrame, fresh, maxBand, msOn);
  if (!ok || r.bad || r.overrun() || r.pos - start != L) return std::nullopt;
  return i + kLenBits + L;
}

void mpcDecoder::locate7(int64_t k) {
  while (k >= int64_t(pos7.size()) && int64_t(pos7.size()) < frames && !chainEnd7) {
    const uint32_t L = len7(cur7);
    const bool pastEnd = cur7 + kLenBits + L > end7;
    if (pastEnd && int64_t(pos7.size()) + 1 == frames) {
      chainEnd7 = true;  // the last frame is cut short: it is not played
      break;
    }
    if (!pastEnd && L >= kMinFrameBits && L <= kMaxFrameBits) {
      pos7.push_back(cur7);
      cur7 += kLenBits + L;
      continue;
    }
    // Find the stream again: the first position whose frame parses, and
    // whose next frame parses too (or which ends near the end of the file).
    const int64_t lo = cur7 + 1;
    const int64_t hi = std::min(end7 - kLenBits, cur7 + kSearchBits);
    std::optional<int64_t> found;
    if (lo < hi) {
      const int64_t at = lo / 8;
      std::vector<uint8_t> rg;
      sv7bytes(at, (hi + kSearchSpare) / 8 + 1 - at, rg);
      for (int64_t i = lo; i < hi; i++) {
        auto e = check7(i, rg, at);
        if (!e) continue;
        if (*e >= end7 - kEndSlack || check7(*e, rg, at)) {
          found = i;
          break;
        }
      }
    }
    if (!found) {
      chainEnd7 = true;
      break;
    }
    int64_t lost = 1;
    if (avgBits7 > 0) lost = std::max<int64_t>(1, std::llround(double(*found - cur7) / avgBits7));
    lost = std::min(lost, frames - int64_t(pos7.size()));
    pos7.insert(pos7.end(), size_t(lost), -1);
    cur7 = *found;
  }
}

bool mpcDecoder::next7() {
  if (fi >= frames) {
    ended = true;
    return false;
  }
  locate7(fi);
  if (int64_t(pos7.size()) <= fi) return false;
  const int64_t p = At(pos7, fi);
  fi++;
  if (p < 0) {
    std::memset(y, 0, sizeof(y));
    return true;
  }
  const uint32_t L = len7(p);
  const int64_t at = p / 8;
  sv7bytes(at, (p + kLenBits + L + 7) / 8 - at, tmp);
  mpcBits r(tmp, p - 8 * at + kLenBits);
  const int64_t start = r.pos;
  const mpcParse saved = parse;
  bool ok = mpcParseSV7(r, parse, frame, rnd, maxBand, msOn);
  if (ok && !r.bad && !r.overrun() && r.pos - start == L) {
    mpcRequant(parse, frame, maxBand, y);
  } else {
    parse = saved;
    std::memset(y, 0, sizeof(y));
  }
  return true;
}

std::optional<mpcPacket> mpcDecoder::pktHeader(int64_t offset) {
  auto b = src.get(offset, 12);
  if (b.size() < 3 || !UpperKey(b[0]) || !UpperKey(b[1])) return std::nullopt;
  mpcPacket p{{char(b[0]), char(b[1])}, 0, 0};
  for (size_t i = 2; i < b.size() && i < 11; i++) {
    p.size = (p.size << 7) | (b[i] & 0x7F);
    if (!(b[i] & 0x80)) {
      p.hlen = int(i + 1);
      break;
    }
  }
  if (p.hlen == 0 || p.size < p.hlen) return std::nullopt;
  return p;
}

bool mpcDecoder::endsWithSE(int64_t offset) {
  const int64_t from = std::max(offset + 1, src.size - kTailBytes);
  if (from >= src.size) return false;
  auto b = src.get(from, src.size - from);
  static constexpr uint8_t kSE[3] = {'S', 'E', 3};
  return std::search(b.begin(), b.end(), std::begin(kSE), std::end(kSE)) != b.end();
}

void mpcDecoder::locate8(int64_t k) {
  const int64_t limit = (int64_t(1) << blockPwr) * 8192 + 64;
  // A header as the index takes it: an audio packet above the limit is no
  // audio packet.
  auto header = [&](int64_t o) -> std::optional<mpcPacket> {
    auto h = pktHeader(o);
    if (h && h->is("AP") && h->size > limit) return std::nullopt;
    return h;
  };
  while (k >= int64_t(ap.size()) && !done8) {
    if (auto h = header(scan8)) {
      if (h->size <= src.size - scan8) {
        if (h->is("AP")) ap.push_back(scan8);
        if (h->is("SE")) done8 = true;
        scan8 += h->size;
        continue;
      }
      if (h->is("AP")) {
        ap.push_back(scan8);
        (endsWithSE(scan8) ? apShort : apTrunc) = int64_t(ap.size()) - 1;
      }
      done8 = true;
      continue;
    }
    if (scan8 >= src.size) {
      done8 = true;
      continue;
    }
    // Find the stream again: "AP" with a sound header whose packet fits in
    // the file and is followed by a known packet or by the end of the file.
    auto good = [&](int64_t i) {
      auto h = header(i);
      if (!h || !h->is("AP") || h->size > src.size - i) return false;
      if (i + h->size == src.size) return true;
      auto n = header(i + h->size);
      return n.has_value() && KnownKey(*n);
    };
    std::optional<int64_t> found;
    for (int64_t i = scan8 + 1; i + 3 <= src.size && !found;) {
      auto chunk = src.get(i, mpcSrc::kWindow);
      if (chunk.size() < 2) break;
      const uint8_t* p = chunk.data();
      size_t j = 0;
      bool candidate = false;
      for (; j + 1 < chunk.size(); j++) {
        if (p[j] == 'A' && p[j + 1] == 'P') {
          candidate = true;
          break;
        }
      }
      if (!candidate) {
        i += int64_t(chunk.size()) - 1;
        continue;
      }
      const int64_t at = i + int64_t(j);
      if (at + 3 > src.size) break;
      if (good(at)) found = at;
      i = at + 1;
    }
    if (!found) {
      done8 = true;
      continue;
    }
    const int64_t per = int64_t(1) << blockPwr;
    const int64_t blocks = (frames + per - 1) / per;
    int64_t lost = 1;
    if (blocks > 0) {
      const double blockBytes = double(src.size - firstAP) / double(blocks);
      lost = std::max<int64_t>(1, std::llround(double(*found - scan8) / blockBytes));
      lost = std::min(lost, std::max<int64_t>(1, blocks - int64_t(ap.size())));
    }
    ap.insert(ap.end(), size_t(lost), -1);
    scan8 = *found;
  }
}

bool mpcDecoder::openBlock8(int64_t k) {
  locate8(k);
  if (int64_t(ap.size()) <= k) return false;
  const int64_t per = int64_t(1) << blockPwr;
  blk = k;
  whole = false;
  pktLeft = std::max<int64_t>(0, std::min(per, frames - k * per));
  pktKey = true;
  pktSilence = false;
  const int64_t at = At(ap, k);
  auto h = at >= 0 && k != apShort ? pktHeader(at) : std::nullopt;
  if (!h) {
    pktSilence = true;
    return true;
  }
  auto payload = src.get(at + h->hlen, h->size - h->hlen);
  pkt.assign(payload.begin(), payload.end());
  if (k != apTrunc && pktLeft <= kWholeBlock) return parseWhole8();
  if (k != apTrunc) {
    // The whole block must parse before any of it plays.
    scratchParse.clear();
    mpcRand fresh;
    mpcBits r(pkt);
    bool ok = true;
    for (int64_t f = 0; f < pktLeft && ok; f++) {
      ok = mpcParseSV8(r, scratchParse, scratchFrame, fresh, maxBand, msOn, f == 0) && !r.bad &&
           !r.overrun();
    }
    if (ok && pktLeft == per && r.bits() - r.pos > 7) ok = false;
    if (!ok) {
      pktSilence = true;
      return true;
    }
  }
  pktBits = mpcBits(pkt);
  return true;
}

// The same test as the fresh-state parse of openBlock8: frames of a block
// depend only on the block (its first frame codes everything absolutely), so
// the verdict is the same; only the noise differs, and that is the decoder's
// own, as the frames need it.
bool mpcDecoder::parseWhole8() {
  const int64_t per = int64_t(1) << blockPwr;
  const size_t n = size_t(pktLeft);
  const mpcParse savedParse = parse;
  const mpcRand savedRnd = rnd;
  wholeParse.resize(n);
  wholeFrame.resize(n);
  wholeRnd.resize(n + 1);
  mpcBits r(pkt);
  bool ok = true;
  for (size_t f = 0; f < n && ok; f++) {
    wholeRnd[f] = rnd;
    ok = mpcParseSV8(r, parse, wholeFrame[f], rnd, maxBand, msOn, f == 0) && !r.bad && !r.overrun();
    wholeParse[f] = parse;
  }
  if (ok && pktLeft == per && r.bits() - r.pos > 7) ok = false;
  if (!ok) {
    parse = savedParse;
    rnd = savedRnd;
    pktSilence = true;
    return true;
  }
  wholeRnd[n] = rnd;
  whole = true;
  wholeAt = 0;
  return true;
}

bool mpcDecoder::next8() {
  while (fi < frames) {
    if (pktLeft > 0) {
      fi++;
      pktLeft--;
      const bool key = pktKey;
      pktKey = false;
      if (whole) {
        const size_t f = wholeAt++;
        mpcRequant(At(wholeParse, f), At(wholeFrame, f), maxBand, y);
        return true;
      }
      if (!pktSilence) {
        bool ok = mpcParseSV8(pktBits, parse, frame, rnd, maxBand, msOn, key) && !pktBits.bad &&
                  !pktBits.overrun();
        if (ok) {
          mpcRequant(parse, frame, maxBand, y);
          return true;
        }
        if (blk == apTrunc) return false;  // the stream ends inside the cut packet
        pktSilence = true;
      }
      std::memset(y, 0, sizeof(y));
      return true;
    }
    if (!openBlock8(fi >> blockPwr)) return false;
    if (pktLeft == 0) break;
  }
  ended = true;
  return false;
}

}  // namespace sumbra::decode
