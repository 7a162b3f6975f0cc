/*
 * Drives a Session against a FakeCastReceiver and checks both ends: what each call returned and
 * which frames the fake recorded. The common path is to build the fake, Open a session, Load Song,
 * then issue commands or Push frames and read the record back with Received or OfType. A handler
 * given to the fake may answer a frame itself: nullopt leaves the frame to the fake's usual
 * answer, an empty list keeps silent, and a list holding one empty frame drops the connection. The
 * fake is declared before the session, so the session is destroyed first. The tool tests at the
 * end run the renderer program against the same fake.
 */
#include "core/cast/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/base/io.h"
#include "core/base/text.h"
#include "core/cast/message.h"
#include "core/msg/error.h"
#include "tests/fakes/cast_receiver.h"
#include "tests/support/loopback.h"
#include "tests/support/testutil.h"

namespace sumbra::cast {
namespace {

using namespace std::chrono_literals;

using testing::CastFrame;
using Got = testing::CastGot;
using FakeDevice = testing::FakeCastReceiver;

std::vector<uint8_t> Frame(std::string_view source, std::string_view destination,
                           std::string_view ns, const Json& payload) {
  return CastFrame(source, destination, ns, payload);
}

// Video, Live, Start and the optional texts keep their defaults, so a Load of it gives the plain
// payload: BUFFERED, metadataType 3 and no currentTime.
MediaInfo Song() {
  MediaInfo m;
  m.URL = "http://10.77.0.1:8080/api/v1/stream/1";
  m.MIME = "audio/flac";
  m.Title = "Titre";
  return m;
}

// Cuts the request limit from 15 s to 2 s, so a missing answer fails a test soon. The heartbeat
// keeps its 5 s, which keeps PINGs out of the exact frame lists that short tests compare.
Timing Quick() {
  Timing t;
  t.request = 2s;
  return t;
}

// A failed dial is recorded here and gives null; the callers assert the pointer before they use
// it.
std::unique_ptr<Session> Open(FakeDevice& dev, Timing t = Quick()) {
  auto s = Session::Dial(Ctx(), std::nullopt, dev.Addr(), t);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

// Keeps the order of arrival, so one comparison checks both which frames came and their sequence.
std::vector<std::string> Types(const std::vector<Got>& frames) {
  std::vector<std::string> out;
  for (auto& g : frames) out.push_back(g.Type());
  return out;
}

// A loopback address whose port was just free: nothing listens there.
std::string FreeAddress() {
  int port = 0;
  int fd = testutil::ListenLoopback(&port);
  // An empty string tells the caller that no port could be had.
  if (fd < 0) return "";
  ::close(fd);
  return "127.0.0.1:" + std::to_string(port);
}

TEST(CastSessionTest, StatusAndPauseBeforeLoadSendNothing) {
  FakeDevice dev;
  auto s = Open(dev);
  ASSERT_TRUE(s);
  // With no application known, Status returns the local defaults without a request, and Pause
  // below fails before it writes anything.
  auto [st, err] = s->Status(Ctx());
  EXPECT_FALSE(err);
  EXPECT_EQ(st.State, "");
  EXPECT_EQ(st.Volume, -1);
  auto p = s->Pause(Ctx());
  ASSERT_FALSE(p);
  EXPECT_TRUE(msg::Is(p.error(), "cast.idle"));
  EXPECT_EQ(p.error().Text(), "rien en lecture sur le Chromecast");
  ASSERT_TRUE(s->Close());
  // Waiting for the end of the connection makes the record complete before it is counted.
  ASSERT_TRUE(dev.WaitClosed());
  auto frames = dev.Received();
  // One frame in all: it also shows that Close sends no CLOSE when no application was started.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Type(), "CONNECT");
  EXPECT_EQ(frames[0].m.destination, "receiver-0");
  EXPECT_EQ(frames[0].m.ns, kNSConnection);
  EXPECT_EQ(frames[0].m.source, "sender-sumbra");
}

TEST(CastSessionTest, LoadLaunchesConnectsAndLoads) {
  FakeDevice dev;
  auto s = Open(dev);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Load(Ctx(), Song()));
  auto frames = dev.Received();
  // The order is forced by the data: the answer to LAUNCH names the transport, the second CONNECT
  // opens a channel to it, and LOAD then travels over that channel.
  ASSERT_EQ(Types(frames), (std::vector<std::string>{"CONNECT", "LAUNCH", "CONNECT", "LOAD"}));
  // CONNECT carries no requestId, so LAUNCH gets 1 and LOAD below gets 2.
  EXPECT_EQ(frames[1].payload, (Json{{"type", "LAUNCH"}, {"appId", "CC1AD845"}, {"requestId", 1}}));
  EXPECT_EQ(frames[2].m.destination, "transport-1");
  EXPECT_EQ(frames[2].m.ns, kNSConnection);
  const Json& load = frames[3].payload;
  EXPECT_EQ(frames[3].m.destination, "transport-1");
  EXPECT_EQ(frames[3].m.ns, kNSMedia);
  EXPECT_EQ(load["sessionId"], "session-1");
  EXPECT_EQ(load["autoplay"], true);
  EXPECT_EQ(load["requestId"], 2);
  // Start is zero, and a zero start is left out instead of being sent as 0.
  EXPECT_FALSE(load.contains("currentTime"));
  // Comparing the whole object also proves that an empty artist, album, image or HLS format leaves
  // no key behind.
  EXPECT_EQ(load["media"], (Json{{"contentId", Song().URL},
                                 {"contentUrl", Song().URL},
                                 {"contentType", "audio/flac"},
                                 {"streamType", "BUFFERED"},
                                 {"metadata", {{"metadataType", 3}, {"title", "Titre"}}}}));

  auto [st, err] = s->Status(Ctx());
  EXPECT_FALSE(err);
  EXPECT_EQ(st.State, "PLAYING");
  // The device counts in seconds as a JSON number: 12.5 becomes 12500 ms.
  EXPECT_EQ(st.Position, 12500ms);
  EXPECT_EQ(st.Duration, 200s);
  EXPECT_EQ(st.Volume, 0.5);
  EXPECT_EQ(dev.OfType("GET_STATUS").size(), 1u);
}

TEST(CastSessionTest, LoadOfALiveFilmFromAPosition) {
  FakeDevice dev;
  auto s = Open(dev);
  ASSERT_TRUE(s);
  MediaInfo m = Song();
  m.MIME = "application/x-mpegurl";
  m.Video = true;
  m.Live = true;
  m.Artist = "A";
  m.Album = "B";
  m.ImageURL = "http://10.77.0.1/i.jpg";
  m.HLSSegmentFormat = "fmp4";
  // Sent as seconds, so 30500 ms must appear as 30.5 in currentTime, which sits beside the media
  // object and not inside it.
  m.Start = 30500ms;
  ASSERT_TRUE(s->Load(Ctx(), m));
  auto loads = dev.OfType("LOAD");
  ASSERT_EQ(loads.size(), 1u);
  const Json& media = loads[0].payload["media"];
  EXPECT_EQ(loads[0].payload["currentTime"], 30.5);
  EXPECT_EQ(media["streamType"], "LIVE");
  // The single HLSSegmentFormat fills both this key and the video one below.
  EXPECT_EQ(media["hlsSegmentFormat"], "fmp4");
  EXPECT_EQ(media["hlsVideoSegmentFormat"], "fmp4");
  // Video changes metadataType from 3 to 1, yet artist and albumName are still sent with it.
  EXPECT_EQ(media["metadata"],
            (Json{{"metadataType", 1},
                  {"title", "Titre"},
                  {"artist", "A"},
                  {"albumName", "B"},
                  {"images", Json::array({Json{{"url", "http://10.77.0.1/i.jpg"}}})}}));
}

TEST(CastSessionTest, RefusalsCarryTheTypeAndReason) {
  struct Case {
    const char* name;
    std::string answer_to;
    Json reply;  // requestId added
    const char* code;
    std::string text;
  };
  // The first three cases answer with a refusal type, whose name and optional reason end up in the
  // text. The last two answer LAUNCH with an ordinary RECEIVER_STATUS that lacks either the wanted
  // appId or a transport, which counts as not started.
  std::vector<Case> cases = {
      {"load failed with reason",
       "LOAD",
       {{"type", "LOAD_FAILED"}, {"reason", "INVALID_REQUEST"}},
       "cast.mediaRefused",
       "le Chromecast refuse ce média (LOAD_FAILED : INVALID_REQUEST)"},
      {"load failed without reason",
       "LOAD",
       {{"type", "LOAD_FAILED"}},
       "cast.mediaRefused",
       "le Chromecast refuse ce média (LOAD_FAILED)"},
      {"launch error",
       "LAUNCH",
       {{"type", "LAUNCH_ERROR"}, {"reason", "NOT_FOUND"}},
       "cast.launchFailed",
       "le Chromecast n'a pas lancé son lecteur (LAUNCH_ERROR : NOT_FOUND)"},
      {"another application",
       "LAUNCH",
       {{"type", "RECEIVER_STATUS"}, {"status", {{"applications", FakeDevice::Apps("E8C28D3C")}}}},
       "cast.notStarted",
       "le lecteur du Chromecast n'a pas démarré"},
      {"no transport",
       "LAUNCH",
       {{"type", "RECEIVER_STATUS"},
        {"status", {{"applications", Json::array({Json{{"appId", "CC1AD845"}}})}}}},
       "cast.notStarted",
       "le lecteur du Chromecast n'a pas démarré"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice dev([&](const Got& g) -> std::optional<std::vector<std::vector<uint8_t>>> {
      // Other frames fall through to the fake's usual answers, so a LOAD case still gets past its
      // LAUNCH.
      if (g.Type() != c.answer_to) return std::nullopt;
      Json reply = c.reply;
      // The session matches a reply to its waiting request by this id; without it the refusal
      // would go unseen and the request would run into its time-out.
      reply["requestId"] = g.payload["requestId"];
      // The reply comes from the address the request went to: receiver-0 for LAUNCH, transport-1
      // for LOAD.
      return std::vector<std::vector<uint8_t>>{
          Frame(g.m.destination, "sender-sumbra", g.m.ns, reply)};
    });
    auto s = Open(dev);
    ASSERT_TRUE(s);
    auto r = s->Load(Ctx(), Song());
    ASSERT_FALSE(r);
    EXPECT_TRUE(msg::Is(r.error(), c.code));
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

TEST(CastSessionTest, CommandsAfterLoad) {
  FakeDevice dev;
  auto s = Open(dev);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Load(Ctx(), Song()));
  // Levels are clamped to 0…1 before sending: 1.5 goes out as 1.0, and -0.2 on the next line as
  // 0.0.
  ASSERT_TRUE(s->SetVolume(Ctx(), 1.5));
  ASSERT_TRUE(s->SetVolume(Ctx(), -0.2));
  ASSERT_TRUE(s->Seek(Ctx(), 90250ms));
  ASSERT_TRUE(s->Pause(Ctx()));
  ASSERT_TRUE(s->Play(Ctx()));
  ASSERT_TRUE(s->Stop(Ctx()));
  auto vols = dev.OfType("SET_VOLUME");
  ASSERT_EQ(vols.size(), 2u);
  EXPECT_EQ(vols[0].payload["volume"], (Json{{"level", 1.0}}));
  EXPECT_EQ(vols[1].payload["volume"], (Json{{"level", 0.0}}));
  // The volume belongs to the receiver and not to the playing media, so it goes to receiver-0,
  // while SEEK goes to the application's transport.
  EXPECT_EQ(vols[0].m.destination, "receiver-0");
  auto seeks = dev.OfType("SEEK");
  ASSERT_EQ(seeks.size(), 1u);
  EXPECT_EQ(seeks[0].payload["currentTime"], 90.25);
  // The session learned 7 from the fake's media status; a command has to name the media session it
  // acts on.
  EXPECT_EQ(seeks[0].payload["mediaSessionId"], 7);
  EXPECT_EQ(seeks[0].m.destination, "transport-1");
  for (const char* t : {"PAUSE", "PLAY", "STOP"}) {
    auto f = dev.OfType(t);
    ASSERT_EQ(f.size(), 1u) << t;
    EXPECT_EQ(f[0].payload["mediaSessionId"], 7);
  }
  // The ids count up from 1 over every request.
  std::vector<int64_t> ids;
  for (auto& g : dev.Received()) {
    if (g.payload.contains("requestId")) ids.push_back(g.payload["requestId"].get<int64_t>());
  }
  // LAUNCH 1, LOAD 2, the volumes 3 and 4, SEEK 5, PAUSE 6, PLAY 7, STOP 8. The two CONNECT frames
  // have no id and use up none.
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(s->Status(Ctx()).first.State, "PLAYING");  // the device's GET_STATUS answer
}

// Broadcasts and CLOSE messages as the device sends them unasked.
TEST(CastSessionTest, BroadcastsAndCloses) {
  FakeDevice dev;
  auto s = Open(dev);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Load(Ctx(), Song()));
  // Addressed to "*" and without a requestId, so the session must apply it as a broadcast and not
  // as the reply to a request.
  auto status = [](Json entry) {
    return Frame("transport-1", "*", kNSMedia,
                 {{"type", "MEDIA_STATUS"}, {"status", Json::array({std::move(entry)})}});
  };
  // Pushed frames go out in order before the answer to the next request
  // (the volume's), so that request's end sees them applied.
  auto settle = [&] { ASSERT_TRUE(s->SetVolume(Ctx(), 0.25)); };
  auto state = [&] {
    auto [st, err] = s->Status(Ctx());
    return st;
  };
  // Media session 9 replaces the one learned from the load; the PAUSE further down shows which id
  // is in force.
  dev.Push(status({{"mediaSessionId", 9},
                   {"playerState", "BUFFERING"},
                   {"currentTime", 3},
                   {"idleReason", "x"}}));
  settle();
  // Status asks the device, whose answer sets PLAYING again: read without it.
  dev.Push(status({{"playerState", ""}, {"currentTime", 1e300}, {"mediaSessionId", 1e300}}));
  settle();
  ASSERT_TRUE(s->Pause(Ctx()));
  // Still 9: 1e300 does not fit the int64 id, so that broadcast left the earlier value alone.
  EXPECT_EQ(dev.OfType("PAUSE").back().payload["mediaSessionId"], 9);

  dev.Push(Frame("receiver-0", "*", kNSConnection, {{"type", "CLOSE"}}));
  settle();
  ASSERT_TRUE(s->Pause(Ctx()));  // a CLOSE from the platform changes nothing

  // A CLOSE from the application's own transport makes the session forget the application, unlike
  // the one from receiver-0 above.
  dev.Push(Frame("transport-1", "*", kNSConnection, {{"type", "CLOSE"}}));
  settle();
  // Counted before state() calls Status, so the later comparison shows whether that call sent a
  // GET_STATUS.
  size_t asked = dev.OfType("GET_STATUS").size();
  cast::Status st = state();
  EXPECT_EQ(st.State, "IDLE");
  EXPECT_EQ(st.IdleReason, "CLOSED");
  // The level that settle sent is known even with no application running.
  EXPECT_EQ(st.Volume, 0.25);
  EXPECT_EQ(dev.OfType("GET_STATUS").size(), asked);  // no application: nothing asked
  auto p = s->Pause(Ctx());
  ASSERT_FALSE(p);
  EXPECT_TRUE(msg::Is(p.error(), "cast.idle"));

  // A later Load launches again.
  ASSERT_TRUE(s->Load(Ctx(), Song()));
  // The second LAUNCH shows that Load does not rely on the application that was closed.
  EXPECT_EQ(dev.OfType("LAUNCH").size(), 2u);
}

TEST(CastSessionTest, MediaStatusFields) {
  // Each step's broadcast, then the state it leaves; the GET_STATUS answer is
  // made empty so that only the broadcasts count.
  FakeDevice dev([](const Got& g) -> std::optional<std::vector<std::vector<uint8_t>>> {
    // The answer must carry the requestId, or Status would wait until its limit; its empty status
    // list then changes no field.
    if (g.Type() != "GET_STATUS") return std::nullopt;
    return std::vector<std::vector<uint8_t>>{Frame("transport-1", "sender-sumbra", kNSMedia,
                                                   {{"type", "MEDIA_STATUS"},
                                                    {"requestId", g.payload["requestId"]},
                                                    {"status", Json::array()}})};
  });
  auto s = Open(dev);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Load(Ctx(), Song()));
  struct Step {
    Json entry;
    std::string state, reason;
    std::chrono::nanoseconds pos;
  };
  // The steps build on each other, so a value that is refused shows up as the one before it. The
  // string "6" is no number and leaves 5 s standing. 9.3e9 s would be 9.3e18 ns, above the int64
  // limit of about 9.22e18, and is refused too. A negative position is taken as it comes.
  std::vector<Step> steps = {
      {{{"playerState", "PAUSED"}, {"idleReason", "INTERRUPTED"}, {"currentTime", 4.000000001}},
       "PAUSED",
       "INTERRUPTED",
       4000000001ns},
      {{{"currentTime", 5}}, "PAUSED", "", 5s},  // no idleReason clears it
      {{{"playerState", ""}, {"currentTime", "6"}}, "PAUSED", "", 5s},
      {{{"playerState", 3}, {"currentTime", 9.3e9}}, "PAUSED", "", 5s},  // beyond nanoseconds
      {{{"playerState", "IDLE"}, {"idleReason", "FINISHED"}, {"currentTime", -1}},
       "IDLE",
       "FINISHED",
       -1s},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(DumpJSON(st.entry));
    dev.Push(Frame("transport-1", "*", kNSMedia,
                   {{"type", "MEDIA_STATUS"}, {"status", Json::array({st.entry})}}));
    // The pushed frame goes out before the answer to this GET_STATUS, so it has been applied by
    // the time Status returns.
    auto [got, err] = s->Status(Ctx());
    ASSERT_FALSE(err);
    EXPECT_EQ(got.State, st.state);
    EXPECT_EQ(got.IdleReason, st.reason);
    EXPECT_EQ(got.Position, st.pos);
    // No step carries a duration, and the one known since the load stays, whereas a missing
    // idleReason clears the old reason.
    EXPECT_EQ(got.Duration, 200s);
  }
}

TEST(CastSessionTest, SilenceGivesNoAnswerAndTheLateReplyIsDropped) {
  // Atomic because the fake's handler sets it while the test waits inside Pause.
  std::atomic<int> silent_id{0};
  FakeDevice dev([&](const Got& g) -> std::optional<std::vector<std::vector<uint8_t>>> {
    if (g.Type() == "PAUSE") {
      silent_id = g.payload["requestId"].get<int>();
      // An empty list swallows the PAUSE: the connection stays up but no reply comes.
      return std::vector<std::vector<uint8_t>>{};
    }
    return std::nullopt;
  });
  Timing t;
  t.request = 300ms;
  auto s = Open(dev, t);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Load(Ctx(), Song()));
  auto start = std::chrono::steady_clock::now();
  auto r = s->Pause(Ctx());
  ASSERT_FALSE(r);
  EXPECT_TRUE(msg::Is(r.error(), "cast.noAnswer"));
  EXPECT_EQ(r.error().Text(), "le Chromecast ne répond pas");
  // The wait must have used its whole limit, which rules out an early failure with the same error.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  // The late answer, in a form that would fail the next request were it
  // taken as its reply.
  dev.Push(Frame("transport-1", "sender-sumbra", kNSReceiver,
                 {{"type", "LOAD_FAILED"}, {"requestId", silent_id.load()}}));
  // Its LAUNCH and LOAD have fresh ids, so the late reply with the old id finds no waiting request
  // and is dropped.
  ASSERT_TRUE(s->Load(Ctx(), Song()));

