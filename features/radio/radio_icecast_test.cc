// The relay against a real internet-radio server (icecast2, fed by ffmpeg)
// in a network namespace of its own: nothing leaves the test's LAN.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "core/base/filesystem.h"
#include "core/base/json.h"
#include "core/http/memory_response.h"
#include "core/http/mux.h"
#include "core/httpclient/guard.h"
#include "core/httpclient/httpclient.h"
#include "core/sqlite/sqlite.h"
#include "features/db_testutil.h"
#include "features/journal/journal.h"
#include "features/radio/radio.h"
#include "features/radio/radio_testutil.h"
#include "tests/support/icecast.h"
#include "tests/support/netns.h"
#include "tests/support/testutil.h"
#include "tests/support/wait.h"

namespace sumbra {
namespace {

using namespace std::chrono_literals;
using testutil::ShellQuote;

// Tunes the relay to a live icecast2 mount and listens through the HTTP handlers, called in
// process without a socket. While one thread holds the stream open, the test changes the title on
// the server, waits until the tuner reports it, then cancels the listener. It then checks the
// headers, the relayed audio and the title history, and that icecast counts no listener any more.
// The order matters: each step waits for the effect of the one before.
TEST(IcecastTest, RelayOfARealStation) {
  if (!testutil::CanMakeNetNs() || !testutil::HaveTool("icecast2") ||
      !testutil::HaveTool("ffmpeg") || !testutil::HaveTool("ffprobe") ||
      !testutil::HaveTool("curl")) {
    GTEST_SKIP() << "needs root, iproute2, icecast2, ffmpeg and curl";
  }
  testutil::NetNs ns("icecast");
  ASSERT_TRUE(ns.ok()) << ns.error();
  // The server's address exists only on the namespace's loopback, so whatever connects to it has
  // to run inside the namespace.
  ASSERT_EQ(ns.Exec("ip addr add 10.77.0.2/32 dev lo").exit_code, 0);
  testutil::TempDir dir;
  const std::string icecast = testutil::StartIcecast(ns, dir);
  ASSERT_EQ(icecast, "");
  // A failed ASSERT returns from the test, and the destructor still runs then. Declared after dir,
  // it is destroyed first, while the directory it diagnoses still exists.
  struct PrintOnFailure {
    const testutil::TempDir& dir;
    ~PrintOnFailure() {
      if (::testing::Test::HasFailure()) std::cout << testutil::IcecastDiagnosis(dir);
    }
  } print{dir};

  auto db = testing::MigratedDatabase(dir / "db.sqlite");
  ASSERT_NE(db, nullptr);
  Journal journal(*db);
  httpclient::Guard guard;
  // The station stands on an address of the relay's own namespace only
  // because the test puts it there.
  guard.AllowForTests("10.77.0.2:8000");
  httpclient::Client stream({.connect_timeout = 10s,
                             .header_timeout = 15s,
                             .keepalive = 30s,
                             .compressed = false,
                             .http1_only = true,
                             .icy = true,
                             .guard = &guard});
  auto files = io::PosixFileSystem();
  testing::RadioParts radio(*db, journal, stream, stream, stream, *files, dir.path());
  http::Mux mux;
  radio.Register(mux, journal);
  // Hands a request straight to the mux and returns when the handler does, which for a GET of the
  // stream is only once its context is cancelled.
  auto call = [&](const Ctx& ctx, const std::string& method, const std::string& path,
                  const std::string& body, http::memoryResponse& w) {
    http::Request r;
    r.ctx = ctx;
    r.method = method;
    r.path = path;
    r.body = http::BytesBody(body);
    r.content_length = static_cast<int64_t>(body.size());
    mux(w, r);
  };

  Json tuned;
  http::memoryResponse relayed, head;
  // Inside this lambda an ASSERT leaves only the lambda, not the test. A failed tune leaves tuned
  // null, and the is_object check after the block then ends the test.
  ns.Run([&] {
    http::memoryResponse w;
    call(Ctx(), "POST", "/api/v1/radio/tune", R"({"url":"http://10.77.0.2:8000/s1"})", w);
    ASSERT_EQ(w.status, 200) << w.BodyText();
    tuned = Json::parse(w.BodyText());
    std::string path = tuned.value("stream", "");
    call(Ctx(), "HEAD", path, "", head);
    // The title changes once the relay listens, and the listener leaves once
    // the relay has read the new title from the stream.
    auto [ctx, cancel] = WithCancel(Ctx());
    // The GET blocks for as long as the station plays, so it needs a thread of its own. relayed
    // belongs to that thread until the join.
    std::thread listener([&, ctx = ctx] { call(ctx, "GET", path, "", relayed); });
    // An EXPECT and not an ASSERT: returning early would destroy a thread that is still joinable,
    // which terminates the program.
    EXPECT_TRUE(testutil::WaitUntil([&] {
      return ns.Exec("curl -s http://10.77.0.2:8000/status-json.xsl").out.find("\"listeners\":1") !=
             std::string::npos;
    }));
    // The song decodes to "A - B", the title awaited below.
    ns.Exec(
        "curl -s -u admin:admin-pw "
        "'http://10.77.0.2:8000/admin/metadata?mount=/s1&mode=updinfo&song=A%20-%20B'");
    const std::string id = tuned.value("id", "");
    EXPECT_TRUE(testutil::WaitUntil([&] {
      auto st = radio.tuner.TuningStatus(Ctx(), id);
      return st && st->title == "A - B";
    }));
    // The cancel has to come before the join, since the station's stream does not end by itself.
    cancel.Cancel();
    listener.join();
  });
  ASSERT_TRUE(tuned.is_object());
  EXPECT_EQ(tuned.value("mime", ""), "audio/mpeg");
  EXPECT_TRUE(tuned.value("device", false));
  std::string id = tuned.value("id", "");
  EXPECT_EQ(tuned.value("stream", ""), "/api/v1/radio/stream/" + id);

  // HEAD and GET have to announce the same headers.
  for (http::memoryResponse* w : {&relayed, &head}) {
    EXPECT_EQ(w->status, 200);
    EXPECT_EQ(w->header.Get("Content-Type"), "audio/mpeg");
    EXPECT_EQ(w->header.Get("Cache-Control"), "no-cache, no-store");
    EXPECT_EQ(w->header.Get("Accept-Ranges"), "none");
    EXPECT_EQ(w->header.Get("Transfermode.dlna.org"), "Streaming");
    EXPECT_EQ(w->header.Get("Contentfeatures.dlna.org"),
              "DLNA.ORG_OP=00;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000");
    // The title blocks are removed from the relayed body, so announcing an interval would make a
    // player cut audio out as metadata.
    EXPECT_FALSE(w->header.Has("icy-metaint"));
  }
  EXPECT_EQ(relayed.header.Get("Icy-Name"), "Test One");
  std::string body = relayed.BodyText();
  // Enough bytes to show that audio really flowed, and not just a header and a first piece.
  EXPECT_GT(body.size(), 32000u);
  // The marker of a title block must not appear in the audio, even though the title changed during
  // the stream.
  EXPECT_EQ(body.find("StreamTitle"), std::string::npos);
  // ffprobe reads the saved bytes as a file, which checks that what was relayed still reads as
  // MP3.
  testutil::WriteText(dir / "relayed.mp3", body);
  auto probed =
      testutil::RunCommand("ffprobe -v error -show_entries format=format_name -of csv=p=0 " +
                           ShellQuote(dir / "relayed.mp3"));
  EXPECT_EQ(probed.out, "mp3\n");

  auto status = radio.tuner.TuningStatus(Ctx(), id);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->title, "A - B");
  // An ASSERT, because the next line reads the first element.
  ASSERT_FALSE(status->history.empty());
  EXPECT_EQ(status->history[0].title, "A - B");

  // The listener gone, the relay hangs up on icecast too.
  std::string listeners;
  // The wait's own result is not used: the last reply stays in listeners, so the check below can
  // print it on failure.
  testutil::WaitUntil([&] {
    listeners = ns.Exec("curl -s http://10.77.0.2:8000/status-json.xsl").out;
    return listeners.find("\"listeners\":0") != std::string::npos;
  });
  EXPECT_NE(listeners.find("\"listeners\":0"), std::string::npos) << listeners;
}

}  // namespace
}  // namespace sumbra
