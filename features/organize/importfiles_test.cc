#include "features/organize/importfiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "core/base/filesystem.h"
#include "core/base/io.h"
#include "core/base/memfs.h"
#include "core/http/client_testutil.h"
#include "core/http/http.h"
#include "core/http/memory_response.h"
#include "core/http/server.h"
#include "features/organize/naming.h"
#include "features/scan/scan_testutil.h"

namespace sumbra {
namespace {

namespace fs = std::filesystem;

TEST(Importable, Extensions) {
  struct Case {
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"a.flac", true},   {"a.MP3", true},     {"film.mkv", true},   {"Cover.JPG", true},
      {"b.webp", true},   {"Album.CUE", true}, {"s.srt", true},      {"s.ass", true},
      {"l.lrc", true},    {"x/y.Opus", true},  {"setup.exe", false}, {"notes", false},
      {"notes.", false},  {"a.flac/b", false}, {"cover.gif", false}, {"", false},
      {"doc.pdf", false}, {"a.tar.gz", false},
  };
  for (const Case& c : cases) EXPECT_EQ(importable(c.name), c.want) << c.name;
}

TEST(ImportTarget, AcceptedAndRefused) {
  struct Case {
    const char* rel;
    const char* want;  // the target, or the refusal's text
  };
  const Case cases[] = {
      {"Mar Aberto\\01 Cais.flac", "/m/Importés/Mar Aberto/01 Cais.flac"},
      {"/Mar Aberto/01 Cais.flac/", "/m/Importés/Mar Aberto/01 Cais.flac"},
      {"a/./b.mp3", "/m/Importés/a/b.mp3"},
      {"a//b.mp3", "/m/Importés/a/b.mp3"},
      {" a / b.mp3", "/m/Importés/a/b.mp3"},
      // The type is read before anything is trimmed.
      {"a/b.mp3 ", "fichier refusé : a/b.mp3 "},
      {"Cover.JPG", "/m/Importés/Cover.JPG"},
      {"Album.CUE", "/m/Importés/Album.CUE"},
      {"A: B/c?.flac", "/m/Importés/A - B/c.flac"},
      // Taken: the next free name.
      {"Taken/01 Cais.flac", "/m/Importés/Taken/01 Cais (3).flac"},
      {"../b.mp3", "fichier refusé : ../b.mp3"},
      {"a/../../b.mp3", "fichier refusé : a/../../b.mp3"},
      {".cache/b.mp3", "fichier refusé : .cache/b.mp3"},
      {"a/.b.mp3", "fichier refusé : a/.b.mp3"},
      {"\\..\\b.mp3", "fichier refusé : ../b.mp3"},
      {"setup.exe", "fichier refusé : setup.exe"},
      {"notes", "fichier refusé : notes"},
      {"", "fichier refusé : "},
      {"///", "fichier refusé : "},
      {"./ /.mp3", "fichier refusé : ./ /.mp3"},
      {"a/\?\?\?/b.mp3", "fichier refusé : a/\?\?\?/b.mp3"},
  };
  // A long name is shortened before its extension; a path the system
  // cannot take is refused.
  const std::string long_name = std::string(250, 'n') + ".flac";
  const std::string deep = [] {
    std::string d;
    for (int i = 0; i < 2040; ++i) d += "a/";
    return d + "b.mp3";
  }();
  const std::string shortened = "/m/Importés/" + std::string(kMaxFileNameBytes, 'n') + ".flac";
  const std::string too_deep = "fichier refusé : " + deep;
  const Case more[] = {{long_name.c_str(), shortened.c_str()}, {deep.c_str(), too_deep.c_str()}};
  io::MemoryFileSystem mem;
  mem.AddFile("/m/Importés/Taken/01 Cais.flac", "x");
  mem.AddLink("/m/Importés/Taken/01 Cais (2).flac", "/nowhere");
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), std::begin(more), std::end(more));
  for (const Case& c : all) {
    auto t = importTarget(mem, "/m/", c.rel);
    if (t) {
      EXPECT_EQ(*t, c.want) << c.rel;
    } else {
      EXPECT_EQ(t.error().Text(), c.want) << c.rel;
      EXPECT_TRUE(msg::Is(t.error(), "import.refused")) << c.rel;
      EXPECT_EQ(t.error().Message()->Code(), "colon") << c.rel;
    }
  }
}

