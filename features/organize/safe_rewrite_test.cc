// The safe rewrite, the copy and the removal of emptied folders, over the
// in-memory file system whose calls fail on demand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/memfs.h"
#include "core/base/path.h"
#include "core/base/safe_write.h"
#include "features/organize/edit.h"
#include "features/organize/placing.h"

namespace sumbra {
namespace {

using io::FsOp;

// ---- The safe rewrite over the in-memory file system

const std::string kSong = "/music/a/Song.flac";

std::vector<std::string> Leftovers(const io::MemoryFileSystem& mem) {
  std::vector<std::string> out;
  for (const std::string& p : mem.Paths()) {
    if (PathBase(p).starts_with(".sumbra-")) out.push_back(p);
  }
  return out;
}

// Replaces the work copy's content, as a tag writer does.
Status Rewrite(io::FileSystem& fs, const std::string& work, const std::string& content) {
  return io::SafeWrite(fs, work, {}, [&](io::FileWriter& w) {
    return w.Write(std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  });
}

TEST(SafeRewriteTest, ReplacesTheFileByItsEditedCopy) {
  io::MemoryFileSystem mem;
  mem.AddFile(kSong, "old", 0640);
  std::string seen;
  Status st = safeRewrite(mem, kSong, [&](const std::string& work) {
    seen = work;
    EXPECT_EQ(mem.Content(work), "old");  // a full copy, already closed
    return Rewrite(mem, work, "new");
  });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(mem.Content(kSong), "new");
  auto info = mem.Stat(kSong);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode & 07777, 0640u);
  // ".sumbra-", 8 lower-case hex digits, "-" and the name, in the same folder.
  EXPECT_EQ(PathDir(seen), "/music/a");
  std::string base = PathBase(seen);
  ASSERT_EQ(base.size(), 8 + 8 + 1 + 9u) << base;
  EXPECT_TRUE(base.starts_with(".sumbra-") && base.ends_with("-Song.flac")) << base;
  EXPECT_TRUE(std::all_of(base.begin() + 8, base.begin() + 16,
                          [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  EXPECT_TRUE(Leftovers(mem).empty());
  // The copy was synced before anything relied on it, and the last rename
  // is the one of the copy over the file.
  auto calls = mem.Calls();
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const io::FsCall& c) {
    return c.op == FsOp::kSync && c.path == seen;
  }));
  ASSERT_FALSE(mem.Renamed().empty());
  EXPECT_EQ(mem.Renamed().back(), std::make_pair(seen, kSong));
}

// Whatever step fails, the media file is left byte for byte as it was and no
// work copy remains.
TEST(SafeRewriteTest, AFailingStepLeavesTheFileAsItWas) {
  // Larger than the writer's buffer, so the copy takes several writes.
  const std::string content(600 * 1024, 'm');
  struct Case {
    const char* name;
    FsOp op;
    int nth;
    bool edit_fails;
    std::string code;  // of the error; "" for one without a message code
  };
  const Case cases[] = {
      {"the file cannot be looked at", FsOp::kStat, 1, false, "edit.workCopy"},
      {"the copy cannot be created", FsOp::kCreate, 1, false, "edit.workCopy"},
      {"the file cannot be opened", FsOp::kOpen, 1, false, "edit.workCopy"},
      {"a write fails half-way", FsOp::kWrite, 2, false, "edit.workCopy"},
      {"the copy cannot be synced", FsOp::kSync, 1, false, "edit.workCopy"},
      {"the copy cannot be closed", FsOp::kClose, 1, false, "edit.workCopy"},
      {"the edit fails", FsOp::kStat, 0, true, "edit.unreadableAfter"},
      {"the tag writer's own rewrite fails", FsOp::kRename, 1, false, ""},
      {"the final rename fails", FsOp::kRename, 2, false, ""},
  };
  for (const Case& c : cases) {
    io::MemoryFileSystem mem;
    mem.AddFile(kSong, content, 0644);
    if (c.nth > 0) mem.FailNth(c.op, c.nth);
    bool edited = false;
    Status st = safeRewrite(mem, kSong, [&](const std::string& work) -> Status {
      edited = true;
      if (c.edit_fails) {
        return msg::New("edit.unreadableAfter", "fichier illisible après écriture : %@",
                        Error::Plain("x"));
      }
      return Rewrite(mem, work, "new");
    });
    ASSERT_FALSE(st) << c.name;
    if (!c.code.empty()) {
      EXPECT_TRUE(msg::Is(st.error(), c.code)) << c.name << ": " << st.error().Text();
    } else {
      EXPECT_FALSE(msg::Is(st.error(), "edit.workCopy")) << c.name;
    }
    EXPECT_EQ(edited, c.code != "edit.workCopy") << c.name;
    EXPECT_EQ(mem.Content(kSong), content) << c.name;
    EXPECT_TRUE(Leftovers(mem).empty()) << c.name;
    EXPECT_EQ(mem.Paths(), (std::vector<std::string>{"/music", "/music/a", kSong})) << c.name;
  }
}

TEST(SafeRewriteTest, CopyFile) {
  io::MemoryFileSystem mem;
  const std::string content(300 * 1024, 'c');
  mem.AddFile("/d/src", content, 0604);
  mem.AddFile("/d/taken", "keep");

  ASSERT_TRUE(copyFile(mem, "/d/src", "/d/dst"));
  EXPECT_EQ(mem.Content("/d/dst"), content);
  EXPECT_EQ(mem.Stat("/d/dst")->mode & 07777, 0604u);

  // Never over something that is there.
  Status taken = copyFile(mem, "/d/src", "/d/taken");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Errno(), EEXIST);
  EXPECT_EQ(mem.Content("/d/taken"), "keep");

