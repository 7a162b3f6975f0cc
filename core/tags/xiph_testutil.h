// Byte builders for hand-made Vorbis comments, FLAC files and Ogg streams in
// tests, and the helpers that run the reference tools on what we write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/tags/fixture_testutil.h"
#include "core/tags/id3_testutil.h"
#include "core/tags/xiph_ogg.h"
#include "tests/support/testutil.h"

namespace sumbra::tags::testing {

inline Bytes U32le(uint32_t v) {
  Bytes b(4);
  StoreU32le(b.data(), v);
  return b;
}

inline Bytes U32be(uint32_t v) {
  Bytes b(4);
  StoreU32be(b.data(), v);
  return b;
}

// A comment block of raw fields (each NAME=value as given).
inline Bytes XiphBlock(std::string_view vendor, const std::vector<std::string>& fields) {
  Bytes out = Cat({U32le(uint32_t(vendor.size())), Str(vendor), U32le(uint32_t(fields.size()))});
  for (const auto& f : fields) out = Cat({out, U32le(uint32_t(f.size())), Str(f)});
  return out;
}

// A FLAC metadata block.
inline Bytes Block(uint8_t type, const Bytes& body, bool last = false) {
  uint32_t n = uint32_t(body.size());
  return Cat(
      {Bytes{uint8_t(type | (last ? 0x80 : 0)), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)},
       body});
}

// A 34-byte STREAMINFO body.
inline Bytes StreamInfo(uint32_t rate, uint32_t channels, uint64_t total) {
  Bytes b(34, 0);
  uint32_t w = (rate << 12) | ((channels - 1) << 9) | (15u << 4) | uint32_t((total >> 32) & 0xF);
  StoreU32be(b.data() + 10, w);
  StoreU32be(b.data() + 14, uint32_t(total));
  return b;
}

// Ogg pages for packets of one stream: the first page gets the first-page
// flag, the last the last-page flag; `granules` (when given) sets the granule
// of each page by index.
inline Bytes OggStream(const std::vector<Bytes>& packets, uint32_t serial,
                       const std::vector<int64_t>& granules = {}, bool eos = true,
                       uint32_t firstSeq = 0) {
  auto specs = OggPaginate(packets, serial, firstSeq);
  Bytes out;
  for (size_t i = 0; i < specs.size(); ++i) {
    if (i == 0) specs[i].flags |= kOggFirst;
    if (i + 1 == specs.size() && eos) specs[i].flags |= kOggLast;
    if (i < granules.size()) specs[i].granule = granules[i];
    auto p = RenderOggPage(specs[i]);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// One page holding whole packets.
inline Bytes OggPageOf(const std::vector<Bytes>& packets, uint32_t serial, uint32_t seq,
                       uint8_t flags, int64_t granule) {
  OggPageSpec s;
  s.flags = flags;
  s.granule = granule;
  s.serial = serial;
  s.seq = seq;
  for (const auto& p : packets) {
    s.lacing.insert(s.lacing.end(), p.size() / 255, 255);
    s.lacing.push_back(uint8_t(p.size() % 255));
    s.data.insert(s.data.end(), p.begin(), p.end());
  }
  return RenderOggPage(s);
}

inline std::string Fx(const std::string& name) { return Fx("tags_xiph", name); }

// A copy of a fixture to write into.
inline std::string CopyFx(const testutil::TempDir& dir, const std::string& name,
                          const std::string& as = "") {
  return CopyInto(dir, Fx(name), as.empty() ? name : as);
}

inline testutil::CommandResult Shell(const std::string& cmd) {
  return testutil::RunCommand(cmd + " 2>&1");
}

// The md5 of the decoded audio, as 16-bit little-endian samples.
inline std::string DecodedMD5(const std::string& path) {
  auto r = testutil::RunCommand("ffmpeg -v quiet -i " + testutil::ShellQuote(path) +
                                " -map 0:a:0 -c:a pcm_s16le -f md5 -");
  return r.exit_code == 0 && r.out.starts_with("MD5=") ? r.out : "failed: " + r.out;
}

// Runs a Python snippet with Debian's interpreter (mutagen); the file's path
// is sys.argv[1].
inline std::string Mutagen(const std::string& script, const std::string& path) {
  auto r = testutil::RunCommand("/usr/bin/python3 -c " + testutil::ShellQuote(script) + " " +
                                testutil::ShellQuote(path) + " 2>&1");
  return r.exit_code == 0 ? r.out : "failed: " + r.out;
}

}  // namespace sumbra::tags::testing
