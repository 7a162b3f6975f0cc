/*
 * Checks the Cast message codec against fixed bytes, then the frames over a stream held in memory.
 * The stream counts its calls and consumed bytes, which lets the tests prove that a frame goes out
 * in one write and that a refused length stops the reading. Error codes are compared as well as
 * results, so a change of code in decode or readFrame shows up here.
 */
#include "core/cast/message.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/base/io.h"
#include "core/msg/error.h"

namespace sumbra::cast {
namespace {

// A stream over bytes in memory; the write goes to `written`.
class MemoryTransport : public Transport {
 public:
  explicit MemoryTransport(std::vector<uint8_t> in = {}) : in_(std::move(in)) {}
  // Counts the call before it can fail. A short stream is consumed to its end, then reports the
  // same error the truncation test expects back from readFrame.
  Result<void> ReadFull(std::span<uint8_t> buf) override {
    reads++;
    if (in_.size() - pos_ < buf.size()) {
      pos_ = in_.size();
      return io::UnexpectedEOF();
    }
    std::memcpy(buf.data(), in_.data() + pos_, buf.size());
    pos_ += buf.size();
    return {};
  }
  Result<void> Write(std::span<const uint8_t> data) override {
    writes++;
    written.insert(written.end(), data.begin(), data.end());
    return {};
  }
  size_t Consumed() const { return pos_; }

  std::vector<uint8_t> written;
  int writes = 0;
  int reads = 0;

 private:
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
};

// Taking ints lets Framed pass computed values, which braces would refuse to narrow to uint8_t.
std::vector<uint8_t> Bytes(std::initializer_list<int> b) {
  std::vector<uint8_t> v;
  for (int x : b) v.push_back(uint8_t(x));
  return v;
}

void Append(std::vector<uint8_t>& v, std::string_view s) { v.insert(v.end(), s.begin(), s.end()); }

// The announced length is written as given, independent of the size of the body.
std::vector<uint8_t> Framed(const std::vector<uint8_t>& body, uint32_t announced) {
  std::vector<uint8_t> f = Bytes({int(announced >> 24), int(announced >> 16 & 0xFF),
                                  int(announced >> 8 & 0xFF), int(announced & 0xFF)});
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

constexpr std::string_view kHeartbeat = "urn:x-cast:com.google.cast.tp.heartbeat";

TEST(CastMessageTest, PingEncodesAsTheGoldenBytes) {
  std::vector<uint8_t> want = Bytes({0x08, 0x00, 0x12, 0x0D});
  Append(want, "sender-sumbra");
  want.insert(want.end(), {0x1A, 0x0A});
  Append(want, "receiver-0");
  want.insert(want.end(), {0x22, 0x27});
  Append(want, kHeartbeat);
  want.insert(want.end(), {0x28, 0x00, 0x32, 0x0F});
  Append(want, R"({"type":"PING"})");
  // 2 for the version, 15 for the source (key, length, 13 characters), 12 for the destination, 41
  // for the namespace, 2 for the payload type and 17 for the payload.
  ASSERT_EQ(want.size(), 89u);
  EXPECT_EQ(encode("sender-sumbra", "receiver-0", kHeartbeat, R"({"type":"PING"})"), want);

  MemoryTransport s;
  ASSERT_TRUE(writeFrame(s, "sender-sumbra", "receiver-0", kHeartbeat, R"({"type":"PING"})"));
  EXPECT_EQ(s.writes, 1);  // length and message in one write
  EXPECT_EQ(s.written, Framed(want, 89));
}

TEST(CastMessageTest, EmptyTextsAreStillWritten) {
  EXPECT_EQ(encode("", "", "", ""),
            Bytes({0x08, 0x00, 0x12, 0x00, 0x1A, 0x00, 0x22, 0x00, 0x28, 0x00, 0x32, 0x00}));
}

TEST(CastMessageTest, LongPayloadLengthIsAVarint) {
  std::string payload(300, 'x');
  std::vector<uint8_t> m = encode("a", "b", "c", payload);
  // 0x08 0x00, 0x12 0x01 'a', 0x1A 0x01 'b', 0x22 0x01 'c', 0x28 0x00, 0x32 then the length.
  ASSERT_GT(m.size(), 17u);
  // 13 bytes come before: 2 for the version, 3 for each one-letter text and 2 for the payload
  // type. Then 300 is 0xAC 0x02, as 0x2C + 2 * 128.
  EXPECT_EQ(m[13], 0x32);
  EXPECT_EQ(m[14], 0xAC);
  EXPECT_EQ(m[15], 0x02);
  auto d = decode(m);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->payload, payload);
}

TEST(CastMessageTest, RoundTrip) {
  // The 0xFF byte is not valid UTF-8; the codec copies texts as raw bytes and must return it
  // unchanged.
  auto d = decode(encode("s", "receiver-0", "urn:x", "{\"a\":\"\xff\"}"));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Message{"s", "receiver-0", "urn:x", "{\"a\":\"\xff\"}"}));
}

struct DecodeCase {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* code;  // nullptr: decodes
  Message want;
  int64_t wire = -1;  // the argument of cast.fieldType
};

