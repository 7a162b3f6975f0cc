/*
 * Checks the base library through its public calls: flags, log lines, text, encodings, times, byte
 * readers and writers, checksums, files and cancellable contexts. Many tests walk a table and
 * print the row's input on a mismatch, so a new edge case is often just one more row. ASSERT
 * guards the places where the next lines would use a missing result, while EXPECT lets the other
 * rows run. Opens that could wait on a FIFO run under a time limit, so that a regression fails
 * instead of hanging. The last test looks at the environment the suite runs in rather than at the
 * library.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "core/base/byte_reader.h"
#include "core/base/crypto.h"
#include "core/base/ctx.h"
#include "core/base/encoding.h"
#include "core/base/flags.h"
#include "core/base/io.h"
#include "core/base/io_walk.h"
#include "core/base/log.h"
#include "core/base/ogg_crc.h"
#include "core/base/text.h"
#include "core/base/timefmt.h"
#include "tests/support/fifo_guard.h"
#include "tests/support/testutil.h"

namespace sumbra {
namespace {

// One command line and what Parse makes of it. A row with want_err set is checked for its error
// text and the printed usage alone, so its addr, b and rest are fillers.
struct FlagCase {
  std::vector<std::string> args;
  std::string want_err;  // "" for success
  std::string addr;
  bool b;
  std::vector<std::string> rest;
};

TEST(FlagsTest, Table) {
  // Parsing stops at the first argument that is not a flag: after "x", "-addr" and ":3" land in
  // rest and addr keeps ":7744". A boolean takes a value only after "=", so "-b false" leaves b
  // true and "false" becomes an argument. "--" ends the flags and is dropped; a lone "-" is an
  // ordinary argument and stays.
  const FlagCase cases[] = {
      {{}, "", ":7744", true, {}},
      {{"-addr", ":1"}, "", ":1", true, {}},
      {{"--addr=:2"}, "", ":2", true, {}},
      {{"-b=false", "x", "-addr", ":3"}, "", ":7744", false, {"x", "-addr", ":3"}},
      {{"-b", "false"}, "", ":7744", true, {"false"}},
      {{"--", "-addr"}, "", ":7744", true, {"-addr"}},
      {{"-"}, "", ":7744", true, {"-"}},
      {{"-nope"}, "flag provided but not defined: -nope", "", true, {}},
      {{"-addr"}, "flag needs an argument: -addr", "", true, {}},
      {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error", "", true, {}},
      {{"---x"}, "bad flag syntax: ---x", "", true, {}},
      {{"-=x"}, "bad flag syntax: -=x", "", true, {}},
      {{"-h"}, "flag: help requested", "", true, {}},
      {{"-help"}, "flag: help requested", "", true, {}},
  };
  for (const auto& c : cases) {
    FlagSet fs("t", FlagSet::OnError::kContinue);
    std::string out;
    // Collects what the set prints, so that the failing rows can look for the usage text without
    // writing to the terminal.
    fs.SetOutput([&](std::string_view s) { out += s; });
    std::string addr;
    // Deliberately without a value: rows that do not name -b still expect true, so the declared
    // default has to reach the variable by the time Parse returns.
    bool b;
    fs.String(&addr, "addr", ":7744", "adresse d'écoute");
    fs.Bool(&b, "b", true, "booléen");
    Status st = fs.Parse(c.args);
    if (c.want_err.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(addr, c.addr);
      EXPECT_EQ(b, c.b);
      EXPECT_EQ(fs.Args(), c.rest);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want_err);
      // A refused command line and a request for help both print the usage, headed by the name
      // given to the constructor.
      EXPECT_NE(out.find("Usage of t:"), std::string::npos);
    }
  }
}

// The flags are listed by name, not in the order declared: "library" is declared second and
// printed third. A default is shown only when it is not empty or false, text defaults in quotes.
// The one-letter boolean has its help on the same line after a tab; the longer names put theirs on
// the next line.
TEST(FlagsTest, UsageText) {
  FlagSet fs("sumbra-server", FlagSet::OnError::kContinue);
  std::string a, d;
  bool on, off;
  fs.String(&a, "addr", ":7744", "adresse d'écoute");
  fs.String(&d, "library", "", "dossier");
  fs.Bool(&on, "bonjour", true, "annonce");
  fs.Bool(&off, "x", false, "court");
  EXPECT_EQ(fs.UsageText(),
            "Usage of sumbra-server:\n"
            "  -addr string\n    \tadresse d'écoute (default \":7744\")\n"
            "  -bonjour\n    \tannonce (default true)\n"
            "  -library string\n    \tdossier\n"
            "  -x\tcourt\n");
}

TEST(LogTest, Format) {
  // The time is passed in as text, which keeps the expected line fixed. Only the message with
  // spaces gets quotes; numbers and booleans are written bare.
  EXPECT_EQ(log::FormatLine("T", log::Level::kInfo, "Sumbra Server démarré",
                            {{"version", "1.0"}, {"addr", ":7744"}, {"n", 3}, {"ok", true}}),
            "time=T level=INFO msg=\"Sumbra Server démarré\" version=1.0 addr=:7744 n=3 ok=true\n");
  // An accent alone does not call for quotes, but "=", a quote or a newline in a value does. The
  // newline is escaped, so one record stays on one line.
  EXPECT_EQ(log::FormatLine("T", log::Level::kError, "arrêt", {{"err", "a=b \"c\"\n"}}),
            "time=T level=ERROR msg=arrêt err=\"a=b \\\"c\\\"\\n\"\n");
  // An empty value is written as a pair of quotes, so the key is never followed by nothing; a byte
  // that is not UTF-8 comes out as a hex escape.
  EXPECT_EQ(log::QuoteIfNeeded(""), "\"\"");
  EXPECT_EQ(log::QuoteIfNeeded("\xff"), "\"\\xff\"");
}

TEST(TextTest, Utf8AndTrim) {
  // 0xFF can start no sequence, and 0xC3 announces a second byte that the end of the text cuts
  // off. Each is replaced by U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(ValidUTF8("a\xffz\xc3"), "a\xEF\xBF\xBDz\xEF\xBF\xBD");
  EXPECT_EQ(ValidUTF8("été"), "été");
  // The no-break space U+00A0 takes two bytes in UTF-8 and is trimmed like the ASCII blanks, so
  // trimming has to go by code points, not bytes.
  EXPECT_EQ(TrimSpace(" \t\u00a0x y\n "), "x y");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(GoQuote("a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(EscapeMarkup("a&b'c<d>e\"f\tg\xC3\xA9"), "a&amp;b&#39;c&lt;d&gt;e&#34;f\tg\xC3\xA9");
}

// ASCII is skipped a word at a time: a bad or cut sequence is found wherever
// it falls in a word.
TEST(TextTest, ValidUTF8AtEveryOffset) {
  const std::string ascii(20, 'a');
  // The bound is inclusive: at 20 the bytes go after the last letter, where 0xC3 is cut by the end
  // of the text instead of by a letter. With words of 8 bytes, 20 letters also cover two whole
  // words and a shorter tail.
  for (size_t at = 0; at <= ascii.size(); at++) {
    EXPECT_TRUE(IsValidUTF8(std::string(ascii).insert(at, "\xC3\xA9"))) << at;
    EXPECT_FALSE(IsValidUTF8(std::string(ascii).insert(at, "\xFF"))) << at;
    EXPECT_FALSE(IsValidUTF8(std::string(ascii).insert(at, "\xC3"))) << at;
  }
}

// Bad input still counts: each lone bad byte is one code point, and a sequence cut short is one as
// a whole. In "\xE2\x82z" the two bytes left of a three-byte sequence make one and "z" the second,
// hence a count of 2 and a prefix of 3 bytes. A text with fewer than two code points gives its
// whole length.
TEST(TextTest, CodePoints) {
  struct Case {
    const char* name;
    std::string_view s;
    size_t count;
    size_t first2;  // bytes of the first two
  } cases[] = {
      {"empty", "", 0, 0},
      {"ascii", "abc", 3, 2},
      {"accents", "été", 3, 3},
      {"astral", "\xF0\x9F\x98\x80x", 2, 5},
      {"lone bytes", "\xff\xfe", 2, 2},
      {"cut sequence", "\xE2\x82z", 2, 3},
      {"cut at the end", "a\xE2\x82", 2, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodePointCount(c.s), c.count) << c.name;
    EXPECT_EQ(CodePointPrefix(c.s, 2), c.first2) << c.name;
  }
}

// Bad bytes come back as U+FFFD, so the result can be longer than the input. The last row's
// literals are split because a "B" or "b" right after a hex escape would be read as another of its
// digits.
TEST(TextTest, ToLowerUnicode) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"", ""},
      {"Cover.JPG", "cover.jpg"},
      {"ÉLODIE Ça", "élodie ça"},
      {"ΣΟΦΙΑ", "σοφια"},
      {"A\xff"
       "B",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToLowerUnicode(c.in), c.want) << c.in;
}

// One character may match two, as "ß" does "SS", so differing lengths do not settle the answer.
// Bad bytes are compared by their own values: 0xFF equals 0xFF but not 0xFE, which would be lost
// if both were first replaced by U+FFFD.
TEST(TextTest, EqualFoldUnicode) {
  struct Case {
    const char *a, *b;
    bool want;
  } cases[] = {
      {"My.Server", "MY.SERVER", true}, {"Élodie", "ÉLODIE", true},  {"Straße", "STRASSE", true},
      {"ΣΟΦΙΑ", "σοφια", true},         {"Élodie", "Elodie", false}, {"abc", "abcd", false},
      {"a\xff", "A\xff", true},         {"a\xff", "a\xfe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(EqualFoldUnicode(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(EncodingTest, RoundTrips) {
  // Chosen to tell the alphabets apart: FB FF 01 splits into the 6-bit values 62, 63, 60 and 1,
  // and 62 and 63 are the two written differently for URLs. The 11 bytes leave 2 beyond whole
  // groups of three, so the padded form ends in one "=".
  const std::string in = "\xfb\xff\x01 sumbra?";
  auto b = AsBytes(in);
  struct Case {
    B64 kind;
    std::string want;
  } cases[] = {{B64::kStd, "+/8BIHN1bWJyYT8="},
               {B64::kRawStd, "+/8BIHN1bWJyYT8"},
               {B64::kRawURL, "-_8BIHN1bWJyYT8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(b, c.kind), c.want);
    auto d = Base64Decode(c.want, c.kind);
    ASSERT_TRUE(d);
    EXPECT_EQ(std::string(d->begin(), d->end()), in);
  }
  // Decoding is strict about the kind asked for: kStd refuses missing padding and the URL
  // alphabet, kRawStd refuses any "=". Empty text is valid and is no error.
  EXPECT_FALSE(Base64Decode("abc", B64::kStd));
  EXPECT_FALSE(Base64Decode("ab=c", B64::kRawStd));
  EXPECT_FALSE(Base64Decode("-_8B", B64::kStd));
  EXPECT_TRUE(Base64Decode("", B64::kStd));
  EXPECT_EQ(HexEncode(AsBytes("\x01\xab")), "01ab");
  EXPECT_FALSE(HexDecode("0g"));
  EXPECT_EQ(HexEncode(Sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(Sha1(std::string_view("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(TimeTest, RFC3339) {
  EXPECT_EQ(FormatRFC3339Unix(0), "1970-01-01T00:00:00Z");
  // 1797256694 is 20801 whole days of 86400 s, which reach 2026-12-14, and 50294 s more, or
  // 13:58:14.
  EXPECT_EQ(FormatRFC3339Unix(1797256694), "2026-12-14T13:58:14Z");
  auto t = ParseRFC3339("2026-12-14T15:38:14.5+01:00");
  ASSERT_TRUE(t);
  // The offset is taken off, 15:38 at +01:00 being 14:38 UTC, and the half second is dropped, not
  // rounded up.
  EXPECT_EQ(FormatRFC3339(*t), "2026-12-14T14:38:14Z");
  EXPECT_FALSE(ParseRFC3339("2026-12-14 14:38:14Z"));
  EXPECT_FALSE(ParseRFC3339("2026-13-14T14:38:14Z"));
}

TEST(ByteReaderTest, Bounded) {
  const uint8_t data[] = {1, 2, 3, 4, 5, 6};
  ByteReader r(data);
  EXPECT_EQ(*r.U16be(), 0x0102);
  // Takes bytes 3, 4 and 5 out of r, which moves past them: only the 6 is left for r afterwards.
  auto sub = r.Sub(3);
  ASSERT_TRUE(sub);
  EXPECT_EQ(*sub->U24le(), 0x050403u);
  auto past = sub->U8();
  ASSERT_FALSE(past);
  EXPECT_TRUE(Is(past.error(), io::UnexpectedEOF()));
  // Offsets count from the start of the outer data, not of the part: the part starts at 2 and is 3
  // bytes long, so it runs out at 5.
  EXPECT_EQ(past.error().Offset(), 5);
  // Two bytes are asked for and one is left. The failed read consumes nothing, which is why the
  // next U8 still finds the 6.
  EXPECT_FALSE(r.U16le());
  EXPECT_EQ(*r.U8(), 6);
  EXPECT_TRUE(r.AtEnd());
  EXPECT_FALSE(r.Bytes(1));
}

TEST(ByteReaderTest, PositionalReadsAndTheirOffsets) {
  const uint8_t data[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
  const ByteReader r(std::span<const uint8_t>(data), 100);  // offsets of a chunk at 100
  EXPECT_EQ(*r.U16beAt(0), 0x1234);
  EXPECT_EQ(*r.U16leAt(0), 0x3412);
  EXPECT_EQ(*r.U32beAt(1), 0x3456789Au);
  EXPECT_EQ(*r.U32leAt(0), 0x78563412u);
  struct Case {
    Error err;
    int64_t offset;
  };
  // The offset reported is where the field starts, 100 plus the position asked for, even when its
  // first bytes are there: a 4-byte read at 2 of 5 bytes says 102, not 105. A negative position is
  // refused the same way.
  const Case cases[] = {
      {r.U32beAt(2).error(), 102},  // runs past the end
      {r.U8At(5).error(), 105},     // starts at the end
      {r.U8At(-1).error(), 99},     // before the start
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Is(c.err, io::UnexpectedEOF()));
    EXPECT_EQ(c.err.Offset(), c.offset);
  }
  // A field the format defines as zero past the end says so at the call.
  EXPECT_EQ(ZeroPastEnd(r.U32beAt(3)), 0u);
  // A field inside the data keeps its value. The 4-byte one at 3, with only two bytes there, gives
  // 0 as a whole and not a partial number.
  EXPECT_EQ(ZeroPastEnd(r.U8At(4)), 0x9Au);
  auto sub = r.SubAt(1, 3);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->Offset(), 101);
  EXPECT_EQ(*sub->U24be(), 0x345678u);
  // Bytes 3 to 5 are asked for and the last is 4: a part that does not fit is refused, not
  // shortened.
  EXPECT_FALSE(r.SubAt(3, 3));
  EXPECT_FALSE(r.BytesAt(4, 2));
  EXPECT_EQ(r.BytesAt(4, 1)->size(), 1u);
}

TEST(ByteReaderTest, FileReaderCarriesTheOffsetOfAShortRead) {
  auto f = io::MemoryFile({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  // Starts at byte 2, so the two reads below take 3, 4 and then 5, 6, 7 and leave the reader at 7.
  FileByteReader r(*f, 2);
  EXPECT_EQ(*r.U16le(), 0x0403);
  EXPECT_EQ(*r.U24be(), 0x050607u);
  auto past = r.U32le();  // 3 bytes left
  ASSERT_FALSE(past);
  EXPECT_TRUE(Is(past.error(), io::UnexpectedEOF()));
  // A short read from a file reports where the data ended, here the file's size of 10, while the
  // reader itself stays at 7, the start of the failed read.
  EXPECT_EQ(past.error().Offset(), 10);
  EXPECT_EQ(r.Offset(), 7);  // a failed read does not move

  FileByteReader whole(*f, 0);
  // Taking the part moves the outer reader to 4. Load therefore starts with the byte 5 and leaves
  // 3 bytes, too few for the last Load of 4.
  auto chunk = whole.Sub(4);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk->U32be(), 0x01020304u);
  auto out = chunk->U8();  // bounded by the chunk, not the file
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Offset(), 4);
  std::vector<uint8_t> buf;
  auto mem = whole.Load(3, buf);
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->Offset(), 4);
  EXPECT_EQ(*mem->U8(), 5);
  EXPECT_FALSE(whole.Load(4, buf));

  ASSERT_TRUE(f->Close());
  auto closed = FileByteReader(*f, 0).U8();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), io::Closed()));  // other read errors come as they are
}

TEST(ByteWriterTest, WritesWhatTheReaderReads) {
  ByteWriter w;
  w.U32be(0).U8(1).U16le(0x0302).U16be(0x0405).U24le(0x080706).U24be(0x090A0B);
  w.U32le(0x0F0E0D0C).U32be(0x10111213).U64le(1).U64be(2).Text("ab").Zeros(2);
  w.SetU32be(0, 0xAABBCCDD);  // a size known once what follows is written
  ByteReader r(w.Data());
  EXPECT_EQ(*r.U32be(), 0xAABBCCDDu);
  EXPECT_EQ(*r.U8(), 1);
  EXPECT_EQ(*r.U16le(), 0x0302);
  EXPECT_EQ(*r.U16be(), 0x0405);
  EXPECT_EQ(*r.U24le(), 0x080706u);
  EXPECT_EQ(*r.U24be(), 0x090A0Bu);
  EXPECT_EQ(*r.U32le(), 0x0F0E0D0Cu);
  EXPECT_EQ(*r.U32be(), 0x10111213u);
  EXPECT_EQ(*r.U64le(), 1u);
  EXPECT_EQ(*r.U64be(), 2u);
  EXPECT_EQ(*r.Text(2), "ab");
  EXPECT_EQ(*r.U16le(), 0);
  EXPECT_TRUE(r.AtEnd());
  // 4+1+2+2+3+3 bytes from the first chain and 4+4+8+8+2+2 from the second make 43; SetU32be
  // overwrites the first four and adds none.
  EXPECT_EQ(w.Take().size(), 43u);
}

TEST(OggCrcTest, CheckValueAndContinuation) {
  auto b = [](std::string_view s) {
    return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  // Not zlib's CRC-32: that one gives 0xCBF43926 for "123456789".
  EXPECT_EQ(OggCrc(b("123456789")), 0x89A1897Fu);
  // No bytes give 0, and a finished sum can be passed back in as the start for the next piece:
  // "1234" followed by "56789" ends on the value of the whole text.
  EXPECT_EQ(OggCrc(b("")), 0u);
  EXPECT_EQ(OggCrcUpdate(OggCrc(b("1234")), b("56789")), 0x89A1897Fu);
}

TEST(IoTest, JoinedFileReadsAcrossItsPieces) {
  const std::vector<uint8_t> a = {1, 2, 3}, b = {4, 5}, c = {6};
  // A probe for ownership: the weak pointer shows whether the file still holds what it was given
  // to keep alive. It must last as long as the file object, and go with it.
  auto keep = std::make_shared<int>(0);
  std::weak_ptr<int> kept = keep;
  auto f = io::JoinedFile({a, {}, b, {}, c}, std::move(keep), "j");
  EXPECT_FALSE(kept.expired());
  EXPECT_EQ(*f->Size(), 6);
  struct Case {
    int64_t off;
    size_t n;
    std::vector<uint8_t> want;
    bool eof;
  };
  // Eof comes only when fewer bytes than asked for were there: reading exactly to the end is no
  // Eof, 4 bytes at 4 give two bytes and Eof together, and an empty read at the end succeeds.
  const Case cases[] = {
      {0, 6, {1, 2, 3, 4, 5, 6}, false},
      {2, 2, {3, 4}, false},  // across a boundary and an empty piece
      {3, 3, {4, 5, 6}, false},
      {5, 1, {6}, false},
      {4, 4, {5, 6}, true},
      {6, 1, {}, true},
      {6, 0, {}, false},
  };
  for (const Case& k : cases) {
    std::vector<uint8_t> buf(k.n);
    auto r = f->ReadAt(buf, k.off);
    // Cut to the count returned, so the comparison checks the number of bytes as well as their
    // values.
    buf.resize(r.n);
    EXPECT_EQ(buf, k.want) << k.off << "+" << k.n;
    EXPECT_EQ(Is(r.err, io::Eof()), k.eof) << k.off << "+" << k.n;
  }
  uint8_t two[2];
  ASSERT_TRUE(f->Seek(4, io::Whence::kStart));
  EXPECT_EQ(f->Read(two).n, 2u);
  EXPECT_EQ(two[1], 6);
  EXPECT_TRUE(Is(f->Read(two).err, io::Eof()));
  ASSERT_TRUE(f->Close());
  EXPECT_TRUE(Is(f->ReadAt(two, 0).err, io::Closed()));
  f.reset();
  EXPECT_TRUE(kept.expired());
}

TEST(IoTest, MemoryFileAndReplace) {
  bool closed = false;
  auto f = io::MemoryFile({1, 2, 3}, "m", &closed);
  uint8_t buf[4];
  auto r = f->ReadAt(buf, 1);
  EXPECT_EQ(r.n, 2u);
  EXPECT_TRUE(Is(r.err, io::Eof()));
  // ReadFull wants all 4 bytes and the file has 3, so the plain Eof of a short read becomes
  // UnexpectedEOF.
  EXPECT_TRUE(Is(io::ReadFull(*f, std::span(buf, 4)).error(), io::UnexpectedEOF()));
  ASSERT_TRUE(f->Close());
  EXPECT_TRUE(closed);
  EXPECT_TRUE(Is(f->Close().error(), io::Closed()));
  EXPECT_TRUE(Is(f->ReadAt(buf, 0).err, io::Closed()));
  // A file without a descriptor answers -1, and so does a system file once closed, as seen below;
  // a caller that wants the descriptor itself has to allow for that.
  EXPECT_EQ(f->Fd(), -1);

  auto self = io::Open("/proc/self/exe");
  ASSERT_TRUE(self);
  EXPECT_GE((*self)->Fd(), 0);
  ASSERT_TRUE((*self)->Close());
  EXPECT_EQ((*self)->Fd(), -1);

  auto missing = io::Open("/nonexistent/x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(io::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Text(), "open /nonexistent/x: no such file or directory");
}

// Files found on disk may be anything: opening a FIFO for reading would wait
// for a writer forever. Only regular files are opened, without waiting.
TEST(IoTest, OnlyRegularFilesOpen) {
  testutil::TempDir dir;
  const std::string fifo = dir / "x.cue";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string sock = dir / "s.mp3";
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, so that a zero from the cleared address remains after the copied path.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::copy(sock.begin(), sock.end(), addr.sun_path);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::mkdir((dir / "folder.mp3").c_str(), 0755);
  testutil::WriteText(dir / "file.mp3", "abc");

  // A socket refuses the open itself; the others open and are let go.
  struct Case {
    std::string path;
    bool opens;
    // Whether the refusal is io::NotRegular. With both flags false, as for the socket, the error
    // has to be a different one, from the open itself.
    bool not_regular;
  } cases[] = {
      {fifo, false, true},
      {sock, false, false},
      {dir / "folder.mp3", false, true},
      {"/dev/null", false, true},
      {dir / "file.mp3", true, false},
  };
  for (const Case& c : cases) {
    // Open, OpenStat and ReadFile have to agree on each path. They run under a limit of 20 s, so
    // an open that waits for a writer turns into a failed check.
    bool ok = testutil::FinishesWithin(
        [&] {
          auto f = io::Open(c.path);
          EXPECT_EQ(static_cast<bool>(f), c.opens) << c.path;
          if (f) {
            EXPECT_TRUE((*f)->Close());
          } else {
            EXPECT_EQ(Is(f.error(), io::NotRegular()), c.not_regular) << f.error().Text();
          }
          struct stat st;
          auto g = io::OpenStat(c.path, st);
          EXPECT_EQ(static_cast<bool>(g), c.opens) << c.path;
          if (g) {
            EXPECT_TRUE(S_ISREG(st.st_mode)) << c.path;
            // The stat result has to describe the very file opened, so its size is compared with
            // the one the file reports.
            EXPECT_EQ(*(*g)->Size(), static_cast<int64_t>(st.st_size)) << c.path;
            EXPECT_TRUE((*g)->Close());
          } else {
            EXPECT_EQ(Is(g.error(), io::NotRegular()), c.not_regular) << g.error().Text();
          }
          auto bytes = io::ReadFile(c.path);
          EXPECT_EQ(static_cast<bool>(bytes), c.opens) << c.path;
          if (!bytes) {
            EXPECT_EQ(Is(bytes.error(), io::NotRegular()), c.not_regular) << c.path;
          }
        },
        {fifo}, std::chrono::seconds(20));
    EXPECT_TRUE(ok) << c.path << " blocked its opener";
  }
  // The descriptor of a file that was opened reads as usual.
  auto f = io::Open(dir / "file.mp3");
  ASSERT_TRUE(f);
  uint8_t buf[3];
  EXPECT_TRUE(io::ReadFull(**f, buf));
  // Opening without waiting must not leave O_NONBLOCK set on the descriptor handed out.
  EXPECT_EQ(::fcntl((*f)->Fd(), F_GETFL) & O_NONBLOCK, 0);
  ::close(s);
}

// A file opened by its name in its folder's descriptor: what its path
// would open, a link followed only when asked, anything but a regular file
// refused as Open refuses it, and the full path in its name and errors.
TEST(IoTest, OpensAFileByItsNameInItsFolder) {
  testutil::TempDir dir;
  testutil::WriteText(dir / "file.mp3", "abcde");
  ASSERT_EQ(::symlink("file.mp3", (dir / "link.mp3").c_str()), 0);
  const std::string fifo = dir / "fifo.mp3";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((dir / "folder.mp3").c_str(), 0755), 0);
  io::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.Valid());

  struct Case {
    std::string name;
    bool follow;
    bool opens;
    int err;  // the open's errno, when not a regular file's refusal
    bool not_regular;
  } cases[] = {
      {"file.mp3", false, true, 0, false},       {"file.mp3", true, true, 0, false},
      {"link.mp3", true, true, 0, false},        {"link.mp3", false, false, ELOOP, false},
      {"fifo.mp3", false, false, 0, true},       {"folder.mp3", false, false, 0, true},
      {"gone.mp3", false, false, ENOENT, false},
  };
  for (const Case& c : cases) {
    const std::string path = dir / c.name;
    bool ok = testutil::FinishesWithin(
        [&] {
          io::FileInfo found;
          auto f = io::OpenSizedAt(folder.Get(), c.name, path, c.follow, &found);
          // Inside a lambda ASSERT leaves only the lambda: the failure is recorded and the loop
          // goes on to the next row.
          ASSERT_EQ(static_cast<bool>(f), c.opens) << c.name << " " << c.follow;
          if (f) {
            EXPECT_EQ(f->size, 5);
            EXPECT_TRUE(found.IsRegular());
            EXPECT_EQ(found.size, 5);
            // For the followed link this shows that the information is the target's and not the
            // link's own.
            EXPECT_TRUE(found.SameFile(*io::SystemFileSystem().Stat(dir / "file.mp3")));
            // The name is the path passed in, so a followed link keeps the link's path and not its
            // target's.
            EXPECT_EQ(f->file->Name(), path);
            uint8_t buf[5];
            EXPECT_TRUE(io::ReadFull(*f->file, buf));
            EXPECT_EQ(std::string(buf, buf + 5), "abcde");
            EXPECT_TRUE(f->file->Close());
            return;
          }
          EXPECT_EQ(Is(f.error(), io::NotRegular()), c.not_regular) << c.name;
          if (c.err != 0) {
            EXPECT_EQ(f.error().Errno(), c.err) << c.name;
          }
          EXPECT_NE(f.error().Text().find(path), std::string::npos) << f.error().Text();
        },
        {fifo}, std::chrono::seconds(20));
    EXPECT_TRUE(ok) << c.name << " blocked its opener";
  }
  // Without a folder, the name is a path.
  auto f = io::OpenSizedAt(-1, dir / "link.mp3", dir / "link.mp3", true);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size, 5);
}

TEST(CtxTest, CancelPropagatesAndValues) {
  static const CtxKey<int> kKey{"k"};
  auto [parent, cancel] = WithCancel(Ctx::Background().WithValue(kKey, 7));
  auto [child, child_cancel] = WithCancel(parent);
  // Keeps the values of child but not its cancellation: below, it is still not done after the
  // parent is cancelled, and the 7 is still found.
  Ctx detached = child.WithoutCancel();
  int fired = 0;
  auto hook = child.OnDone([&] { ++fired; });
  EXPECT_FALSE(child.Done());
  cancel.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), Ctx::Canceled()));
  // Read right after Cancel with no waiting: cancelling the parent has to reach the child and run
  // its callback, once, before Cancel returns.
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(detached.Done());
  ASSERT_NE(detached.Value(kKey), nullptr);
  EXPECT_EQ(*detached.Value(kKey), 7);
  EXPECT_FALSE(child.Sleep(std::chrono::seconds(10)));
}

// Work detached from its client outlives the client's cancellation but not
// the stop it carries; without a stop it is never cancelled.
TEST(CtxTest, UntilStopEndsWithTheStopAlone) {
  static const CtxKey<int> kKey{"k"};
  auto [stop, stopping] = WithCancel(Ctx::Background());
  auto [request, gone] = WithCancel(Ctx::Background().WithValue(kKey, 7).WithStop(stop));
  Ctx work = request.UntilStop();
  Ctx unstoppable = Ctx::Background().UntilStop();
  // The client goes first and the stop comes second, so that each check in between shows which of
  // the two reached the work.
  gone.Cancel();
  EXPECT_TRUE(request.Done());
  EXPECT_FALSE(work.Done());
  ASSERT_NE(work.Value(kKey), nullptr);
  EXPECT_EQ(*work.Value(kKey), 7);
  stopping.Cancel();
  EXPECT_TRUE(work.Done());
  EXPECT_TRUE(Is(work.Err(), Ctx::Canceled()));
  EXPECT_FALSE(work.Sleep(std::chrono::seconds(10)));
  EXPECT_FALSE(unstoppable.Done());
}

TEST(CtxTest, DeadlineAndWakeUp) {
  auto [c, cancel] = WithTimeout(Ctx::Background(), std::chrono::milliseconds(20));
  EXPECT_FALSE(c.Sleep(std::chrono::seconds(5)));
  // The error tells an expired deadline from a cancellation; Sleep returns false for both.
  EXPECT_TRUE(Is(c.Err(), Ctx::DeadlineExceeded()));

  auto [d, stop] = WithCancel(Ctx::Background());
  // The cancel may come before Sleep starts or while it waits. The answer is false either way, so
  // the test does not depend on how the threads are scheduled.
  std::thread t([&] { stop.Cancel(); });
  EXPECT_FALSE(d.Sleep(std::chrono::seconds(30)));
  t.join();
}

// CTest gives each test the suite's whole environment (see sumbra_module).
// A list among the discovered tests' properties once shifted the ones after
// it: tests ran with the first variable only, and without waiting for their
// fixture sets. The first variable present says CTest started the test.
TEST(SuiteTest, EveryVariableOfTheEnvironmentArrives) {
  if (std::getenv("SUMBRA_BONJOUR") == nullptr) GTEST_SKIP() << "not started by CTest";
  for (const char* name : {"SUMBRA_ONLINE", "SUMBRA_SOURCE_DIR", "SUMBRA_BUILD_DIR"}) {
    EXPECT_NE(std::getenv(name), nullptr) << name;
  }
  const char* online = std::getenv("SUMBRA_ONLINE");
  // A std::string cannot be made from a null pointer, so a missing variable is compared as empty
  // text and fails the check instead of crashing.
  EXPECT_EQ(std::string(online ? online : ""), "off");
}

}  // namespace
}  // namespace sumbra
