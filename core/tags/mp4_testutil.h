// Byte builders for hand-made MP4 files in tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/tags/fixture_testutil.h"
#include "core/tags/id3_testutil.h"

namespace sumbra::tags::mp4testing {

using testing::Bytes;
using testing::Cat;
using testing::Str;

inline std::string Mp4Fixture(const std::string& name) { return testing::Fx("tags_mp4", name); }

inline Bytes U16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
// Big-endian like every number in an MP4 header; U16 gets the same order by shifting.
inline Bytes U32(uint32_t v) {
  Bytes b(4);
  StoreU32be(b.data(), v);
  return b;
}
inline Bytes U64(uint64_t v) {
  Bytes b(8);
  StoreU64be(b.data(), v);
  return b;
}

// An atom with an 8-byte header; Box64 with a 64-bit size.
inline Bytes Box(std::string_view name, const Bytes& body) {
  return Cat({U32(uint32_t(8 + body.size())), Str(name), body});
}
// A 32-bit size of 1 says that the real size follows the name in 64 bits. The header is then 16
// bytes long, and the size counts it.
inline Bytes Box64(std::string_view name, const Bytes& body) {
  return Cat({U32(1), Str(name), U64(16 + body.size()), body});
}
// A full atom: version, 24-bit flags, body.
inline Bytes Full(std::string_view name, uint8_t version, uint32_t flags, const Bytes& body) {
  return Box(
      name, Cat({Bytes{version, uint8_t(flags >> 16), uint8_t(flags >> 8), uint8_t(flags)}, body}));
}
// `size` is the whole atom, header included, so Free(100) has 92 zero bytes of body. It must be at
// least 8, or the subtraction wraps around.
inline Bytes Free(size_t size, std::string_view name = "free") {
  return Box(name, Bytes(size - 8, 0));
}

// The second word is the locale, left at zero, so the atom is 16 bytes longer than its payload.
inline Bytes Data(uint32_t type, const Bytes& payload) {
  return Box("data", Cat({U32(type), U32(0), payload}));
}
// A "data" atom holding UTF-8 text.
inline Bytes Utf8Data(std::string_view s) { return Data(1, Str(s)); }
// The parts are joined as raw bytes without a check, so a test can also pass something that is no
// `data` atom and get a malformed item.
inline Bytes Item(std::string_view name, std::initializer_list<Bytes> datas) {
  Bytes body;
  for (const auto& d : datas) body.insert(body.end(), d.begin(), d.end());
  return Box(name, body);
}
inline Bytes Freeform(std::string_view mean, std::string_view name,
                      std::initializer_list<Bytes> datas) {
  Bytes body = Cat({Full("mean", 0, 0, Str(mean)), Full("name", 0, 0, Str(name))});
  for (const auto& d : datas) body.insert(body.end(), d.begin(), d.end());
  return Box("----", body);
}

// `moov`/`udta`/`meta` (with its handler) around an `ilst` body; `after`
// follows the `ilst` inside the `meta`.
inline Bytes MetaHandler() {
  // Comes to 33 bytes: 8 of header, 4 of version and flags, 4 + 8 + 9 of body.
  return Full("hdlr", 0, 0, Cat({U32(0), Str("mdirappl"), Bytes(9, 0)}));
}
// Mind the argument order: `after` is passed first although `before` lands earlier in the file,
// between the handler and the `ilst`.
inline Bytes Udta(const Bytes& ilstBody, const Bytes& after = {}, const Bytes& before = {}) {
  return Box("udta",
             Full("meta", 0, 0, Cat({MetaHandler(), before, Box("ilst", ilstBody), after})));
}

// The length in seconds is duration / scale: 3000 / 1000 gives 3 s, which matches an Mdhd of
// 132300 / 44100.
inline Bytes Mvhd(uint32_t scale, uint32_t duration) {
  return Full("mvhd", 0, 0, Cat({U32(0), U32(0), U32(scale), U32(duration), Bytes(80, 0)}));
}
inline Bytes Mdhd(uint32_t scale, uint32_t duration) {
  return Full("mdhd", 0, 0, Cat({U32(0), U32(0), U32(scale), U32(duration), U32(0)}));
}
inline Bytes Hdlr(std::string_view type) {
  return Full("hdlr", 0, 0, Cat({U32(0), Str(type), Bytes(12, 0), Bytes{0}}));
}
// An `mp4a` sample description with an `esds` giving the average bit rate.
inline Bytes StsdMp4a(uint16_t channels, uint16_t rate, uint32_t avgBitRate) {
  // Descriptor lengths are written as one byte, which works while they stay below 128: this one
  // holds 13 bytes and the one around it 18.
  Bytes dcd = Cat({Bytes{0x40, 0x15}, Bytes{0, 0, 0}, U32(avgBitRate), U32(avgBitRate)});
  Bytes esd = Cat({U16(1), Bytes{0}, Bytes{4, uint8_t(dcd.size())}, dcd});
  Bytes esds = Full("esds", 0, 0, Cat({Bytes{3, uint8_t(esd.size())}, esd}));
  Bytes entry = Box("mp4a", Cat({Bytes(6, 0), U16(1), Bytes(8, 0), U16(channels), U16(16), U16(0),
                                 U16(0), U16(rate), U16(0), esds}));
  return Full("stsd", 0, 0, Cat({U32(1), entry}));
}
inline Bytes Stco(const std::vector<uint32_t>& offs) {
  Bytes body = U32(uint32_t(offs.size()));
  for (auto o : offs) body = Cat({body, U32(o)});
  return Full("stco", 0, 0, body);
}
inline Bytes Co64(const std::vector<uint64_t>& offs) {
  Bytes body = U32(uint32_t(offs.size()));
  for (auto o : offs) body = Cat({body, U64(o)});
  return Full("co64", 0, 0, body);
}
inline Bytes Trak(std::string_view handler, const Bytes& mdhd, const Bytes& stbl) {
  return Box("trak", Box("mdia", Cat({mdhd, Hdlr(handler), Box("minf", Box("stbl", stbl))})));
}

// The length 20 is explicit because the literal holds zero bytes; without it the view would end
// after the first four characters.
inline Bytes Ftyp() { return Box("ftyp", Str(std::string_view("M4A \0\0\0\0M4A mp42isom", 20))); }

// A sound file of three media chunks of 100 bytes each (bytes 1, 2, 3) whose
// chunk offsets are right: the `moov` (with `udta` when given) before the
// `mdat` (followed by `afterMoov`) or after it.
struct Sample {
  Bytes file;
  // Where the `moov` starts in `file`.
  int64_t moovOff = 0;
};
inline Bytes Chunks() { return Cat({Bytes(100, 1), Bytes(100, 2), Bytes(100, 3)}); }
// Without a value in `udta` the `moov` gets none. `afterMoov` is used only when the `moov` comes
// first.
inline Sample MakeSample(const std::optional<Bytes>& udta, bool moovFirst,
                         const Bytes& afterMoov = {}, bool co64 = false) {
  // Builds the `moov` for media bytes that start at file offset `mdatData`. Offsets have a fixed
  // width, so its length doesn't depend on that value.
  auto moovWith = [&](uint64_t mdatData) {
    std::vector<uint64_t> offs = {mdatData, mdatData + 100, mdatData + 200};
    Bytes table =
        co64 ? Co64(offs) : Stco({uint32_t(offs[0]), uint32_t(offs[1]), uint32_t(offs[2])});
    Bytes stbl = Cat({StsdMp4a(2, 44100, 128000), table});
    return Box("moov", Cat({Mvhd(1000, 3000), Trak("soun", Mdhd(44100, 132300), stbl),
                            udta ? *udta : Bytes{}}));
  };
  Bytes ftyp = Ftyp();
  Bytes mdat = Box("mdat", Chunks());
  Sample s;
  if (moovFirst) {
    // The offsets depend on the length of the `moov` that holds them, so a first build with a
    // dummy position measures it and a second one gets the real position.
    size_t moovLen = moovWith(0).size();
    s.moovOff = int64_t(ftyp.size());
    // The last 8 is the `mdat` header, since chunk offsets point at the media bytes and not at the
    // atom.
    s.file = Cat({ftyp, moovWith(ftyp.size() + moovLen + afterMoov.size() + 8), afterMoov, mdat});
  } else {
    s.moovOff = int64_t(ftyp.size() + mdat.size());
    // With 28 bytes of `ftyp` and 8 of `mdat` header, the chunks start at 36, 136 and 236.
    s.file = Cat({ftyp, mdat, moovWith(ftyp.size() + 8)});
  }
  return s;
}

}  // namespace sumbra::tags::mp4testing
