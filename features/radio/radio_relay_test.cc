// The relay's end: listeners served by the HTTP server itself, a station
// that never stops sending, and what the process holds once the listeners'
// connections have ended.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/filesystem.h"
#include "core/http/client_testutil.h"
#include "core/http/mux.h"
#include "core/http/server_testutil.h"
#include "core/httpclient/guard.h"
#include "core/httpclient/httpclient.h"
#include "features/db_testutil.h"
#include "features/journal/journal.h"
#include "features/radio/radio.h"
#include "features/radio/radio_testutil.h"
#include "tests/support/endless_host.h"
#include "tests/support/testutil.h"
#include "tests/support/wait.h"

namespace sumbra {
namespace {

using namespace std::chrono_literals;
using http::testing::RawConn;

// However a listener's connection ends, its relay ends whole: the station's
// connection is let go, and no socket of the relay stays open (the
// station's, libcurl's pair, the listener's). Listeners that never read are cut by
// the server's time-out for a stalled answer. The stations' client has a
// short set-up limit, whose timer, libcurl's last, passes while the relays
// run.
TEST(RadioRelayTest, ARelayEndsWithItsListener) {
  enum class Ending { kCut, kClosed, kServerStops };
  struct Case {
    const char* name;
    Ending ending;
  } cases[] = {
      {"cut for not reading", Ending::kCut},
      {"closed by the listener", Ending::kClosed},
      {"the server stopping", Ending::kServerStops},
  };
  constexpr int kListeners = 4;
  constexpr auto kSetUp = 1s;
  // One metadata interval of audio and an empty block, again and again, at
  // a station's pace (400 KB/s): the relays wait on the station between its
  // pieces, and their timers run there.
  testutil::EndlessHost station(
      "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-metaint: 8192\r\n\r\n",
      std::string(8192, 'a') + std::string(1, '\0'), 20ms);
  ASSERT_TRUE(station.ok());
  httpclient::Guard guard;
  guard.AllowForTests(station.Addr());
  // As the Core makes it, but for the set-up limit.
  httpclient::Client stream({.connect_timeout = kSetUp,
                             .max_idle_per_host = 2,
                             .header_timeout = 15s,
                             .keepalive = 30s,
                             .compressed = false,
                             .http1_only = true,
                             .icy = true,
                             .receive_buffer = 32 * 1024,
                             .guard = &guard});
  testutil::TempDir dir;
  auto db = testing::MigratedDatabase(dir / "db.sqlite");
  ASSERT_NE(db, nullptr);
  Journal journal(*db);
  auto files = io::PosixFileSystem();
  testing::RadioParts radio(*db, journal, stream, stream, stream, *files, dir.path());
  http::Mux mux;
  radio.Register(mux, journal);
  auto tuned = radio.tuner.Tune(Ctx(), 0, Station{.url = station.URL("/live")});
  ASSERT_TRUE(tuned) << tuned.error().Text();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::testing::TestServer server(
        [&mux](http::ResponseWriter& w, http::Request& r) { mux(w, r); }, 10s,
        [](http::ServerOptions& o) { o.idle_timeout = 2s; });
    // Once it answers, the server has all the sockets it keeps; the
    // tuning's look at the station is over once the station has let it go.
    ASSERT_TRUE(server
                    .Ask("HEAD " + tuned->stream +
                         " HTTP/1.1\r\nHost: h\r\n"
                         "Connection: close\r\n\r\n")
                    .starts_with("HTTP/1.1 200"));
    ASSERT_TRUE(testutil::WaitUntil([&] { return station.Open() == 0; }));
    const int before = testutil::OpenSockets();
    std::vector<std::unique_ptr<RawConn>> listeners;
    for (int i = 0; i < kListeners; ++i) {
      listeners.push_back(std::make_unique<RawConn>(server.port()));
      ASSERT_TRUE(listeners.back()->ok());
      // And never read.
      listeners.back()->Send("GET " + tuned->stream + " HTTP/1.1\r\nHost: h\r\n\r\n");
    }
    ASSERT_TRUE(testutil::WaitUntil([&] { return station.Open() == kListeners; }))
        << station.Open() << " station connections";
    // The time the case is about: the relays, begun before, see their
    // timer pass.
    std::this_thread::sleep_for(kSetUp);
    switch (c.ending) {
      case Ending::kCut:
        break;
      case Ending::kClosed:
        listeners.clear();
        break;
      case Ending::kServerStops:
        server.server().Close();
        break;
    }
    EXPECT_TRUE(testutil::WaitUntil([&] { return station.Open() == 0; }))
        << station.Open() << " station connections left";
    listeners.clear();
    EXPECT_TRUE(testutil::WaitUntil([&] { return testutil::OpenSockets() <= before; }))
        << testutil::OpenSockets() - before << " sockets left";
  }
}

}  // namespace
}  // namespace sumbra
