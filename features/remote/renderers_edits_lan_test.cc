// The queue edit routes on a test LAN, against the scripted renderer
// "Bureau" whose items never end by themselves: what each edit sends to the
// renderer, and nothing for the edits that must leave playback alone. Skips
// without root.
#include <gtest/gtest.h>

#include "features/api_testutil.h"
#include "features/remote/renderers.h"
#include "features/remote/renderers_lan_testutil.h"
#include "tests/fakes/upnp_renderer.h"

namespace sumbra {
namespace {

using testing::FakeRenderer;
using Loads = std::vector<std::string>;

// One LAN and one Bureau serve the whole suite, while each test fills its own library. Tests go
// through the HTTP routes only, then compare the queue's JSON with the actions Bureau recorded, so
// stale state in either would blur the next check.
class QueueEditLANTest : public testing::RendererLANFixture {
 protected:
  static void SetUpTestSuite() {
    lan_ = new testing::RendererLAN();
    // On a skip bureau_ stays null, which is why SetUp has to leave before anything uses it.
    if (!(skip_ = lan_->skip()).empty()) return;
    bureau_ = lan_->Fake({.name = "Bureau", .udn = "uuid:fake-bureau", .ssdp = true});
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    LibraryFixture::SetUp();
    for (const char* name : {"A", "B", "C", "D", "E", "X", "Y", "Z"}) {
      // Titles are single letters so that a string such as "ABC" can stand for a list of entries.
      ids_[name] = Insert({.title = name, .durationMs = 180000});
    }
    ASSERT_EQ(Send("GET", "/api/v1/renderers").status, 200);
  }
  void TearDown() override {
    // Bureau outlives the test, so its playback is stopped here. The status is not checked: a test
    // may already have emptied the queue. TearDown also runs after a skip, hence the guard.
    if (skip_.empty()) Send("POST", base_ + "/stop");
    LibraryFixture::TearDown();
  }

  std::string Id(const std::string& name) { return std::to_string(ids_.at(name)); }
  // With A as 1 and B as 2, "AB" becomes "[1,2]". A letter without an inserted track throws from
  // at().
  std::string List(const std::string& names) {
    std::string out;
    for (char c : names) out += (out.empty() ? "" : ",") + Id(std::string(1, c));
    return "[" + out + "]";
  }
  // Starts the queue of these entries at index, the record of Bureau cleared.
  void Start(const std::string& names, int index) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(Send("PUT", base_ + "/queue",
                   R"({"items":)" + List(names) + R"(,"index":)" + std::to_string(index) + "}")
                  .status,
              204);
    // Forgetting comes after the PUT, so the load and Play of the start itself do not show up in
    // Touched().
    bureau_->Forget();
  }
  testing::Answer Edit(const std::string& edit, const std::string& body = "") {
    return Send("POST", base_ + "/queue/" + edit, body);
  }
  Json Queue() { return Send("GET", base_ + "/queue").json; }
  // What Bureau was told that touches playback; the driver's own hand-over
  // of a next item is left out.
  Loads Touched() {
    Loads out;
    for (const auto& a : bureau_->Actions()) {
      if (a.action == "SetAVTransportURI") {
        std::string uri = a.Arg("CurrentURI");
        // The track id is the last path segment. Without a slash, npos + 1 wraps to 0 and the
        // whole address is kept; an id that matches no track is reported as it is.
        std::string id = uri.substr(uri.rfind('/') + 1);
        std::string name = id;
        for (const auto& [n, v] : ids_) {
          if (std::to_string(v) == id) name = n;
        }
        out.push_back("load " + name);
      } else if (a.action == "Seek") {
        out.push_back("seek " + a.Arg("Target"));
      } else if (a.action == "Play" || a.action == "Pause" || a.action == "Stop") {
        out.push_back(a.action);
      }
    }
    return out;
  }
  Json Items(const std::string& names) { return Json::parse(List(names)); }