// A body of `size` bytes of a known pattern, handed over in pieces of at
// most 64 KiB; after `cut` bytes it fails as the server's body of a client
// gone away does.
class PatternBody : public http::Body {
 public:
  explicit PatternBody(int64_t size, int64_t cut = -1) : size_(size), cut_(cut) {}
  static uint8_t Byte(int64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 11); }

  // Called once, when half of the body has been read.
  std::function<void()> at_half;
  // Called before the first byte is handed over.
  std::function<void()> at_start;
  int64_t read() const { return pos_; }

  io::ReadResult Read(std::span<uint8_t> dst) override {
    if (pos_ == 0 && at_start) std::exchange(at_start, nullptr)();
    if (cut_ >= 0 && pos_ >= cut_) return {0, http::BodyCutShort()};
    if (pos_ >= size_) return {0, io::Eof()};
    int64_t end = std::min(size_, cut_ >= 0 ? cut_ : size_);
    size_t n = static_cast<size_t>(
        std::min<int64_t>({static_cast<int64_t>(dst.size()), end - pos_, int64_t(64) << 10}));
    for (size_t i = 0; i < n; ++i) dst[i] = Byte(pos_ + static_cast<int64_t>(i));
    pos_ += static_cast<int64_t>(n);
    if (at_half && pos_ >= size_ / 2) std::exchange(at_half, nullptr)();
    return {n, Error()};
  }

 private:
  int64_t size_;
  int64_t cut_;
  int64_t pos_ = 0;
};

// Whether the file holds exactly the pattern of `size` bytes.
bool HoldsPattern(const std::string& path, int64_t size) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  int64_t at = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    for (std::streamsize i = 0; i < in.gcount(); ++i, ++at) {
      if (static_cast<uint8_t>(buf[static_cast<size_t>(i)]) != PatternBody::Byte(at)) return false;
    }
  }
  return at == size;
}

TEST(CopyBody, Limits) {
  struct Case {
    int64_t size;
    int64_t cut;
    int64_t limit;
    const char* err;  // "" for a copy of the whole body
  };
  const Case cases[] = {
      {0, -1, 10, ""},
      {10, -1, 10, ""},
      {11, -1, 10, "http: request body too large"},
      {(3 << 20) + 5, -1, 3 << 20, "http: request body too large"},
      {(3 << 20) + 5, -1, (3 << 20) + 5, ""},
      {1000, 500, 10000, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    io::MemoryFileSystem mem;
    auto f = mem.CreateExclusive("/part", 0644);
    ASSERT_TRUE(f);
    PatternBody body(c.size, c.cut);
    auto n = copyBody(Ctx(), body, **f, c.limit);
    if (std::string(c.err).empty()) {
      ASSERT_TRUE(n) << c.size << ": " << n.error().Text();
      EXPECT_EQ(*n, c.size);
      ASSERT_TRUE((*f)->Close());
      std::string got = *mem.Content("/part");
      ASSERT_EQ(static_cast<int64_t>(got.size()), c.size);
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(static_cast<uint8_t>(got[i]), PatternBody::Byte(static_cast<int64_t>(i)));
      }
    } else {
      ASSERT_FALSE(n) << c.size;
      EXPECT_EQ(n.error().Text(), c.err) << c.size;
      // Never more than the limit read.
      EXPECT_LE(body.read(), c.limit + (int64_t(64) << 10));
    }
  }
  // A cancelled request stops the copy.
  io::MemoryFileSystem mem;
  auto f = mem.CreateExclusive("/part", 0644);
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  cancel.Cancel();
  PatternBody body(100);
  EXPECT_FALSE(copyBody(ctx, body, **f, 1000));
}

class ImportTest : public testing::ScanFixture {
 protected:
  std::string Fixture(const std::string& name) {
    return testutil::FixtureDir("importfiles") + "/" + name;
  }
  std::string FileText(const std::string& path) { return testutil::ReadText(path); }