  // The caller's context ends a wait too.
  auto [ctx, cancel] = WithTimeout(Ctx(), 100ms);
  auto c = s->Pause(ctx);
  ASSERT_FALSE(c);
  // The context's 100 ms run out before the 300 ms request limit, yet the error is the same.
  EXPECT_TRUE(msg::Is(c.error(), "cast.noAnswer"));
  // A missing answer fails just that request; the connection is not given up for it.
  EXPECT_FALSE(s->Done());
}

TEST(CastSessionTest, OversizedFrameLosesTheSession) {
  FakeDevice dev;
  auto s = Open(dev);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Load(Ctx(), Song()));
  // The big-endian length prefix reads 0x00010001, that is 65537 bytes.
  std::vector<uint8_t> big = {0x00, 0x01, 0x00, 0x01};
  // Just 100 bytes follow, so the session has to refuse the frame by its announced length; waiting
  // for the rest would never end.
  big.resize(4 + 100, 'x');
  dev.Push(big);
  ASSERT_TRUE(s->WaitDone(5s));
  // Counted after the loss, so that the last check proves the refused calls wrote nothing.
  size_t sent = dev.Received().size();
  auto [st, err] = s->Status(Ctx());
  EXPECT_TRUE(msg::Is(err, "cast.lost"));
  EXPECT_EQ(err.Text(), "connexion au Chromecast perdue");
  // The list runs all three calls before the first check. Each must fail at once with the loss.
  for (auto r : {s->SetVolume(Ctx(), 0.5), s->Seek(Ctx(), 1s), s->Load(Ctx(), Song())}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(msg::Is(r.error(), "cast.lost")) << r.error().Text();
  }
  EXPECT_EQ(dev.Received().size(), sent);
}

