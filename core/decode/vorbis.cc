#include "core/decode/vorbis.h"

#include <algorithm>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/base/byte_reader.h"
#include "core/base/bytes_text.h"
#include "core/decode/fault.h"
#include "core/decode/registry.h"
#include "core/decode/vorbis_setup.h"

namespace sumbra::decode {

const std::array<std::array<int, 8>, 8> vbReorder = {{
    {0},
    {0, 1},
    {0, 2, 1},
    {0, 1, 2, 3},
    {0, 2, 1, 3, 4},
    {0, 2, 1, 5, 3, 4},
    {0, 2, 1, 6, 5, 3, 4},
    {0, 2, 1, 7, 5, 6, 3, 4},
}};

namespace {

// Pages scanned for the beginning-of-stream pages, and the reach of the
// search for a first valid page.
constexpr int kHeadPages = 64;
constexpr int64_t kHeadSearch = int64_t(1) << 20;
// Failed packets in a row, none decoded before, that fail the stream.
constexpr int kMaxFailRun = 256;
constexpr uint32_t kMaxVorbisRate = 768000;
// Granule positions are taken within [0, 2^62], so that no sum of positions
// and frame counts can overflow.
constexpr int64_t kMaxGranule = int64_t(1) << 62;
// A group holds the packets that end on one page: at most 255, each
// completing at most half of the largest block (4096 frames). A stream whose
// pages carry no granule position for longer is malformed; its group ends
// there, so that such a file cannot make the decoder hold all its samples.
constexpr int64_t kMaxGroupFrames = 255 * 4096;

const uint8_t kIDMagic[7] = {1, 'v', 'o', 'r', 'b', 'i', 's'};
const uint8_t kSetupMagic[7] = {5, 'v', 'o', 'r', 'b', 'i', 's'};
// The comment header handed to the packet decoder in place of the stream's
// own (which it never sees): no vendor, no comments, the framing bit.
const uint8_t kEmptyComment[16] = {3, 'v', 'o', 'r', 'b', 'i', 's', 0, 0, 0, 0, 0, 0, 0, 0, 1};

Error VorbisUnsupported(const std::string& text) {
  return Error::Wrapping(text + ": " + errUnsupported().Text(), errUnsupported());
}

Error Incomplete() { return VorbisUnsupported("vorbis: en-têtes incomplets"); }

const Error& VorbisClosedError() {
  static const Error e = Error::Plain("vorbis: décodeur fermé");
  return e;
}

// The text of a refusal of the packet decoder.
std::string LibText(int code) {
  switch (code) {
    case OV_ENOTVORBIS:
      return "en-tête non Vorbis";
    case OV_EBADHEADER:
      return "en-tête invalide";
    case OV_EVERSION:
      return "version non prise en charge";
    case OV_EIMPL:
      return "fonction non prise en charge";
    case OV_EINVAL:
      return "paramètre invalide";
    case OV_EFAULT:
      return "faute du décodeur";
    default:
      return "erreur du décodeur " + std::to_string(code);
  }
}

ogg_packet Packet(std::span<const uint8_t> data, int64_t no) {
  ogg_packet op{};
  // The packet decoder reads through a non-const pointer but never writes.
  op.packet = const_cast<unsigned char*>(data.data());
  op.bytes = long(data.size());
  op.granulepos = -1;
  op.packetno = no;
  return op;
}

int64_t ClampGranule(int64_t g) { return std::clamp<int64_t>(g, 0, kMaxGranule); }

}  // namespace

Status vbCheckID(std::span<const uint8_t> packet) {
  if (packet.size() < 30 || !HasPrefix(packet, AsText(kIDMagic))) {
    return Error::Plain("vorbis: en-tête d'identification absent");
  }
  ByteReader r(packet.subspan(7));
  const uint32_t version = r.U32le().value_or(1);
  const uint8_t channels = r.U8().value_or(0);
  const uint32_t rate = r.U32le().value_or(0);
  if (version != 0) return VorbisUnsupported("vorbis: version inconnue");
  if (channels == 0) return Error::Plain("vorbis: zéro canal");
  if (channels > 8) return VorbisUnsupported("vorbis: " + std::to_string(channels) + " canaux");
  if (rate == 0 || rate > kMaxVorbisRate) {
    return VorbisUnsupported("vorbis: fréquence " + std::to_string(rate));
  }
  const int shortExp = packet[28] & 0x0F, longExp = packet[28] >> 4;
  if (shortExp < 6 || longExp > 13 || longExp < shortExp) {
    return Error::Plain("vorbis: tailles de bloc invalides");
  }
  if ((packet[29] & 1) == 0) return Error::Plain("vorbis: bit de trame absent");
  return Ok();
}

int32_t vbToInt16(float v) {
  double x = double(v) * 32768.0;
  if (x != x) return 0;  // NaN
  x = x < -32768.0 ? -32768.0 : (x > 32767.0 ? 32767.0 : x);
  // Adding and taking away 1.5 × 2^52 leaves the nearest integer, ties to
  // even, in the default rounding mode; cheaper than a call to nearbyint.
  constexpr double kRound = 6755399441055744.0;
  return int32_t((x + kRound) - kRound);
}

#if defined(__SSE2__)
namespace {
// Four samples as vbToInt16 gives them. The scaling by a power of two is
// exact in single precision too, NaN is masked to zero before the limits,
// and the conversion rounds half to even in the default rounding mode.
inline __m128i Convert4(const float* p) {
  __m128 x = _mm_mul_ps(_mm_loadu_ps(p), _mm_set1_ps(32768.0f));
  x = _mm_and_ps(x, _mm_cmpord_ps(x, x));
  x = _mm_min_ps(_mm_max_ps(x, _mm_set1_ps(-32768.0f)), _mm_set1_ps(32767.0f));
  return _mm_cvtps_epi32(x);
}
}  // namespace
#endif

void vbConvert(const float* const* src, size_t ch, size_t n, int32_t* out) {
  size_t i = 0;
#if defined(__SSE2__)
  if (ch == 1) {
    for (; i + 4 <= n; i += 4)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), Convert4(src[0] + i));
  } else if (ch == 2) {
    for (; i + 4 <= n; i += 4) {
      const __m128i l = Convert4(src[0] + i), r = Convert4(src[1] + i);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi32(l, r));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 4), _mm_unpackhi_epi32(l, r));
    }
  } else {
    for (; i + 4 <= n; i += 4) {
      for (size_t j = 0; j < ch; ++j) {
        alignas(16) int32_t v[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(v), Convert4(src[j] + i));
        for (size_t k = 0; k < 4; ++k) out[(i + k) * ch + j] = v[k];
      }
    }
  }