  // PUT …/import with the given body; `length` as the request announces it.
  testing::Answer Put(const std::string& target, std::shared_ptr<http::Body> body, int64_t length) {
    http::Request r;
    r.method = "PUT";
    r.path = target;
    if (size_t q = r.path.find('?'); q != std::string::npos) {
      r.raw_query = r.path.substr(q + 1);
      r.path.resize(q);
    }
    r.body = std::move(body);
    r.content_length = length;
    http::memoryResponse w;
    core_->Handler()(w, r);
    testing::Answer a{w.status, w.BodyText(), Json(), w.header};
    if (auto j = ParseJSON(a.body); j) a.json = *j;
    return a;
  }
  std::string Url(const std::string& query, int64_t lib = 0) {
    return "/api/v1/libraries/" + std::to_string(lib == 0 ? lib_ : lib) + "/import?" + query;
  }
  testing::Answer Upload(const std::string& query, const std::string& bytes) {
    return Call("PUT", Url(query), bytes);
  }
  // Every file below the library, relative to it (hidden ones included).
  std::set<std::string> Files() {
    std::set<std::string> out;
    if (!fs::exists(Lib())) return out;
    for (const auto& e : fs::recursive_directory_iterator(Lib())) {
      if (e.is_regular_file()) out.insert(e.path().string().substr(Lib().size() + 1));
    }
    return out;
  }
  std::string Import() { return Lib() + "/Importés"; }
};

TEST_F(ImportTest, LandsAsSent) {
  std::string flac = FileText(Fixture("cais.flac"));
  auto a = Upload("path=Mar%20Aberto/01%20Cais.flac", flac);
  ASSERT_EQ(a.status, 201) << a.body;
  std::string want = Import() + "/Mar Aberto/01 Cais.flac";
  EXPECT_EQ(a.json, Json({{"path", want}, {"arranged", false}}));
  EXPECT_EQ(FileText(want), flac);
  // Nothing indexed: the next scan does it.
  EXPECT_EQ(Count(), 0);

  // The same path again takes the next free name; nothing is replaced.
  a = Upload("path=%2FMar%20Aberto%5C01%20Cais.flac%2F", "second");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.json["path"], Import() + "/Mar Aberto/01 Cais (2).flac");
  EXPECT_EQ(FileText(want), flac);
  EXPECT_EQ(FileText(Import() + "/Mar Aberto/01 Cais (2).flac"), "second");
  // No part file is left.
  EXPECT_EQ(Files(), (std::set<std::string>{"Importés/Mar Aberto/01 Cais.flac",
                                            "Importés/Mar Aberto/01 Cais (2).flac"}));
  // An empty body is an empty file.
  a = Upload("path=empty.wav", "");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(FileText(Import() + "/empty.wav"), "");

  // A name too long is shortened before its extension, and the scan takes
  // the file.
  a = Upload("path=" + std::string(250, 'n') + ".flac", flac);
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string shortened = Import() + "/" + std::string(kMaxFileNameBytes, 'n') + ".flac";
  EXPECT_EQ(a.json["path"], shortened);
  MustScan();
  EXPECT_NE(Row(shortened).id, 0);
}

