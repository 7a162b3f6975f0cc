/*
 * Turns the one-bit samples of an opened DSD file into interleaved 24-bit frames. Build reads the
 * container's layout, checks the rate and fetches a shared filter before the decoder takes the
 * file. Each Read then goes through readFrames: loadBytes gathers the needed bytes per file
 * channel into chb, and channelOut filters one output channel from them, on a worker at high
 * rates. Only pos and err carry over between reads; once err is set, by a failed read, a fault or
 * Close, later reads and seeks return it.
 */
#include "core/decode/dsd.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/decode/fault.h"
#include "core/decode/registry.h"
#include "core/decode/workers.h"

namespace sumbra::decode {
namespace {

// First-stage decimation from which a read computes each channel on a worker
// of its own (DSD256 and DSD512).
constexpr int kWorkerMinR1 = 64;
// Full scale is one step above the largest 24-bit value, so a filter output of exactly 1.0 becomes
// 8388608 and is clamped to 8388607.
constexpr double kFullScale = 8388608;  // 2^23
constexpr double kMaxValue = 8388607, kMinValue = -8388608;

const Error& ClosedError() {
  static const Error e = Error::Plain("dsd: décodeur fermé");
  return e;
}

// The eight DSD rates: 64, 128, 256 and 512 times 44100 or 48000.
bool KnownRate(int64_t rate) {
  for (int64_t base : {44100, 48000}) {
    for (int64_t m : {64, 128, 256, 512}) {
      if (rate == base * m) return true;
    }
  }
  return false;
}

int32_t ToValue(double v) {
  // nearbyint rounds half to even in the default rounding mode.
  const double q = std::nearbyint(v * kFullScale);
  // The clamp comes before the cast because converting a double outside the range of int32_t is
  // undefined.
  return int32_t(std::clamp(q, kMinValue, kMaxValue));
}

Result<std::unique_ptr<dsdDecoder>> Build(std::unique_ptr<io::ReadableFile>& file, int64_t size) {
  uint8_t magic[4];
  if (file->ReadAt(magic, 0).n != sizeof magic) return errUnsupported();
  // Starts as the unsupported error, which is what remains when neither magic matches.
  Result<dsdLayout> l = errUnsupported();
  if (std::memcmp(magic, "DSD ", 4) == 0) {
    l = dsdParseDSF(*file, size);
  } else if (std::memcmp(magic, "FRM8", 4) == 0) {
    l = dsdParseDFF(*file, size);
  }
  if (!l) return l.error();
  if (!KnownRate(l->rate)) {
    return Error::Wrapping(
        "dsd: débit " + std::to_string(l->rate) + " Hz: " + errUnsupported().Text(),
        errUnsupported());
  }
  // KnownRate has passed, so a rate that 44100 does not divide is a multiple of 48000. 2822400
  // gives 88200, a ratio of 32.
  const int out = l->rate % 44100 == 0 ? 88200 : 96000;
  if (dsdBuildTestHook) dsdBuildTestHook();
  const dsdFilter& flt = dsdGetFilter(l->rate, out);
  // The file is moved out only here, so a failed parse or an unknown rate leaves it with the
  // caller.
  return std::make_unique<dsdDecoder>(std::move(file), size, std::move(*l), flt, out);
}

}  // namespace

// r takes the raw pointer before closer takes ownership. Members initialise in declaration order,
// so r must stay declared ahead of closer or it would be null.
dsdDecoder::dsdDecoder(std::unique_ptr<io::ReadableFile> file, int64_t size, dsdLayout layout,
                       const dsdFilter& filter, int out)
    : r(file.get()),
      size(size),
      closer(std::move(file)),
      l(std::move(layout)),
      flt(filter),
      out(out) {
  const int64_t ratio = l.rate / out;
  // Rounds up, so a last partial group of samples still yields a frame: 100 samples at ratio 32
  // give 4 frames.
  length = (l.nBits + ratio - 1) / ratio;
  chb.resize(size_t(l.ch));
  y1s.resize(size_t(l.ch));
  for (int v = 0; v < 256; ++v) {
    int x = 0;
    // Mirrors the bits of v, so 0x01 becomes 0x80. loadBytes uses this to bring LSB-first files to
    // the MSB-first order that the filter tables expect.
    for (int b = 0; b < 8; ++b) x |= ((v >> b) & 1) << (7 - b);
    rev[size_t(v)] = uint8_t(x);
  }
}

Result<std::unique_ptr<dsdDecoder>> newDSDDecoder(std::unique_ptr<io::ReadableFile>& file,
                                                  int64_t size) {
  Result<std::unique_ptr<dsdDecoder>> d = errUnsupported();
  if (auto fault = CatchFault([&] { d = Build(file, size); })) {
    return Error::Plain("dsd: en-tête illisible (" + *fault + ")");
  }
  return d;
}

// Serves both registry entries. Build looks at the magic, so a DSF file opens even when it was
// reached through "dff".
Result<std::unique_ptr<Decoder>> openDSD(std::unique_ptr<io::ReadableFile>& file) {
  auto size = file->Size();
  if (!size) return size.error();
  auto d = newDSDDecoder(file, *size);
  if (!d) return d.error();
  return std::unique_ptr<Decoder>(std::move(*d));
}

Status dsdDecoder::Close() {
  if (!closer) return Ok();
  // Replaces any earlier error, so reads and seeks after Close report the closed decoder and never
  // touch the null r.
  err = ClosedError();
  raw = {};
  chb = {};
  y1s = {};
  Status st = closer->Close();
  closer.reset();
  r = nullptr;
  return st;
}

Status dsdDecoder::SeekSample(int64_t frame) {
  if (err) return err;
  if (frame < 0) return Error::Plain("dsd: position négative");
  // A position past the end is accepted; the next Read then finds no frames left and returns Eof.
  pos = frame;
  return Ok();
}

ReadResult dsdDecoder::Read(std::span<int32_t> dst) {
  if (err) return {0, err};
  ReadResult res;
  if (auto fault = CatchFault([&] { res = readFrames(dst); })) {
    err = Error::Plain("dsd: erreur interne (" + *fault + ")");
    return {0, err};
  }
  return res;
}

ReadResult dsdDecoder::readFrames(std::span<int32_t> dst) {
  // n drops below 1 at or past the end, and also when dst has no room for one frame.
  const int64_t n = std::min({length - pos, int64_t(dst.size()) / l.ch, kDSDMaxFrames});
  if (n < 1) return {0, io::Eof()};
  const int64_t B = flt.r1 / 8, T = flt.n1 / 8, half = flt.half;
  // One frame spans two intermediate samples, and the second stage reaches `half` samples to each
  // side. For 2822400 Hz (B = 2, T = 26, half = 75) at pos 0 with n = 1: c = -75, d = -163, K =
  // 151, and the bytes loaded are -163 up to 163.
  const int64_t c = 2 * pos - half;              // first intermediate sample
  const int64_t d = c * B - T / 2;               // first byte of its window
  const int64_t K = 2 * (n - 1) + 2 * half + 1;  // intermediate samples needed
  if (Status st = loadBytes(d, T + B * (c + K - 1) - T / 2); !st) {
    err = st.error();
    return {0, err};
  }
  if (l.ch >= 2 && flt.r1 >= kWorkerMinR1 && useWorkers) {
    ++workerReads;
    WorkerBatch batch;
    for (int k = 0; k < l.ch; ++k) {
      // Workers need no lock: each writes its own y1s entry and its own slots of dst, and chb is
      // only read by now.
      batch.Start([this, k, c, d, n, dst] { channelOut(k, y1s[size_t(k)], c, d, n, dst); });
    }
    batch.Wait();
  } else {
    for (int k = 0; k < l.ch; ++k) channelOut(k, y1s[size_t(k)], c, d, n, dst);
  }
  // Advances only after every channel is done, so a failed load leaves the position where it was.
  pos += n;
  return {size_t(n * l.ch), {}};
}

// Fills chb[j] with stream bytes start to end of file channel j, byte b at index b - start. The
// range may begin before the stream or run past it; those bytes stay zero.
Status dsdDecoder::loadBytes(int64_t start, int64_t end) {
  const size_t len = size_t(end - start);
  for (auto& b : chb) b.assign(len, 0);
  const int64_t lo = std::max<int64_t>(start, 0);
  const int64_t hi = std::min((l.nBits + 7) / 8, end);
  if (lo >= hi) return Ok();
  const int64_t n = l.ch;

  // What the file cannot hold stays zero, as a read cut short by its end.
  auto fill = [&](int64_t off, int64_t count) -> Status {
    raw.assign(size_t(count), 0);
    if (off >= size) return Ok();
    const int64_t want = std::min(count, size - off);
    io::ReadResult got = r->ReadAt(std::span(raw).first(size_t(want)), off);
    if (got.err && !Is(got.err, io::Eof())) return got.err;
    return Ok();
  };

  if (l.block != 0) {
    // DSF: group i holds block i of every channel in turn.
    const int64_t f = l.block;
    // Whole block groups are read. With blocks of 4096, bytes 5000 to 8999 lie in groups 1 and 2;
    // for channel 1 of 2 they start at raw offsets 4096 + 904 = 5000 and 3 × 4096 = 12288.
    const int64_t first = lo / f, last = (hi - 1) / f;
    if (Status st = fill(l.dataOff + first * f * n, (last - first + 1) * f * n); !st) return st;
    for (int64_t j = 0; j < n; ++j) {
      std::span<uint8_t> dstc(At(chb, j));
      for (int64_t blk = first; blk <= last; ++blk) {
        const int64_t from = std::max(lo, blk * f), to = std::min(hi, (blk + 1) * f);
        std::span<const uint8_t> src =
            Slice(std::span<const uint8_t>(raw),
                  size_t(((blk - first) * n + j) * f + (from - blk * f)), size_t(to - from));
        std::span<uint8_t> into = Slice(dstc, size_t(from - start), size_t(to - from));
        if (l.lsbFirst) {
          for (size_t i = 0; i < src.size(); ++i) into[i] = rev[src[i]];
        } else {
          std::memcpy(into.data(), src.data(), src.size());
        }
      }
    }
    return Ok();
  }

  // DSDIFF: byte i of the data belongs to channel i mod ch.
  if (Status st = fill(l.dataOff + lo * n, (hi - lo) * n); !st) return st;
  // The loop below walks raw through a bare pointer without bounds checks, so the size is checked
  // here.
  Check(raw.size() == size_t((hi - lo) * n), "tampon de lecture");
  for (int64_t j = 0; j < n; ++j) {
    std::span<uint8_t> into = Slice(std::span(At(chb, j)), size_t(lo - start), size_t(hi - lo));
    const uint8_t* src = raw.data() + j;
    for (size_t i = 0; i < into.size(); ++i) into[i] = src[i * size_t(n)];
  }
  return Ok();
}

double dsdDecoder::edgeY1(std::span<const uint8_t> bytes, int64_t d, int64_t e) const {
  // Bits before the stream or past its end count 0, neither +1 nor -1.
  double s = 0;
  for (int64_t t = 0; t < flt.n1; ++t) {
    // e is the window's first stream byte and may be negative; d is the stream byte held at
    // bytes[0], hence the subtraction below.
    const int64_t b = 8 * e + t;
    if (b < 0 || b >= l.nBits) continue;
    const uint8_t v = At(bytes, b / 8 - d);
    const double tap = At(flt.h1, t);
    s += ((v >> (7 - b % 8)) & 1) != 0 ? tap : -tap;
  }
  return s;
}

void dsdDecoder::channelOut(int k, std::vector<double>& y1, int64_t c, int64_t d, int64_t n,
                            std::span<int32_t> dst) const {
  if (testHook) testHook(k);
  // chb is in file order and k is an output channel, so chanOrder translates between them.
  const std::span<const uint8_t> bytes(At(chb, At(l.chanOrder, k)));
  const int64_t B = flt.r1 / 8, T = flt.n1 / 8;
  const int64_t K = 2 * (n - 1) + 2 * flt.half + 1;
  // A last byte that is only partly used is left out: the tables would count its unused bits as
  // -1, while edgeY1 skips them.
  const int64_t whole = l.nBits / 8;
  // y1[0, K) holds the intermediate samples of the window, y1[K, K + n) the
  // output frames before rounding.
  if (y1.size() < size_t(K + n)) y1.resize(size_t(K + n));
  const std::span<double> ys(y1.data(), size_t(K));

  // The windows that lie whole inside the stream go through the tables; they
  // form one run, since a window's first byte grows with its index.
  auto first = [&](int64_t j) { return B * (c + j) - T / 2; };
  auto inside = [&](int64_t j) { return first(j) >= 0 && first(j) + T <= whole; };
  int64_t lo = 0, hi = K;
  while (lo < K && !inside(lo)) ++lo;
  while (hi > lo && !inside(hi - 1)) --hi;
  // In the example at pos 0, first(j) = 2j - 163, so windows 0 to 81 start before the stream and
  // are summed bit by bit; the tables take over at 82.
  for (int64_t j = 0; j < lo; ++j) ys[size_t(j)] = edgeY1(bytes, d, first(j));
  for (int64_t j = hi; j < K; ++j) ys[size_t(j)] = edgeY1(bytes, d, first(j));
  if (hi > lo) {
    dsdLutSums(flt.lut, Slice(bytes, size_t(first(lo) - d), size_t(B * (hi - lo - 1) + T)),
               size_t(B), ys.subspan(size_t(lo), size_t(hi - lo)));
  }

  const std::span<double> frames(y1.data() + K, size_t(n));
  // A stride of 2 halves the rate. K is 2(n - 1) plus the length of h2, so the last frame's window
  // ends exactly at the end of ys.
  dsdDots(flt.h2, ys, 2, frames);
  const size_t ch = size_t(l.ch);
  std::span<int32_t> outv = Slice(dst, 0, size_t(n) * ch);
  for (size_t i = 0; i < frames.size(); ++i) outv[i * ch + size_t(k)] = ToValue(frames[i]);
}

void RegisterDSD(std::vector<opener>& table) {
  table.push_back({"dsf",
                   [](std::span<const uint8_t> h) {
                     return h.size() >= 12 && std::memcmp(h.data(), "DSD ", 4) == 0;
                   },
                   openDSD,
                   {"dsf"}});
  table.push_back({"dff",
                   [](std::span<const uint8_t> h) {
                     // The form type sits at offset 12, after the magic and an 8-byte size, so 16
                     // bytes are needed to test it.
                     return h.size() >= 16 && std::memcmp(h.data(), "FRM8", 4) == 0 &&
                            std::memcmp(h.data() + 12, "DSD ", 4) == 0;
                   },
                   openDSD,
                   {"dff"}});
}

}  // namespace sumbra::decode
