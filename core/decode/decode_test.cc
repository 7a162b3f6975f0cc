/*
 * Exercises how a file is matched to a decoder, how checked helpers turn bad operations into
 * faults, and whether the shared decoder contract notices a wrong seek. Most opening tests pass
 * TestTable to OpenFileWith or OpenWith, so the outcome depends on the fake entries here and not
 * on the real decoders. The openers take the file by reference and move it out only when they
 * succeed, and the tests use a closed flag to follow who holds it. The later fakes each break one
 * thing on purpose: NoSeekFile its rewind, RampDecoder the landing point of its seeks.
 */
#include "core/decode/decode.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>

#include "core/base/path.h"
#include "core/decode/contract_testutil.h"
#include "core/decode/fault.h"
#include "core/decode/registry.h"
#include "core/decoders/decoders.h"
#include "tests/support/testutil.h"

namespace sumbra::decode {
namespace {

// A decoder that remembers which entry made it and owns its file.
class FakeDecoder final : public Decoder {
 public:
  FakeDecoder(std::string name, std::unique_ptr<io::ReadableFile> file)
      : name_(std::move(name)), file_(std::move(file)) {}
  int BitsPerSample() const override { return 16; }
  int Channels() const override { return 1; }
  // The file pointer doubles as the open flag: the first call closes the file and returns its
  // status, and later calls find no file and return Ok.
  Status Close() override {
    if (file_) {
      Status st = file_->Close();
      file_.reset();
      return st;
    }
    return Ok();
  }
  int64_t Length() const override { return 0; }
  ReadResult Read(std::span<int32_t>) override { return {0, io::Eof()}; }
  int SampleRate() const override { return 44100; }
  Status SeekSample(int64_t) override { return Ok(); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::unique_ptr<io::ReadableFile> file_;
};

// The size test runs first and short-circuits, so memcmp never reads past the head. An offset
// beyond the head simply gives false.
bool Starts(std::span<const uint8_t> head, std::string_view magic, size_t at = 0) {
  return head.size() >= at + magic.size() &&
         std::memcmp(head.data() + at, magic.data(), magic.size()) == 0;
}

// An optional ID3v2 tag, then "MAC ".
bool SniffAPE(std::span<const uint8_t> head) {
  size_t at = 0;
  if (Starts(head, "ID3") && head.size() >= 10) {
    // The tag size is four bytes of seven bits each, highest first, and does not count the 10-byte
    // tag header. Size bytes 0, 0, 39, 8 give 39 × 128 + 8 = 5000, so "MAC " is looked for at
    // offset 5010.
    at = 10 + ((size_t(head[6] & 0x7f) << 21) | (size_t(head[7] & 0x7f) << 14) |
               (size_t(head[8] & 0x7f) << 7) | size_t(head[9] & 0x7f));
  }
  return Starts(head, "MAC ", at);
}
// At least 12 bytes are needed although only four are compared, which is why the 8-byte "DSD "
// case below falls through to its extension.
bool SniffDSF(std::span<const uint8_t> head) { return head.size() > 11 && Starts(head, "DSD "); }

// The test "ape" decoder refuses what is not Monkey's Audio, as the real
// one does: with its own error wrapping errUnsupported.
Result<std::unique_ptr<Decoder>> OpenAPE(std::unique_ptr<io::ReadableFile>& file) {
  // Reads up to 65536 bytes from the current position, so the file must stand at its start again
  // after the content test. This larger window finds an APE head behind a 5000-byte tag.
  std::vector<uint8_t> all(1 << 16);
  all.resize(file->Read(all).n);
  // On refusal the file has not been moved, so it stays with the caller, which has to close it.
  if (!SniffAPE(all)) {
    return Error::Wrapping("decode: format non pris en charge (APE : en-tête absent)",
                           errUnsupported());
  }
  return std::unique_ptr<Decoder>(std::make_unique<FakeDecoder>("ape", std::move(file)));
}
Result<std::unique_ptr<Decoder>> OpenDSF(std::unique_ptr<io::ReadableFile>& file) {
  return std::unique_ptr<Decoder>(std::make_unique<FakeDecoder>("dsf", std::move(file)));
}
Result<std::unique_ptr<Decoder>> OpenMusepack(std::unique_ptr<io::ReadableFile>& file) {
  return std::unique_ptr<Decoder>(std::make_unique<FakeDecoder>("musepack", std::move(file)));
}

// The null content test makes "musepack" reachable by extension alone. The other two entries can
// be chosen either way.
const std::vector<opener>& TestTable() {
  static const std::vector<opener> t = {
      {"ape", SniffAPE, OpenAPE, {"ape"}},
      {"dsf", SniffDSF, OpenDSF, {"dsf"}},
      {"musepack", nullptr, OpenMusepack, {"mpc", "mp+", "mpp"}},
  };
  return t;
}

// The padding bytes are zeros, so a case can lengthen a head without adding anything that a
// content test would match.
std::vector<uint8_t> BytesOf(std::string_view s, size_t pad = 0) {
  std::vector<uint8_t> b(s.begin(), s.end());
  b.resize(b.size() + pad);
  return b;
}

// Writes the size in the same seven-bit groups that SniffAPE decodes, then a zeroed tag body, the
// given text and 16 zero bytes. WithID3(100, "MAC ") puts the text at offset 110 and is 130 bytes
// long.
std::vector<uint8_t> WithID3(size_t tag_size, std::string_view then) {
  std::vector<uint8_t> b = {'I', 'D', '3', 4, 0, 0};
  for (int shift : {21, 14, 7, 0}) b.push_back(uint8_t((tag_size >> shift) & 0x7f));
  b.resize(10 + tag_size);
  b.insert(b.end(), then.begin(), then.end());
  b.resize(b.size() + 16);
  return b;
}

TEST(DecodeOpenTest, ChoosesByContentThenExtension) {
  struct Case {
    const char* what;
    std::string path;
    std::vector<uint8_t> data;
    std::string want;  // entry name, or the error text
    bool unsupported;  // the error wraps errUnsupported
  };
  const std::string refusal = "decode: format non pris en charge (APE : en-tête absent)";
  const std::string unsupported = "decode: format non pris en charge";
  const Case cases[] = {
      {"APE head under an .mp3 name", "x.mp3", BytesOf("MAC ", 60), "ape", false},
      {"APE head after an ID3v2 tag", "x", WithID3(100, "MAC "), "ape", false},
      {"tag longer than the head: extension decides", "x.ape", WithID3(5000, "MAC "), "ape", false},
      {"tag longer than the head, no extension", "x", WithID3(5000, "MAC "), unsupported, true},
      {"unrecognised head under .APE: the decoder refuses", "/m/X.APE", BytesOf("RIFF", 60),
       refusal, true},
      {"content wins over another extension", "x.ape", BytesOf("DSD ", 60), "dsf", false},
      {"DSD head too short for its test", "x.mpc", BytesOf("DSD ", 4), "musepack", false},
      {"entry without content test, by extension", "x.MP+", BytesOf("????", 60), "musepack", false},
      {"dot before the last slash", "music.ape/track", BytesOf("RIFF", 60), unsupported, true},
      {"dot before the last backslash", "music.ape\\track", BytesOf("RIFF", 60), unsupported, true},
      {"short file tested on what it holds", "short.dat", BytesOf("MAC "), "ape", false},
      {"empty file falls to the extension", "empty.mpc", {}, "musepack", false},
      {"empty file without extension", "empty", {}, unsupported, true},
      {"trailing dot: empty extension", "x.", BytesOf("RIFF"), unsupported, true},
      {"unknown extension", "x.wav", BytesOf("RIFF", 60), unsupported, true},
  };
  // Each case gets its own file and flag, so a close seen in one case cannot hide a leak in
  // another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool closed = false;
    auto dec = OpenFileWith(TestTable(), io::MemoryFile(c.data, c.path, &closed), c.path);
    // The three entry names mark the cases that must open; any other text in `want` is the exact
    // error expected.
    if (c.want == "ape" || c.want == "dsf" || c.want == "musepack") {
      ASSERT_TRUE(dec) << dec.error().Text();
      // The downcast holds because every opener in TestTable builds a FakeDecoder. The name tells
      // which entry was chosen.
      EXPECT_EQ(static_cast<FakeDecoder&>(**dec).name(), c.want);
      EXPECT_FALSE(closed) << "the decoder owns the open file";
      EXPECT_TRUE((*dec)->Close());
      EXPECT_TRUE(closed);
      EXPECT_TRUE((*dec)->Close()) << "a second Close is no error";
    } else {
      ASSERT_FALSE(dec);
      EXPECT_EQ(dec.error().Text(), c.want);
      // Is also finds errUnsupported inside a wrapping error, so the APE refusal passes here
      // although its text differs from the plain one.
      EXPECT_EQ(Is(dec.error(), errUnsupported()), c.unsupported);
      EXPECT_TRUE(closed) << "the file is closed after a failure";
    }
  }
}

// A file whose seek back to the start fails.
class NoSeekFile final : public io::ReadableFile {
 public:
  explicit NoSeekFile(bool* closed) : closed_(closed) {}
  io::ReadResult ReadAt(std::span<uint8_t>, int64_t) override { return {0, io::Eof()}; }
  io::ReadResult Read(std::span<uint8_t> dst) override {
    // An empty destination returns before done_ is set, so it does not use up the single delivery
    // of the four bytes.
    if (done_ || dst.empty()) return {0, io::Eof()};
    done_ = true;
    std::memcpy(dst.data(), "MAC ", std::min<size_t>(4, dst.size()));
    return {std::min<size_t>(4, dst.size()), Error()};
  }
  Result<int64_t> Seek(int64_t, io::Whence) override { return SeekError(); }
  Result<int64_t> Size() override { return int64_t(4); }
  Status Close() override {
    *closed_ = true;
    return Ok();
  }
  const std::string& Name() const override { return name_; }
  // One static object serves both Seek and the test, so SameAs can tell this very error from a
  // wrapped or rebuilt one.
  static const Error& SeekError() {
    static const Error e = Error::Plain("seek: illegal seek");
    return e;
  }

