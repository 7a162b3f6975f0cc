#include "core/tags/xiph_flac.h"

#include <algorithm>
#include <cmath>

#include "core/base/bytes.h"
#include "core/tags/id3_mpeg.h"
#include "core/tags/props_math.h"
#include "core/tags/xiph.h"

namespace sumbra::tags {

const Error& ErrFlacBlockTooLarge() {
  static const Error e = Error::Plain("bloc FLAC trop grand (16 Mo au plus)");
  return e;
}

namespace {

constexpr int64_t kBlockHeader = 4;
constexpr int64_t kStreamInfoMin = 18;
// The room a rewrite gives when the old metadata area does not fit well.
constexpr int64_t kDefaultPadding = 4096;
constexpr int64_t kMaxReusedPadding = 1048576;
// What a count of pictures reads of a PICTURE block at first.
constexpr int64_t kPictureHead = 1024;

void PutBlockHeader(std::vector<uint8_t>& out, uint8_t head, int64_t len) {
  out.push_back(head);
  out.push_back(uint8_t(len >> 16));
  out.push_back(uint8_t(len >> 8));
  out.push_back(uint8_t(len));
}

}  // namespace

std::optional<FlacFile> ScanFLAC(const Id3Src& src, PictureRead pictures) {
  FlacFile f;
  const int64_t start = Id3v2Size(src);
  f.hasID3v2 = start > 0;
  f.id3v1 = MpegFindID3v1(src);  // the same rule as for MPEG files
  // Stray bytes between an ID3v2 tag and the marker are tolerated.
  const int64_t marker = TlFind(src, "fLaC", start);
  if (marker < 0) return std::nullopt;
  f.flacStart = marker + 4;
  int64_t p = f.flacStart;
  for (bool first = true;; first = false) {
    auto h = src.At(p, kBlockHeader);
    if (h.size() < kBlockHeader) return std::nullopt;
    const uint8_t typ = h[0] & 0x7F;
    const int64_t len = LoadU24be(h.data() + 1);
    if (first && typ != kFlacStreamInfo) return std::nullopt;
    if (len == 0 && typ != kFlacPadding && typ != kFlacSeekTable) return std::nullopt;
    const int64_t end = p + kBlockHeader + len;
    if (end > src.Size()) return std::nullopt;
    // Padding and the comments after the first are dropped by a rewrite, so
    // their bodies are not read.
    const bool kept = typ != kFlacPadding && !(typ == kFlacComment && f.hasComment);
    if (kept && typ == kFlacPicture && pictures == PictureRead::kCounted) {
      // The fields of most pictures lie in their block's first bytes.
      auto head = src.At(p + kBlockHeader, std::min<int64_t>(len, kPictureHead));
      auto pic = ParseFLACPictureHead(head, len);
      if (!pic) {
        auto body = src.At(p + kBlockHeader, len);
        if (static_cast<int64_t>(body.size()) != len) return std::nullopt;
        pic = ParseFLACPicture(body, pictures);
      }
      if (*pic) f.blocks.push_back(FlacBlock{typ, {}, std::move(*pic)});
    } else if (kept) {
      auto body = src.At(p + kBlockHeader, len);
      if (static_cast<int64_t>(body.size()) != len) return std::nullopt;
      if (typ == kFlacComment) {
        f.comment = body;
        f.hasComment = true;
        f.blocks.push_back(FlacBlock{typ, std::move(body), std::nullopt});
      } else if (typ == kFlacPicture) {
        // A picture that does not parse is not listed, so a rewrite drops it.
        if (auto pic = ParseFLACPicture(body)) {
          f.blocks.push_back(FlacBlock{typ, std::move(body), std::move(pic)});
        }
      } else {
        f.blocks.push_back(FlacBlock{typ, std::move(body), std::nullopt});
      }
    }
    if (h[0] & kFlacLastBlock) {
      f.streamStart = end;
      return f;
    }
    p = end;
  }
}

Properties FlacProps(std::span<const uint8_t> si, int64_t audioBytes) {
  Properties props;
  if (static_cast<int64_t>(si.size()) < kStreamInfoMin) return props;
  const uint32_t w = LoadU32be(si.data() + 10);
  const uint64_t rate = w >> 12;
  props.SampleRate = static_cast<uint32_t>(rate);
  props.Channels = ((w >> 9) & 7) + 1;
  const uint64_t total = (uint64_t(w & 0xF) << 32) | LoadU32be(si.data() + 14);
  if (total > 0 && rate > 0) {
    const double t = 1000.0 * double(total) / double(rate);
    props.Length = MsLength(std::trunc(t + 0.5));
    props.BitRate = Low32(8.0 * double(audioBytes) / t + 0.5);
  }
  return props;
}

std::optional<TagMap> FlacFile::Id3Tags(const Id3Src& src) const {
  const Hooks& hooks = Formats().hooks;
  if (hasID3v2 && hooks.flacID3v2Tags) {
    if (auto m = hooks.flacID3v2Tags(src.File(), src.Size())) return m;
  }
  if (id3v1 >= 0 && hooks.flacID3v1Tags) return hooks.flacID3v1Tags(src.At(id3v1, 128));
  return std::nullopt;
}

Info FlacFile::ToInfo(const Id3Src& src) && {
  Info info;
  XiphComment c = hasComment ? ParseXiph(comment) : XiphComment{};
  if (!c.fields.empty()) {
    info.tags = std::move(c.fields);
  } else {
    info.tags = Id3Tags(src).value_or(TagMap{});
  }
  // Pictures come from PICTURE blocks only; picture fields inside the
  // comment are not reported for a native FLAC file.
  for (auto& b : blocks) {
    if (b.pic) info.pictures.push_back(std::move(*b.pic));
  }
  const int64_t audioEnd = id3v1 >= 0 ? id3v1 : src.Size();
  if (!blocks.empty()) info.props = FlacProps(blocks.front().data, audioEnd - streamStart);
  return info;
}

int64_t FlacPaddingSize(int64_t oldArea, int64_t newBlocks, int64_t fileSize) {
  const int64_t freed = oldArea - newBlocks - kBlockHeader;
  const int64_t limit =
      std::min(std::max<int64_t>(fileSize / 100, kDefaultPadding), kMaxReusedPadding);
  return (freed > 0 && freed <= limit) ? freed : kDefaultPadding;
}

Result<FlacRewrite> PlanFlacRewrite(const Id3Src& src, const Edit& e) {
  auto layout = ScanFLAC(src);
  if (!layout) return ErrUnrecognized();

  // Picture fields inside the comment pass through unchanged; none is ever
  // made there (pictures go into PICTURE blocks).
  XiphComment old = layout->hasComment ? ParseXiph(layout->comment) : XiphComment{};
  const std::vector<uint8_t> comment = RenderXiph(old.vendor, e.tags, {}, false, &old.rawPics);

  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> picBlocks;
  if (e.setPictures) {
    for (const auto& p : e.pictures) {
      picBlocks.emplace_back(kFlacPicture,
                             RenderFLACPicture(p.Type, p.MIME, p.Description, p.Data));
    }
  }
  std::vector<std::pair<uint8_t, std::span<const uint8_t>>> out;
  // A file's own comment is replaced where it stands, even after a picture:
  // putting the new one before the picture as well would give the file two
  // VORBIS_COMMENT blocks. A new comment goes before the first picture.
  bool placed = false;
  for (const auto& b : layout->blocks) {
    if (b.typ == kFlacComment) {
      out.emplace_back(kFlacComment, comment);
      placed = true;
    } else if (b.typ == kFlacPicture) {
      if (e.setPictures) continue;
      if (!placed && !layout->hasComment) {
        out.emplace_back(kFlacComment, comment);
        placed = true;
      }
      out.emplace_back(b.typ, b.data);
    } else {
      out.emplace_back(b.typ, b.data);
    }
  }
  if (!placed) out.emplace_back(kFlacComment, comment);
  for (const auto& [typ, body] : picBlocks) out.emplace_back(typ, body);

  std::vector<uint8_t> blocks;
  for (const auto& [typ, body] : out) {
    const int64_t len = static_cast<int64_t>(body.size());
    if (len > kFlacMaxBlock) return ErrFlacBlockTooLarge();
    PutBlockHeader(blocks, typ, len);
    blocks.insert(blocks.end(), body.begin(), body.end());
  }
  FlacRewrite plan;
  plan.flacStart = layout->flacStart;
  plan.streamStart = layout->streamStart;
  plan.padding = FlacPaddingSize(layout->streamStart - layout->flacStart,
                                 static_cast<int64_t>(blocks.size()), src.Size());
  PutBlockHeader(blocks, kFlacLastBlock | kFlacPadding, plan.padding);
  plan.blocks = std::move(blocks);
  return plan;
}

Status WriteFlacBody(const Id3Src& src, const FlacRewrite& plan, TempWriter& w) {
  // An ID3v2 tag, stray bytes and "fLaC" are kept as they are.
  if (Status st = w.Copy(src.File(), 0, plan.flacStart); !st) return st;
  if (Status st = w.Write(plan.blocks); !st) return st;
  static const std::vector<uint8_t> zeros(64 * 1024);
  for (int64_t left = plan.padding; left > 0;) {
    const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(zeros.size()));
    if (Status st = w.Write(std::span(zeros.data(), static_cast<size_t>(n))); !st) return st;
    left -= n;
  }
  return w.Copy(src.File(), plan.streamStart, src.Size() - plan.streamStart);
}

Status WriteFLAC(const Id3Src& src, mode_t mode, const Edit& e, const RewriteTo& to) {
  auto plan = PlanFlacRewrite(src, e);
  if (!plan) return plan.error();
  return to(mode, [&](TempWriter& w) { return WriteFlacBody(src, *plan, w); });
}

Status WriteFLAC(const std::string& path, const Edit& e, const RewriteTo& to) {
  return WithSource(path, [&](const Id3Src& src) -> Status {
    auto plan = PlanFlacRewrite(src, e);
    if (!plan) return plan.error();
    return ReplaceFile(path, to, [&](TempWriter& w) { return WriteFlacBody(src, *plan, w); });
  });
}

}  // namespace sumbra::tags