#endif
  for (; i < n; ++i) {
    for (size_t j = 0; j < ch; ++j) out[i * ch + j] = vbToInt16(src[j][i]);
  }
}

vorbisDecoder::vorbisDecoder(io::ReadableFile* r, int64_t size) : f(r, size), dm(&f, 0, 0) {
  vorbis_info_init(&vi);
  vorbis_comment_init(&vc);
}

vorbisDecoder::~vorbisDecoder() {
  if (dspReady) {
    vorbis_block_clear(&vb);
    vorbis_dsp_clear(&vd);
    dspReady = false;
  }
  vorbis_comment_clear(&vc);
  vorbis_info_clear(&vi);
}

Status vorbisDecoder::readHeaders() {
  // The beginning-of-stream pages at the head of the file: the first one
  // of Vorbis is the stream, the others are remembered to tell a chained
  // file from one whose streams all start together.
  vbPage p;
  int64_t off = 0, first = -1;
  for (int i = 0; i < kHeadPages; ++i) {
    if (!f.pageAt(off, p, false)) {
      if (i != 0) break;
      if (!f.syncFrom(0, kHeadSearch, p, false)) return errUnsupported();
    }
    if ((p.flags & kVbFirst) == 0) break;
    bosSerials.push_back(p.serial);
    if (first < 0 && HasPrefix(p.body, AsText(kIDMagic))) {
      first = p.off;
      serial = p.serial;
    }
    off = p.off + p.size;
  }
  if (first < 0) return errUnsupported();
  dm.bind(serial, first);

  auto id = dm.nextPacket();
  if (!id) return Incomplete();
  if (id->lost) return Error::Plain("vorbis: en-tête d'identification abîmé");
  if (Status st = vbCheckID(id->data); !st) return st;
  std::vector<uint8_t> idCopy(id->data.begin(), id->data.end());
  ogg_packet op = Packet(idCopy, 0);
  op.b_o_s = 1;
  if (int rc = vorbis_synthesis_headerin(&vi, &vc, &op); rc != 0) {
    return Error::Plain("vorbis: " + LibText(rc));
  }

  auto setup = dm.nextPacket();
  if (!setup) return Incomplete();
  if (!HasPrefix(setup->data, AsText(kSetupMagic))) {
    // The comment header, which nothing here needs.
    setup = dm.nextPacket();
    if (!setup) return Incomplete();
    if (!HasPrefix(setup->data, AsText(kSetupMagic))) {
      return Error::Plain("vorbis: en-tête de configuration absent");
    }
  }
  auto body = vbCheckSetup(setup->data.subspan(7), false);
  if (!body) return body.error();
  std::vector<uint8_t> setupCopy(std::begin(kSetupMagic), std::end(kSetupMagic));
  setupCopy.insert(setupCopy.end(), body->begin(), body->end());
  // The packet decoder wants a comment header between the two.
  op = Packet(kEmptyComment, 1);
  if (int rc = vorbis_synthesis_headerin(&vi, &vc, &op); rc != 0) {
    return VorbisUnsupported("vorbis: " + LibText(rc));
  }
  op = Packet(setupCopy, 2);
  if (int rc = vorbis_synthesis_headerin(&vi, &vc, &op); rc != 0) {
    return VorbisUnsupported("vorbis: " + LibText(rc));
  }
  if (int rc = vorbis_synthesis_init(&vd, &vi); rc != 0) {
    return VorbisUnsupported("vorbis: " + LibText(rc < 0 ? rc : OV_EFAULT));
  }
  vorbis_block_init(&vd, &vb);
  dspReady = true;
  packetNo = 3;

  ch = vi.channels;
  rate = int(vi.rate);
  reorder = std::span<const int>(vbReorder[size_t(ch - 1)]).first(size_t(ch));
  audioPageOff = dm.pageOff();
  audioSegIdx = dm.segIdx();
  audioBodyPos = dm.bodyPos();

  auto last = vbLastPage(f, [](const vbPage&) { return true; });
  if (last && std::find(bosSerials.begin(), bosSerials.end(), last->serial) == bosSerials.end()) {
    return VorbisUnsupported("vorbis: flux Ogg enchaîné (plusieurs morceaux à la suite)");
  }
  return Ok();
}