 private:
  bool* closed_;
  bool done_ = false;
  std::string name_ = "pipe";
};

TEST(DecodeOpenTest, SeekFailureClosesAndIsReturnedUnchanged) {
  bool closed = false;
  // Both the head and the extension point to the "ape" entry, so finding an entry cannot be what
  // fails; the rewind is.
  auto dec = OpenFileWith(TestTable(), std::make_unique<NoSeekFile>(&closed), "pipe.ape");
  ASSERT_FALSE(dec);
  EXPECT_TRUE(dec.error().SameAs(NoSeekFile::SeekError()));
  EXPECT_TRUE(closed);
}

TEST(DecodeOpenTest, OpenErrorOfTheFileIsReturnedUnchanged) {
  testutil::TempDir dir;
  auto dec = OpenWith(TestTable(), dir / "missing.ape");
  ASSERT_FALSE(dec);
  EXPECT_TRUE(io::IsNotExist(dec.error())) << dec.error().Text();
}

TEST(DecodeOpenTest, OpensFromDisk) {
  testutil::TempDir dir;
  // No entry lists "bin", so only the content test can pick the decoder here.
  testutil::WriteBytes(dir / "a.bin", BytesOf("MAC ", 8));
  auto dec = OpenWith(TestTable(), dir / "a.bin");
  ASSERT_TRUE(dec) << dec.error().Text();
  EXPECT_EQ(static_cast<FakeDecoder&>(**dec).name(), "ape");
  EXPECT_TRUE((*dec)->Close());
}

// An extension matches in any letter case and with or without one leading dot. A second dot, as in
// "..ape", or a trailing one, as in "ape.", prevents the match.
TEST(DecodeSupportedTest, Table) {
  const struct {
    const char* ext;
    bool want;
  } cases[] = {
      {"APE", true}, {".ape", true}, {"mp+", true},    {".MPP", true},  {"dsf", true},
      {"", false},   {".", false},   {"..ape", false}, {"flac", false}, {"ape.", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SupportedBy(TestTable(), c.ext), c.want) << c.ext;
  }
}

// With kAnySlash both separators end the search for a dot, so a dotted directory gives no
// extension. A name that starts with its only dot is all extension: ".hidden" gives "hidden".
TEST(DecodeExtensionTest, Table) {
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"a/b/x.FLAC", "flac"},
      {"x.tar.gz", "gz"},
      {"music.ape/track", ""},
      {"C:\\m.ape\\t", ""},
      {"C:\\m\\t.Ape", "ape"},
      {".hidden", "hidden"},
      {"x", ""},
      {"x.", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LowerExtName(c.path, kAnySlash), c.want) << c.path;
}

TEST(DecodeOpenTest, UnsupportedFileOnDisk) {
  testutil::TempDir dir;
  testutil::WriteBytes(dir / "x.wav", BytesOf("RIFF", 60));
  // Open takes no table argument, unlike the calls above. The error must be errUnsupported itself
  // and not a wrapper around it.
  auto dec = Open(dir / "x.wav");
  ASSERT_FALSE(dec);
  EXPECT_TRUE(dec.error().SameAs(errUnsupported()));
  EXPECT_EQ(dec.error().Text(), "decode: format non pris en charge");
}

// Bad arguments must surface as a fault with an exact text that CatchFault returns. The quotient
// case is INT32_MIN / -1, which would be 2147483648, one more than int32_t can hold.
TEST(DecodeFaultTest, CheckedHelpersRaiseFaults) {
  std::vector<int> v = {1, 2, 3};
  const struct {
    const char* what;
    std::function<void()> fn;
    std::string want;
  } cases[] = {
      {"index past the end", [&] { (void)At(v, 3); },
       "indice hors limites [3] pour une longueur de 3"},
      {"negative index", [&] { (void)At(v, -1); },
       "indice hors limites [-1] pour une longueur de 3"},
      {"slice past the end", [&] { (void)Slice(std::span(v), 2, 2); },
       "tranche [2:4] hors limites pour une longueur de 3"},
      {"division by zero", [] { (void)Div(1, 0); }, "division entière par zéro"},
      {"remainder by zero", [] { (void)Mod(1u, 0u); }, "division entière par zéro"},
      {"quotient that does not fit", [] { (void)Div(std::numeric_limits<int32_t>::min(), -1); },
       "débordement de division entière"},
      {"failed check", [] { Check(false, "état impossible"); }, "état impossible"},
      {"standard library throw", [&] { (void)v.at(7); }, ""},
      {"allocation failure", [] { throw std::bad_alloc(); }, "mémoire insuffisante"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fault = CatchFault(c.fn);
    ASSERT_TRUE(fault.has_value());
    // An empty `want` checks only that a fault was caught, because the wording of a standard
    // library exception differs between libraries.
    if (!c.want.empty()) {
      EXPECT_EQ(*fault, c.want);
    }
  }
  // At returns a reference to the element, so a valid index can be assigned through; the next
  // check sees the 9.
  EXPECT_FALSE(CatchFault([&] { At(v, 2) = 9; }).has_value());
  EXPECT_EQ(v[2], 9);
  // The remainder is 0 mathematically, but the built-in operator is undefined for these operands,
  // so Mod must handle them apart.
  EXPECT_EQ(Mod(std::numeric_limits<int32_t>::min(), -1), 0);
}

TEST(DecodeFaultTest, FaultCellCarriesTheFirstFaultToTheCaller) {
  FaultCell cell;
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    // An exception that leaves a thread's function ends the process, so Run has to catch the fault
    // on the worker. `i` is captured by value because the loop changes it while the threads run.
    workers.emplace_back([&cell, i] {
      cell.Run([i] {
        if (i == 2) RaiseFault("canal 2");
      });
    });
  }
  // All workers are joined before Rethrow, so the cell is no longer being written when it is read.
  for (auto& w : workers) w.join();
  auto fault = CatchFault([&] { cell.Rethrow(); });
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(*fault, "canal 2");
  EXPECT_FALSE(CatchFault([&] { cell.Rethrow(); }).has_value()) << "a batch's fault is raised once";
}

// A stereo ramp of `frames` frames, delivered at most 300 frames a call;
// `skew` makes its seeks land that many frames late.
class RampDecoder final : public Decoder {
 public:
  RampDecoder(int64_t frames, int64_t skew) : frames_(frames), skew_(skew) {}
  int BitsPerSample() const override { return 16; }
  int Channels() const override { return 2; }
  Status Close() override {
    closed_ = true;
    return Ok();
  }
  int64_t Length() const override { return frames_; }
  ReadResult Read(std::span<int32_t> dst) override {
    if (closed_) return {0, io::Closed()};
    if (pos_ >= frames_) return {0, io::Eof()};
    // Three limits apply: whole stereo frames that fit in dst, 300 a call, and the frames left.
    // The cap makes callers cope with short reads.
    int64_t n = std::min({int64_t(dst.size() / 2), int64_t(300), frames_ - pos_});
    for (int64_t i = 0; i < n; ++i, ++pos_) {
      // The modulus keeps values within 16 bits. In a ramp of 12345 frames it never wraps, so each
      // value names its frame and a seek that is one frame off shows up.
      dst[size_t(2 * i)] = int32_t(pos_ % 30000);
      dst[size_t(2 * i + 1)] = -int32_t(pos_ % 30000);
    }
    return {size_t(2 * n), Error()};
  }
  int SampleRate() const override { return 8000; }
  Status SeekSample(int64_t frame) override {
    if (closed_) return io::Closed();
    // Frame 0 is exempt from the skew, so a rewind stays exact. With skew 1, a seek to 100 lands
    // on 101, and near the end the position is capped at the length.
    pos_ = std::min(frame + (frame > 0 ? skew_ : 0), frames_);
    return Ok();
  }

 private:
  int64_t frames_;
  int64_t skew_;
  int64_t pos_ = 0;
  bool closed_ = false;
};

TEST(DecoderContractTest, PassesASoundDecoderAndCatchesAFaultySeek) {
  // The contract receives a factory and not a decoder, so it can make a new one whenever it needs
  // a fresh state.
  testing::ExpectDecoderContract(
      [] { return Result<std::unique_ptr<Decoder>>(std::make_unique<RampDecoder>(12345, 0)); });
  // This macro passes only if the statement produces exactly one non-fatal failure containing the
  // given text, so the skewed decoder must break that one rule and no other.
  EXPECT_NONFATAL_FAILURE(
      testing::ExpectDecoderContract(
          [] { return Result<std::unique_ptr<Decoder>>(std::make_unique<RampDecoder>(12345, 1)); }),
      "a seek lands on the frame asked");
}

}  // namespace
}  // namespace sumbra::decode