// An upload gets what any program of the user would create: 0666 under the
// process's mask.
TEST_F(ImportTest, ModeFollowsTheMask) {
  struct Case {
    mode_t mask, want;
  };
  const Case cases[] = {{002, 0664}, {022, 0644}, {077, 0600}};
  const mode_t saved = ::umask(022);
  for (const Case& c : cases) {
    ::umask(c.mask);
    std::string name = "mask" + std::to_string(c.mask) + ".flac";
    auto a = Upload("path=" + name, "bytes");
    ::umask(saved);
    ASSERT_EQ(a.status, 201) << a.body;
    struct stat st {};
    ASSERT_EQ(::stat((Import() + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want) << std::oct << c.mask;
  }
}

TEST_F(ImportTest, Refusals) {
  std::string deep;
  for (int i = 0; i < 2040; ++i) deep += "d/";
  deep += "b.mp3";
  struct Case {
    std::string target;
    int status;
    const char* error;  // "" to check the status alone
  };
  const std::string lib = std::to_string(lib_);
  const Case cases[] = {
      {Url("path=../b.mp3"), 400, "fichier refusé : ../b.mp3"},
      {Url("path=.cache/b.mp3"), 400, "fichier refusé : .cache/b.mp3"},
      {Url("path=setup.exe"), 400, "fichier refusé : setup.exe"},
      {Url("path=notes"), 400, "fichier refusé : notes"},
      {Url(""), 400, "fichier refusé : "},
      {Url("path=a.mp3", 999), 404, "introuvable"},
      {"/api/v1/libraries/abc/import?path=a.mp3", 400, "parsing \"abc\": invalid syntax"},
      {"/api/v1/libraries/99999999999999999999/import?path=a.mp3", 400,
       "parsing \"99999999999999999999\": value out of range"},
      {Url("path=a.mp3&pattern=%20"), 201, ""},
      {Url("path=a.mp3&pattern={skip}/{title}"), 400, "{skip} ne sert qu'à lire un chemin"},
      {Url("path=a.mp3&pattern={foo}"), 400, "jeton inconnu : {foo}"},
      {Url("path=c.mp3&arrange=1&disc=70000"), 400, "Disque : 70000 hors limites (au plus 32767)"},
      {Url("path=" + deep), 400, ""},
  };
  for (const Case& c : cases) {
    auto a = Call("PUT", c.target, "bytes");
    EXPECT_EQ(a.status, c.status) << c.target << " " << a.body;
    if (*c.error != 0) {
      EXPECT_EQ(a.json.value("error", ""), c.error) << c.target;
    }
  }
  EXPECT_EQ(Files(), (std::set<std::string>{"Importés/a.mp3"}));
  EXPECT_FALSE(fs::exists(Import() + "/d")) << "folders made for a path too long";
  EXPECT_EQ(Code(Call("PUT", Url("path=x.mp3&pattern="), "")), "");
  // Pattern faults are the client's, each with its reason; nothing is
  // stored for any of them.
  auto empty = Call("PUT", Url("path=y.mp3&pattern=%2F%2F"), "b");
  EXPECT_EQ(empty.status, 400) << empty.body;
  EXPECT_EQ(Code(empty), "pattern.empty");
  auto no_tag = Call("PUT", Url("path=y.mp3&pattern=[]"), "b");
  EXPECT_EQ(no_tag.status, 400) << no_tag.body;
  EXPECT_EQ(Code(no_tag), "pattern.noTag");
  EXPECT_FALSE(fs::exists(Import() + "/y.mp3"));
}

TEST_F(ImportTest, TooLargeIsRefusedBeforeReading) {
  const int64_t nine = int64_t(9) << 30;
  struct Case {
    std::string target;
    int status;
  };
  // The earlier checks come first: the pattern, the library, the path.
  const Case cases[] = {
      {Url("path=big.wav&pattern={skip}/{title}"), 400},
      {Url("path=big.wav", 999), 404},
      {Url("path=big.exe"), 400},
      {Url("path=big.wav"), 413},
      {Url("path=big.wav&arrange=1&artist=A"), 413},
  };
  for (const Case& c : cases) {
    auto body = std::make_shared<PatternBody>(nine);
    auto a = Put(c.target, body, nine);
    EXPECT_EQ(a.status, c.status) << c.target << " " << a.body;
    EXPECT_EQ(body->read(), 0) << c.target;
  }
  auto a = Put(Url("path=big.wav"), std::make_shared<PatternBody>(10), nine);
  EXPECT_EQ(a.json.value("error", ""), "http: request body too large");
  // Exactly the limit is announced: it is read.
  auto body = std::make_shared<PatternBody>(100);
  a = Put(Url("path=limit.wav"), body, int64_t(8) << 30);
  EXPECT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(Files(), (std::set<std::string>{"Importés/limit.wav"}));
}

// A body shorter than announced is the client's fault: 400.
TEST_F(ImportTest, BodyCutShortLeavesNothing) {
  for (int64_t cut : {int64_t(0), int64_t(1000), int64_t(3) << 20}) {
    auto body = std::make_shared<PatternBody>(int64_t(8) << 20, cut);
    auto a = Put(Url("path=Album/cut.flac"), body, int64_t(8) << 20);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.json.value("error", ""), "unexpected EOF");
    EXPECT_EQ(Files(), std::set<std::string>{}) << cut;
  }
  // Without a length (chunked) alike.
  auto a = Put(Url("path=Album/cut.flac"), std::make_shared<PatternBody>(5000, 100), -1);
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(Files(), std::set<std::string>{});
}

// Over the network: a client that announces the largest body taken and
// sends one byte of it has its upload refused with 400 once the body's time
// has run out, and nothing stays on disk.
TEST_F(ImportTest, StalledUploadIsTheClientsFault) {
  http::ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.handler = core_->Handler();
  o.read_header_timeout = std::chrono::milliseconds(300);
  http::Server server(std::move(o));
  ASSERT_TRUE(server.Listen());
  std::thread serving([&] { (void)server.Serve(); });
  http::testing::RawConn c(http::testing::PortOf(server.Addr()));
  c.Send("PUT " + Url("path=Album/big.wav") + " HTTP/1.1\r\nHost: h\r\nContent-Length: " +
         std::to_string(kMaxUploadBytes) + "\r\n\r\nx");
  std::string answer = c.ReadAll(std::chrono::seconds(60));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
  EXPECT_NE(answer.find("timed out"), std::string::npos) << answer;
  EXPECT_EQ(Files(), std::set<std::string>{});
  server.Close();
  serving.join();
}

TEST_F(ImportTest, LargeBodyStreamsToDisk) {
  const int64_t size = int64_t(48) << 20;
  auto body = std::make_shared<PatternBody>(size);
  int64_t on_disk_at_half = -1;
  std::vector<std::string> parts;
  body->at_half = [&] {
    for (const auto& e : fs::directory_iterator(Import())) {
      std::string name = e.path().filename().string();
      parts.push_back(name);
      on_disk_at_half = static_cast<int64_t>(e.file_size());
    }
  };
  auto a = Put(Url("path=big.wav"), body, -1);
  ASSERT_EQ(a.status, 201) << a.body;
  // Halfway through the body, half of it was already in the part file, and
  // the file was not yet there under its name.
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_TRUE(parts[0].starts_with(".sumbra-part-")) << parts[0];
  EXPECT_TRUE(parts[0].ends_with("-big.wav")) << parts[0];
  EXPECT_GE(on_disk_at_half, size / 2 - (int64_t(1) << 20));
  EXPECT_TRUE(HoldsPattern(Import() + "/big.wav", size));
  EXPECT_EQ(Files(), (std::set<std::string>{"Importés/big.wav"}));
}

TEST_F(ImportTest, TwoUploadsOfOnePathLandWhole) {
  // Both requests have chosen their name and made their part file before
  // either sends a byte.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  auto meet = [&] {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return started == 2; });
  };
  const int64_t sizes[] = {int64_t(3) << 20, (int64_t(3) << 20) + 77};
  testing::Answer answers[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      auto body = std::make_shared<PatternBody>(sizes[i]);
      body->at_start = meet;
      answers[i] = Put(Url("path=Album/x.wav"), body, sizes[i]);
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> paths;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(answers[i].status, 201) << answers[i].body;
    std::string path = answers[i].json["path"];
    paths.insert(path);
    EXPECT_TRUE(HoldsPattern(path, sizes[i])) << path;
  }
  EXPECT_EQ(paths,
            (std::set<std::string>{Import() + "/Album/x.wav", Import() + "/Album/x (2).wav"}));
  EXPECT_EQ(Files(), (std::set<std::string>{"Importés/Album/x.wav", "Importés/Album/x (2).wav"}));
}

TEST_F(ImportTest, FailedWriteRemovesThePartFile) {
  // A folder in the way of the landing folder: nothing can be made there.
  fs::create_directories(Lib());
  testutil::WriteText(Import(), "a file");
  auto a = Upload("path=Album/a.flac", "x");
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(FileText(Import()), "a file");
}

}  // namespace
}  // namespace sumbra
