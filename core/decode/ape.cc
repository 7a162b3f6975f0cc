#include "core/decode/ape.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "core/base/bytes.h"
#include "core/decode/fault.h"
#include "core/decode/registry.h"
#include "core/decode/workers.h"

namespace sumbra::decode {
namespace {

// Sample frames per slice of a trial decode.
constexpr size_t kTrialSlice = 4096;
// Failures in a row after which a resynchronisation is tried (besides every
// multiple of 16).
constexpr int64_t kResyncRuns[] = {2, 4};
// Bytes read beyond a frame's end, for the coder's look-ahead.
constexpr int64_t kReadSlack = 16;

const Error& ClosedError() {
  static const Error e = Error::Plain("decode: APE, décodeur fermé");
  return e;
}

int64_t FloorMod4(int64_t v) { return ((v % 4) + 4) % 4; }

template <bool kTwo, bool k3990>
size_t Residuals(apeRange& rc, apeRice& ry, apeRice& rx, int version, int32_t* ey, int32_t* ex,
                 size_t from, size_t to, std::optional<size_t>& overrunPos, bool& stopped) {
  for (size_t d = from; d < to; ++d) {
    if constexpr (k3990) {
      ey[d] = rc.value3990(ry);
      if constexpr (kTwo) ex[d] = rc.value3990(rx);
    } else {
      ey[d] = rc.value3900(ry, version);
      if constexpr (kTwo) ex[d] = rc.value3900(rx, version);
    }
    if (rc.over && !overrunPos) overrunPos = d;
    if (rc.bad || rc.pastBuffer()) [[unlikely]] {
      stopped = true;
      return d;
    }
  }
  return to;
}

}  // namespace

apeDecoder::apeDecoder(std::unique_ptr<io::ReadableFile> file, int64_t file_size, apeHeader header)
    : f(std::move(file)), fileSize(file_size), h(std::move(header)) {
  nnY = apeFilters(h.level, h.version);
  if (h.channels == 2) nnX = apeFilters(h.level, h.version);
}

int64_t apeDecoder::frameLen(int64_t k) const {
  return k == h.totalFrames - 1 ? h.finalBlocks : h.bpf;
}

int64_t apeDecoder::shiftFor(int64_t k) const {
  int64_t s = 0;
  for (const apeShift& r : shifts) {
    if (r.frame > k) break;
    s = r.shift;
  }
  return s;
}

void apeDecoder::grow(std::vector<int32_t>& v, size_t n) {
  if (v.size() < n) v.resize(n);
}

size_t apeDecoder::decodeResiduals(size_t from, size_t to, bool two,
                                   std::optional<size_t>& overrunPos, bool& stopped) {
  int32_t* y = ey.data();
  int32_t* x = ex.data();
  if (h.version >= 3990) {
    return two ? Residuals<true, true>(rc, riceY, riceX, h.version, y, x, from, to, overrunPos,
                                       stopped)
               : Residuals<false, true>(rc, riceY, riceX, h.version, y, x, from, to, overrunPos,
                                        stopped);
  }
  return two ? Residuals<true, false>(rc, riceY, riceX, h.version, y, x, from, to, overrunPos,
                                      stopped)
             : Residuals<false, false>(rc, riceY, riceX, h.version, y, x, from, to, overrunPos,
                                       stopped);
}

void apeDecoder::filterChannels(size_t from, size_t to, bool two, bool allowWorker) {
  // Each filter is cleared before a frame's first values, then run in place
  // over the channel's residuals.
  auto run = [from, to](std::vector<apeNN>& cascade, std::vector<int32_t>& v) {
    for (apeNN& nn : cascade) {
      if (from == 0) nn.reset();
      nn.decode(Slice(std::span(v), from, to - from));
    }
  };
  if (two && allowWorker && !nnX.empty() && int64_t(to - from) >= workerMin) {
    // The worker touches only nnX and ex.
    ++workerRuns;
    WorkerBatch batch;
    batch.Start([&] {
      if (testHook) testHook("worker");
      run(nnX, ex);
    });
    run(nnY, ey);
    batch.Wait();
    return;
  }
  run(nnY, ey);
  if (two) run(nnX, ex);
}

bool apeDecoder::crcOK(std::span<const int32_t> values, uint32_t stored) {
  const size_t width = size_t(h.bits / 8);
  crcBuf.resize(std::max(crcBuf.size(), values.size() * width));
  auto check = [&](bool little) {
    uint8_t* p = crcBuf.data();
    for (int32_t v : values) {
      uint32_t u = uint32_t(v);
      if (width == 1) {
        *p++ = little ? uint8_t(u + 128) : uint8_t(u);
      } else if (width == 2) {
        little ? StoreU16le(p, uint16_t(u)) : StoreU16be(p, uint16_t(u));
        p += 2;
      } else {
        for (size_t b = 0; b < 3; ++b) p[b] = uint8_t(u >> (little ? 8 * b : 16 - 8 * b));
        p += 3;
      }
    }
    uLong crc = crc32(0, crcBuf.data(), uInt(values.size() * width));
    return (uint32_t(crc) >> 1) == stored;
  };
  return check(true) || check(false);
}

Result<apeDecoder::Outcome> apeDecoder::decodeFrame(int64_t k, int64_t s, std::vector<int32_t>& dst,
                                                    bool trial) {
  if (testHook) testHook("frame");
  const int64_t at = At(h.seek, k);
  if (at < 0) return Outcome{k > h.lastKnown ? Kind::kPastEnd : Kind::kDamaged};
  const int64_t start = at + s;
  if (start >= fileSize) return Outcome{Kind::kPastEnd};
  if (start < 0) return Outcome{Kind::kDamaged};

  int64_t end = -1;
  for (int64_t j = k + 1; j <= k + 8 && j < h.totalFrames; ++j) {
    if (h.seek[size_t(j)] > at) {
      end = h.seek[size_t(j)] + s;
      break;
    }
  }
  if (end < 0) end = h.dataEnd >= 0 ? h.dataEnd + s : fileSize;
  end = std::min(std::max(end, start + 8), start + h.maxSpan);

  // Frames are streams of 32-bit little-endian words aligned on the origin.
  const int64_t g = FloorMod4(at - h.origin);
  const int64_t aligned = start - g;
  if (aligned < 0) return Outcome{Kind::kDamaged};
  const size_t readLen = size_t((end - aligned + 3) / 4 * 4 + kReadSlack);
  if (raw.size() < readLen) raw.resize(readLen);
  if (logic.size() < readLen) logic.resize(readLen);
  io::ReadResult r = f->ReadAt(std::span(raw).first(readLen), aligned);
  if (r.err && !Is(r.err, io::Eof())) return r.err;
  std::fill(raw.begin() + int64_t(std::min(r.n, readLen)), raw.begin() + int64_t(readLen), 0);
  const bool mayEndEarly = aligned + int64_t(readLen) > fileSize &&
                           (h.dataEnd < 0 || fileSize < h.dataEnd + s || k == h.totalFrames - 1);
  const int64_t avail = std::min<int64_t>(int64_t(r.n), fileSize - aligned) / 4 * 4 - g;
  if (avail < 8) return Outcome{Kind::kCutShort, 0};

  for (size_t i = 0; i < readLen; i += 4) StoreU32be(&logic[i], LoadU32le(&raw[i]));
  std::span<const uint8_t> frame =
      Slice(std::span<const uint8_t>(logic), size_t(g), readLen - size_t(g));
  const uint32_t crcWord = LoadU32be(frame.data());
  uint32_t codes = 0;
  size_t head = 4;
  if (crcWord & 0x80000000u) {
    codes = LoadU32be(frame.data() + 4);
    head = 8;
  }
  const int ch = h.channels;
  const size_t n = size_t(frameLen(k));
  if (dst.size() < n * size_t(ch)) return Outcome{Kind::kDamaged};

  riceY.reset();
  riceX.reset();
  rc.start(frame.subspan(head), size_t(avail) - head);
  std::optional<size_t> overrunPos;
  if (rc.over) overrunPos = 0;

  const bool silent = ch == 1 ? (codes & 1) != 0 : (codes & 3) == 3;
  const bool two = ch == 2 && (codes & 4) == 0;
  const apeLayout layout = ch == 1 ? apeLayout::kMono
                           : two   ? apeLayout::kStereo
                                   : apeLayout::kPseudoStereo;
  size_t recon = 0;
  if (silent) {
    std::fill(dst.begin(), dst.begin() + int64_t(n) * ch, 0);
    recon = n;
  } else {
    grow(ey, n);
    if (two) grow(ex, n);
    predY.reset();
    predX.reset();
    const size_t slice = trial ? kTrialSlice : n;
    for (size_t from = 0; from < n; from += slice) {
      const size_t to = std::min(n, from + slice);
      bool stopped = false;
      const size_t got = decodeResiduals(from, to, two, overrunPos, stopped);
      if (stopped && !(overrunPos && mayEndEarly)) return Outcome{Kind::kDamaged};
      filterChannels(from, got, two, !trial);
      recon = apeReconstruct(layout, h.bits, ey, ex, from, got, predY, predX, dst);
      if (recon < to) break;
    }
  }
  if (recon == n && crcOK(std::span(dst).first(n * size_t(ch)), crcWord & 0x7FFFFFFFu)) {
    return Outcome{Kind::kDecoded};
  }
  if (overrunPos && mayEndEarly) {
    return Outcome{Kind::kCutShort, int64_t(std::min(recon, *overrunPos))};
  }
  return Outcome{Kind::kDamaged};
}

Result<bool> apeDecoder::decodes(int64_t k, int64_t s) {
  grow(tmp, size_t(frameLen(k)) * size_t(h.channels));
  auto r = decodeFrame(k, s, tmp, true);
  if (!r) return r.error();
  return r->kind == Kind::kDecoded;
}

Result<std::optional<apeShift>> apeDecoder::resync(int64_t k, int64_t s) {
  const int64_t last = h.totalFrames - 1;
  for (int64_t j = k; j <= k + 2 && j <= last; ++j) {
    if (h.seek[size_t(j)] < 0) continue;
    // Each candidate once, in order; s has already failed for frame k.
    std::vector<int64_t> tried, order;
    if (j == k) tried.push_back(s);
    auto add = [&](int64_t t) {
      if (std::find(tried.begin(), tried.end(), t) != tried.end()) return;
      tried.push_back(t);
      order.push_back(t);
    };
    add(s);
    const int64_t lo = std::max<int64_t>(0, j - 4), hi = std::min(last, j + 4);
    for (int64_t a = lo; a <= hi; ++a) {
      for (int64_t b = lo; b <= hi; ++b) {
        if (a == b || h.seek[size_t(a)] < 0 || h.seek[size_t(b)] < 0) continue;
        add(s + h.seek[size_t(a)] - h.seek[size_t(b)]);
      }
    }
    for (int64_t d = -8; d <= 8; ++d) add(s + d);
    // Frames follow each other in the file: a shift that puts frame j at or
    // before the start of the frame before it would take that frame's audio
    // again (frames of equal length decode from each other's bytes).
    const int64_t prev = j > 0 && h.seek[size_t(j - 1)] >= 0
                             ? h.seek[size_t(j - 1)] + shiftFor(j - 1)
                             : std::numeric_limits<int64_t>::min();
    for (int64_t t : order) {
      if (h.seek[size_t(j)] + t <= prev) continue;
      auto ok = decodes(j, t);
      if (!ok) return ok.error();
      if (!*ok) continue;
      if (j < last) {
        auto ok2 = decodes(j + 1, t);
        if (!ok2) return ok2.error();
        if (!*ok2) continue;
      }
      return std::optional<apeShift>(apeShift{j, t});
    }
  }
  return std::optional<apeShift>();
}

Result<bool> apeDecoder::anyFrameDecodes() {
  for (int64_t q = 1; q <= 3; ++q) {
    const int64_t j = h.totalFrames * q / 4;
    if (j < next) continue;
    auto ok = decodes(j, shiftFor(j));
    if (!ok) return ok.error();
    if (*ok) return true;
  }
  return false;
}

Status apeDecoder::decodeOrConceal(int64_t k) {
  const int64_t s = shiftFor(k);
  auto r = decodeFrame(k, s, out, false);
  if (!r) return r.error();
  if (r->kind == Kind::kDecoded) {
    ++okFrames;
    failRun = 0;
    return Ok();
  }
  ++failRun;
  const bool ended = r->kind == Kind::kPastEnd || r->kind == Kind::kCutShort;
  std::optional<apeShift> found;
  if (ended || std::ranges::find(kResyncRuns, failRun) != std::end(kResyncRuns) ||
      failRun % 16 == 0) {
    auto rs = resync(k, s);
    if (!rs) return rs.error();
    found = *rs;
  }
  if (found) {
    std::erase_if(shifts, [&](const apeShift& x) { return x.frame >= found->frame; });
    shifts.push_back(*found);
    if (found->frame == k) {
      auto again = decodeFrame(k, found->shift, out, false);
      if (!again) return again.error();
      if (again->kind == Kind::kDecoded) {
        ++okFrames;
        failRun = 0;
        return Ok();
      }
    }
  } else if (ended) {
    // The stream ends after the good sample frames of this one.
    stopAt = readPos + r->good;
    if (r->good == 0) return io::Eof();
    return Ok();
  }
  ++badFrames;
  if (okFrames == 0 && badFrames >= 3) {
    auto any = anyFrameDecodes();
    if (!any) return any.error();
    if (!*any) {
      err = apeErr("aucune trame décodable (CRC faux partout)");
      return err;
    }
  }
  // Silence of the frame's full length keeps the timeline in place.
  std::fill(out.begin(), out.begin() + frameLen(k) * h.channels, 0);
  return Ok();
}

Status apeDecoder::fill() {
  if (next >= h.totalFrames || (stopAt >= 0 && readPos >= stopAt)) return io::Eof();
  const int64_t k = next++;
  outLen = frameLen(k);
  outPos = 0;
  grow(out, size_t(outLen) * size_t(h.channels));
  Status st = decodeOrConceal(k);
  if (!st && !Is(st.error(), io::Eof()) && !err) {
    // A read failure of the file: nothing of this frame is delivered, and
    // the next call tries it again.
    next = k;
    outLen = outPos = 0;
  }
  return st;
}

ReadResult apeDecoder::readFrames(std::span<int32_t> dst) {
  const int ch = h.channels;
  const int64_t wanted = int64_t(dst.size()) / ch;
  int64_t done = 0;
  while (done < wanted) {
    if (outPos >= outLen) {
      Status st = fill();
      if (!st) {
        if (Is(st.error(), io::Eof()) && done > 0) break;
        return {size_t(done * ch), st.error()};
      }
      continue;
    }
    int64_t m = std::min(outLen - outPos, wanted - done);
    if (stopAt >= 0) m = std::min(m, stopAt - readPos);
    if (m <= 0) {
      outPos = outLen;
      continue;
    }
    std::span<const int32_t> src =
        Slice(std::span<const int32_t>(out), size_t(outPos * ch), size_t(m * ch));
    std::span<int32_t> to = Slice(dst, size_t(done * ch), size_t(m * ch));
    if (h.bits == 8) {
      std::transform(src.begin(), src.end(), to.begin(), [](int32_t v) { return v * 256; });
    } else {
      std::copy(src.begin(), src.end(), to.begin());
    }
    outPos += m;
    readPos += m;
    done += m;
  }
  return {size_t(done * ch), Error()};
}

ReadResult apeDecoder::Read(std::span<int32_t> dst) {
  if (err) return {0, err};
  if (!f) return {0, ClosedError()};
  ReadResult r;
  if (auto fault = CatchFault([&] { r = readFrames(dst); })) {
    err = Error::Plain("decode: APE, erreur interne : " + *fault);
    return {0, err};
  }
  return r;
}

Status apeDecoder::seekTo(int64_t p) {
  failRun = 0;
  if (p >= h.total || (stopAt >= 0 && p >= stopAt)) {
    next = h.totalFrames;
    outLen = outPos = 0;
    readPos = p >= h.total ? h.total : p;
    return Ok();
  }
  const int64_t k = Div(p, h.bpf);
  next = k + 1;
  readPos = k * h.bpf;
  outLen = frameLen(k);
  outPos = 0;
  grow(out, size_t(outLen) * size_t(h.channels));
  Status st = decodeOrConceal(k);
  if (!st) {
    outLen = outPos = 0;
    if (Is(st.error(), io::Eof())) return Ok();
    if (!err) next = k;
    return st;
  }
  outPos = p - k * h.bpf;
  readPos = p;
  return Ok();
}

Status apeDecoder::SeekSample(int64_t p) {
  if (err) return err;
  if (!f) return ClosedError();
  if (p < 0) return Error::Plain("decode: APE, position négative");
  Status st;
  if (auto fault = CatchFault([&] { st = seekTo(p); })) {
    err = Error::Plain("decode: APE, erreur interne : " + *fault);
    return err;
  }
  return st;
}

Status apeDecoder::Close() {
  if (!f) return Ok();
  std::vector<int32_t>().swap(out);
  std::vector<int32_t>().swap(tmp);
  std::vector<int32_t>().swap(ey);
  std::vector<int32_t>().swap(ex);
  std::vector<uint8_t>().swap(raw);
  std::vector<uint8_t>().swap(logic);
  std::vector<uint8_t>().swap(crcBuf);
  outLen = outPos = 0;
  Status st = f->Close();
  f.reset();
  return st;
}

Result<std::unique_ptr<apeDecoder>> newAPEDecoder(std::unique_ptr<io::ReadableFile>& file) {
  auto size = file->Size();
  if (!size) return size.error();
  auto h = readAPEHeader(*file, *size);
  if (!h) return h.error();
  return std::make_unique<apeDecoder>(std::move(file), *size, std::move(*h));
}

Result<std::unique_ptr<Decoder>> openAPE(std::unique_ptr<io::ReadableFile>& file) {
  auto d = newAPEDecoder(file);
  if (!d) return d.error();
  return std::unique_ptr<Decoder>(std::move(*d));
}

void RegisterAPE(std::vector<opener>& table) {
  table.push_back(opener{"ape", sniffAPE, openAPE, {"ape"}});
}

}  // namespace sumbra::decode
