// The radio tests' icecast2 as it comes up: one that dies of a signal before
// its mount serves is started again and said, one that ends of its own is
// not, and a third death fails the start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <string>

#include "tests/support/icecast.h"
#include "tests/support/netns.h"
#include "tests/support/testutil.h"

namespace sumbra {
namespace {

struct StartCase {
  const char* name;
  // What the stand-in does on its first `fails` starts instead of running
  // icecast2.
  const char* end;
  int fails;
  bool up;
  int starts;
  // What the test's output says, "" for nothing.
  const char* said;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class IcecastStartTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(IcecastStartTest, DeathsWhileItComesUp) {
  if (!testutil::CanMakeNetNs() || !testutil::HaveTool("icecast2") ||
      !testutil::HaveTool("ffmpeg") || !testutil::HaveTool("curl")) {
    GTEST_SKIP() << "needs root, iproute2, icecast2, ffmpeg and curl";
  }
  const StartCase& c = GetParam();
  testutil::NetNs ns("icecast-start");
  ASSERT_TRUE(ns.ok()) << ns.error();
  ASSERT_EQ(ns.Exec("ip addr add 10.77.0.2/32 dev lo").exit_code, 0);
  testutil::TempDir dir;
  const std::string program = dir / "icecast2";
  const std::string starts = testutil::ShellQuote(dir / "starts");
  // No core file of the stand-in's own deaths.
  std::string script = "#!/bin/sh\nulimit -c 0\n";
  script += "n=$(($(cat " + starts + " 2>/dev/null || echo 0) + 1))\n";
  script += "echo $n >" + starts + "\n";
  script += "[ $n -gt " + std::to_string(c.fails) + " ] || " + c.end + "\n";
  script += "exec icecast2 \"$@\"\n";
  testutil::WriteText(program, script);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);

  ::testing::internal::CaptureStdout();
  const std::string why = testutil::StartIcecast(ns, dir, program);
  const std::string said = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(why.empty(), c.up) << why;
  EXPECT_EQ(testutil::ReadText(dir / "starts"), std::to_string(c.starts) + "\n");
  if (std::string(c.said).empty()) {
    EXPECT_EQ(said, "");
  } else {
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
  }
  if (!c.up) {
    EXPECT_NE(why.find("(start " + std::to_string(c.starts) + " of 3), icecast2 ended with status"),
              std::string::npos)
        << why;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, IcecastStartTest,
    ::testing::Values(StartCase{"ComesUpAtOnce", "exit 1", 0, true, 1, ""},
                      StartCase{
                          "DiesOnceOfASignal", "kill -SEGV $$", 1, true, 2,
                          "While it came up (start 1 of 3), icecast2 ended with status 139\n"},
                      StartCase{"DiesTwiceOfASignal", "kill -SEGV $$", 2, true, 3,
                                "(start 2 of 3), icecast2 ended with status 139\n"},
                      StartCase{"DiesEachTime", "kill -SEGV $$", 99, false, 3,
                                "(start 2 of 3), icecast2 ended with status 139\n"},
                      StartCase{"EndsOfItsOwn", "exit 1", 1, false, 1, ""}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sumbra