  static inline FakeRenderer* bureau_ = nullptr;
  const std::string base_ = std::string("/api/v1/renderers/") + kBureau;
  std::map<std::string, int64_t> ids_;
};

TEST_F(QueueEditLANTest, InsertRemoveMove) {
  Start("ABCDE", 2);
  ASSERT_EQ(Edit("insert", R"({"tracks":)" + List("XY") + R"(,"at":"next"})").status, 204);
  EXPECT_EQ(Queue()["items"], Items("ABCXYDE"));
  EXPECT_EQ(Queue()["index"], 2);
  // Without "at" the entry goes to the end of the list.
  EXPECT_EQ(Edit("insert", R"({"tracks":)" + List("Z") + "}").status, 204);
  EXPECT_EQ(Queue()["items"], Items("ABCXYDEZ"));
  EXPECT_EQ(Touched(), Loads{});
  // X lands at 3, right after the current C, and is played from there; the earlier X moves on to
  // 4.
  ASSERT_EQ(Edit("insert", R"({"tracks":)" + List("X") + R"(,"at":"next","play":true})").status,
            204);
  EXPECT_EQ(Touched(), (Loads{"load X", "Play"}));
  EXPECT_EQ(Queue()["index"], 3);

  Start("ABCDE", 2);
  // Removing an entry before the current one shifts the index from 2 to 1; C plays on undisturbed.
  ASSERT_EQ(Edit("remove", R"({"index":0,"trackId":)" + Id("A") + "}").status, 204);
  EXPECT_EQ(Queue()["index"], 1);
  EXPECT_EQ(Touched(), Loads{});
  // C is current, so D slides into position 1 and is loaded.
  ASSERT_EQ(Edit("remove", R"({"index":1,"trackId":)" + Id("C") + "}").status, 204);
  EXPECT_EQ(Touched(), (Loads{"load D", "Play"}));
  EXPECT_EQ(Queue()["index"], 1);
  bureau_->Forget();
  ASSERT_EQ(Edit("jump", R"({"trackId":)" + Id("E") + "}").status, 204);
  // E is both current and last: nothing follows it, so Bureau is paused and the queue ends on D,
  // index 1.
  ASSERT_EQ(Edit("remove", R"({"index":2,"trackId":)" + Id("E") + "}").status, 204);
  EXPECT_EQ(Touched(), (Loads{"load E", "Play", "Pause"}));
  Json q = Queue();
  EXPECT_EQ(q["items"], Items("BD"));
  EXPECT_EQ(q["index"], 1);
  EXPECT_EQ(q["ended"], true);

  Start("ABCDE", 2);
  // A passes over the current C, whose index drops from 2 to 1.
  ASSERT_EQ(Edit("move", R"({"index":0,"trackId":)" + Id("A") + R"(,"to":4})").status, 204);
  EXPECT_EQ(Queue()["items"], Items("BCDEA"));
  EXPECT_EQ(Queue()["index"], 1);
  // Targets out of range are clamped: -3 becomes 0, and 99 below becomes 4.
  ASSERT_EQ(Edit("move", R"({"index":4,"trackId":)" + Id("A") + R"(,"to":-3})").status, 204);
  EXPECT_EQ(Queue()["items"], Items("ABCDE"));
  ASSERT_EQ(Edit("move", R"({"index":0,"trackId":)" + Id("A") + R"(,"to":99})").status, 204);
  EXPECT_EQ(Queue()["items"], Items("BCDEA"));
  EXPECT_EQ(Touched(), Loads{});

  // The only entry: Stop, and the queue is gone.
  Start("A", 0);
  ASSERT_EQ(Edit("remove", R"({"index":0,"trackId":)" + Id("A") + "}").status, 204);
  EXPECT_EQ(Touched(), (Loads{"Stop"}));
  auto gone = Send("GET", base_ + "/queue");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json["error"], "rien en lecture sur cet appareil");
  // The body names no track, yet the answer is 404: the queue is looked up before the fields
  // matter.
  for (std::string edit : {"jump", "remove", "move", "next", "previous", "insert", "mode"}) {
    auto a = Edit(edit, "{}");
    EXPECT_EQ(a.status, 404) << edit;
    EXPECT_EQ(a.json["error"], "rien en lecture sur cet appareil") << edit;
  }
}

