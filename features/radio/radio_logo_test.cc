/*
 * Runs the logo route and the store behind it against a scripted host on loopback, with a real
 * folder, database and HTTP client. The tests compare what the caller is told, which file or
 * marker is left in the folder, and how many requests the host counted, the last showing whether a
 * download took place. The fixture opens the radio parts with default limits before each test, and
 * a test that needs tighter ones opens them again. Since the store judges age by modification
 * times, tests rewrite those times instead of waiting.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "core/base/crypto.h"
#include "core/base/encoding.h"
#include "core/base/filesystem.h"
#include "core/base/json.h"
#include "core/http/memory_response.h"
#include "core/http/mux.h"
#include "core/httpclient/guard.h"
#include "core/httpclient/httpclient.h"
#include "core/msg/error.h"
#include "core/sqlite/sqlite.h"
#include "features/db_testutil.h"
#include "features/journal/journal.h"
#include "features/radio/radio.h"
#include "features/radio/radio_testutil.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_host.h"
#include "tests/support/testutil.h"
#include "tests/support/wait.h"

namespace sumbra {
namespace {

using namespace std::chrono_literals;

// A logo host on loopback: each path answers the status and body scripted
// for it, after an optional delay; every request is counted.
class FakeLogoHost : public testutil::ScriptedHost {
 public:
  // Scripting a path a second time replaces its answer but keeps its count, which the tests of
  // retried logos rely on.
  void Serve(const std::string& path, int status, const std::string& body,
             std::chrono::milliseconds delay = 0ms) {
    Answer(path,
           "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body,
           delay);
  }
};

// Pictures as the sniffer knows them: each format's signature, then filler.
std::string Picture(std::string_view signature, size_t size = 600) {
  std::string s(signature);
  // The size is that of the whole picture, signature included, so a test can hit a byte limit
  // exactly; the max keeps a small size from cutting the signature.
  s.resize(std::max(size, s.size()), '\x11');
  return s;
}
const std::string kPNG = Picture("\x89PNG\r\n\x1a\n\0\0\0\rIHDR");
const std::string kJPEG = Picture("\xFF\xD8\xFF\xE0\0\x10JFIF");
const std::string kGIF = Picture("GIF89a");
// The length is given because the signature holds NUL bytes, at which a bare literal would end: 4
// + 4 + 8 bytes make 16.
const std::string kWebP = Picture(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16));
const std::string kICO = Picture(std::string("\0\0\1\0\1\0", 6));
const std::string kBMP = Picture("BM");

// Repeats the derivation of logoKey, which is local to radio_logo.cc, so the two must change
// together: the first 12 bytes of the SHA-256 become 24 hex digits. It does not normalise, so it
// must be given the address as validStationURL returns it.
std::string KeyOf(std::string_view address) {
  auto digest = Sha256(address);
  return HexEncode(std::span(digest.data(), 12));
}

// What the route answered; the error stays empty for a 200 and for a body that is no JSON object
// with an "error" text.
struct LogoAnswer {
  int status = 0;
  std::string error;
  std::string body;
  http::Headers header;
};

class LogoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::MigratedDatabase(dir_ / "db.sqlite");
    ASSERT_NE(db_, nullptr);
    journal_ = std::make_unique<Journal>(*db_);
    // The host stands on loopback only because the test puts it there.
    guard_.AllowForTests(host_.Addr());
    // This one guarded client fills all three client places of the radio parts, so the guard
    // applies whichever of them fetches the logos.
    client_ =
        std::make_unique<httpclient::Client>(httpclient::Options{.timeout = 20s, .guard = &guard_});
    Open(LogoLimits{});
  }

  // Replaces the radio parts, and the mux with them so that no route of the earlier parts stays
  // registered. The folder lies in dir_ and is not emptied, so logos already stored would still be
  // served under the new limits.
  void Open(LogoLimits limits) {
    radio_ = std::make_unique<testing::RadioParts>(*db_, *journal_, *client_, *client_, *client_,
                                                   *files_, dir_.path(), RadioDirectory::Options{},
                                                   Clock::Real(), limits);
    mux_ = http::Mux();
    radio_->Register(mux_, *journal_);
  }

  // Calls the mux directly, with no server in between. The address is escaped, so surrounding
  // spaces or a query of its own reach the handler intact.
  LogoAnswer Logo(const std::string& url, const Ctx& ctx = Ctx()) {
    http::Request r;
    r.ctx = ctx;
    r.method = "GET";
    r.path = "/api/v1/radio/logo";
    r.raw_query = "url=" + httpclient::QueryEscape(url);
    http::memoryResponse w;
    mux_(w, r);
    LogoAnswer a{w.status, "", w.BodyText(), w.header};
    if (w.status != 200) {
      if (auto j = ParseJSON(a.body); j && j->is_object()) a.error = j->value("error", "");
    }
    return a;
  }
  std::string FileOf(const std::string& path, const std::string& suffix = "") {
    return radio_->logos.logoDir() + "/" + KeyOf(host_.URL(path)) + suffix;
  }
  bool Exists(const std::string& p) { return std::filesystem::exists(p); }

  // The order of the members matters: they are destroyed from last to first, and the radio parts
  // and the client use the objects declared above them.
  testutil::TempDir dir_;
  std::unique_ptr<io::FileSystem> files_ = io::PosixFileSystem();
  FakeLogoHost host_;
  httpclient::Guard guard_;
  std::unique_ptr<sqlite::DB> db_;
  std::unique_ptr<Journal> journal_;
  std::unique_ptr<httpclient::Client> client_;
  std::unique_ptr<testing::RadioParts> radio_;
  http::Mux mux_;
};

TEST_F(LogoTest, AnswersAndWhatTheyLeave) {
  // The two sides of the default limit of 2 MiB: 2097152 bytes are still accepted, 2097153 are
  // not.
  const std::string exact = Picture("\x89PNG\r\n\x1a\n", size_t(2) << 20);
  const std::string over = Picture("\x89PNG\r\n\x1a\n", (size_t(2) << 20) + 1);
  host_.Serve("/logo.png", 200, kPNG);
  host_.Serve("/logo.jpg", 200, kJPEG);
  host_.Serve("/logo.gif", 200, kGIF);
  host_.Serve("/logo.webp", 200, kWebP);
  host_.Serve("/favicon.ico", 200, kICO);
  host_.Serve("/logo.bmp", 200, kBMP);
  host_.Serve("/exact.png", 200, exact);
  host_.Serve("/over.png", 200, over);
  host_.Serve("/page", 200, "<!DOCTYPE html><html><body>gone</body></html>");
  host_.Serve("/logo.svg", 200,
              "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  host_.Serve("/dead.png", 404, "");
  host_.Serve("/broken.png", 500, "");
  host_.Serve("/busy.png", 503, "");
  host_.Serve("/many.png", 429, "");

  // What a first request leaves in the folder. The three existence checks in the loop together
  // prove that it is this one and neither of the others.
  enum Left { kFile, kNone, kRetry };
  struct Case {
    std::string path;
    int status;
    std::string type_or_error;  // the Content-Type of a 200, the error text otherwise
    Left left;
  } cases[] = {
      {"/logo.png", 200, "image/png", kFile},
      {"/logo.jpg", 200, "image/jpeg", kFile},
      {"/logo.gif", 200, "image/gif", kFile},
      {"/logo.webp", 200, "image/webp", kFile},
      {"/favicon.ico", 200, "image/x-icon", kFile},
      {"/logo.bmp", 200, "image/bmp", kFile},
      {"/exact.png", 200, "image/png", kFile},
      {"/over.png", 404, "logo illisible : image trop grande", kNone},
      {"/page", 404, "logo illisible : ce n'est pas une image (text/html; charset=utf-8)", kNone},
      {"/logo.svg", 404, "logo illisible : ce n'est pas une image (text/xml; charset=utf-8)",
       kNone},
      {"/dead.png", 404, "logo illisible : réponse 404", kNone},
      {"/broken.png", 404, "logo illisible : réponse 500", kRetry},
      {"/busy.png", 404, "logo illisible : réponse 503", kRetry},
      {"/many.png", 404, "logo illisible : réponse 429", kRetry},
  };
  for (const Case& c : cases) {
    LogoAnswer a = Logo(host_.URL(c.path));
    EXPECT_EQ(a.status, c.status) << c.path << ": " << a.body.substr(0, 200);
    if (c.status == 200) {
      EXPECT_EQ(a.header.Get("Content-Type"), c.type_or_error) << c.path;
      EXPECT_EQ(a.header.Get("Cache-Control"), "max-age=2592000") << c.path;
    } else {
      EXPECT_EQ(a.error, c.type_or_error) << c.path;
    }
    EXPECT_EQ(Exists(FileOf(c.path)), c.left == kFile) << c.path;
    EXPECT_EQ(Exists(FileOf(c.path, ".none")), c.left == kNone) << c.path;
    EXPECT_EQ(Exists(FileOf(c.path, ".retry")), c.left == kRetry) << c.path;
    // Asked again, the file or the marker answers without a request.
    int before = host_.Total();
    // The spaces must be trimmed before the key is made; otherwise the padded address would get
    // another key and miss the file or marker.
    LogoAnswer again = Logo("  " + host_.URL(c.path) + " ");
    EXPECT_EQ(again.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(again.body, a.body) << c.path;
    } else {
      // Only the first answer names the cause: a marker is an empty file and keeps none, so later
      // answers are the general one.
      EXPECT_EQ(again.error, "pas de logo") << c.path;
    }
    // The total also catches a request to some other path, which the count of this path alone
    // would miss.
    EXPECT_EQ(host_.Total(), before) << c.path;
    EXPECT_EQ(host_.Count(c.path), 1) << c.path;
  }
  LogoAnswer png = Logo(host_.URL("/logo.png"));
  EXPECT_EQ(png.body, kPNG);
  EXPECT_EQ(testutil::ReadText(FileOf("/logo.png")), kPNG);
  struct stat st {};
  ASSERT_EQ(::stat(radio_->logos.logoDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(FileOf("/logo.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(FileOf("/dead.png", ".none").c_str(), &st), 0);
  // Having no bytes, a marker weighs on the limit of entries but not on that of the folder's
  // bytes.
  EXPECT_EQ(st.st_size, 0);

  // Asked of the store itself, because the route's answer shows a status and a text but not the
  // error's identity.
  auto dead = radio_->logos.StationLogo(Ctx(), host_.URL("/dead.png"));
  ASSERT_FALSE(dead);
  EXPECT_TRUE(msg::Is(dead.error(), "radio.noLogo"));
  EXPECT_TRUE(Is(dead.error(), msg::NotFound()));
}

TEST_F(LogoTest, BadAndRefusedAddresses) {
  LogoAnswer ftp = Logo("ftp://x");
  EXPECT_EQ(ftp.status, 400);
  EXPECT_EQ(ftp.error, "adresse de radio invalide : « ftp://x » (http ou https attendu)");
  // Built by hand because Logo() puts a "url" parameter in each request, and here it has to be
  // absent.
  http::Request r;
  r.method = "GET";
  r.path = "/api/v1/radio/logo";
  http::memoryResponse w;
  mux_(w, r);
  EXPECT_EQ(w.status, 400);

  // Another port of loopback: this machine, which the guard refuses.
  FakeLogoHost inside;
  // Only the address of host_ was allowed in SetUp, so this second host stays refused although it
  // would answer with a good picture.
  inside.Serve("/logo.png", 200, kPNG);
  std::string url = inside.URL("/logo.png");
  LogoAnswer refused = Logo(url);
  EXPECT_EQ(refused.status, 404);
  EXPECT_TRUE(refused.error.starts_with("logo illisible : adresse refusée : ")) << refused.error;
  // The refusal comes before any request is sent, not after the answer.
  EXPECT_EQ(inside.Count("/logo.png"), 0);
  // The name may resolve elsewhere later: the marker is a passing one.
  EXPECT_TRUE(Exists(radio_->logos.logoDir() + "/" + KeyOf(url) + ".retry"));
  EXPECT_FALSE(Exists(radio_->logos.logoDir() + "/" + KeyOf(url) + ".none"));
}

TEST_F(LogoTest, PassingFailuresAreTriedAgainLater) {
  host_.Serve("/busy.png", 503, "");
  EXPECT_EQ(Logo(host_.URL("/busy.png")).error, "logo illisible : réponse 503");
  // The host has recovered, yet the fresh marker still answers, so the count stays at 1.
  host_.Serve("/busy.png", 200, kPNG);
  EXPECT_EQ(Logo(host_.URL("/busy.png")).error, "pas de logo");
  EXPECT_EQ(host_.Count("/busy.png"), 1);

  // Seven hours later the marker is gone and the host asked again.
  std::string retry = FileOf("/busy.png", ".retry");
  // Seven hours is past the default retry_after of six; at five the marker would still hold.
  auto then = std::chrono::system_clock::now() - 7h;
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(then);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, retry.c_str(), times, 0), 0);
  LogoAnswer back = Logo(host_.URL("/busy.png"));
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body, kPNG);
  // The old marker is removed before the new download, so a success leaves the picture alone.
  EXPECT_FALSE(Exists(retry));
  EXPECT_EQ(host_.Count("/busy.png"), 2);

  // A lasting failure's marker never expires.
  host_.Serve("/dead.png", 404, "");
  (void)Logo(host_.URL("/dead.png"));
  // The same seven-hour-old time that expired the other marker changes nothing here: for ".none"
  // the store tests existence, not age.
  ASSERT_EQ(::utimensat(AT_FDCWD, FileOf("/dead.png", ".none").c_str(), times, 0), 0);
  host_.Serve("/dead.png", 200, kPNG);
  EXPECT_EQ(Logo(host_.URL("/dead.png")).error, "pas de logo");
  EXPECT_EQ(host_.Count("/dead.png"), 1);
}

TEST_F(LogoTest, AClientThatGoesAwayLeavesNoMarker) {
  // The delay leaves time to cancel between the request's arrival and the answer.
  host_.Serve("/slow.png", 200, kPNG, 1500ms);
  // The client leaves once the host has its request, before the answer.
  auto [ctx, cancel] = WithCancel(Ctx());
  // StationLogo blocks until the download ends, so the cancelling has to come from another thread.
  std::thread leave([&] {
    testutil::WaitUntil([&] { return host_.Count("/slow.png") == 1; });
    cancel.Cancel();
  });
  auto got = radio_->logos.StationLogo(ctx, host_.URL("/slow.png"));
  // Joined before any ASSERT, since one that returned early would destroy a running thread and end
  // the process.
  leave.join();
  ASSERT_FALSE(got);
  // The client's own error must come back unwrapped: "radio.badLogo" would blame the logo for the
  // cancelled request.
  EXPECT_FALSE(msg::Is(got.error(), "radio.badLogo")) << got.error().Text();
  EXPECT_FALSE(Exists(FileOf("/slow.png", ".none")));
  EXPECT_FALSE(Exists(FileOf("/slow.png", ".retry")));
  EXPECT_FALSE(Exists(FileOf("/slow.png")));
  // The next request tries again.
  EXPECT_EQ(Logo(host_.URL("/slow.png")).status, 200);
  EXPECT_EQ(host_.Count("/slow.png"), 2);
}

TEST_F(LogoTest, TheFolderStaysWithinItsBounds) {
  // With logos of 900 bytes the byte limit is met first: three take 2700, a fourth would make
  // 3600. The limit of four entries matters once a marker joins them.
  Open(LogoLimits{.file_bytes = 1000, .folder_bytes = 3000, .entries = 4});
  for (int i = 0; i < 6; ++i) {
    host_.Serve("/l" + std::to_string(i) + ".png", 200, Picture("\x89PNG\r\n\x1a\n", 900));
  }
  auto files = [&] {
    int64_t bytes = 0;
    int count = 0;
    for (const auto& e : std::filesystem::directory_iterator(radio_->logos.logoDir())) {
      bytes += static_cast<int64_t>(e.file_size());
      ++count;
    }
    return std::pair(bytes, count);
  };
  // Modification times a second apart make the order of eviction certain.
  auto age = [&](const std::string& path, int seconds_ago) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) - seconds_ago;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  for (int i = 0; i < 4; ++i) {
    std::string path = "/l" + std::to_string(i) + ".png";
    ASSERT_EQ(Logo(host_.URL(path)).status, 200) << path;
    // Gives l0 to l3 the ages of 100, 99, 98 and 97 seconds, so the lowest number is the oldest.
    // Each is aged before the next is stored, as eviction happens during that store.
    age(FileOf(path), 100 - i);
    auto [bytes, count] = files();
    EXPECT_LE(bytes, 3000);
    EXPECT_LE(count, 4);
  }
  // Three logos fit in the bytes: the fourth pushed the first out.
  EXPECT_FALSE(Exists(FileOf("/l0.png")));
  EXPECT_TRUE(Exists(FileOf("/l1.png")));
  // Markers count as entries.
  host_.Serve("/gone", 404, "");
  (void)Logo(host_.URL("/gone"));
  age(FileOf("/gone", ".none"), 50);
  // Storing the empty marker evicted nothing: 2700 bytes and three entries were within both
  // limits, and it became the fourth entry.
  EXPECT_EQ(files().second, 4);
  // Now both limits are exceeded, with 3600 bytes and four entries already there. Removing l1, the
  // oldest at 99 seconds, brings the sum to 2700 and the others to three, so the loop stops and
  // the younger marker stays.
  ASSERT_EQ(Logo(host_.URL("/l4.png")).status, 200);
  EXPECT_FALSE(Exists(FileOf("/l1.png")));
  EXPECT_LE(files().first, 3000);
  EXPECT_LE(files().second, 4);
  // An evicted logo is downloaded again when asked for.
  EXPECT_EQ(Logo(host_.URL("/l0.png")).status, 200);
  EXPECT_EQ(host_.Count("/l0.png"), 2);
  // A logo over the file limit is too large.
  host_.Serve("/big.png", 200, Picture("\x89PNG\r\n\x1a\n", 1001));
  // The 1001 bytes are one more than file_bytes allows, so the client gives up on the body and
  // nothing is stored as a picture.
  EXPECT_EQ(Logo(host_.URL("/big.png")).error, "logo illisible : image trop grande");
}

}  // namespace
}  // namespace sumbra
