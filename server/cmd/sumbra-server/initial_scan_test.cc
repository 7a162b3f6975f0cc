#include "server/cmd/sumbra-server/initial_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "features/library/library.h"
#include "tests/support/testutil.h"

namespace sumbra::server {
namespace {

struct Captured {
  std::vector<std::string> lines;
  log::Logger logger{[this](std::string_view l) { lines.emplace_back(l); }};
  bool Has(std::string_view part) const {
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

TEST(InitialScanTest, AddsScansAndLogsTheCounts) {
  testutil::TempDir dir;
  std::string media = dir / "media";
  ::mkdir(media.c_str(), 0755);
  testutil::WriteText(media + "/broken.flac", "");
  auto core = Core::Open(dir / "data", kModeEmbedded, "", "");
  ASSERT_TRUE(core) << core.error().Text();

  Captured log;
  InitialScan(Ctx(), log.logger, **core, media);
  EXPECT_TRUE(log.Has("msg=\"scan de la bibliothèque\" path=" + media)) << log.lines.size();
  EXPECT_TRUE(log.Has("level=INFO msg=\"scan terminé\" added=0 updated=0 removed=0 failed=1 ms="))
      << (log.lines.empty() ? "" : log.lines.back());
  auto libs = (*core)->libraries().List(Ctx());
  ASSERT_TRUE(libs);
  ASSERT_EQ(libs->size(), 1u);
  EXPECT_EQ((*libs)[0].kind, "mixed");
  EXPECT_FALSE((*libs)[0].lastScan.empty());

  Captured missing;
  InitialScan(Ctx(), missing.logger, **core, dir / "nothing");
  EXPECT_TRUE(missing.Has("level=ERROR msg=\"ajout de la bibliothèque\" path=" + (dir / "nothing")))
      << (missing.lines.empty() ? "" : missing.lines.back());
  (void)(*core)->Close();
}

}  // namespace
}  // namespace sumbra::server