TEST_F(QueueEditLANTest, StepsJumpAndMode) {
  Start("ABCDE", 2);
  // 5 s into C.
  lan_->server().Run([] {
    auto d = upnp::Describe(Ctx(), nullptr, bureau_->Location());
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->Seek(Ctx(), std::chrono::seconds(5)));
  });
  bureau_->Forget();
  // At 5 s, past the 3 s limit, a step back restarts C instead of playing B.
  ASSERT_EQ(Edit("previous").status, 204);
  EXPECT_EQ(Touched(), (Loads{"seek 0:00:00"}));
  bureau_->Forget();
  // A trackId of 0 leaves the index alone to pick the entry. D has only just started, so the step
  // back then loads C.
  ASSERT_EQ(Edit("jump", R"({"index":3,"trackId":0})").status, 204);
  ASSERT_EQ(Edit("previous").status, 204);
  EXPECT_EQ(Touched(), (Loads{"load D", "Play", "load C", "Play"}));
  EXPECT_EQ(Queue()["index"], 2);

  bureau_->Forget();
  // A malformed body is refused before the step, so the index stays; an empty body and "{}" each
  // step once, from 2 to 4.
  EXPECT_EQ(Edit("next", "x").status, 400);
  EXPECT_EQ(Queue()["index"], 2);
  for (std::string body : {"", "{}"}) {
    EXPECT_EQ(Edit("next", body).status, 204) << body;
  }
  EXPECT_EQ(Queue()["index"], 4);
  EXPECT_EQ(Touched(), (Loads{"load D", "Play", "load E", "Play"}));
  bureau_->Forget();
  // On the last entry without repeat, a step forward succeeds and does nothing.
  EXPECT_EQ(Edit("next").status, 204);
  EXPECT_EQ(Queue()["index"], 4);
  EXPECT_EQ(Touched(), Loads{});

  Start("ABCBE", 4);
  // B stands at 1 and 3; the id alone finds the one at 1.
  ASSERT_EQ(Edit("jump", R"({"trackId":)" + Id("B") + "}").status, 204);
  EXPECT_EQ(Queue()["index"], 1);
  bureau_->Forget();
  Json was = Queue();
  // A mode edit that changes nothing still raises the version.
  ASSERT_EQ(Edit("mode", "{}").status, 204);
  Json now = Queue();
  EXPECT_GT(now["version"], was["version"]);
  for (const char* key : {"items", "index", "shuffle", "repeat", "ended"}) {
    EXPECT_EQ(now[key], was[key]) << key;
  }
  // Shuffling brings the current B to the front, so the index becomes 0 without a reload.
  ASSERT_EQ(Edit("mode", R"({"shuffle":true})").status, 204);
  now = Queue();
  EXPECT_EQ(now["index"], 0);
  EXPECT_EQ(now["items"][0], ids_["B"]);
  // The old order returns, and the index goes back to the B at 1, not its twin at 3.
  ASSERT_EQ(Edit("mode", R"({"shuffle":false})").status, 204);
  now = Queue();
  EXPECT_EQ(now["items"], Items("ABCBE"));
  EXPECT_EQ(now["index"], 1);
  // The match is case-sensitive: "ALL" is accepted with 204 but reads back as "off".
  ASSERT_EQ(Edit("mode", R"({"repeat":"ALL"})").status, 204);
  EXPECT_EQ(Queue()["repeat"], "off");
  EXPECT_EQ(Touched(), Loads{});
}

}  // namespace
}  // namespace sumbra
