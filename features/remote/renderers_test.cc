/*
 * Drives a Renderers registry through its listings, plays, commands and HTTP routes, against fake
 * renderers that run in the test process. A test scripts discovery with Found, lets a listing or a
 * play pick the devices up, then checks the pass count, the session and the actions the fake
 * recorded. The registry's clock moves when a test advances it, and its background work runs on
 * real threads that the fixture collects. Those threads must be joined before their effects are
 * read and before the registry goes away.
 */
#include "features/remote/renderers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include "core/base/clock.h"
#include "core/http/memory_response.h"
#include "core/http/mux.h"
#include "core/msg/error.h"
#include "features/api_testutil.h"
#include "features/core.h"
#include "features/model.h"
#include "features/radio/radio.h"
#include "tests/fakes/cast_receiver.h"
#include "tests/fakes/upnp_renderer.h"
#include "tests/support/testutil.h"

namespace sumbra {
namespace {

using testing::DescriptionShape;
using testing::FakeRenderer;
using testing::FakeRendererOptions;

// One root context serves the whole suite; the test that needs a cancelled one derives it from
// this.
const Ctx kCtx;

// A Core for the features the registry is given, and a registry whose
// discovery is scripted: each pass returns what `found` holds and counts.
class RegistryTest : public ::testing::Test {
 protected:
  // The core comes first because Make hands its libraries, playback and guard to the registry. A
  // failed open returns from here with core_ still null, which is why TearDown checks it.
  void SetUp() override {
    dir_ = tmp_.path();
    auto c = Core::Open(dir_ + "/data", "embedded", "", "");
    ASSERT_TRUE(c) << c.error().Text();
    core_ = std::move(*c);
    Make();
  }
  // The order matters: background threads may still be using the registry, and the registry uses
  // parts of the core, so each goes before what it depends on.
  void TearDown() override {
    JoinBackground();
    renderers_.reset();
    if (core_) (void)core_->Close();
  }

  // Builds a registry from the fixture's present state. A test may call it again for a fresh
  // registry over the same core; the counters, the scripted devices and the clock carry on as they
  // were.
  void Make() {
    RendererSeams seams;
    seams.clock = &clock_;
    // lan_ is read at each call, so a test can take the network away and give it back without
    // building a new registry.
    seams.findInterface = [this]() -> std::optional<netif::Interface> {
      if (!lan_) return std::nullopt;
      return netif::Interface{.IP = {10, 77, 0, 1}, .Index = 1, .Name = "eth0"};
    };
    seams.discover = [this](const Ctx&, const netif::Interface&,
                            std::shared_ptr<httpclient::Client> client) {
      // The pass is counted before the hook runs, so a test that holds a pass open in inPass_
      // already sees it in passes_. The hook also runs before mu_ is taken; one that blocks would
      // otherwise stall Found and the start of background work.
      ++passes_;
      if (inPass_) inPass_();
      std::lock_guard lock(mu_);
      clients_.insert(client.get());
      return found_;
    };
    seams.describe = [this](const Ctx& ctx, std::shared_ptr<httpclient::Client>,
                            const std::string& location) -> Result<upnp::Device> {
      ++described_;
      // The fakes listen on loopback, which the guarded client refuses.
      return upnp::Describe(ctx, nullptr, location);
    };
    renderers_ = std::make_unique<Renderers>(
        core_->libraries(), core_->playback(), dir_,
        [this](std::function<void()> fn) {
          // Work starts at once on its own thread, and the thread is kept rather than detached so
          // that JoinBackground can wait for it. The lock is needed because this can be called
          // from several threads.
          std::lock_guard lock(mu_);
          background_.emplace_back(std::move(fn));
        },
        [] { return Result<std::string>("http://10.77.0.1:4000/tok"); },
        [](const std::string& id) -> Result<Tuning> {
          // One id is known. Any other gives an error that wraps NotFound under the code
          // "radio.expired", which PlaysAStation expects to come out as a 404.
          if (id != "0123456789abcdef") {
            return msg::Wrap(msg::NotFound(), "radio.expired", "radio inconnue ou expirée");
          }
          Tuning t;
          t.id = id;
          t.station.name = "Radio Une";
          t.station.favicon = "http://logo/x.png";
          // The path is relative: the base address from the function above is put in front of it
          // when the station is sent to a renderer.
          t.stream = "/api/v1/radio/stream/" + id;
          t.mime = "audio/mpeg";
          return t;
        },
        &core_->Guard(), std::move(seams));
  }

