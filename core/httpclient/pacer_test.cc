/*
 * Checks the pacer's slots, pauses and waiting on a manual clock, so that a 60 s pause costs no
 * real time. Scripts of timed steps drive take and backoffOn in one thread and compare each slot
 * with the start. The last two tests run wait in a second thread, let it block on the clock, then
 * advance the time or cancel the context.
 */
#include "core/httpclient/pacer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/msg/error.h"

namespace sumbra::httpclient {
namespace {

using std::chrono::milliseconds;

// Builds a text with, say, "erreur 429" in it, the part backoffOn searches for; a code outside its
// list, such as 500, gives an error it ignores.
Error Overloaded(int code) {
  return msg::New("http.hostStatus", "%1$@ : erreur %2$lld", std::string("itunes.example"),
                  static_cast<int64_t>(code));
}

// One step of a script: at `at` ms after the start, a background or urgent
// request (expecting its slot `slot` ms after the start, or -1 for the busy
// error), or an error handed to backoffOn.
struct Step {
  int at;
  enum Kind { kBackground, kUrgent, kBackoff } kind;
  int slot = 0;  // or the status of kBackoff
};

TEST(PacerTest, Slots) {
  using S = Step;
  struct Case {
    const char* name;
    int interval;
    std::vector<Step> steps;
  };
  // In the 429 row the pause ends at 60000, so the background requests get 60000 and 64000. Where
  // urgent work follows slots up to 3000, it gets 3000 + 1500 = 4500 and moves the next background
  // slot to 6000.
  const Case cases[] = {
      {"the first request goes at once", 4000, {{0, S::kBackground, 0}}},
      {"urgent first goes at once too", 4000, {{0, S::kUrgent, 0}}},
      {"three at once are spaced",
       1500,
       {{0, S::kBackground, 0}, {0, S::kBackground, 1500}, {0, S::kBackground, 3000}}},
      {"a late request goes when it comes",
       1500,
       {{0, S::kBackground, 0}, {5000, S::kBackground, 5000}, {5000, S::kBackground, 6500}}},
      {"a 429 pauses background work for 60 s and fails urgent work",
       4000,
       {{0, S::kBackoff, 429},
        {1000, S::kBackground, 60000},
        {1000, S::kBackground, 64000},
        {1000, S::kUrgent, -1}}},
      {"a second 503 lengthens the pause",
       4000,
       {{0, S::kBackoff, 503}, {10000, S::kBackoff, 503}, {11000, S::kBackground, 70000}}},
      {"a 403 pauses too", 1500, {{0, S::kBackoff, 403}, {0, S::kUrgent, -1}}},
      {"an earlier overload never shortens the pause",
       4000,
       {{10000, S::kBackoff, 429}, {10000, S::kBackground, 70000}}},
      {"a 500 changes nothing", 4000, {{0, S::kBackoff, 500}, {1000, S::kUrgent, 1000}}},
      {"urgent work goes after the slots handed out",
       1500,
       {{0, S::kBackground, 0},
        {0, S::kBackground, 1500},
        {0, S::kBackground, 3000},
        {0, S::kUrgent, 4500},
        {0, S::kBackground, 6000}}},
      {"urgent work after the pause has ended",
       4000,
       {{0, S::kBackoff, 429}, {60000, S::kUrgent, 60000}, {60000, S::kBackground, 64000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    const Clock::TimePoint start = clock.Now();
    Pacer p(clock, milliseconds(c.interval));
    int now = 0;
    for (const Step& s : c.steps) {
      // Step times count from the start but the clock moves by differences, 10000 to 11000 being
      // 1000, so a script must list its steps in time order.
      clock.Advance(milliseconds(s.at - now));
      now = s.at;
      if (s.kind == S::kBackoff) {
        p.backoffOn(Overloaded(s.slot));
        continue;
      }
      Ctx ctx = s.kind == S::kUrgent ? Ctx().WithValue(urgentKey, true) : Ctx();
      auto t = p.take(ctx);
      if (s.slot < 0) {
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().Text(), "service momentanément saturé");
        EXPECT_TRUE(Is(t.error(), ErrBusy()));
        continue;
      }
      ASSERT_TRUE(t) << t.error().Text();
      EXPECT_EQ(std::chrono::duration_cast<milliseconds>(*t - start).count(), s.slot);
    }
  }
}

TEST(PacerTest, OtherErrorsChangeNothing) {
  ManualClock clock;
  Pacer p(clock, std::chrono::seconds(4));
  p.backoffOn(Error::Plain("Get \"https://itunes.example/search\": Client.Timeout exceeded"));
  p.backoffOn(msg::New("colon", "%1$@ : %2$@", std::string("x"), std::string("erreur 500")));
  // Urgent on purpose: a pause would refuse this request, and without one an unused pacer gives it
  // the present moment.
  auto t = p.take(Ctx().WithValue(urgentKey, true));
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(*t, clock.Now());
}

// The flag counts only as the boolean true.
TEST(PacerTest, UrgentOnlyWhenTrue) {
  ManualClock clock;
  Pacer p(clock, std::chrono::seconds(4));
  p.backoffOn(Overloaded(429));
  // During a pause a background take still succeeds, with a slot after it, while an urgent one
  // fails; success here means the flag did not count.
  EXPECT_TRUE(p.take(Ctx().WithValue(urgentKey, false)));
  static constexpr CtxKey<int> kOther{"urgent"};
  EXPECT_TRUE(p.take(Ctx().WithValue(kOther, 1)));
  EXPECT_FALSE(p.take(Ctx().WithValue(urgentKey, true)));
}

TEST(PacerTest, WaitReturnsWhenTheSlotComes) {
  ManualClock clock;
  Pacer p(clock, milliseconds(1500));
  ASSERT_TRUE(p.wait(Ctx()));  // at once: nothing blocks
  Status second;
  std::thread t([&] { second = p.wait(Ctx()); });
  // Holds until the thread blocks on the clock. Advancing earlier could let take see the later
  // time and book a slot that needs no waiting.
  clock.AwaitWaiters(1);
  EXPECT_EQ(clock.Waiters().front(), clock.Now() + milliseconds(1500));
  clock.Advance(milliseconds(1500));
  t.join();
  EXPECT_TRUE(second) << second.error().Text();
}

TEST(PacerTest, CancelledWaitKeepsItsSlot) {
  ManualClock clock;
  Pacer p(clock, milliseconds(1500));
  const Clock::TimePoint start = clock.Now();
  ASSERT_TRUE(p.wait(Ctx()));
  auto [ctx, cancel] = WithCancel(Ctx());
  Status st;
  std::thread t([&, c = ctx] { st = p.wait(c); });
  clock.AwaitWaiters(1);
  cancel.Cancel();
  t.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), Ctx::Canceled())) << st.error().Text();
  auto next = p.take(Ctx());
  ASSERT_TRUE(next);
  // Slots 0 and 1500 are used, the second by the cancelled wait; had that one been given back,
  // this would be 1500.
  EXPECT_EQ(*next - start, milliseconds(3000));
}

}  // namespace
}  // namespace sumbra::httpclient
