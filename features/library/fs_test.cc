#include "features/library/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "core/base/filesystem.h"
#include "core/base/path.h"
#include "core/msg/error.h"
#include "features/api_testutil.h"

namespace sumbra {
namespace {

void MakeDir(const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << p; }

TEST(FolderRootsTest, BySystem) {
  std::set<std::string> present = {"/volume2", "/media", "/srv", "/home/u",
                                   "/",        "C:\\",   "D:\\", "/Volumes"};
  auto exists = [&](const std::string& p) { return present.count(p) > 0; };
  auto names = [](const std::vector<FolderEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.name + "=" + e.path);
    return out;
  };
  EXPECT_EQ(names(folderRoots("linux", "/home/u", exists)),
            (std::vector<std::string>{"volume2=/volume2", "media=/media", "srv=/srv",
                                      "Dossier personnel=/home/u", "Racine=/"}));
  // The home folder is not listed twice, and an empty one is skipped.
  EXPECT_EQ(names(folderRoots("linux", "/", exists)).back(), "Dossier personnel=/");
  EXPECT_EQ(names(folderRoots("linux", "", exists)).size(), 4u);
  EXPECT_EQ(
      names(folderRoots("darwin", "/home/u", exists)),
      (std::vector<std::string>{"Volumes=/Volumes", "Dossier personnel=/home/u", "Racine=/"}));
  EXPECT_EQ(names(folderRoots("windows", "", exists)),
            (std::vector<std::string>{"C:=C:\\", "D:=D:\\"}));
}

TEST(FolderListTest, HiddenNames) {
  for (const char* name : {".git", "@eaDir", "#recycle", "$Recycle.Bin", "$RECYCLE.BIN",
                           "system volume information"}) {
    EXPECT_TRUE(hiddenFolder(name)) << name;
  }
  for (const char* name : {"data.old", "Music", "a#b"}) EXPECT_FALSE(hiddenFolder(name)) << name;
}

TEST(FolderListTest, ListsSortedFoldersAndLinksToFolders) {
  testutil::TempDir d;
  for (const char* n : {"b", "A", "a", ".git", "@eaDir", "#recycle", "$Recycle.Bin",
                        "System Volume Information", "data.old"}) {
    MakeDir(d / n);
  }
  testutil::WriteText(d / "file.txt", "x");
  ASSERT_EQ(::symlink((d / "b").c_str(), (d / "link").c_str()), 0);
  ASSERT_EQ(::symlink((d / "file.txt").c_str(), (d / "filelink").c_str()), 0);
  ASSERT_EQ(::symlink((d / "nowhere").c_str(), (d / "dangling").c_str()), 0);
  auto l = ListFolders(io::SystemFileSystem(), d.path() + "/./b/..");
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(l->path, d.path());
  EXPECT_FALSE(l->truncated);
  std::vector<std::string> got;
  for (const auto& e : l->folders) got.push_back(e.name);
  EXPECT_EQ(got, (std::vector<std::string>{"A", "a", "b", "data.old", "link"}));
  EXPECT_EQ(l->folders.back().path, d / "link");
  EXPECT_EQ(l->parent, PathDir(d.path()));
}

TEST(FolderListTest, RootsAndErrors) {
  auto root = ListFolders(io::SystemFileSystem(), "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->path, "/");
  EXPECT_EQ(root->parent, "");
  EXPECT_TRUE(
      msg::Is(ListFolders(io::SystemFileSystem(), "relative").error(), "path.mustBeAbsolute"));
  auto missing = ListFolders(io::SystemFileSystem(), "/nowhere/at/all");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(msg::Is(missing.error(), "folder.notFound"));
  EXPECT_TRUE(Is(missing.error(), msg::NotFound()));
  testutil::TempDir d;
  testutil::WriteText(d / "f", "x");
  auto file = ListFolders(io::SystemFileSystem(), d / "f");
  ASSERT_FALSE(file);
  EXPECT_FALSE(Is(file.error(), msg::NotFound()));
}

TEST(FolderListTest, CapAtFiveThousand) {
  testutil::TempDir d;
  MakeDir(d / "exact");
  MakeDir(d / "many");
  for (int i = 0; i < 6000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%04d", i);
    if (i < 5000) MakeDir(d / ("exact/" + std::string(name)));
    MakeDir(d / ("many/" + std::string(name)));
  }
  auto exact = ListFolders(io::SystemFileSystem(), d / "exact");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->folders.size(), 5000u);
  EXPECT_FALSE(exact->truncated);
  auto many = ListFolders(io::SystemFileSystem(), d / "many");
  ASSERT_TRUE(many);
  EXPECT_EQ(many->folders.size(), 5000u);
  EXPECT_TRUE(many->truncated);
  EXPECT_EQ(many->folders.back().name, "4999");  // the first 5000 by name
}

class FolderRouteTest : public testing::LibraryFixture {};

TEST_F(FolderRouteTest, EmbeddedAnswers501) {
  auto a = Call("GET", "/api/v1/fs?path=/");
  EXPECT_EQ(a.status, 501);
  EXPECT_EQ(Code(a), "server.browseOnly");
}

TEST_F(FolderRouteTest, ServerAnswersAndMembersAreRefused) {
  std::string local(40, 'k');
  OpenCore(kModeServer, local);
  auto roots = Call("GET", "/api/v1/fs", "", local);
  ASSERT_EQ(roots.status, 200) << roots.body;
  EXPECT_FALSE(roots.json.contains("path"));
  EXPECT_FALSE(roots.json.contains("parent"));
  EXPECT_FALSE(roots.json.contains("truncated"));
  EXPECT_TRUE(roots.json["folders"].is_array());
  EXPECT_TRUE(roots.json["folders"].empty());
  EXPECT_FALSE(roots.json["roots"].empty());
  EXPECT_EQ(roots.json["roots"].back()["path"], "/");
  auto listed = Call("GET", "/api/v1/fs?path=" + dir_.path(), "", local);
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.json["path"], dir_.path());
  EXPECT_EQ(Call("GET", "/api/v1/fs?path=rel", "", local).status, 400);
  EXPECT_EQ(Call("GET", "/api/v1/fs?path=/nowhere/x", "", local).status, 404);

  std::string member = Member(local);
  ASSERT_FALSE(member.empty());
  EXPECT_EQ(Call("GET", "/api/v1/fs", "", member).status, 403);
  EXPECT_EQ(Call("GET", "/api/v1/tracks", "", member).status, 200);
  EXPECT_EQ(Call("GET", "/api/v1/playlists", "", member).status, 200);
  EXPECT_EQ(Call("POST", "/api/v1/playlists", R"({"name":"x"})", member).status, 403);
  EXPECT_EQ(Call("GET", "/api/v1/excluded", "", member).status, 403);
  EXPECT_EQ(Call("GET", "/api/v1/tracks/1/files", "", member).status, 403);
}

}  // namespace
}  // namespace sumbra