  // Reads the device straight from the fake, outside the registry. A failure is recorded without
  // ending the test, and an empty device is returned.
  upnp::Device Describe(const FakeRenderer& f) {
    auto d = upnp::Describe(kCtx, nullptr, f.Location());
    EXPECT_TRUE(d) << (d ? "" : d.error().Text());
    return d ? *d : upnp::Device{};
  }
  // Replaces the whole scripted result, both kinds of device at once, for every later pass.
  // Found({}) therefore makes all devices vanish from discovery, though a cached list may still
  // show them.
  void Found(DiscoveryPass p) {
    std::lock_guard lock(mu_);
    found_ = std::move(p);
  }
  // Returns the ids in the order of the list, so comparisons check the order too. A failed listing
  // is recorded as a failure, and so can't pass for an expected empty list.
  std::vector<std::string> IDs(bool refresh = false) {
    auto l = renderers_->registry().List(kCtx, refresh);
    EXPECT_TRUE(l) << (l ? "" : l.error().Text());
    std::vector<std::string> ids;
    if (l) {
      for (const Renderer& r : *l) ids.push_back(r.ID);
    }
    return ids;
  }
  // Fills the UPnP and the Cast form from the same address, so one item can be played on either
  // kind of renderer. The ampersand in the title is there to show that the metadata is escaped.
  static remoteItem Item(std::string url, double position = 0, bool live = false,
                         std::string mime = "audio/mpeg") {
    remoteItem it;
    it.trackID = 7;
    it.position = position;
    it.dlna = upnp::Media{.URL = url,
                          .MIME = mime,
                          .Title = "Rock & Roll",
                          .Artist = "Artiste Un",
                          .Album = "Album A",
                          .ImageURL = "http://10.77.0.1:4000/tok/api/v1/tracks/7/artwork",
                          .Duration = std::chrono::seconds(4),
                          .Live = live};
    it.cast = cast::MediaInfo{.URL = url, .MIME = mime, .Title = "Rock & Roll", .Live = live};
    return it;
  }
  // The threads are swapped out under the lock and joined without it: a thread being joined may
  // itself start background work, which takes mu_, and would deadlock otherwise. Work started
  // after the swap stays in background_ for the next call.
  void JoinBackground() {
    std::vector<std::thread> ts;
    {
      std::lock_guard lock(mu_);
      ts.swap(background_);
    }
    for (std::thread& t : ts) t.join();
  }