TEST(CastMessageTest, DecodeTable) {
  // Field 1 holding 2^64 - 1: nine groups of seven ones, then the single bit left for the tenth
  // byte.
  std::vector<uint8_t> ten_max =
      Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  std::vector<uint8_t> ten_two = ten_max;
  ten_two.back() = 0x02;
  // The tenth byte, 0x80, is already above 1, so decoding stops there and the last byte is never
  // read.
  std::vector<uint8_t> eleven =
      Bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00});
  std::vector<uint8_t> twenty_of_ten = Bytes({0x32, 20});
  Append(twenty_of_ten, "0123456789");
  // A broken key or skipped value gives cast.badMessage, while a broken length gives
  // cast.truncated, even when the length's own varint is cut. The wire type is the key modulo 8:
  // 0x09 gives 1, 0x0D gives 5 and 0x0B gives 3.
  std::vector<DecodeCase> cases = {
      {"empty", {}, nullptr, {}},
      {"absent fields are empty", Bytes({0x22, 0x01, 'n'}), nullptr, {"", "", "n", ""}},
      {"later field wins", Bytes({0x12, 0x01, 'a', 0x12, 0x01, 'b'}), nullptr, {"b", "", "", ""}},
      {"field 7 skipped",
       Bytes({0x3A, 0x02, 0x01, 0x02, 0x32, 0x01, 'p'}),
       nullptr,
       {"", "", "", "p"}},
      {"unknown varint field skipped",
       Bytes({0x50, 0x96, 0x01, 0x1A, 0x01, 'd'}),
       nullptr,
       {"", "d", "", ""}},
      {"10-byte varint ending in 1", ten_max, nullptr, {}},
      {"10-byte varint ending above 1", ten_two, "cast.badMessage", {}},
      {"11-byte varint", eleven, "cast.badMessage", {}},
      {"varint past the end", Bytes({0x08, 0x80}), "cast.badMessage", {}},
      {"key past the end", Bytes({0x80}), "cast.badMessage", {}},
      {"fixed64 field", Bytes({0x09, 1, 2, 3, 4, 5, 6, 7, 8}), "cast.fieldType", {}, 1},
      {"fixed32 field", Bytes({0x0D, 1, 2, 3, 4}), "cast.fieldType", {}, 5},
      {"group start", Bytes({0x0B}), "cast.fieldType", {}, 3},
      {"20 announced, 10 left", twenty_of_ten, "cast.truncated", {}},
      {"length past the end", Bytes({0x12, 0x80}), "cast.truncated", {}},
      {"length of 2^63",
       Bytes({0x12, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
       "cast.truncated",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decode(c.bytes);
    if (c.code == nullptr) {
      ASSERT_TRUE(d) << d.error().Text();
      EXPECT_EQ(*d, c.want);
      continue;
    }
    ASSERT_FALSE(d);
    EXPECT_TRUE(msg::Is(d.error(), c.code)) << d.error().Text();
    if (c.wire >= 0) {
      EXPECT_EQ(d.error().Text(),
                "message Cast : type de champ " + std::to_string(c.wire) + " inattendu");
    }
  }
}

TEST(CastMessageTest, FrameLengthLimit) {
  // 65,536 bytes: one text field of 65,532 bytes (key, 3-byte varint, text).
  std::vector<uint8_t> body = Bytes({0x32, 0xFC, 0xFF, 0x03});
  // 4 bytes of key and length plus 65,532 of text make exactly kMaxFrame, which is still accepted.
  body.resize(65536, 'x');
  MemoryTransport ok(Framed(body, 65536));
  auto m = readFrame(ok);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->payload.size(), 65532u);

  // One byte over the limit. The announced length alone decides, so the body is never decoded.
  body.push_back('x');
  MemoryTransport big(Framed(body, 65537));
  auto r = readFrame(big);
  ASSERT_FALSE(r);
  EXPECT_TRUE(msg::Is(r.error(), "cast.tooLong"));
  EXPECT_EQ(r.error().Text(), "message Cast trop long (65537 octets)");
  EXPECT_EQ(big.Consumed(), 4u);  // nothing read past the length
}

TEST(CastMessageTest, ZeroLengthFrameIsAnEmptyMessage) {
  MemoryTransport s(Bytes({0, 0, 0, 0}));
  auto m = readFrame(s);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, Message{});
  // The length is the one read; no empty read follows for the body.
  EXPECT_EQ(s.reads, 1);
}

TEST(CastMessageTest, EveryTruncatedFrameFails) {
  MemoryTransport w;
  ASSERT_TRUE(writeFrame(w, "sender-sumbra", "receiver-0", kHeartbeat, R"({"type":"PING"})"));
  // Cuts of 0 to 3 bytes fail while reading the length, and longer ones while reading the 89-byte
  // body.
  for (size_t n = 0; n < w.written.size(); n++) {
    SCOPED_TRACE(n);
    MemoryTransport s(std::vector<uint8_t>(w.written.begin(), w.written.begin() + long(n)));
    auto m = readFrame(s);
    ASSERT_FALSE(m);
    EXPECT_TRUE(Is(m.error(), io::UnexpectedEOF()));  // the stream's failure, unchanged
  }
  // A whole frame announcing fewer bytes: the message cut inside a field.
  std::vector<uint8_t> body = encode("sender-sumbra", "receiver-0", kHeartbeat, "{}");
  for (size_t n = 0; n < body.size(); n++) {
    auto d = decode(std::span(body).first(n));
    // A cut after 0, 2 or 17 bytes leaves whole fields and decodes with the rest empty. After 1
    // byte the version has no value (cast.badMessage); after 3 the source has no length
    // (cast.truncated).
    if (d) continue;  // cut between two fields
    EXPECT_TRUE(msg::Is(d.error(), "cast.truncated") || msg::Is(d.error(), "cast.badMessage"))
        << n << ": " << d.error().Text();
  }
}

}  // namespace
}  // namespace sumbra::cast