TEST(CastSessionTest, DroppedConnectionWakesTheWaitingRequest) {
  FakeDevice dev([](const Got& g) -> std::optional<std::vector<std::vector<uint8_t>>> {
    if (g.Type() == "GET_STATUS") return std::vector<std::vector<uint8_t>>{{}};  // drop
    return std::nullopt;
  });
  Timing t;
  // With a limit of 30 s, an end within 10 s can come only from the drop waking the request, not
  // from the time-out.
  t.request = 30s;
  auto s = Open(dev, t);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Load(Ctx(), Song()));
  auto start = std::chrono::steady_clock::now();
  auto [st, err] = s->Status(Ctx());
  EXPECT_TRUE(msg::Is(err, "cast.lost")) << err.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(s->Done());
}

// The device hangs up between two requests: whichever of the reader and the
// next request's write sees it first, the request tells the loss.
TEST(CastSessionTest, AHangUpIsTheLossWhicheverSideSeesItFirst) {
  // Which side notices first depends on timing, so several rounds give both orders a chance to
  // occur.
  for (int i = 0; i < 10; i++) {
    FakeDevice dev;
    auto s = Open(dev);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Load(Ctx(), Song()));
    dev.Drop();
    ASSERT_TRUE(dev.WaitClosed());
    auto [st, err] = s->Status(Ctx());
    EXPECT_TRUE(msg::Is(err, "cast.lost")) << i << ": " << err.Text();
  }
}

