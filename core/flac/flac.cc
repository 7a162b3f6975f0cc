// Opening a FLAC stream and positioning it at a sample.
#include "core/flac/flac.h"

#include <algorithm>
#include <cstring>

#include "core/msg/error.h"

namespace sumbra::flac {

const Error& ErrNotFLAC() {
  static const Error e = msg::New("flac.notFLAC", "flac : pas un fichier FLAC");
  return e;
}
const Error& ErrBadFrame() {
  static const Error e = msg::New("flac.badFrame", "flac : en-tête de trame invalide");
  return e;
}
Error ErrBadSubframe() { return msg::New("flac.badSubframe", "flac : sous-trame invalide"); }
Error ErrReservedSubframe(int type) {
  return msg::New("flac.reservedSubframe", "flac : type de sous-trame réservé (%lld)",
                  int64_t(type));
}
Error ErrLPCPrecision() { return msg::New("flac.lpcPrecision", "flac : précision LPC invalide"); }
Error ErrLPCShift() { return msg::New("flac.lpcShift", "flac : décalage LPC négatif"); }
Error ErrReservedResidual() {
  return msg::New("flac.reservedResidual", "flac : codage du résidu réservé");
}
Error ErrBadPartition() {
  return msg::New("flac.badPartition", "flac : partition du résidu invalide");
}

namespace {

constexpr int kStreamInfo = 0;
constexpr int kSeekTable = 3;
constexpr uint32_t kStreamInfoBytes = 34;
constexpr uint32_t kSeekPointBytes = 18;
constexpr uint64_t kPlaceholderPoint = ~uint64_t(0);
// The frame search reads the source in chunks of this size, and bisection
// stops once the window is this narrow.
constexpr int64_t kSearchChunk = 64 * 1024;
// A step at least halves the window, give or take a byte, so 40 of them bring up to 2^56 bytes
// down to one chunk.
constexpr int kBisectSteps = 40;

// Inside the stream header, the end of the source is data that stops inside
// a record.
Error Truncated(const Error& err) { return Is(err, io::Eof()) ? io::UnexpectedEOF() : err; }

}  // namespace

Result<std::unique_ptr<Decoder>> Decoder::Open(io::ReadableFile& src) {
  auto end = src.Seek(0, io::Whence::kEnd);
  if (!end) return end.error();
  if (auto z = src.Seek(0, io::Whence::kStart); !z) return z.error();
  std::unique_ptr<Decoder> d(new Decoder(src));
  d->size_ = *end;

  uint8_t marker[4];
  if (Status st = io::ReadFull(src, marker); !st) return st.error();
  int64_t pos = 4;
  if (std::memcmp(marker, "ID3", 3) == 0) {
    // One ID3v2 tag is skipped; its size is syncsafe (7 bits a byte).
    uint8_t rest[6];
    if (Status st = io::ReadFull(src, rest); !st) return Truncated(st.error());
    // The marker read already took the first version byte, so the size starts at rest[2]. Size
    // bytes 00 00 02 01 give 2 · 128 + 1 = 257, which puts the FLAC marker at byte 267.
    int64_t tag = (int64_t(rest[2] & 0x7f) << 21) | (int64_t(rest[3] & 0x7f) << 14) |
                  (int64_t(rest[4] & 0x7f) << 7) | int64_t(rest[5] & 0x7f);
    pos = 10 + tag;
    if (auto s = src.Seek(pos, io::Whence::kStart); !s) return s.error();
    if (Status st = io::ReadFull(src, marker); !st) return Truncated(st.error());
    pos += 4;
  }
  if (std::memcmp(marker, "fLaC", 4) != 0) return ErrNotFLAC();

  bool have_info = false;
  std::vector<uint8_t> body;
  for (bool last = false; !last;) {
    uint8_t h[4];
    if (Status st = io::ReadFull(src, h); !st) return Truncated(st.error());
    // The top bit marks the last block. That block is still handled in full before the loop ends.
    last = (h[0] & 0x80) != 0;
    int type = h[0] & 0x7f;
    uint32_t len = LoadU24be(h + 1);
    pos += 4;
    if (type == kStreamInfo || type == kSeekTable) {
      body.resize(len);
      if (Status st = io::ReadFull(src, body); !st) return Truncated(st.error());
    } else {
      // Other blocks are dropped, but they must be there whole.
      if (len > d->size_ - pos) return io::UnexpectedEOF();
      if (auto s = src.Seek(pos + len, io::Whence::kStart); !s) return s.error();
    }
    pos += len;
    if (type == kStreamInfo) {
      // Checked before the fixed offsets below are read. A longer block is accepted and its extra
      // bytes ignored.
      if (len < kStreamInfoBytes) return ErrNotFLAC();
      StreamInfo& in = d->Info;
      in.MinBlock = LoadU16be(&body[0]);
      in.MaxBlock = LoadU16be(&body[2]);
      // Eight bytes pack, from the top, 20 bits of rate, 3 of channels less one, 5 of sample size
      // less one and 36 of sample count. 0x0AC442F000142FF8 gives 44100 Hz, 2 channels, 16 bits
      // and 1323000 samples.
      uint64_t v = LoadU64be(&body[10]);
      in.SampleRate = int(v >> 44);
      in.Channels = int((v >> 41) & 7) + 1;
      in.BitsPerSample = int((v >> 36) & 31) + 1;
      in.TotalSamples = int64_t(v & ((uint64_t(1) << 36) - 1));
      have_info = true;
    } else if (type == kSeekTable) {
      // An incomplete record at the end is ignored: a 40-byte block yields two points and leaves 4
      // bytes.
      for (uint32_t at = 0; at + kSeekPointBytes <= len; at += kSeekPointBytes) {
        uint64_t sample = LoadU64be(&body[at]);
        if (sample == kPlaceholderPoint) continue;
        // Stored as the file holds them; the unsigned values are converted
        // modulo 2^64 and handled without overflow where they are used.
        d->seekTable_.push_back({int64_t(sample), int64_t(LoadU64be(&body[at + 8]))});
      }
    }
  }
  if (!have_info || d->Info.SampleRate == 0) return ErrNotFLAC();
  // pos now stands just after the last metadata block. Seek table offsets count from here, not
  // from the start of the file.
  d->firstFrame_ = pos;
  if (Status st = d->at(pos); !st) return st.error();
  return d;
}

Status Decoder::at(int64_t offset) {
  auto s = src_->Seek(offset, io::Whence::kStart);
  if (!s) return s.error();
  // Without the reset, decoding would go on with bytes and bits from the old position. It also
  // clears a kept error, so a decoder that reached the end can seek back.
  br_.Reset(src_);
  return Ok();
}

// Looks for the two sync bytes and lets readHeader judge each candidate. The limit bounds where a
// chunk may start, so a frame found in the last chunk can lie beyond it. The reader is left after
// the header found; callers must use at() before decoding.
Decoder::Found Decoder::findFrame(int64_t from, int64_t limit) {
  chunk_.resize(size_t(kSearchChunk));
  int64_t off = from;
  while (off < limit) {
    // Testing a candidate moves the source, so each chunk has to be placed explicitly.
    if (!src_->Seek(off, io::Whence::kStart)) break;
    size_t got = 0;
    // A read may return less than asked; only an error or 0 bytes ends the filling early, and what
    // was read is still searched.
    while (got < chunk_.size()) {
      io::ReadResult r = src_->Read(std::span(chunk_).subspan(got));
      got += r.n;
      if (r.err || r.n == 0) break;
    }
    if (got < 2) break;
    const uint8_t* p = chunk_.data();
    for (size_t i = 0; i + 1 < got; ++i) {
      // The last byte is left out of the search so that p[i + 1] stays inside the chunk.
      const void* ff = std::memchr(p + i, 0xFF, got - 1 - i);
      if (ff == nullptr) break;
      i = size_t(static_cast<const uint8_t*>(ff) - p);
      // Accepts 0xF8 and 0xF9: the lowest bit only tells fixed from variable block size.
      if ((p[i + 1] & 0xFE) != 0xF8) continue;
      Found f;
      if (at(off + int64_t(i)) && readHeader(f.header)) {
        f.offset = off + int64_t(i);
        return f;
      }
    }
    if (got < chunk_.size()) break;
    // The next chunk overlaps by one byte, for a sync code split between two.
    off += int64_t(got) - 1;
  }
  return Found{};
}

// Keeps lo at the first frame or at a frame that starts at or before the target. The offset stays
// −1 when no step accepts a frame, as when the audio fits in one chunk.
Decoder::Found Decoder::bisect(int64_t target) {
  Found answer;
  int64_t lo = firstFrame_, hi = size_;
  for (int step = 0; step < kBisectSteps && hi - lo > kSearchChunk; ++step) {
    int64_t mid = lo + (hi - lo) / 2;
    Found f = findFrame(mid, hi);
    // Finding no frame from mid on counts as too far, so the search goes on in the lower half.
    if (f.offset < 0 || f.header.first > target) {
      hi = mid;
    } else {
      lo = f.offset;
      answer = f;
    }
  }
  return answer;
}

// Picks a starting frame from the seek table or by bisection, then walks forward header by header,
// decoding no samples, to the frame that holds the target.
Status Decoder::SeekSample(int64_t target) {
  int64_t pos = firstFrame_;
  int64_t best = 0;
  for (const seekPoint& p : seekTable_) {
    // The comparison with best drops negative sample numbers and keeps the latest usable point,
    // whatever the table's order.
    if (p.sample <= target && p.sample >= best) {
      pos = int64_t(uint64_t(firstFrame_) + uint64_t(p.offset));
      best = p.sample;
    }
  }
  // best is 0 without a table and also when the only usable point is at sample 0. With blocks of
  // 4096, bisection starts at target 16385; nearer targets are walked to.
  if (best == 0 && target > 4 * int64_t(Info.MaxBlock)) {
    if (Found f = bisect(target); f.offset >= 0) pos = f.offset;
  }
  for (;;) {
    if (Status st = at(pos); !st) return st;
    frameHeader h;
    if (Status st = readHeader(h); !st) return st;
    // For target 4097 and blocks of 4096, the first frame ends at 4096 and is passed; the second
    // ends at 8192 and is kept.
    if (target < h.first + h.blockSize) break;
    // Starting one byte on keeps the search from returning the same frame again.
    Found next = findFrame(pos + 1, size_);
    // No later frame means the target lies past the end; pos stays on the last frame found.
    if (next.offset < 0) break;
    pos = next.offset;
  }
  // Reading headers and searching moved the reader, so it returns to the frame's first byte for
  // ReadFrame.
  return at(pos);
}

}  // namespace sumbra::flac
