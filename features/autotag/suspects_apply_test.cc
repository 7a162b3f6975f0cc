// A suspect's proposed fix applied through the plans on scanned FLAC files,
// read back by metaflac.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "features/scan/scan_testutil.h"
#include "tests/support/testutil.h"

namespace sumbra {
namespace {

using testutil::RunCommand;
using testutil::ShellQuote;

// Follows a suspect from detection to repaired files. Four FLAC files share a folder, but two
// carry another album name; the scan must yield a single folder suspect, whose proposed actions go
// unchanged to the plans route. The files are then read back, and the suspects listed again.
class SuspectsApplyTest : public testing::ScanFixture {};

TEST_F(SuspectsApplyTest, TheFolderFixRetagsTheFiles) {
  const std::string fixtures = testutil::FixtureDir("autotag");
  const std::string folder = Lib() + "/Abbey";
  std::filesystem::create_directories(folder);
  std::vector<std::string> remastered;
  for (int n = 1; n <= 4; ++n) {
    std::string name = "0" + std::to_string(n) + " - Faixa " + std::to_string(n) + ".flac";
    std::filesystem::copy_file(fixtures + "/" + name, folder + "/" + name);
    // Files 3 and 4 get the other album name while 1 and 2 keep theirs, hence the two ids expected
    // below.
    if (n > 2) {
      remastered.push_back(folder + "/" + name);
      auto set =
          RunCommand("metaflac --remove-tag=ALBUM '--set-tag=ALBUM=Mar Aberto (Remastered)' " +
                     ShellQuote(folder + "/" + name));
      ASSERT_EQ(set.exit_code, 0) << set.out;
    }
  }
  MustScan();

  testing::Answer list = Call("GET", "/api/v1/albums/suspects");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json.size(), 1u) << list.body;
  EXPECT_EQ(list.json[0]["kind"], "folder");
  EXPECT_EQ(list.json[0]["folder"], folder);
  EXPECT_EQ(list.json[0]["ids"].size(), 2u);

  testing::Answer applied =
      Call("POST", "/api/v1/plans/apply",
           Json{{"title", "Abbey"}, {"actions", list.json[0]["actions"]}}.dump());
  ASSERT_EQ(applied.status, 200) << applied.body;
  for (const std::string& file : remastered) {
    EXPECT_EQ(RunCommand("metaflac --show-tag=ALBUM " + ShellQuote(file)).out, "ALBUM=Mar Aberto\n")
        << file;
  }
  // No MustScan comes in between, so applying the plan must itself have brought the library up to
  // date.
  list = Call("GET", "/api/v1/albums/suspects");
  EXPECT_EQ(list.json, Json::array()) << list.body;
}

}  // namespace
}  // namespace sumbra