  // Declared first and so destroyed last: the directory outlives the core, whose data is kept in
  // it.
  testutil::TempDir tmp_;
  std::string dir_;
  std::unique_ptr<Core> core_;
  ManualClock clock_;
  bool lan_ = true;
  std::atomic<int> passes_{0};
  std::atomic<int> described_{0};
  // Guards found_, clients_ and background_, which passes and background launches touch from other
  // threads.
  std::mutex mu_;
  DiscoveryPass found_;
  std::set<httpclient::Client*> clients_;  // the discovery clients passes were given
  // Set it before the listing that should run it starts, since a pass reads it without a lock.
  std::function<void()> inPass_;           // runs inside each pass
  std::vector<std::thread> background_;
  std::unique_ptr<Renderers> renderers_;
};

TEST_F(RegistryTest, CacheRerunAndHintCounts) {
  // Nothing found and no hint: one rerun, an empty list, cached even empty.
  EXPECT_TRUE(IDs().empty());
  // The first pass finds nothing and is rerun once, hence two. The second listing comes from the
  // cache, so an empty result counts as an answer.
  EXPECT_EQ(passes_, 2);
  EXPECT_TRUE(IDs().empty());
  EXPECT_EQ(passes_, 2);
  // The cache lasts 60 s: at 59 s the count stays at 2, and one second later the list is made
  // again. Being empty it costs two passes once more, 2 to 4, and the forced listing takes it to
  // 6.
  clock_.Advance(std::chrono::seconds(59));
  (void)IDs();
  EXPECT_EQ(passes_, 2);
  clock_.Advance(std::chrono::seconds(1));
  (void)IDs();
  EXPECT_EQ(passes_, 4);
  (void)IDs(true);
  EXPECT_EQ(passes_, 6);

  // A hint: one pass only; its count changed, so the cache is dropped.
  renderers_->registry().SetRendererHints(
      {}, {{.ID = "abc", .Name = "Salon TV", .Addr = "10.77.0.9:8009"},
           {.ID = "", .Name = "no id", .Addr = "10.77.0.9:8009"},
           {.ID = "noaddr", .Name = "no addr"}});
  // The entries without an id or without an address are dropped, and the id gains the prefix
  // "cast-". The hint also counts as something found, so there is no rerun: 6 to 7.
  EXPECT_EQ(IDs(), (std::vector<std::string>{"cast-abc"}));
  EXPECT_EQ(passes_, 7);
  // An edit in place keeps the cache.
  renderers_->registry().SetRendererHints(
      {}, {{.ID = "abc", .Name = "Autre", .Addr = "10.77.0.9:8009"}, {}, {}});
  // The second set has three entries like the first, and one usable entry like the first. The list
  // comes from the cache and no pass is added.
  EXPECT_EQ(IDs(), (std::vector<std::string>{"cast-abc"}));
  EXPECT_EQ(passes_, 7);

  // A hint that names a Cast device already found adds nothing.
  Found({.cast = {{.ID = "abc", .Name = "Trouvé", .Addr = "10.77.0.8:8009"}}});
  auto l = renderers_->registry().List(kCtx, true);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  // Hint and discovery share the id "abc", so there is one entry, and the discovered name wins
  // over the hint's "Autre".
  EXPECT_EQ((*l)[0].Name, "Trouvé");
}

// Every listing describes through the same client, and a refresh that
// arrives while a listing runs waits for it instead of running its own.
TEST_F(RegistryTest, ListingsShareTheirClientAndTheListingUnderWay) {
  Found({.cast = {{.ID = "tv", .Name = "Salon TV", .Addr = "10.77.0.9:8009"}}});
  // Each refresh finds a device and so takes a single pass: three listings, three passes. The set
  // keeps client addresses, so one element means the passes were handed the same client.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(IDs(true), std::vector<std::string>{"cast-tv"});
  EXPECT_EQ(passes_, 3);
  EXPECT_EQ(clients_.size(), 1u);

  std::mutex gate;
  std::condition_variable cv;
  bool entered = false, released = false;
  // Holds the next pass open until the test releases it. The wait gives up the gate while it
  // sleeps, which lets the main thread see `entered` and later set `released`.
  inPass_ = [&] {
    std::unique_lock lock(gate);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  };
  std::thread first([&] { EXPECT_EQ(IDs(true), std::vector<std::string>{"cast-tv"}); });
  {
    // Wait until the pass has begun. Otherwise the refresh below could arrive first and start a
    // listing itself, instead of joining this one.
    std::unique_lock lock(gate);
    cv.wait(lock, [&] { return entered; });
  }
  // A caller that joins the listing leaves when its own request ends.
  auto [gone, cancel] = WithCancel(kCtx);
  // Cancelled before the call, so the outcome doesn't depend on timing: List has to return while
  // the pass is still blocked. The count of 4 is the three earlier passes plus the blocked one.
  cancel.Cancel();
  auto waited = renderers_->registry().List(gone, true);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(Is(waited.error(), Ctx::Canceled())) << waited.error().Text();
  EXPECT_EQ(passes_, 4);
  {
    std::lock_guard lock(gate);
    released = true;
  }
  cv.notify_all();
  first.join();
  // Still 4 once the listing has finished: the caller that left caused no pass of its own, then or
  // later.
  EXPECT_EQ(passes_, 4);
}

// A playing Chromecast stays listed when it no longer answers the browse.
TEST_F(RegistryTest, APlayingCastStaysListedWhenItVanishes) {
  testing::FakeCastReceiver tv(
      testing::FakeCastReceiver::Options{.script = testing::FakeCastReceiver::Cooperate});
  // The guard refuses loopback addresses, as CastAddressesPassTheGuard shows, so the fake's
  // address has to be let through by name.
  core_->Guard().AllowForTests(tv.Addr());
  Found({.cast = {{.ID = "tv", .Name = "Salon TV", .Model = "Chromecast", .Addr = tv.Addr()}}});
  // The receiver must be listed before lan_ is turned off, because a listing without an interface
  // fails.
  EXPECT_EQ(IDs(true), std::vector<std::string>{"cast-tv"});
  // The receiver is dialled on loopback, not from the test LAN's address.
  lan_ = false;
  ASSERT_TRUE(renderers_->player().playItem(kCtx, "cast-tv", Item("http://s/1")));
  lan_ = true;
  Found({});
  // Discovery now returns nothing, so the entry comes from the running session. Once the stop ends
  // that session, the next refresh drops it.
  EXPECT_EQ(IDs(true), std::vector<std::string>{"cast-tv"});
  ASSERT_TRUE(renderers_->player().RemoteCommand(kCtx, "cast-tv", "stop"));
  EXPECT_TRUE(IDs(true).empty());
}

// A renderer that answers a seek made before it plays, and ignores it, is
// sought again once it plays short of the start; one that took the seek is
// only asked where it plays.
TEST_F(RegistryTest, AnIgnoredEarlySeekIsMadeAgain) {
  // Both kinds of renderer play the same item from 12 s. They differ in whether a second Seek
  // follows the first.
  for (bool ignores : {true, false}) {
    SCOPED_TRACE(ignores ? "ignored" : "taken");
    FakeRenderer bureau(
        FakeRendererOptions{.name = "Bureau", .udn = "uuid:bureau", .ignore_early_seek = ignores});
    Found({.dlna = {{"dlna-bureau", Describe(bureau)}}});
    (void)IDs(true);
    bureau.Forget();
    ASSERT_TRUE(renderers_->player().playItem(kCtx, "dlna-bureau", Item("http://s/1", 12)));
    if (ignores) {
      // It reports playing at 0 before it moves: asked again later.
      clock_.AwaitWaiters(1);
      // The fake goes first, so that it stands at 1 s, well short of 12, when the registry's clock
      // wakes the waiting check. Advancing the clock before anything waits on it could leave that
      // check asleep and the join below stuck.
      bureau.Advance(std::chrono::seconds(1));
      clock_.Advance(std::chrono::milliseconds(500));
    }
    // The second Seek comes from background work, so the recorded actions are complete only after
    // the join.
    JoinBackground();
    std::vector<std::string> seeks;
    for (const auto& a : bureau.Actions()) {
      if (a.action == "Seek") seeks.push_back(a.Arg("Target"));
    }
    const std::vector<std::string> want = ignores ? std::vector<std::string>{"0:00:12", "0:00:12"}
                                                  : std::vector<std::string>{"0:00:12"};
    EXPECT_EQ(seeks, want);
    auto st = Describe(bureau).Status(kCtx);
    ASSERT_TRUE(st);
    // A lower bound, because the renderer is playing and may have moved past the target.
    EXPECT_GE(st->position, std::chrono::seconds(12));
    // Ends the session and starts the next round with a new registry, since that round uses
    // another fake under the same id.
    renderers_->Close();
    Make();
  }
}

TEST_F(RegistryTest, NoInterface) {
  lan_ = false;
  auto l = renderers_->registry().List(kCtx, false);
  ASSERT_FALSE(l);
  EXPECT_TRUE(msg::Is(l.error(), "lan.none"));
  // The missing interface is reported before any discovery is tried, and as an error rather than
  // as an empty list.
  EXPECT_EQ(passes_, 0);
}

TEST_F(RegistryTest, HintsAndSSDPDescribeOnce) {
  FakeRenderer bureau(FakeRendererOptions{.name = "Bureau", .udn = "uuid:fake.bureau 1"});
  FakeRenderer cuisine(FakeRendererOptions{.name = "Cuisine",
                                           .udn = "uuid:RINCON_000E58A0123401400",
                                           .room = "Cuisine",
                                           .shape = DescriptionShape::kSonos});
  // Bureau is both discovered and hinted, by the same location, and must appear once. Its id comes
  // from the UDN: "uuid:" is dropped, and the dot and the space become underscores, so
  // "uuid:fake.bureau 1" gives "dlna-fake_bureau_1".
  Found({.dlna = {{"dlna-fake_bureau_1", Describe(bureau)}}});
  renderers_->registry().SetRendererHints(
      {bureau.Location(), cuisine.Location(), "http://10.77.0.99:1/x"}, {});
  auto l = renderers_->registry().List(kCtx, false);
  ASSERT_TRUE(l) << l.error().Text();
  // The third hint yields no device and is left out without failing the listing.
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[0].ID, "dlna-fake_bureau_1");
  EXPECT_EQ((*l)[1].ID, "dlna-RINCON_000E58A0123401400");
  // Grouping is offered for the renderer with the Sonos description and not for the plain one.
  EXPECT_TRUE((*l)[1].Groupable);
  EXPECT_FALSE((*l)[0].Groupable);
  EXPECT_TRUE((*l)[0].HasVolume);
  EXPECT_EQ(passes_, 1);
}

TEST_F(RegistryTest, PlayOnUPnP) {
  FakeRenderer bureau(FakeRendererOptions{.name = "Bureau", .udn = "uuid:bureau"});
  FakeRenderer salon(FakeRendererOptions{.name = "Salon", .udn = "uuid:salon"});
  Found({.dlna = {{"dlna-bureau", Describe(bureau)}, {"dlna-salon", Describe(salon)}}});
  bureau.Forget();
  salon.Forget();

  // An unknown id: the first play lists once, then refuses; nothing is sent.
  Status st = renderers_->player().playItem(kCtx, "dlna-nope", Item("http://s/1"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(msg::Is(st.error(), "renderer.notFound"));
  EXPECT_EQ(rendererErrorStatus(st.error()), 404);
  // The play had no list to look in and so made one; a single pass is enough because it found
  // devices.
  EXPECT_EQ(passes_, 1);
  // A listed renderer with no session gives "renderer.idle", unlike the unknown id above, which
  // gives "renderer.notFound".
  EXPECT_TRUE(msg::Is(renderers_->player().activeRemote("dlna-bureau").error(), "renderer.idle"));

  // 1 s or less starts from the beginning; 1.5 s seeks between the two.
  ASSERT_TRUE(renderers_->player().playItem(kCtx, "dlna-bureau", Item("http://s/1", 1)));
  EXPECT_EQ(bureau.ActionNames(), (std::vector<std::string>{"SetAVTransportURI", "Play"}));
  auto set = bureau.Actions()[0];
  EXPECT_EQ(set.Arg("CurrentURI"), "http://s/1");
  // The metadata is a document inside an argument. Once the argument is decoded, the title's
  // ampersand is still written as an entity, so the renderer gets well-formed XML.
  EXPECT_EQ(set.Arg("CurrentURIMetaData"), upnp::DIDL(Item("http://s/1").dlna));
  EXPECT_NE(set.Arg("CurrentURIMetaData").find("Rock &amp; Roll"), std::string::npos);
  bureau.Forget();
  ASSERT_TRUE(renderers_->player().playItem(kCtx, "dlna-bureau", Item("http://s/1", 1.5)));
  EXPECT_EQ(bureau.ActionNames(), (std::vector<std::string>{"SetAVTransportURI", "Seek", "Play"}));
  // Targets are written in whole seconds, and 1.5 rounds up to 2.
  EXPECT_EQ(bureau.Actions()[1].Arg("Target"), "0:00:02");
  ASSERT_TRUE(renderers_->player().activeRemote("dlna-bureau"));
  bureau.Forget();

  // A live item never seeks; another renderer first stops the active one.
  ASSERT_TRUE(renderers_->player().playItem(kCtx, "dlna-salon", Item("http://s/2", 30, true)));
  // Both rules show in one play: bureau gets a Stop although the call names salon, and the start
  // of 30 s is dropped because the item is live.
  EXPECT_EQ(bureau.ActionNames(), (std::vector<std::string>{"Stop"}));
  EXPECT_EQ(salon.ActionNames(), (std::vector<std::string>{"SetAVTransportURI", "Play"}));
  EXPECT_EQ(salon.Actions()[0].Arg("CurrentURI"), "http://s/2");
  EXPECT_FALSE(renderers_->player().activeRemote("dlna-bureau"));
  ASSERT_TRUE(renderers_->player().activeRemote("dlna-salon"));

  // The playing renderer stays listed when it no longer answers.
  Found({.dlna = {{"dlna-bureau", Describe(bureau)}}});
  // Salon is missing from discovery but has the session, so it stays. Bureau lost its session to
  // salon, and so goes as soon as discovery no longer returns it.
  EXPECT_EQ(IDs(true), (std::vector<std::string>{"dlna-bureau", "dlna-salon"}));
  Found({});
  EXPECT_EQ(IDs(true), (std::vector<std::string>{"dlna-salon"}));

  // Shutdown sends a UPnP renderer nothing.
  salon.Forget();
  // Close forgets the session without sending Stop, so the renderer is left to play on.
  renderers_->Close();
  EXPECT_TRUE(salon.ActionNames().empty());
  EXPECT_FALSE(renderers_->player().activeRemote("dlna-salon"));
}

TEST_F(RegistryTest, RefusedSeekIsRetriedOncePlaying) {
  FakeRenderer bureau(FakeRendererOptions{.name = "Bureau", .udn = "uuid:bureau"});
  Found({.dlna = {{"dlna-bureau", Describe(bureau)}}});
  // The fault is given once: the Seek made before Play is refused and the next one is accepted.
  // The refusal must not fail the play itself.
  bureau.Fail("Seek", {.kind = FakeRenderer::FailKind::kFault500, .code = 710, .times = 1});
  bureau.Forget();
  ASSERT_TRUE(renderers_->player().playItem(kCtx, "dlna-bureau", Item("http://s/1", 12)));
  // The retry runs in the background. Unlike the ignored seek above, it needs no step of the
  // manual clock.
  JoinBackground();
  std::vector<std::string> seeks;
  for (const auto& a : bureau.Actions()) {
    if (a.action == "Seek") seeks.push_back(a.Arg("Target"));
  }
  EXPECT_EQ(seeks, (std::vector<std::string>{"0:00:12", "0:00:12"}));
  EXPECT_EQ(bureau.State(), "PLAYING");
}

TEST_F(RegistryTest, FailedPlayNamesTheRenderer) {
  FakeRenderer bureau(FakeRendererOptions{.name = "Bureau", .udn = "uuid:bureau"});
  Found({.dlna = {{"dlna-bureau", Describe(bureau)}}});
  // A 701 from a renderer that did not switch by itself stays a failure.
  bureau.Fail("Play", {.kind = FakeRenderer::FailKind::kFault500,
                       .code = 701,
                       .description = "Transition not available"});
  Status st = renderers_->player().playItem(kCtx, "dlna-bureau", Item("http://s/1"));
  ASSERT_FALSE(st);
  // The error is a "colon" message, which puts the renderer's name before the cause, and it counts
  // as a 502 because the renderer failed, not the request.
  EXPECT_EQ(msg::Of(st.error()).Code(), "colon");
  EXPECT_NE(st.error().Text().find("Bureau : "), std::string::npos) << st.error().Text();
  EXPECT_EQ(rendererErrorStatus(st.error()), 502);
  // A play that fails leaves no session behind, so the renderer stays idle.
  EXPECT_FALSE(renderers_->player().activeRemote("dlna-bureau"));
}

TEST_F(RegistryTest, TransitionRefusedByARendererThatSwitchedIsASuccess) {
  FakeRenderer bureau(
      FakeRendererOptions{.name = "Bureau", .udn = "uuid:bureau", .switch_while_playing = true});
  Found({.dlna = {{"dlna-bureau", Describe(bureau)}}});
  // The first play makes the renderer busy, so that it takes the next address while playing and
  // has already switched by the time Play arrives.
  ASSERT_TRUE(renderers_->player().playItem(kCtx, "dlna-bureau", Item("http://s/1")));
  bureau.Fail("Play", {.kind = FakeRenderer::FailKind::kFault500,
                       .code = 701,
                       .description = "Transition not available"});
  bureau.Forget();
  Status st = renderers_->player().playItem(kCtx, "dlna-bureau", Item("http://s/2"));
  EXPECT_TRUE(st) << st.error().Text();
  // After the 701 the player asks for the transport state and the current media. It accepts the
  // refusal because the renderer is playing the address just set; in FailedPlayNamesTheRenderer
  // the same fault stays an error.
  EXPECT_EQ(bureau.ActionNames(), (std::vector<std::string>{"SetAVTransportURI", "Play",
                                                            "GetTransportInfo", "GetMediaInfo"}));
  EXPECT_EQ(bureau.CurrentURI(), "http://s/2");
}

TEST_F(RegistryTest, SonosLiveAddresses) {
  FakeRenderer cuisine(FakeRendererOptions{.name = "Cuisine",
                                           .udn = "uuid:RINCON_000E58A0123401400",
                                           .room = "Cuisine",
                                           .shape = DescriptionShape::kSonos});
  Found({.dlna = {{"dlna-RINCON_000E58A0123401400", Describe(cuisine)}}});
  struct Case {
    std::string url, mime, given;
  };
  for (const Case& c : {Case{"http://r/a", "audio/mpeg", "x-rincon-mp3radio://r/a"},
                        Case{"http://r/b", "audio/aac", "aac://http://r/b"},
                        Case{"http://r/c", "audio/ogg", "http://r/c"}}) {
    cuisine.Forget();
    ASSERT_TRUE(renderers_->player().playItem(kCtx, "dlna-RINCON_000E58A0123401400",
                                              Item(c.url, 0, true, c.mime)));
    ASSERT_FALSE(cuisine.Actions().empty());
    EXPECT_EQ(cuisine.Actions()[0].Arg("CurrentURI"), c.given);
    auto r = renderers_->player().activeRemote("dlna-RINCON_000E58A0123401400");
    ASSERT_TRUE(r);
    // The session keeps the address as it was asked for, not the rewritten one that was sent.
    EXPECT_EQ((*r)->url, c.url);
  }
}

TEST_F(RegistryTest, PlaysAStation) {
  FakeRenderer cuisine(FakeRendererOptions{.name = "Cuisine",
                                           .udn = "uuid:RINCON_000E58A0123401400",
                                           .room = "Cuisine",
                                           .shape = DescriptionShape::kSonos});
  Found({.dlna = {{"dlna-RINCON_000E58A0123401400", Describe(cuisine)}}});
  cuisine.Forget();
  ASSERT_TRUE(renderers_->player().PlayStationOn(kCtx, "dlna-RINCON_000E58A0123401400",
                                                 "0123456789abcdef"));
  ASSERT_EQ(cuisine.ActionNames(), (std::vector<std::string>{"SetAVTransportURI", "Play"}));
  // Three steps show here: the base address and the tuning's path are joined, and as the stream is
  // live MPEG on a Sonos renderer, "http" then becomes "x-rincon-mp3radio".
  EXPECT_EQ(cuisine.Actions()[0].Arg("CurrentURI"),
            "x-rincon-mp3radio://10.77.0.1:4000/tok/api/v1/radio/stream/0123456789abcdef");
  std::string meta = cuisine.Actions()[0].Arg("CurrentURIMetaData");
  EXPECT_NE(meta.find("Radio Une"), std::string::npos) << meta;
  auto r = renderers_->player().activeRemote("dlna-RINCON_000E58A0123401400");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->tuningID, "0123456789abcdef");
  // A station is identified by its tuning, so the track id stays 0.
  EXPECT_EQ((*r)->trackID, 0);
  EXPECT_EQ((*r)->url, "http://10.77.0.1:4000/tok/api/v1/radio/stream/0123456789abcdef");

  // The id is looked up through the function given to the registry, and its error keeps its own
  // code, giving 404 where a renderer's failure gives 502.
  Status expired =
      renderers_->player().PlayStationOn(kCtx, "dlna-RINCON_000E58A0123401400", "ffff");
  ASSERT_FALSE(expired);
  EXPECT_TRUE(msg::Is(expired.error(), "radio.expired"));
  EXPECT_EQ(rendererErrorStatus(expired.error()), 404);
}

TEST_F(RegistryTest, CastAddressesPassTheGuard) {
  // This test does not let the loopback address through, so the dial itself must be refused.
  Found({.cast = {{.ID = "tv", .Name = "Salon TV", .Addr = "127.0.0.1:8009"}}});
  Status st = renderers_->player().playItem(kCtx, "cast-tv", Item("http://s/1"));
  ASSERT_FALSE(st);
  // The error is a chain: the outer code says the receiver can't be reached and the inner one says
  // why, and msg::Is matches either.
  EXPECT_TRUE(msg::Is(st.error(), "cast.unreachable")) << st.error().Text();
  EXPECT_TRUE(msg::Is(st.error(), "net.forbiddenAddress")) << st.error().Text();
  EXPECT_EQ(rendererErrorStatus(st.error()), 502);
  EXPECT_FALSE(renderers_->player().activeRemote("cast-tv"));
}

TEST_F(RegistryTest, UnsupportedVideoRefusedOnCastBeforeAnything) {
  FakeRenderer bureau(FakeRendererOptions{.name = "Bureau", .udn = "uuid:bureau"});
  Found({.dlna = {{"dlna-bureau", Describe(bureau)}},
         .cast = {{.ID = "tv", .Name = "Salon TV", .Addr = "10.77.0.9:8009"}}});
  ASSERT_TRUE(renderers_->player().playItem(kCtx, "dlna-bureau", Item("http://s/1")));
  bureau.Forget();
  remoteItem video = Item("http://s/avi");
  // The item carries its own reason for not being playable, and a play on a Cast device returns
  // that text unchanged.
  video.error = msg::New("video.avi", "Format AVI : pas encore lu par Sumbra");
  Status st = renderers_->player().playItem(kCtx, "cast-tv", video);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Format AVI : pas encore lu par Sumbra");
  EXPECT_EQ(rendererErrorStatus(st.error()), 502);
  // The refusal has to come before the active renderer is stopped, so that a play that can't start
  // doesn't cut off the music under way.
  EXPECT_TRUE(bureau.ActionNames().empty());
  EXPECT_TRUE(renderers_->player().activeRemote("dlna-bureau"));
  // On a UPnP renderer the same item plays.
  EXPECT_TRUE(renderers_->player().playItem(kCtx, "dlna-bureau", video));
}

// The commands and the status of a UPnP renderer, through the routes.
TEST_F(RegistryTest, CommandsAndStatusOnUPnP) {
  FakeRenderer bureau(FakeRendererOptions{.name = "Bureau", .udn = "uuid:bureau"});
  FakeRenderer salon(FakeRendererOptions{.name = "Salon", .udn = "uuid:salon"});
  Found({.dlna = {{"dlna-bureau", Describe(bureau)}, {"dlna-salon", Describe(salon)}}});
  http::Mux m;
  RegisterRendererRoutes(m, *renderers_);
  struct Answer {
    int status = 0;
    Json body;
  };
  // Runs the routes in memory, without a socket. An empty answer, such as that of a 204, gives a
  // null Json instead of a parse error.
  auto call = [&](std::string method, std::string path, std::string body = "") {
    http::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = http::BytesBody(body);
    r.content_length = static_cast<int64_t>(body.size());
    http::memoryResponse w;
    m(w, r);
    std::string text = w.BodyText();
    return Answer{w.status, text.empty() ? Json() : Json::parse(text)};
  };
  const std::string own = "http://10.77.0.1:4000/tok/api/v1/stream/7";

  // Nothing playing: every command and the status answer "renderer.idle".
  for (std::string path : {"pause", "resume", "stop", "status"}) {
    // The status is read with GET; the commands are posted.
    auto a = call(path == "status" ? "GET" : "POST", "/api/v1/renderers/dlna-bureau/" + path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body["error"], "rien en lecture sur cet appareil") << path;
  }
  // The renderer is looked up before the command.
  EXPECT_EQ(renderers_->player().RemoteCommand(kCtx, "dlna-bureau", "rewind").error().Text(),
            "rien en lecture sur cet appareil");

  ASSERT_TRUE(renderers_->player().playItem(kCtx, "dlna-bureau", Item(own)));
  bureau.Forget();

  auto st = call("GET", "/api/v1/renderers/dlna-bureau/status");
  ASSERT_EQ(st.status, 200) << st.body.dump();
  std::vector<std::string> keys;
  for (const auto& [k, v] : st.body.items()) keys.push_back(k);
  // The list is compared in order, so it pins the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"rendererId", "trackId", "state", "position",
                                            "duration", "volume", "members", "queueIndex"}));
  EXPECT_EQ(st.body["rendererId"], "dlna-bureau");
  EXPECT_EQ(st.body["trackId"], 7);
  EXPECT_EQ(st.body["state"], "playing");
  // The duration is the one the renderer reports, not the 4 s the item declares.
  EXPECT_EQ(st.body["duration"], 180);
  EXPECT_EQ(st.body["volume"], 20);
  EXPECT_EQ(st.body["members"], Json::array());

  // Another renderer's id, an unknown command, bad bodies: nothing is sent.
  EXPECT_EQ(call("POST", "/api/v1/renderers/dlna-salon/pause").status, 404);
  auto unknown = renderers_->player().RemoteCommand(kCtx, "dlna-bureau", "rewind");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "commande inconnue : rewind");
  // An unknown command gets 502, and it is named in the message because this renderer does have a
  // session.
  EXPECT_EQ(rendererErrorStatus(unknown.error()), 502);
  EXPECT_EQ(call("POST", "/api/v1/renderers/dlna-bureau/volume", "loud").status, 400);
  EXPECT_EQ(call("POST", "/api/v1/renderers/dlna-bureau/volume").status, 400);
  // A body without the level, or with it misspelt, is no order to mute.
  for (const char* body : {R"({"level":35})", "{}", R"({"volume":null})"}) {
    EXPECT_EQ(call("POST", "/api/v1/renderers/dlna-bureau/volume", body).status, 400) << body;
  }
  EXPECT_EQ(bureau.Volume(), 20);
  EXPECT_EQ(call("POST", "/api/v1/renderers/dlna-bureau/seek", R"({"position":"x"})").status, 400);
  // These three actions belong to the one status request made since Forget. That no others are
  // recorded shows that none of the refused requests reached the renderer.
  EXPECT_EQ(bureau.ActionNames(),
            (std::vector<std::string>{"GetTransportInfo", "GetPositionInfo", "GetVolume"}));
  bureau.Forget();

  EXPECT_EQ(call("POST", "/api/v1/renderers/dlna-bureau/pause").status, 204);
  EXPECT_EQ(bureau.State(), "PAUSED_PLAYBACK");
  EXPECT_EQ(call("GET", "/api/v1/renderers/dlna-bureau/status").body["state"], "paused");
  EXPECT_EQ(call("POST", "/api/v1/renderers/dlna-bureau/resume").status, 204);
  EXPECT_EQ(bureau.State(), "PLAYING");

  EXPECT_EQ(call("POST", "/api/v1/renderers/dlna-bureau/volume", R"({"volume":37})").status, 204);
  EXPECT_EQ(bureau.Volume(), 37);
  EXPECT_EQ(call("GET", "/api/v1/renderers/dlna-bureau/status").body["volume"], 37);

  // Seeks: a negative target is the start, a huge one is clamped rather
  // than overflowing (the renderer refuses it as out of range).
  bureau.Forget();
  // The targets follow from the positions: -4 is raised to 0, and 177.5 rounds to 178 s, which is
  // 2 min 58 s. The huge one becomes the largest 64-bit count of nanoseconds, about 9223372036 s,
  // or 2562047 h 47 min.
  EXPECT_EQ(call("POST", "/api/v1/renderers/dlna-bureau/seek", R"({"position":-4})").status, 204);
  auto huge = call("POST", "/api/v1/renderers/dlna-bureau/seek", R"({"position":1e300})");
  EXPECT_EQ(huge.status, 502) << huge.body.dump();
  EXPECT_EQ(call("POST", "/api/v1/renderers/dlna-bureau/seek", R"({"position":177.5})").status,
            204);
  std::vector<std::string> targets;
  for (const auto& a : bureau.Actions()) targets.push_back(a.Arg("Target"));
  // Fatal, because the checks below index the three targets.
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0], "0:00:00");
  EXPECT_TRUE(targets[1].starts_with("2562047:47:")) << targets[1];
  EXPECT_EQ(targets[2], "0:02:58");

  // Near the end; the item then plays out: "ended".
  auto near = call("GET", "/api/v1/renderers/dlna-bureau/status");
  // The seek to 178 s of 180 put playback just before the end. That position is what lets the stop
  // that follows be told from an ordinary one and read as "ended".
  EXPECT_EQ(near.body["state"], "playing");
  EXPECT_GE(near.body["position"].get<double>(), 177.0);
  bureau.EndTrack();
  EXPECT_EQ(call("GET", "/api/v1/renderers/dlna-bureau/status").body["state"], "ended");

  // Another controller plays its own stream: "stopped" from then on.
  ASSERT_TRUE(renderers_->player().playItem(kCtx, "dlna-bureau", Item(own)));
  upnp::Device other = Describe(bureau);
  // Sent straight to the device, past the registry, as another controller would do it. The session
  // still exists, but the renderer now plays an address that isn't its own.
  ASSERT_TRUE(other.call(kCtx, other.transport, upnp::kAVTransport, "SetAVTransportURI",
                         {"CurrentURI", "http://elsewhere/song.mp3", "CurrentURIMetaData", ""}));
  ASSERT_TRUE(other.Play(kCtx));
  // The renderer is in fact playing; "stopped" speaks of the item this session started.
  EXPECT_EQ(call("GET", "/api/v1/renderers/dlna-bureau/status").body["state"], "stopped");

  // Stop: the renderer is stopped and the session is over.
  bureau.Forget();
  EXPECT_EQ(call("POST", "/api/v1/renderers/dlna-bureau/stop").status, 204);
  EXPECT_EQ(bureau.ActionNames(), (std::vector<std::string>{"Stop"}));
  EXPECT_EQ(bureau.State(), "STOPPED");
  // The session ended with the stop, so the status and a second stop get the same 404 as before
  // the first play.
  EXPECT_EQ(call("GET", "/api/v1/renderers/dlna-bureau/status").status, 404);
  EXPECT_EQ(call("POST", "/api/v1/renderers/dlna-bureau/stop").status, 404);
}

