// AVI: RIFF chunks with the AVI main and stream headers and the OpenDML
// extended header (Microsoft's AVI RIFF reference, OpenDML AVI File Format
// Extensions).
#include <algorithm>

#include "core/base/bytes.h"
#include "core/base/text.h"
#include "core/probe/readers.h"

namespace sumbra::probe {
namespace {

// hdrl > strl is as deep as a header list goes; deeper LISTs are crafted.
constexpr int kMaxListDepth = 8;

struct aviFields {
  uint32_t usPerFrame = 0, avihFrames = 0;
  uint32_t scale = 0, rate = 0, length = 0;
  uint32_t dmlhFrames = 0;
};

bool fourcc(const uint8_t* p, std::string_view want) {
  return std::string_view(reinterpret_cast<const char*>(p), 4) == want;
}

Status walkChunks(io::ReadableFile& f, int64_t start, int64_t end, int depth, Info& info,
                  aviFields& a) {
  if (depth > kMaxListDepth) return Ok();
  while (start <= end - 8) {
    uint8_t h[12];
    if (Status st = readHeader(f, start, h); !st) return st;
    uint32_t size = LoadU32le(h + 4);
    if (fourcc(h, "LIST") &&
        (fourcc(h + 8, "hdrl") || fourcc(h + 8, "strl") || fourcc(h + 8, "odml"))) {
      int64_t listEnd = std::min(end, start + 8 + static_cast<int64_t>(size));
      if (Status st = walkChunks(f, start + 12, listEnd, depth + 1, info, a); !st) return st;
    } else if (fourcc(h, "avih")) {
      uint8_t b[40];
      if (Status st = readRecord(f, start + 8, b); !st) return st;
      a.usPerFrame = LoadU32le(b);
      a.avihFrames = LoadU32le(b + 16);
      info.Width = static_cast<int>(std::min<uint32_t>(LoadU32le(b + 32), INT32_MAX));
      info.Height = static_cast<int>(std::min<uint32_t>(LoadU32le(b + 36), INT32_MAX));
    } else if (fourcc(h, "strh")) {
      uint8_t b[36];
      if (Status st = readRecord(f, start + 8, b); !st) return st;
      if (fourcc(b, "vids") && info.VideoCodec.empty()) {
        std::string handler(reinterpret_cast<const char*>(b + 4), 4);
        while (!handler.empty() && (handler.back() == '\0' || handler.back() == ' ')) {
          handler.pop_back();
        }
        info.VideoCodec = ToLowerASCII(handler);
        a.scale = LoadU32le(b + 20);
        a.rate = LoadU32le(b + 24);
        a.length = LoadU32le(b + 32);
      }
    } else if (fourcc(h, "dmlh")) {
      uint8_t b[4];
      if (Status st = readRecord(f, start + 8, b); !st) return st;
      a.dmlhFrames = LoadU32le(b);
    }
    start += 8 + static_cast<int64_t>(size) + (size & 1);
  }
  return Ok();
}

}  // namespace

Result<Info> avi(io::ReadableFile& f, int64_t size) {
  uint8_t h[12];
  io::ReadResult r = f.ReadAt(h, 0);
  if (r.n < sizeof h || !fourcc(h, "RIFF") || !fourcc(h + 8, "AVI ")) {
    return msg::New("probe.notAVI", "pas un fichier AVI");
  }
  Info info;
  aviFields a;
  // The walk goes to the end of the file, not of the RIFF chunk: OpenDML
  // files continue in further RIFF chunks.
  if (Status st = walkChunks(f, 12, size, 0, info, a); !st) return st.error();
  uint64_t frames = std::max({a.dmlhFrames, a.length, a.avihFrames});
  if (a.rate != 0 && a.scale != 0) {
    double ns = static_cast<double>(frames) * a.scale / a.rate * 1e9;
    info.Duration = ns >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(ns);
  } else {
    // At most 2^32 × 2^32 × 1000: saturate rather than wrap.
    unsigned __int128 ns = static_cast<unsigned __int128>(a.usPerFrame) * frames * 1000;
    info.Duration = ns > INT64_MAX ? INT64_MAX : static_cast<int64_t>(ns);
  }
  return info;
}

}  // namespace sumbra::probe
