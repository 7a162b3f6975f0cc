/*
 * Turns the bytes of ID3v2 frames of versions 2.2, 2.3 and 2.4 into Id3Frame values and renders
 * them as 2.4 frames. Id3ReadFrame drives the reading: it parses the header, undoes
 * unsynchronisation, maps older ids to 2.4 ones, cuts out the field data and lets Parse fill the
 * fields by id. Chapter frames hold frames themselves, so Parse and Id3ReadFrame call each other
 * down to a fixed depth. Render goes the other way, but two stored copies take precedence over the
 * fields: raw, a whole frame, and orig, a body kept as read.
 */
#include "core/tags/id3_frames.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "core/base/bytes.h"
#include "core/base/bytes_text.h"
#include "core/base/text.h"
#include "core/tags/id3_strings.h"
#include "core/tags/id3_v1.h"

namespace sumbra::tags {

namespace {

// ID3v2.2 frame ids and their 2.4 ids.
constexpr Id3Pair kV22[] = {
    {"BUF", "RBUF"}, {"CNT", "PCNT"}, {"COM", "COMM"}, {"CRA", "AENC"}, {"ETC", "ETCO"},
    {"GEO", "GEOB"}, {"IPL", "TIPL"}, {"MCI", "MCDI"}, {"MLL", "MLLT"}, {"POP", "POPM"},
    {"REV", "RVRB"}, {"SLT", "SYLT"}, {"STC", "SYTC"}, {"TAL", "TALB"}, {"TBP", "TBPM"},
    {"TCM", "TCOM"}, {"TCO", "TCON"}, {"TCP", "TCMP"}, {"TCR", "TCOP"}, {"TDY", "TDLY"},
    {"TEN", "TENC"}, {"TFT", "TFLT"}, {"TKE", "TKEY"}, {"TLA", "TLAN"}, {"TLE", "TLEN"},
    {"TMT", "TMED"}, {"TOA", "TOAL"}, {"TOF", "TOFN"}, {"TOL", "TOLY"}, {"TOR", "TDOR"},
    {"TOT", "TOAL"}, {"TP1", "TPE1"}, {"TP2", "TPE2"}, {"TP3", "TPE3"}, {"TP4", "TPE4"},
    {"TPA", "TPOS"}, {"TPB", "TPUB"}, {"TRC", "TSRC"}, {"TRD", "TDRC"}, {"TRK", "TRCK"},
    {"TS2", "TSO2"}, {"TSA", "TSOA"}, {"TSC", "TSOC"}, {"TSP", "TSOP"}, {"TSS", "TSSE"},
    {"TST", "TSOT"}, {"TT1", "TIT1"}, {"TT2", "TIT2"}, {"TT3", "TIT3"}, {"TXT", "TOLY"},
    {"TXX", "TXXX"}, {"TYE", "TDRC"}, {"UFI", "UFID"}, {"ULT", "USLT"}, {"WAF", "WOAF"},
    {"WAR", "WOAR"}, {"WAS", "WOAS"}, {"WCM", "WCOM"}, {"WCP", "WCOP"}, {"WPB", "WPUB"},
    {"WXX", "WXXX"}, {"PCS", "PCST"}, {"TCT", "TCAT"}, {"TDR", "TDRL"}, {"TDS", "TDES"},
    {"TID", "TGID"}, {"WFD", "WFED"}, {"MVN", "MVNM"}, {"MVI", "MVIN"}, {"GP1", "GRP1"},
};

// In a 2.2 tag, frames with these ids are kept opaque and flagged with drop instead of being
// mapped; the list below does the same for 2.3.
constexpr std::string_view kDropped22[] = {"CRM", "EQU", "LNK", "RVA", "TDA", "TIM", "TSI"};
constexpr std::string_view kDropped23[] = {"TDAT", "TIME", "TRDA", "TSIZ", "EQUA", "RVAD"};

template <size_t N>
bool In(const std::string_view (&list)[N], std::string_view s) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

bool IdChar(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// False when fewer than four bytes remain at off, so the last frame of a buffer has no following
// id to confirm its size. off has 64 bits so that a 32-bit size plus 10 cannot wrap.
bool ValidIdAt(std::span<const uint8_t> b, uint64_t off) {
  if (off + 4 > b.size()) return false;
  for (size_t i = 0; i < 4; ++i) {
    if (!IdChar(b[off + i])) return false;
  }
  return true;
}

void Append(std::vector<uint8_t>& out, std::span<const uint8_t> b) {
  out.insert(out.end(), b.begin(), b.end());
}
void Append(std::vector<uint8_t>& out, std::string_view s) { Append(out, AsBytes(s)); }

// A string field from pos up to the encoding's terminator (searched at whole
// steps of its length); "" and no move when there is none.
std::string ReadStringField(std::span<const uint8_t> b, size_t& pos, uint8_t enc) {
  const size_t t = Id3TermLen(enc);
  // Whole steps matter in UTF-16: in 41 00 00 00, an A and its terminator in little-endian order,
  // a search byte by byte would match the zeros at 1 and 2 and split the A.
  for (size_t i = pos; i + t <= b.size(); i += t) {
    bool zero = b[i] == 0 && (t == 1 || b[i + 1] == 0);
    if (zero) {
      std::string s = Id3Decode(b.subspan(pos, i - pos), enc);
      pos = i + t;
      return s;
    }
  }
  return {};
}

// Bytes up to the first zero byte (exclusive); pos moves past the zero, or
// to the end when there is none.
std::string ReadZString(std::span<const uint8_t> b, size_t& pos) {
  size_t start = std::min(pos, b.size());
  auto z = std::find(b.begin() + start, b.end(), uint8_t{0});
  std::string s(AsText(b.subspan(start, static_cast<size_t>(z - b.begin()) - start)));
  pos = z == b.end() ? b.size() : static_cast<size_t>(z - b.begin()) + 1;
  return s;
}

std::vector<Id3Frame> ReadEmbedded(std::span<const uint8_t> b, size_t pos, uint8_t version,
                                   bool unsync, int depth) {
  std::vector<Id3Frame> out;
  // Besides bounding the recursion, this guards the loop below: with fewer than 10 bytes,
  // rest.size() - 10 would wrap around to a huge number.
  if (depth >= kId3MaxDepth || pos > b.size() || b.size() - pos < 10) return out;
  auto rest = b.subspan(pos);
  size_t off = 0;
  while (off < rest.size() - 10) {
    auto r = Id3ReadFrame(rest.subspan(off), version, unsync, depth + 1);
    if (!r) break;
    out.push_back(std::move(r->frame));
    // r->size counts the body alone, so the 10 header bytes are added. Frames read before a bad
    // one are kept; the bytes from there on are not.
    off += size_t(r->size) + 10;
  }
  return out;
}

// Values after the first may come without a byte order mark of their own. In FF FE 41 00 00 00 42
// 00 the second piece is 42 00, and firstMark 2 has it read as little-endian, giving B.
std::string DecodePiece(std::span<const uint8_t> piece, uint8_t enc, int firstMark) {
  if (enc != kEncUTF16) return Id3Decode(piece, enc);
  if (piece.size() >= 2 &&
      ((piece[0] == 0xFF && piece[1] == 0xFE) || (piece[0] == 0xFE && piece[1] == 0xFF))) {
    return Id3Decode(piece, kEncUTF16);
  }
  if (firstMark == 1) return Id3Decode(piece, kEncUTF16BE);
  if (firstMark == 2) return Id3Decode(piece, kEncUTF16LE);
  return Id3Decode(piece, kEncUTF16);
}

}  // namespace

// Id3Frame::Parse asks this before it tests for a leading W, which is how WFED comes to be parsed
// as text rather than as a URL.
bool Id3TextLikeId(std::string_view id) {
  return (!id.empty() && id[0] == 'T') || id == "WFED" || id == "MVNM" || id == "MVIN" ||
         id == "GRP1";
}

std::string_view Id3Lookup(std::span<const Id3Pair> table, std::string_view a) {
  for (const auto& p : table) {
    if (p.a == a) return p.b;
  }
  return {};
}

// Seven bits a byte hold 28 bits in all; 300 = 2 * 128 + 44 becomes 00 00 02 2C. Higher bits are
// not stored.
std::vector<uint8_t> Id3Syncsafe(uint32_t v) {
  return {uint8_t((v >> 21) & 0x7F), uint8_t((v >> 14) & 0x7F), uint8_t((v >> 7) & 0x7F),
          uint8_t(v & 0x7F)};
}

// Works out the form of the size from its bytes: one with its top bit set cannot be syncsafe, so
// 00 00 01 AC is read plainly as 428, while 00 00 02 2C gives 2 * 128 + 44 = 300.
uint64_t Id3ReadSize(std::span<const uint8_t> b) {
  b = b.first(std::min<size_t>(4, b.size()));
  bool topBit = false;
  for (uint8_t c : b) topBit |= (c & 0x80) != 0;
  uint64_t v = 0;
  if (topBit) {
    uint8_t four[4] = {0, 0, 0, 0};
    std::copy(b.begin(), b.end(), four);
    return LoadU32be(four);
  }
  for (uint8_t c : b) v = (v << 7) | c;
  return v;
}

uint32_t Id3ReadSyncsafe(const uint8_t* p) {
  return (uint32_t(p[0] & 0x7F) << 21) | (uint32_t(p[1] & 0x7F) << 14) |
         (uint32_t(p[2] & 0x7F) << 7) | uint32_t(p[3] & 0x7F);
}

std::vector<uint8_t> Id3Deunsync(std::span<const uint8_t> b) {
  std::vector<uint8_t> out;
  out.reserve(b.size());
  for (size_t i = 0; i < b.size(); ++i) {
    // The test looks at the input, not the output, so FF 00 00 gives FF 00: the second zero
    // follows a zero. A zero that ends the data is kept, so FF 00 alone stays as it is.
    if (b[i] == 0 && i > 0 && b[i - 1] == 0xFF && i + 1 < b.size()) continue;
    out.push_back(b[i]);
  }
  return out;
}

Id3FrameHeader Id3ParseFrameHeader(std::span<const uint8_t> b, uint8_t version) {
  Id3FrameHeader h;
  h.version = version;
  if (version <= 2) {
    if (b.size() >= 3) h.id = std::string(AsText(b.first(3)));
    if (b.size() >= 6) h.size = LoadU24be(b.data() + 3);
    return h;
  }
  h.id = std::string(AsText(b.first(std::min<size_t>(4, b.size()))));
  if (b.size() < 10) return h;
  h.statusByte = b[8];
  h.formatByte = b[9];
  if (version == 3) {
    h.size = LoadU32be(b.data() + 4);
    h.alter = h.statusByte & 0x80;
    h.compression = h.formatByte & 0x80;
    h.encryption = h.formatByte & 0x40;
    h.grouping = h.formatByte & 0x20;
    return h;
  }
  const uint32_t plain = LoadU32be(b.data() + 4);
  bool topBit = (b[4] | b[5] | b[6] | b[7]) & 0x80;
  h.size = topBit ? plain : Id3ReadSyncsafe(b.data() + 4);
  // Some writers put a plain size where a syncsafe one belongs: when the
  // syncsafe reading does not land on a frame id but the plain one does,
  // the plain one is meant.
  if (h.size > 127 && !ValidIdAt(b, uint64_t(h.size) + 10) && ValidIdAt(b, uint64_t(plain) + 10)) {
    // A plain 300 is stored as 00 00 01 2C, which read as syncsafe gives 172. With no id at 182
    // but one at 310, 300 wins. Up to 127 both readings agree, so nothing needs testing. The input
    // has to reach into the next frame for this to work.
    h.size = plain;
  }
  h.alter = h.statusByte & 0x40;
  h.grouping = h.formatByte & 0x40;
  h.compression = h.formatByte & 0x08;
  h.encryption = h.formatByte & 0x04;
  h.unsync = h.formatByte & 0x02;
  h.dli = h.formatByte & 0x01;
  return h;
}

std::span<const uint8_t> Id3FieldData(std::span<const uint8_t> frame, size_t headerLen,
                                      const Id3FrameHeader& h) {
  if (headerLen >= frame.size()) return {};
  size_t start = headerLen;
  uint64_t len = h.size;
  if (h.compression || h.dli) {
    // Compressed frames and those with a data length start with a four-byte size, which is skipped
    // and taken as the length; the clamp below holds it to the bytes present.
    len = Id3ReadSize(frame.subspan(headerLen, std::min<size_t>(4, frame.size() - headerLen)));
    start += 4;
  }
  if (start >= frame.size()) return {};
  return frame.subspan(start, std::min<uint64_t>(len, frame.size() - start));
}

// Rebuilds a frame whose body is not decoded as a complete 2.4 frame, header included. The result
// is absent for an id that is not four characters long.
std::optional<std::vector<uint8_t>> Id3RawV4(std::span<const uint8_t> frame, std::string_view id,
                                             size_t headerLen, uint8_t version, bool tagUnsync,
                                             const Id3FrameHeader& h) {
  if (id.size() != 4) return std::nullopt;
  std::span<const uint8_t> body;
  if (headerLen < frame.size()) {
    body = frame.subspan(headerLen, std::min<size_t>(h.size, frame.size() - headerLen));
  }
  std::vector<uint8_t> newBody;
  uint8_t status = 0, format = 0;
  if (version >= 4) {
    status = h.statusByte;
    format = h.formatByte;
    // The body is copied still unsynchronised, so a flag set for the whole tag has to move to the
    // frame's own format bit.
    if (tagUnsync) format |= 0x02;
    Append(newBody, body);
  } else {
    auto rest = body;
    std::optional<uint32_t> decompressed;
    std::optional<uint8_t> method, group;
    // Version 2.3 puts the extra fields in the order size, method, group; 2.4 wants group, method,
    // size, with the size syncsafe. So 00 00 01 2C 05 07 at the start of the body becomes 07 05 00
    // 00 02 2C, and format ends up as 0x4D.
    if (h.compression && rest.size() >= 4) {
      decompressed = LoadU32be(rest.data());
      rest = rest.subspan(4);
    }
    if (h.encryption && !rest.empty()) {
      method = rest[0];
      rest = rest.subspan(1);
    }
    if (h.grouping && !rest.empty()) {
      group = rest[0];
      rest = rest.subspan(1);
    }
    if (group) {
      newBody.push_back(*group);
      format |= 0x40;
    }
    if (method) {
      newBody.push_back(*method);
      format |= 0x04;
    }
    if (decompressed) {
      Append(newBody, Id3Syncsafe(*decompressed));
      format |= 0x08 | 0x01;
    }
    Append(newBody, rest);
    if (h.statusByte & 0x40) status |= 0x20;
    if (h.statusByte & 0x20) status |= 0x10;
  }
  std::vector<uint8_t> out;
  out.reserve(10 + newBody.size());
  Append(out, id);
  Append(out, Id3Syncsafe(static_cast<uint32_t>(newBody.size())));
  out.push_back(status);
  out.push_back(format);
  Append(out, newBody);
  return out;
}

// An empty result means that no frame can be read here, and ReadEmbedded stops at it; zero padding
// ends up so through its size of 0. On success the size is that of the body as received, so that
// the caller can step to the next header.
std::optional<Id3ReadResult> Id3ReadFrame(std::span<const uint8_t> b, uint8_t version,
                                          bool tagUnsync, int depth, PictureRead pictures) {
  Id3FrameHeader h = Id3ParseFrameHeader(b, version);
  const size_t idLen = version <= 2 ? 3 : 4;
  const size_t headerLen = version <= 2 ? 6 : 10;
  if (h.id.size() != idLen) return std::nullopt;
  if (h.size == 0 || (h.dli && h.size <= 4)) return std::nullopt;
  // The header is not counted here, so a frame may lack up to its header's length at the end; the
  // clamp on received then shortens the body.
  if (h.size > b.size()) return std::nullopt;
  std::string id = h.id;
  if (version == 3 && id[3] == '\0') {
    // A 2.2 id of three letters inside a 2.3 tag.
    id.resize(3);
    if (!In(kDropped22, id)) {
      if (auto v4 = Id3Lookup(kV22, id); !v4.empty()) id = std::string(v4);
    }
  }
  for (char c : id) {
    if (!IdChar(static_cast<uint8_t>(c))) return std::nullopt;
  }
  auto received = b.first(std::min<uint64_t>(b.size(), uint64_t(headerLen) + h.size));
  std::span<const uint8_t> bytes = received;
  std::vector<uint8_t> resynced;
  // The header bytes are copied as they are and only the body is resynchronised. r.size keeps the
  // received length, which can exceed that of the resynchronised body.
  if (version >= 4 && (tagUnsync || h.unsync)) {
    resynced.assign(received.begin(), received.begin() + headerLen);
    Append(resynced, Id3Deunsync(received.subspan(headerLen)));
    bytes = resynced;
  }
  Id3ReadResult r;
  r.size = h.size;
  Id3Frame& f = r.frame;
  f.id = id;
  f.alter = h.alter;
  if (h.compression || h.encryption) {
    f.kind = kKindOpaque;
    auto fd = Id3FieldData(bytes, headerLen, h);
    f.data.assign(fd.begin(), fd.end());
    f.raw = Id3RawV4(received, id, headerLen, version, tagUnsync, h);
    return r;
  }
  bool dropped = false;
  if (version <= 2) {
    if (In(kDropped22, id)) {
      dropped = true;
    } else if (auto v4 = Id3Lookup(kV22, id); !v4.empty()) {
      // An id missing from the table stays as it is: PIC passes through with its three letters,
      // and Parse turns it into APIC.
      id = std::string(v4);
    }
  } else if (version == 3) {
    if (In(kDropped23, id)) {
      dropped = true;
    } else if (id == "TYER") {
      id = "TDRC";
    } else if (id == "IPLS") {
      id = "TIPL";
    } else if (id == "TORY") {
      id = "TDOR";
    }
  } else if (id == "TRDC") {
    id = "TDRC";
  }
  auto fd = Id3FieldData(bytes, headerLen, h);
  f.id = id;
  if (dropped) {
    f.kind = kKindOpaque;
    f.drop = true;
    f.data.assign(fd.begin(), fd.end());
    return r;
  }
  f.Parse(fd, version, tagUnsync, depth, pictures);
  // The range relies on the order of the kind constants. While orig is set RenderFields returns
  // it, so an edit to the fields has to clear it or the old bytes are written.
  if (f.kind >= kKindText && f.kind <= kKindLyrics) f.orig.emplace(fd.begin(), fd.end());
  return r;
}

// Splits genres of the form (17)Rock. A code is left out when the text after it is its own name,
// so (17)Rock gives Rock alone, (17) gives 17, and (4)Eurodance gives 4 and Eurodance. Codes that
// are neither 0 to 255 nor RX or CR are dropped, and text from an unclosed parenthesis on stays
// literal.
std::vector<std::string> Id3UpdateGenre(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    std::string_view rest = v;
    while (!rest.empty() && rest[0] == '(') {
      size_t close = rest.find(')');
      if (close == std::string_view::npos) break;
      std::string_view code = rest.substr(1, close - 1);
      rest = rest.substr(close + 1);
      Id3Int n = Id3ToInt(code);
      if (n.ok && n.value >= 0 && n.value <= 255) {
        if (Id3GenreName(n.value) != rest) out.emplace_back(code);
      } else if (code == "RX" || code == "CR") {
        out.emplace_back(code);
      }
    }
    if (!rest.empty()) out.emplace_back(rest);
  }
  return out;
}

// The kind is set even when a body is too short for its layout, so such a frame still counts as
// one of its kind, with the unread fields left as they were.
void Id3Frame::Parse(std::span<const uint8_t> b, uint8_t version, bool unsync, int depth,
                     PictureRead pictures) {
  if (Id3TextLikeId(id)) {
    kind = id == "TXXX" ? kKindUserText : kKindText;
    fields.clear();
    enc = 0;
    if (b.size() >= 2) {
      enc = b[0];
      const size_t step = Id3Step(enc);
      size_t last = 0;  // index of the last non-zero byte
      for (size_t i = b.size(); i-- > 0;) {
        if (b[i] != 0) {
          last = i;
          break;
        }
      }
      // Rounds up to the end of a code unit. For 01 FF FE 41 00 00 00 the last non-zero byte is 41
      // at index 3; last moves to 4, and values becomes FF FE 41 00 with the zero half of the A
      // kept.
      if (last % step != 0) last += step - last % step;
      last = std::min(last, b.size() - 1);
      auto values = last >= 1 ? b.subspan(1, last) : std::span<const uint8_t>();
      auto pieces = Id3SplitBytes(values, Id3Terminator(enc), step, 0);
      int firstMark = 0;  // 1: FE FF, 2: FF FE
      for (size_t i = 0; i < pieces.size(); ++i) {
        auto p = pieces[i];
        if (i == 0 && p.size() >= 2) {
          if (p[0] == 0xFE && p[1] == 0xFF) firstMark = 1;
          if (p[0] == 0xFF && p[1] == 0xFE) firstMark = 2;
        }
        // Empty values are skipped, except a leading one in TXXX: fields[0] is its description,
        // and skipping an empty one would move the value into its place.
        if (p.empty() && !(i == 0 && kind == kKindUserText)) continue;
        fields.push_back(i == 0 ? Id3Decode(p, enc) : DecodePiece(p, enc, firstMark));
      }
    }
    if (kind == kKindUserText) {
      while (fields.size() < 2) fields.emplace_back();
    }
    if (id == "TCON") fields = Id3UpdateGenre(fields);
    return;
  }
  if (id == "COMM" || id == "USLT") {
    kind = id == "COMM" ? kKindComment : kKindLyrics;
    if (b.size() < 5) return;
    enc = b[0];
    lang = std::string(AsText(b.subspan(1, 3)));
    auto pieces = Id3SplitBytes(b.subspan(4), Id3Terminator(enc), Id3Step(enc), 2);
    if (pieces.size() == 2) {
      desc = Id3Decode(pieces[0], enc);
      text = Id3Decode(pieces[1], enc);
    }
    return;
  }
  if (id == "APIC") {
    kind = kKindPicture;
    if (b.size() < 5) return;
    enc = b[0];
    size_t pos = 1;
    auto z = std::find(b.begin() + 1, b.end(), uint8_t{0});
    mime = Id3Latin1String(b.subspan(1, static_cast<size_t>(z - b.begin()) - 1));
    pos = z == b.end() ? b.size() : static_cast<size_t>(z - b.begin()) + 1;
    if (b.size() - pos >= 2) {
      ptype = b[pos++];
      desc = ReadStringField(b, pos, enc);
      // The frame is made even when the bytes are not wanted, so pictures can still be counted.
      if (pictures == PictureRead::kWhole) data.assign(b.begin() + pos, b.end());
    }
    return;
  }
  if (id == "PIC") {
    kind = kKindPicture;
    id = "APIC";
    if (b.size() < 5) return;
    enc = b[0];
    // A 2.2 picture names its format in three letters rather than by MIME type. Formats other than
    // JPG and PNG are appended as written, so BMP gives image/BMP.
    std::string fmt = Id3Latin1String(b.subspan(1, 3));
    std::string up = ToUpperASCII(fmt);
    if (up == "JPG") {
      mime = "image/jpeg";
    } else if (up == "PNG") {
      mime = "image/png";
    } else {
      mime = "image/" + fmt;
    }
    ptype = b[4];
    size_t pos = 5;
    desc = ReadStringField(b, pos, enc);
    if (pictures == PictureRead::kWhole) data.assign(b.begin() + pos, b.end());
    return;
  }
  if (id == "UFID") {
    kind = kKindUFID;
    if (b.empty()) return;
    auto z = std::find(b.begin(), b.end(), uint8_t{0});
    if (z == b.end()) {
      owner.clear();
      data.assign(b.begin(), b.end());
    } else {
      owner = Id3Latin1String(b.first(static_cast<size_t>(z - b.begin())));
      data.assign(z + 1, b.end());
    }
    return;
  }
  if (!id.empty() && id[0] == 'W') {
    url = Id3Latin1String(b);
    if (id != "WXXX") {
      kind = kKindURL;
      return;
    }
    kind = kKindUserURL;
    if (b.size() < 2) return;
    enc = b[0];
    size_t term = b.size();
    const size_t t = Id3TermLen(enc);
    if (enc == kEncLatin1 || enc == kEncUTF8) {
      auto z = std::find(b.begin() + 1, b.end(), uint8_t{0});
      if (z != b.end()) term = static_cast<size_t>(z - b.begin());
    } else {
      for (size_t i = 1; i + t <= b.size(); i += 2) {
        if (b[i] == 0 && (t == 1 || b[i + 1] == 0)) {
          term = i;
          break;
        }
      }
    }
    if (term == b.size()) return;
    desc = Id3Decode(b.subspan(1, term - 1), enc);
    url = Id3Latin1String(b.subspan(std::min(b.size(), term + t)));
    return;
  }
  if (id == "PCST") {
    kind = kKindPodcast;
    data.assign(b.begin(), b.end());
    return;
  }
  if (id == "CHAP") {
    kind = kKindChapter;
    if (b.size() < 18) return;
    size_t pos = 0;
    elementID = ReadZString(b, pos);
    for (auto& t : times) {
      uint32_t v = 0;
      for (int k = 0; k < 4 && pos < b.size(); ++k) v = (v << 8) | b[pos++];
      t = v;
    }
    embedded = ReadEmbedded(b, pos, version, unsync, depth);
    return;
  }
  if (id == "CTOC") {
    kind = kKindTOC;
    if (b.size() < 6) return;
    size_t pos = 0;
    elementID = ReadZString(b, pos);
    if (pos < b.size()) ctocFlags = b[pos++] & 0x03;
    size_t count = pos < b.size() ? b[pos++] : 0;
    // The count is only an upper limit: the loop also ends with the data, so a count of 200 over
    // two names gives two children.
    for (size_t i = 0; i < count && pos < b.size(); ++i) children.push_back(ReadZString(b, pos));
    embedded = ReadEmbedded(b, pos, version, unsync, depth);
    return;
  }
  kind = kKindOther;
  data.assign(b.begin(), b.end());
}

std::vector<uint8_t> Id3Frame::RenderFields() const {
  if (orig) return *orig;
  uint8_t e = enc;
  // One character outside Latin-1 switches the whole frame to UTF-8. Only the local e changes, not
  // enc, and term has to be taken after this so that it matches.
  if (e == kEncLatin1) {
    auto wide = [](const std::string& s) { return !Id3IsLatin1(s); };
    bool need = false;
    switch (kind) {
      case kKindText:
      case kKindUserText:
        need = std::any_of(fields.begin(), fields.end(), wide);
        break;
      case kKindComment:
      case kKindLyrics:
        need = wide(desc) || wide(text);
        break;
      case kKindPicture:
      case kKindUserURL:
        need = wide(desc);
        break;
      default:
        break;
    }
    if (need) e = kEncUTF8;
  }
  const auto term = Id3Terminator(e);
  std::vector<uint8_t> out;
  switch (kind) {
    case kKindText:
    case kKindUserText:
      out.push_back(e);
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) Append(out, term);
        Append(out, Id3Encode(fields[i], e));
      }
      break;
    case kKindComment:
    case kKindLyrics:
      out.push_back(e);
      Append(out, lang.size() == 3 ? std::string_view(lang) : std::string_view("XXX"));
      Append(out, Id3Encode(desc, e));
      Append(out, term);
      Append(out, Id3Encode(text, e));
      break;
    case kKindPicture:
      out.push_back(e);
      Append(out, Id3Encode(mime, kEncLatin1));
      out.push_back(0);
      out.push_back(ptype);
      Append(out, Id3Encode(desc, e));
      Append(out, term);
      Append(out, data);
      break;
    case kKindUFID:
      Append(out, Id3Encode(owner, kEncLatin1));
      out.push_back(0);
      Append(out, data);
      break;
    case kKindURL:
      Append(out, Id3Encode(url, kEncLatin1));
      break;
    case kKindUserURL:
      out.push_back(e);
      Append(out, Id3Encode(desc, e));
      Append(out, term);
      Append(out, Id3Encode(url, kEncLatin1));
      break;
    case kKindChapter:
      Append(out, elementID);
      out.push_back(0);
      for (uint32_t t : times) {
        uint8_t be[4];
        StoreU32be(be, t);
        Append(out, std::span<const uint8_t>(be, 4));
      }
      for (const auto& f : embedded) Append(out, f.Render());
      break;
    case kKindTOC:
      Append(out, elementID);
      out.push_back(0);
      out.push_back(ctocFlags);
      // Parse reads this count from one byte, so a list it made has at most 255 entries and fits.
      out.push_back(static_cast<uint8_t>(children.size()));
      for (const auto& c : children) {
        Append(out, c);
        out.push_back(0);
      }
      for (const auto& f : embedded) Append(out, f.Render());
      break;
    default:
      Append(out, data);
      break;
  }
  return out;
}

std::vector<uint8_t> Id3Frame::Render() const {
  // raw already has its header and flags. Other frames get zero flags, since RenderFields adds
  // neither unsynchronisation nor a length field; a body of 200 bytes has the size 00 00 01 48.
  if (raw) return *raw;
  std::vector<uint8_t> body = RenderFields();
  std::vector<uint8_t> out;
  out.reserve(body.size() + 10);
  Append(out, id);
  Append(out, Id3Syncsafe(static_cast<uint32_t>(body.size())));
  out.push_back(0);
  out.push_back(0);
  Append(out, body);
  return out;
}

// For TXXX the description comes first, then the value; comments and lyrics give their text
// without the description.
std::string Id3Frame::ToString() const {
  switch (kind) {
    case kKindText:
    case kKindUserText: {
      std::string s;
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) s += ' ';
        s += fields[i];
      }
      return s;
    }
    case kKindComment:
    case kKindLyrics:
      return text;
    case kKindURL:
    case kKindUserURL:
      return url;
    default:
      return {};
  }
}

}  // namespace sumbra::tags