// Statuses asked from many threads while plays and stops run never deadlock.
TEST_F(RegistryTest, StatusDuringPlaysAndStops) {
  FakeRenderer bureau(FakeRendererOptions{.name = "Bureau", .udn = "uuid:bureau"});
  Found({.dlna = {{"dlna-bureau", Describe(bureau)}}});
  // A first play lists the renderer and opens a session, so the threads have something to ask
  // about from the start.
  ASSERT_TRUE(
      renderers_->player().playItem(kCtx, "dlna-bureau", Item("http://s/tok/api/v1/stream/7")));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto st = renderers_->player().RemoteStatus(kCtx, "dlna-bureau");
        // A status may fall between a stop and the next play, so "renderer.idle" is accepted; any
        // other error fails the test. Volume results are ignored for the same reason.
        if (!st) {
          EXPECT_TRUE(msg::Is(st.error(), "renderer.idle")) << st.error().Text();
        }
        (void)renderers_->player().RemoteVolume(kCtx, "dlna-bureau", 10 + i);
      }
    });
  }
  // The main thread replaces the session ten times while four threads make twenty status and
  // volume requests each. A deadlock would show as a join that never returns.
  for (int i = 0; i < 10; ++i) {
    (void)renderers_->player().RemoteCommand(kCtx, "dlna-bureau", "stop");
    (void)renderers_->player().playItem(kCtx, "dlna-bureau", Item("http://s/tok/api/v1/stream/7"));
  }
  for (std::thread& t : threads) t.join();
  // The last step of the loop is a play and the other threads stop nothing, so a session must
  // remain after the join.
  EXPECT_TRUE(renderers_->player().RemoteStatus(kCtx, "dlna-bureau"));
}