TEST(CastSessionTest, HeartbeatAndPong) {
  FakeDevice dev;
  Timing t = Quick();
  // Shortened from 5 s so that the first PING comes soon.
  t.heartbeat = 100ms;
  auto s = Open(dev, t);
  ASSERT_TRUE(s);
  ASSERT_TRUE(dev.WaitForType("PING"));
  // The prefix counts the body without itself: 0x59 is 89 bytes, of which the four strings take 13
  // + 10 + 39 + 15 = 77 and the field headers and numeric fields 12.
  std::vector<uint8_t> want = {0x00, 0x00, 0x00, 0x59};
  auto body = encode("sender-sumbra", "receiver-0", kNSHeartbeat, R"({"type":"PING"})");
  want.insert(want.end(), body.begin(), body.end());
  EXPECT_EQ(dev.OfType("PING")[0].bytes, want);

  // A device that PINGs without pause gets PONGs, never more than its PINGs.
  for (int i = 0; i < 200; i++) {
    dev.Push(Frame("receiver-0", "sender-sumbra", kNSHeartbeat, {{"type", "PING"}}));
  }
  ASSERT_TRUE(dev.WaitForType("PONG"));
  // Its answer arrives behind the PINGs, so success shows that the read loop got through them all
  // and was not held up by sending PONGs.
  ASSERT_TRUE(s->SetVolume(Ctx(), 0.5));  // the session still answers
  auto pongs = dev.OfType("PONG");
  // The session keeps room for one PONG to send, so PINGs that come faster than it writes may
  // share an answer.
  EXPECT_LE(pongs.size(), 200u);
  EXPECT_EQ(pongs[0].m.destination, "receiver-0");
  EXPECT_EQ(pongs[0].m.ns, kNSHeartbeat);
  EXPECT_EQ(pongs[0].payload, (Json{{"type", "PONG"}}));
}