Status vorbisDecoder::findStart() {
  auto last = vbLastPage(f, [&](const vbPage& p) {
    return p.serial == serial && p.granule != -1 && p.off > audioPageOff;
  });
  lastGran = last ? ClampGranule(last->granule) : 0;
  rewind();
  if (Status st = decodeGroup(true); !st) return st;
  length = std::max<int64_t>(0, lastGran - base);
  rewind();
  pos = 0;
  return Ok();
}

void vorbisDecoder::restartOverlap() {
  vorbis_synthesis_restart(&vd);
  primeNext = true;
}

void vorbisDecoder::emptyGroup(int64_t start) {
  grp.start = start;
  grp.data.clear();
  grp.zAt = -1;
  grp.zN = 0;
  gPos = 0;
}

void vorbisDecoder::rewind() {
  dm.restartAt(audioPageOff, audioSegIdx, audioBodyPos);
  restartOverlap();
  // The stream's first packet only primes: no frame of the timeline is
  // missing there.
  primeNext = false;
  nextPos = -startTrim;
  emptyGroup(-startTrim);
  eof = false;
}

bool vorbisDecoder::decodePacket(std::span<const uint8_t> packet) {
  const size_t had = grp.data.size();
  auto fault = CatchFault([&] {
    ogg_packet op = Packet(packet, packetNo++);
    if (vbPacketTestHook) vbPacketTestHook(op.packetno - 3);
    if (vorbis_synthesis(&vb, &op) != 0) RaiseFault("paquet refusé");
    if (vorbis_synthesis_blockin(&vd, &vb) != 0) RaiseFault("bloc refusé");
    float** pcm = nullptr;
    for (int n; (n = vorbis_synthesis_pcmout(&vd, &pcm)) > 0;) {
      const size_t at = grp.data.size(), c = size_t(ch);
      grp.data.resize(at + size_t(n) * c);
      const float* src[8];
      for (size_t j = 0; j < c; ++j) src[j] = pcm[reorder[j]];
      vbConvert(src, c, size_t(n), grp.data.data() + at);
      vorbis_synthesis_read(&vd, n);
    }
  });
  if (fault) {
    grp.data.resize(had);
    return false;
  }
  primeNext = false;
  return true;
}