// The routes over the registry: statuses and bodies.
TEST_F(RegistryTest, Routes) {
  http::Mux m;
  RegisterRendererRoutes(m, *renderers_);
  auto call = [&](std::string method, std::string target, std::string body = "") {
    return testing::CallHandler(m, std::move(method), std::move(target), body);
  };
  EXPECT_EQ(call("GET", "/api/v1/renderers").body, "[]\n");
  // With no devices and no hints, the first listing takes its two passes; the test starts from an
  // empty cache.
  EXPECT_EQ(passes_, 2);
  EXPECT_EQ(call("GET", "/api/v1/renderers?refresh=true").status, 200);
  // "refresh=true" is answered from the cache: the parameter must be "1" to force a listing, which
  // then takes two more passes.
  EXPECT_EQ(passes_, 2);
  EXPECT_EQ(call("GET", "/api/v1/renderers?refresh=1").status, 200);
  EXPECT_EQ(passes_, 4);

  EXPECT_EQ(call("PUT", "/api/v1/renderers/hints", R"({"cast":[{"id":"x","addr":"10.77.0.9:1"}]})")
                .status,
            204);
  // The body is valid JSON, an object holding 70000 spaces, so it is its size that is refused.
  EXPECT_EQ(call("PUT", "/api/v1/renderers/hints", "{" + std::string(70000, ' ') + "}").status,
            400);

  // The opening quote in the text searched for below matters: it matches the code "notFound" but
  // not "renderer.notFound", which would mean that the renderer had been looked up first.
  auto nope = call("POST", "/api/v1/renderers/dlna-nope/play", R"({"trackId":1})");
  EXPECT_EQ(nope.status, 404) << nope.body;
  // No such track: the track is looked up before the renderer.
  EXPECT_NE(nope.body.find("\"notFound\""), std::string::npos) << nope.body;
  EXPECT_EQ(call("POST", "/api/v1/renderers/x/play", "nope").status, 400);
  // The padding alone is 5 << 20 = 5242880 bytes. The JSON is well formed, so the 400 again comes
  // from the size.
  std::string big = R"({"trackId":1,"pad":")" + std::string(5 << 20, 'a') + "\"}";
  EXPECT_EQ(call("POST", "/api/v1/renderers/x/play", big).status, 400);
  // A tuning wins over an episode; this one is not kept.
  EXPECT_EQ(call("POST", "/api/v1/renderers/x/play", R"({"tuning":"ab","episodeId":3})").status,
            404);
  // An episode alone gives 501, which is how the 404 above shows that the tuning was the one
  // looked at.
  EXPECT_EQ(call("POST", "/api/v1/renderers/x/play", R"({"episodeId":3})").status, 501);
  EXPECT_EQ(call("POST", "/api/v1/renderers/x/pause").status, 404);
  EXPECT_EQ(call("POST", "/api/v1/renderers/x/group", R"({"members":[]})").status, 404);
  // A member must be a string. The number is refused with 400 while the body is read, before the
  // renderer "x" is found to have no session.
  EXPECT_EQ(call("POST", "/api/v1/renderers/x/group", R"({"members":[1]})").status, 400);

  lan_ = false;
  // The forced refresh is needed here, since a cached list could answer without looking for an
  // interface.
  auto none = call("GET", "/api/v1/renderers?refresh=1");
  EXPECT_EQ(none.status, 503);
  EXPECT_NE(none.body.find("lan.none"), std::string::npos);
}

}  // namespace
}  // namespace sumbra