TEST(CastSessionTest, CloseEndsTheApplicationAndTheConnection) {
  FakeDevice dev;
  auto s = Open(dev);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Load(Ctx(), Song()));
  ASSERT_TRUE(s->Close());
  // The read loop ends on its own thread, so its end is waited for.
  ASSERT_TRUE(s->WaitDone(5s));
  ASSERT_TRUE(dev.WaitClosed());
  auto last = dev.Received().back();
  EXPECT_EQ(last.Type(), "CLOSE");
  EXPECT_EQ(last.m.destination, "transport-1");
  EXPECT_EQ(last.m.ns, kNSConnection);
  auto r = s->SetVolume(Ctx(), 0.5);
  ASSERT_FALSE(r);
  // A session closed on purpose reports the same error as one whose connection was lost.
  EXPECT_TRUE(msg::Is(r.error(), "cast.lost"));
}

TEST(CastSessionTest, Unreachable) {
  std::string addr = FreeAddress();
  ASSERT_FALSE(addr.empty());
  // Three ways to fail under one code: a port where nothing listens, a host name in place of a
  // numeric address, and an address without a port.
  for (const std::string& a :
       {addr, std::string("chromecast.local:8009"), std::string("127.0.0.1")}) {
    SCOPED_TRACE(a);
    auto s = Session::Dial(Ctx(), std::nullopt, a);
    ASSERT_FALSE(s);
    EXPECT_TRUE(msg::Is(s.error(), "cast.unreachable"));
    EXPECT_TRUE(s.error().Text().starts_with("Chromecast injoignable : ")) << s.error().Text();
  }
}

