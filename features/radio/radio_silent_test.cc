// Stations that answer and then send nothing, or next to nothing, their
// connections kept open: a tune answers once their headers are in or their
// playlist's time is over, and a relay of one ends and lets go of all it
// holds.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/base/filesystem.h"
#include "core/http/client_testutil.h"
#include "core/http/mux.h"
#include "core/http/server_testutil.h"
#include "core/httpclient/guard.h"
#include "core/httpclient/httpclient.h"
#include "core/msg/error.h"
#include "features/db_testutil.h"
#include "features/journal/journal.h"
#include "features/radio/radio.h"
#include "features/radio/radio_testutil.h"
#include "features/radio/radio_tune.h"
#include "tests/support/endless_host.h"
#include "tests/support/scripted_host.h"
#include "tests/support/testutil.h"
#include "tests/support/wait.h"

namespace sumbra {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSilentAudio =
    "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-metaint: 8192\r\n\r\n";

// The radio's parts over a client of stations as the Core makes it, but for
// a short wait for headers, which a playlist that stops coming is given too.
struct SilentRadio {
  SilentRadio(const testutil::EndlessHost& station, sqlite::DB& db, Journal& journal,
              io::FileSystem& files, const std::string& dir) {
    guard.AllowForTests(station.Addr());
    httpclient::Options options = StationClientOptions(&guard);
    options.header_timeout = 1s;
    stream = std::make_unique<httpclient::Client>(std::move(options));
    parts =
        std::make_unique<testing::RadioParts>(db, journal, *stream, *stream, *stream, files, dir);
  }

  // A tune that cannot outlast the wait of a test: one that never answers
  // fails with the deadline instead.
  Result<Tuning> Tune(const std::string& url) {
    auto [ctx, cancel] = WithTimeout(Ctx(), testutil::kWaitLimit);
    return parts->tuner.Tune(ctx, 0, Station{.url = url});
  }

  httpclient::Guard guard;
  std::unique_ptr<httpclient::Client> stream;
  std::unique_ptr<testing::RadioParts> parts;
};

class SilentStationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::MigratedDatabase(dir_ / "db.sqlite");
    ASSERT_NE(db_, nullptr);
    journal_ = std::make_unique<Journal>(*db_);
  }
  SilentRadio Radio(const testutil::EndlessHost& station) {
    return SilentRadio(station, *db_, *journal_, *files_, dir_.path());
  }

  testutil::TempDir dir_;
  std::unique_ptr<io::FileSystem> files_ = io::PosixFileSystem();
  std::unique_ptr<sqlite::DB> db_;
  std::unique_ptr<Journal> journal_;
};

// The tune looks at the headers and lets the station go; a playlist's body
// that stops coming is given up after the wait for headers.
TEST_F(SilentStationTest, ATuneAnswersOnceTheHeadersAreIn) {
  struct Case {
    const char* name;
    std::string head;
    std::string mime;   // of the tuning, or
    std::string error;  // the tune's error code
  } cases[] = {
      {"a stream", std::string(kSilentAudio), "audio/mpeg", ""},
      {"a stream of HTTP/1.1",
       "HTTP/1.1 200 OK\r\nContent-Type: audio/aac\r\nTransfer-Encoding: chunked\r\n\r\n",
       "audio/aac", ""},
      {"a playlist", "HTTP/1.0 200 OK\r\nContent-Type: audio/x-mpegurl\r\n\r\n", "",
       "radio.playlistUnreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::EndlessHost station(c.head, "");
    ASSERT_TRUE(station.ok());
    SilentRadio radio = Radio(station);
    auto tuned = radio.Tune(station.URL("/live"));
    if (c.error.empty()) {
      ASSERT_TRUE(tuned) << tuned.error().Text();
      EXPECT_EQ(tuned->mime, c.mime);
    } else {
      ASSERT_FALSE(tuned);
      EXPECT_TRUE(msg::Is(tuned.error(), c.error)) << tuned.error().Text();
      EXPECT_TRUE(Is(tuned.error(), httpclient::Timeout())) << tuned.error().Text();
    }
    EXPECT_TRUE(testutil::WaitUntil([&] { return station.Open() == 0; }))
        << station.Open() << " station connections left";
  }
}

// A playlist that trickles in, a byte at a time and each in time for any
// wait for a byte, first or nested: the tune gives it up once the time of
// its headers has passed, says the playlist cannot be read, and lets the
// station go. A tune that waited for the whole playlist would end only with
// the test's deadline.
TEST_F(SilentStationTest, APlaylistThatTricklesIsGivenUp) {
  testutil::EndlessHost station("HTTP/1.0 200 OK\r\nContent-Type: audio/x-mpegurl\r\n\r\n#EXTM3U\n",
                                "#", 100ms);
  ASSERT_TRUE(station.ok());
  testutil::ScriptedHost first;
  first.HTTP("/list.m3u", 200, "Content-Type: audio/x-mpegurl\r\n",
             "#EXTM3U\n" + station.URL("/live.m3u") + "\n");
  struct Case {
    const char* name;
    std::string url;
  } cases[] = {
      {"the station's playlist", station.URL("/live.m3u")},
      {"a nested playlist", first.URL("/list.m3u")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SilentRadio radio = Radio(station);
    radio.guard.AllowForTests(first.Addr());
    auto tuned = radio.Tune(c.url);
    ASSERT_FALSE(tuned);
    EXPECT_TRUE(msg::Is(tuned.error(), "radio.playlistUnreadable")) << tuned.error().Text();
    EXPECT_TRUE(Is(tuned.error(), httpclient::Timeout())) << tuned.error().Text();
    EXPECT_TRUE(testutil::WaitUntil([&] { return station.Open() == 0; }))
        << station.Open() << " station connections left";
  }
}

// A station silent for as long as the listener may take nothing: the relay
// ends, and the station's connection, the listener's and every socket of the
// relay go as when the listener leaves. The server waits long for a next
// request: the listener's connection ends with its stream, not with that.
TEST_F(SilentStationTest, ARelayOfASilentStationEnds) {
  testutil::EndlessHost station(std::string(kSilentAudio), "");
  ASSERT_TRUE(station.ok());
  SilentRadio radio = Radio(station);
  auto tuned = radio.Tune(station.URL("/live"));
  ASSERT_TRUE(tuned) << tuned.error().Text();
  ASSERT_TRUE(testutil::WaitUntil([&] { return station.Open() == 0; }));

  http::Mux mux;
  radio.parts->Register(mux, *journal_);
  http::testing::TestServer server([&mux](http::ResponseWriter& w, http::Request& r) { mux(w, r); },
                                   10min, [](http::ServerOptions& o) { o.idle_timeout = 2s; });
  const int before = testutil::OpenSockets();
  http::testing::RawConn listener(server.port());
  ASSERT_TRUE(listener.ok());
  listener.Send("GET " + tuned->stream + " HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(testutil::WaitUntil([&] { return station.Open() == 1; }));
  bool closed = false;
  std::string answer = listener.ReadAll(testutil::kWaitLimit, &closed);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(closed) << "the listener's connection stayed open";
  EXPECT_TRUE(testutil::WaitUntil([&] { return station.Open() == 0; }))
      << station.Open() << " station connections left";
  listener.Close();
  EXPECT_TRUE(testutil::WaitUntil([&] { return testutil::OpenSockets() <= before; }))
      << testutil::OpenSockets() - before << " sockets left";
}

}  // namespace
}  // namespace sumbra