Status vorbisDecoder::decodeGroup(bool first) {
  emptyGroup(nextPos);
  for (;;) {
    auto pk = dm.nextPacket();
    if (!pk) {
      eof = true;
      break;
    }
    if (pk->lost) {
      restartOverlap();
      if (grp.zAt < 0) grp.zAt = groupFrames();
    }
    // Empty packets and header packets (odd first byte) are not audio.
    if (!pk->data.empty() && (pk->data[0] & 1) == 0) {
      const bool priming = primeNext;
      if (decodePacket(pk->data)) {
        // A packet decoded after the overlap was cleared gives no frames:
        // the frames it would have completed are missing here, even when
        // the failure or loss that cleared it lay in an earlier group.
        if (priming && grp.zAt < 0) grp.zAt = groupFrames();
        ++okPkts;
        failRun = 0;
      } else {
        ++failRun;
        restartOverlap();
        if (grp.zAt < 0) grp.zAt = groupFrames();
        if (okPkts == 0 && failRun >= kMaxFailRun) {
          return Error::Plain("vorbis: aucun paquet décodable");
        }
      }
    }
    if (!pk->last || pk->granule == -1) {
      if (groupFrames() >= kMaxGroupFrames) break;
      continue;
    }

    // The page's granule position tells where the group ends.
    const int64_t g = ClampGranule(pk->granule), frames = groupFrames();
    if (first) {
      if (!pk->eos && g < frames) {
        startTrim = frames - g;
      } else {
        base = pk->eos ? 0 : std::max<int64_t>(0, g - frames);
      }
      grp.start = -startTrim;
    }
    const int64_t end = g - base, have = grp.start + frames;
    if (end > have) {
      const int64_t gap = std::min(end - have, lastGran - base - have);
      if (gap > 0) {
        grp.zN = gap;
        if (grp.zAt < 0) grp.zAt = frames;
      }
    } else if (end < have) {
      grp.data.resize(size_t(std::max<int64_t>(0, end - grp.start)) * size_t(ch));
    }
    break;
  }
  const int64_t frames = groupFrames();
  if (grp.zAt < 0 || grp.zAt > frames) grp.zAt = frames;
  nextPos = grp.start + frames + grp.zN;
  return Ok();
}

ReadResult vorbisDecoder::Read(std::span<int32_t> dst) {
  if (err) return {0, err};
  ReadResult res;
  if (auto fault = CatchFault([&] { res = readFrames(dst); })) {
    err = Error::Plain("vorbis: erreur interne (" + *fault + ")");
    return {0, err};
  }
  return res;
}