TEST(CastSessionTest, HandshakeTimesOutOnASilentPeer) {
  // A listener that never speaks TLS.
  int port = 0;
  // The kernel completes the TCP connection although nothing accepts it, so Dial gets past
  // connecting and stalls in the handshake.
  io::UniqueFd fd(testutil::ListenLoopback(&port, 1));
  ASSERT_GE(fd.Get(), 0);
  Dialer d;
  d.timeout = 300ms;
  auto s = Session::Dial(Ctx(), d, "127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(s);
  EXPECT_TRUE(msg::Is(s.error(), "cast.unreachable"));
}

// The test program's cast command, run against the fake with its operations
// on standard input.
testutil::CommandResult RunTool(const std::string& addr, const std::string& input) {
  testutil::TempDir dir;
  // Input from a file ends by itself, and that end is what makes the command close its session and
  // exit.
  testutil::WriteText(dir / "ops.jsonl", input);
  return testutil::RunCommand(testutil::BuildDir() +
                              "/tools/sumbra-renderer/sumbra-renderer cast " + addr + " <" +
                              testutil::ShellQuote(dir / "ops.jsonl"));
}

// Blank lines are skipped. A line that is not JSON becomes a string in its place, so the count
// stays right and the failed comparison shows the text.
std::vector<Json> Lines(const std::string& out) {
  std::vector<Json> v;
  for (const std::string& line : Split(out, "\n")) {
    if (line.empty()) continue;
    auto j = ParseJSON(line);
    v.push_back(j ? *j : Json("unreadable: " + line));
  }
  return v;
}

TEST(CastToolTest, RunsTheOperationsOfItsInputAndClosesAtTheEnd) {
  FakeDevice dev;
  auto r = RunTool(
      dev.Addr(),
      R"({"op":"status"})"
      "\n"
      R"({"op":"pause"})"
      "\n"
      R"({"op":"load","media":{"url":"http://10.77.0.1/s","mime":"audio/flac","title":"Titre","hls":"ts","live":true},"start":30.5})"
      "\n"
      R"({"op":"status"})"
      "\n"
      R"({"op":"volume","level":1.5})"
      "\n"
      R"({"op":"seek","position":90.25})"
      "\n"
      R"({"op":"unknown"})"
      "\n");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto out = Lines(r.out);
  // Seven operations in, seven lines out in the same order, so the index of a line is that of its
  // operation.
  ASSERT_EQ(out.size(), 7u) << r.out;
  EXPECT_EQ(out[0], (Json{{"state", ""},
                          {"idleReason", ""},
                          {"position", 0.0},
                          {"duration", 0.0},
                          {"volume", -1.0}}));
  // A failed operation prints its error and the run goes on; the exit code above is still 0.
  EXPECT_EQ(out[1]["error"], "rien en lecture sur le Chromecast");
  EXPECT_EQ(out[1]["errorMsg"]["code"], "cast.idle");
  EXPECT_EQ(out[2], Json::object());
  EXPECT_EQ(out[3], (Json{{"state", "PLAYING"},
                          {"idleReason", ""},
                          {"position", 12.5},
                          {"duration", 200.0},
                          {"volume", 0.5}}));
  EXPECT_EQ(out[4], Json::object());
  EXPECT_EQ(out[5], Json::object());
  // An unknown operation is answered like a successful one, with an empty object.
  EXPECT_EQ(out[6], Json::object());

  ASSERT_TRUE(dev.WaitClosed());
  auto loads = dev.OfType("LOAD");
  ASSERT_EQ(loads.size(), 1u);
  const Json& media = loads[0].payload["media"];
  EXPECT_EQ(media["contentId"], "http://10.77.0.1/s");
  EXPECT_EQ(media["contentType"], "audio/flac");
  EXPECT_EQ(media["streamType"], "LIVE");
  EXPECT_EQ(media["hlsSegmentFormat"], "ts");
  EXPECT_EQ(media["metadata"]["title"], "Titre");
  EXPECT_EQ(loads[0].payload["currentTime"], 30.5);
  auto volumes = dev.OfType("SET_VOLUME");
  ASSERT_EQ(volumes.size(), 1u);
  // The 1.5 of the input was clamped on its way, as in the session's own test.
  EXPECT_EQ(volumes[0].payload["volume"], (Json{{"level", 1.0}}));
  auto seeks = dev.OfType("SEEK");
  ASSERT_EQ(seeks.size(), 1u);
  EXPECT_EQ(seeks[0].payload["currentTime"], 90.25);
  // The end of the input closes the application's connection.
  auto closes = dev.OfType("CLOSE");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].m.destination, "transport-1");
}

TEST(CastToolTest, AnUnreachableAddressPrintsTheErrorAndFails) {
  std::string addr = FreeAddress();
  ASSERT_FALSE(addr.empty());
  auto r = RunTool(addr, R"({"op":"status"})"
                         "\n");
  // Failing to connect ends the program with 1, unlike a failed operation on an open session.
  EXPECT_EQ(r.exit_code, 1);
  auto out = Lines(r.out);
  // The error is the whole output: the status operation waiting on the input gets no line of its
  // own.
  ASSERT_EQ(out.size(), 1u) << r.out;
  EXPECT_EQ(out[0]["errorMsg"]["code"], "cast.unreachable");
  EXPECT_TRUE(out[0]["error"].get<std::string>().starts_with("Chromecast injoignable : ")) << r.out;
}

}  // namespace
}  // namespace sumbra::cast