  // A copy that fails on the way leaves nothing behind.
  mem.FailNth(FsOp::kWrite, 1);
  EXPECT_FALSE(copyFile(mem, "/d/src", "/d/half"));
  EXPECT_FALSE(mem.Exists("/d/half"));
  mem.FailNth(FsOp::kSync, 1);
  EXPECT_FALSE(copyFile(mem, "/d/src", "/d/half"));
  EXPECT_FALSE(mem.Exists("/d/half"));
}

TEST(RemoveEmptyDirsTest, ClimbsToTheRoot) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // under /lib
    std::vector<std::string> dirs;   // under /lib
    std::string folder, root;
    std::vector<std::string> left;  // the paths left under /lib
  };
  const Case cases[] = {
      {"a chain of empty folders", {}, {"a/b/c"}, "/lib/a/b/c", "/lib", {}},
      {"paths as given, not cleaned", {}, {"a/b/c"}, "/lib//a/./b/c/", "/lib/", {}},
      {"only .DS_Store counts as empty",
       {"a/.DS_Store", "a/b/.DS_Store"},
       {},
       "/lib/a/b",
       "/lib",
       {}},
      {"another file stops the climb",
       {"a/cover.jpg"},
       {"a/b/c"},
       "/lib/a/b/c",
       "/lib",
       {"/lib/a", "/lib/a/cover.jpg"}},
      {"a hidden file stops it too",
       {"a/b/.x"},
       {},
       "/lib/a/b",
       "/lib",
       {"/lib/a", "/lib/a/b", "/lib/a/b/.x"}},
      {"never the root", {}, {}, "/lib", "/lib", {}},
      {"nothing outside the root", {}, {"a"}, "/libx/a", "/lib", {"/lib/a"}},
      {"a folder that is gone", {}, {"a"}, "/lib/a/gone", "/lib", {"/lib/a"}},
  };
  for (const Case& c : cases) {
    io::MemoryFileSystem mem;
    mem.AddDir("/lib");
    mem.AddDir("/libx/a");
    for (const std::string& f : c.files) mem.AddFile("/lib/" + f, "x");
    for (const std::string& d : c.dirs) mem.AddDir("/lib/" + d);
    removeEmptyDirs(mem, c.folder, c.root);
    std::vector<std::string> left;
    for (const std::string& p : mem.Paths()) {
      if (p.starts_with("/lib/")) left.push_back(p);
    }
    EXPECT_EQ(left, c.left) << c.name;
    EXPECT_TRUE(mem.Exists("/lib")) << c.name;
    EXPECT_TRUE(mem.Exists("/libx/a")) << c.name;
  }
}

}  // namespace
}  // namespace sumbra