ReadResult vorbisDecoder::readFrames(std::span<int32_t> dst) {
  if (testHook) testHook();
  const size_t c = size_t(ch);
  const int64_t want = int64_t(dst.size() / c);
  int64_t done = 0;
  while (done < want && pos < length) {
    const int64_t frames = groupFrames(), total = frames + grp.zN;
    if (gPos < total) {
      if (grp.start + gPos < pos) {
        gPos = std::min(pos - grp.start, total);
        continue;
      }
      const int64_t zEnd = grp.zAt + grp.zN;
      const bool silent = gPos >= grp.zAt && gPos < zEnd;
      const int64_t runEnd = gPos < grp.zAt ? grp.zAt : (silent ? zEnd : total);
      const int64_t n = std::min({runEnd - gPos, want - done, length - pos});
      std::span<int32_t> out = Slice(dst, size_t(done) * c, size_t(n) * c);
      if (silent) {
        std::fill(out.begin(), out.end(), 0);
      } else {
        const int64_t from = gPos < grp.zAt ? gPos : gPos - grp.zN;
        std::span<const int32_t> in =
            Slice(std::span<const int32_t>(grp.data), size_t(from) * c, size_t(n) * c);
        std::copy(in.begin(), in.end(), out.begin());
      }
      gPos += n;
      pos += n;
      done += n;
      continue;
    }
    if (eof) break;
    if (Status st = decodeGroup(false); !st) {
      err = st.error();
      if (done == 0) return {0, err};
      break;
    }
  }
  if (done == 0) return {0, io::Eof()};
  return {size_t(done) * c, {}};
}

Status vorbisDecoder::SeekSample(int64_t frame) {
  if (frame < 0) return Error::Plain("vorbis: position négative");
  if (err) return err;
  Status st;
  if (auto fault = CatchFault([&] { st = seekTo(frame); })) {
    err = Error::Plain("vorbis: erreur interne (" + *fault + ")");
    return err;
  }
  return st;
}

Status vorbisDecoder::seekTo(int64_t frame) {
  if (testHook) testHook();
  pos = frame;
  if (frame >= length) {
    eof = true;
    emptyGroup(frame);
    return Ok();
  }
  auto at = vbSeekPage(f, serial, audioPageOff, frame + base);
  if (!at) {
    rewind();
    return Ok();
  }
  // The packets that end on the page only prime the overlap: decoding goes
  // on with the first frame after the page's granule position.
  dm.restart(at->off);
  restartOverlap();
  for (;;) {
    auto pk = dm.nextPacket();
    if (!pk) break;
    if (!pk->data.empty() && (pk->data[0] & 1) == 0 && !decodePacket(pk->data)) restartOverlap();
    grp.data.clear();
    if (pk->last) break;
  }
  eof = false;
  nextPos = ClampGranule(at->granule) - base;
  emptyGroup(nextPos);
  return Ok();
}

Status vorbisDecoder::Close() {
  if (!closer) return Ok();
  err = VorbisClosedError();
  grp.data = {};
  if (dspReady) {
    vorbis_block_clear(&vb);
    vorbis_dsp_clear(&vd);
    dspReady = false;
  }
  Status st = closer->Close();
  closer.reset();
  return st;
}

void (*vbOpenTestHook)() = nullptr;
void (*vbPacketTestHook)(int64_t) = nullptr;

Result<std::unique_ptr<vorbisDecoder>> newVorbisDecoder(std::unique_ptr<io::ReadableFile>& file,
                                                        int64_t size) {
  // The decoder borrows the file until it has opened, so that a failure
  // leaves it with the caller.
  std::unique_ptr<vorbisDecoder> d;
  Status st;
  if (auto fault = CatchFault([&] {
        d = std::make_unique<vorbisDecoder>(file.get(), size);
        st = d->readHeaders();
        if (st && vbOpenTestHook) vbOpenTestHook();
        if (st) st = d->findStart();
      })) {
    return Error::Plain("vorbis: en-têtes illisibles (" + *fault + ")");
  }
  if (!st) return st.error();
  d->closer = std::move(file);
  return d;
}

bool sniffVorbis(std::span<const uint8_t> head) {
  if (head.size() <= 35 || std::memcmp(head.data(), "OggS", 4) != 0) return false;
  return std::search(head.begin(), head.end(), std::begin(kIDMagic), std::end(kIDMagic)) !=
         head.end();
}

Result<std::unique_ptr<Decoder>> openVorbis(std::unique_ptr<io::ReadableFile>& file) {
  auto size = file->Size();
  if (!size) return size.error();
  auto d = newVorbisDecoder(file, *size);
  if (!d) return d.error();
  return std::unique_ptr<Decoder>(std::move(*d));
}

void RegisterVorbis(std::vector<opener>& table) {
  table.push_back({"vorbis", sniffVorbis, openVorbis, {"ogg", "oga"}});
}

}  // namespace sumbra::decode
