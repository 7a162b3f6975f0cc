/*
 * Exercises the safe writer and the FileSystem interface, both in memory and on the real disk. The
 * writer tests run mostly on MemoryFileSystem, which logs calls and can be told to fail the nth
 * call of one kind, so they can assert on the order of steps and on what is left behind. Tests
 * that touch the disk stay inside a TempDir. Two of the later tests run one body over both file
 * systems, which ties the in-memory one to the system's error numbers, listing order and link
 * handling.
 */
#include "core/base/filesystem.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "core/base/memfs.h"
#include "core/base/safe_write.h"
#include "tests/support/testutil.h"

namespace sumbra::io {
namespace {

using testutil::TempDir;

// The span borrows the characters and copies nothing, so it may only be used while the text behind
// it is alive.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The body captures `text` by reference, which is enough because SafeWrite runs it before
// returning.
Status WriteText(FileSystem& fs, const std::string& path, std::string_view text,
                 SafeWriteOptions opts = {}) {
  return SafeWrite(fs, path, opts, [&](FileWriter& w) { return w.Write(Bytes(text)); });
}

// The paths of the calls of one kind, in order.
std::vector<std::string> PathsOf(const MemoryFileSystem& fs, FsOp op) {
  // A failed call is listed too, since the call's result is not looked at; the retry test below
  // counts on that.
  std::vector<std::string> out;
  for (const FsCall& c : fs.Calls()) {
    if (c.op == op) out.push_back(c.path);
  }
  return out;
}

// ---- The safe writer

TEST(SafeWrite, ReplacesTheFileThroughASyncedTemporary) {
  MemoryFileSystem fs;
  // The mode is given explicitly so that the check below can see the bits being carried over to
  // the new file.
  fs.AddFile("/m/a.flac", "old", 0640);
  ASSERT_TRUE(WriteText(fs, "/m/a.flac", "new"));
  EXPECT_EQ(fs.Content("/m/a.flac"), "new");
  // AddFile also made the parent "/m", so the listing has two entries; a temporary left behind
  // would be a third.
  EXPECT_EQ(fs.Paths(), (std::vector<std::string>{"/m", "/m/a.flac"}));
  EXPECT_EQ(fs.Stat("/m/a.flac")->mode, 0640u);  // the replaced file's bits

  // The order that makes the replacement safe: create, write, sync, close,
  // then one rename in the same folder.
  std::vector<FsOp> ops;
  std::string tmp;
  for (const FsCall& c : fs.Calls()) {
    // How often the writer looks at a path is not part of the order pinned here, so looks are left
    // out.
    if (c.op == FsOp::kStat) continue;
    ops.push_back(c.op);
    if (c.op == FsOp::kCreate) tmp = c.path;
  }
  EXPECT_EQ(ops, (std::vector<FsOp>{FsOp::kCreate, FsOp::kWrite, FsOp::kSync, FsOp::kClose,
                                    FsOp::kRename}));
  // The pattern also pins the folder: the temporary must sit next to its target, because a rename
  // cannot cross file systems.
  EXPECT_TRUE(RE2::FullMatch(tmp, R"(/m/\.tmp-[0-9a-f]{8})")) << tmp;
  EXPECT_EQ(fs.Renamed(), (std::vector<std::pair<std::string, std::string>>{{tmp, "/m/a.flac"}}));
}

TEST(SafeWrite, AFailureAfterTheTemporaryIsWrittenLeavesTheOriginalAndNoTemporary) {
  // Each step after the body: the write halfway through is killed there.
  for (FsOp op : {FsOp::kWrite, FsOp::kSync, FsOp::kClose, FsOp::kRename}) {
    SCOPED_TRACE(FsOpName(op));
    MemoryFileSystem fs;
    fs.AddFile("/m/a.flac", "original");
    // The first call of this kind fails. No error number is passed, and the check below shows that
    // EIO is then the default.
    fs.FailNth(op, 1);
    Status st = WriteText(fs, "/m/a.flac", "half of the new content");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Errno(), EIO);
    EXPECT_EQ(fs.Content("/m/a.flac"), "original");
    EXPECT_EQ(fs.Paths(), (std::vector<std::string>{"/m", "/m/a.flac"}));
    // The temporary was made, then removed.
    ASSERT_EQ(PathsOf(fs, FsOp::kCreate).size(), 1u);
    // Comparing the two lists shows that the removed path is the created one and nothing else,
    // without knowing the random name.
    EXPECT_EQ(PathsOf(fs, FsOp::kRemove), PathsOf(fs, FsOp::kCreate));
  }
}

TEST(SafeWrite, BodyAndHookFailuresLeaveTheOriginal) {
  MemoryFileSystem fs;
  fs.AddFile("/m/a.flac", "original");
  Status st = SafeWrite(fs, "/m/a.flac", {}, [](FileWriter& w) -> Status {
    // A mebibyte (1 << 20 bytes) is handed over before the body gives up, so the failure comes
    // after a sizeable write and not before the first byte.
    if (Status s = w.Write(std::vector<uint8_t>(1 << 20, 7)); !s) return s;
    return Error::Plain("boom");
  });
  ASSERT_FALSE(st);
  // The body's own error reaches the caller with its text unchanged.
  EXPECT_EQ(st.error().Text(), "boom");

  // Filled in by the hook. If the hook were not run, this would stay empty and the comparison with
  // "copy" would fail.
  std::string seen;
  st = SafeWrite(fs, "/m/a.flac",
                 {.temp = TempName::WorkCopy(),
                  .before_rename = [&](const std::string& tmp) -> Status {
                    seen = *fs.Content(tmp);  // written and closed by now
                    return Error::Plain("fichier illisible");
                  }},
                 [](FileWriter& w) { return w.Write(Bytes("copy")); });
  ASSERT_FALSE(st);
  EXPECT_EQ(seen, "copy");
  EXPECT_EQ(fs.Content("/m/a.flac"), "original");
  EXPECT_EQ(fs.Paths(), (std::vector<std::string>{"/m", "/m/a.flac"}));
}

TEST(SafeWrite, TemporaryNamesOfEachUse) {
  struct Case {
    TempName name;
    const char* pattern;
  };
  const Case cases[] = {
      {TempName::Hidden(), R"(/m/\.tmp-[0-9a-f]{8})"},
      {TempName::WorkCopy(), R"(/m/\.sumbra-[0-9a-f]{8}-Song One\.flac)"},
      {TempName::Suffix(".tmp"), R"(/m/Song One\.flac\.tmp)"},
      {TempName::Suffix(".sumbra-tmp"), R"(/m/Song One\.flac\.sumbra-tmp)"},
  };
  // Each case gets a fresh file system, so the call log holds the creates of that case alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    MemoryFileSystem fs;
    fs.AddFile("/m/Song One.flac", "a");
    ASSERT_TRUE(WriteText(fs, "/m/Song One.flac", "b", {.temp = c.name}));
    auto created = PathsOf(fs, FsOp::kCreate);
    // One create means that the first name was accepted; the case of a second draw has its own
    // test below.
    ASSERT_EQ(created.size(), 1u);
    EXPECT_TRUE(RE2::FullMatch(created[0], c.pattern)) << created[0];
    EXPECT_EQ(fs.Content("/m/Song One.flac"), "b");
  }
}

// A suffix gives the same temporary path each time, so something may already be there. A plain
// file comes first, then a link, and both have to make way for a new temporary.
TEST(SafeWrite, AFixedNameReplacesACrashLeftoverAndNeverFollowsALink) {
  MemoryFileSystem fs;
  fs.AddFile("/m/album.cue", "sheet");
  fs.AddFile("/m/album.cue.sumbra-tmp", "what a crash left");
  fs.AddFile("/elsewhere/victim", "precious");
  ASSERT_TRUE(
      WriteText(fs, "/m/album.cue", "new sheet", {.temp = TempName::Suffix(".sumbra-tmp")}));
  EXPECT_EQ(fs.Content("/m/album.cue"), "new sheet");
  EXPECT_FALSE(fs.Exists("/m/album.cue.sumbra-tmp"));

  // Writing through this link would put "third" into the victim. The last check rules that out,
  // while the one before it shows that the write itself still succeeded.
  fs.AddLink("/m/album.cue.sumbra-tmp", "/elsewhere/victim");
  ASSERT_TRUE(WriteText(fs, "/m/album.cue", "third", {.temp = TempName::Suffix(".sumbra-tmp")}));
  EXPECT_EQ(fs.Content("/m/album.cue"), "third");
  EXPECT_EQ(fs.Content("/elsewhere/victim"), "precious");
}

TEST(SafeWrite, ARandomNameThatIsTakenIsDrawnAgain) {
  MemoryFileSystem fs;
  // EEXIST is what an exclusive create reports for a taken name. Only the first create fails, so
  // the log should hold two.
  fs.FailNth(FsOp::kCreate, 1, EEXIST);
  ASSERT_TRUE(WriteText(fs, "/new.json", "{}"));
  auto created = PathsOf(fs, FsOp::kCreate);
  ASSERT_EQ(created.size(), 2u);
  // Trying the same name again would meet the same obstacle, so the second draw has to differ.
  EXPECT_NE(created[0], created[1]);
  EXPECT_EQ(fs.Content("/new.json"), "{}");
  // There is no earlier file to take the bits from and the options name none, so the default
  // applies.
  EXPECT_EQ(fs.Stat("/new.json")->mode, kNewFileMode);
}

TEST(SafeWrite, TemporaryNamesOfOneProcessNeverRepeat) {
  const struct {
    TempName name;
    const char* pattern;
  } cases[] = {
      {TempName::Hidden(), R"(/m/\.tmp-[0-9a-f]{8})"},
      {TempName::WorkCopy(), R"(/m/\.sumbra-[0-9a-f]{8}-a\.flac)"},
  };
  for (const auto& c : cases) {
    // Compiled once outside the loop, since it is matched 5000 times.
    const RE2 pattern(c.pattern);
    ASSERT_TRUE(pattern.ok()) << c.pattern;
    std::set<std::string> seen;
    // Independent random draws would not quite meet this: among 2^32 names, 5000 draws contain a
    // repeat in about 0.3 percent of runs (5000 * 5000 / 2 / 2^32).
    for (int i = 0; i < 5000; ++i) {
      const std::string p = TempPath("/m/a.flac", c.name);
      ASSERT_TRUE(RE2::FullMatch(p, pattern)) << p;
      // The second member of the insert's result is false when the name is already in the set.
      ASSERT_TRUE(seen.insert(p).second) << "given twice: " << p;
    }
  }
}

TEST(SafeWrite, StreamsCopiedRanges) {
  MemoryFileSystem fs;
  fs.AddFile("/m/a.mp3", "ID3-old-tag|audio");
  // The source is opened before the write starts and is the very file being replaced, as when a
  // tag is rewritten in front of unchanged audio.
  auto src = fs.Open("/m/a.mp3");
  ASSERT_TRUE(src);
  ASSERT_TRUE(SafeWrite(fs, "/m/a.mp3", {.temp = TempName::Suffix(".tmp")}, [&](FileWriter& w) {
    if (Status s = w.Write(Bytes("NEW|")); !s) return s;
    // The old tag with its bar takes 12 bytes, so offset 12 is the start of "audio". Of the 100
    // bytes asked for only 5 exist, and that must not count as an error.
    return w.Copy(**src, 12, 100);  // past the end: stops there
  }));
  EXPECT_EQ(fs.Content("/m/a.mp3"), "NEW|audio");
}

TEST(SafeWrite, OnDiskKeepsTheModeAndLeavesNothingOnFailure) {
  TempDir dir;
  std::string p = dir / "a.flac";
  testutil::WriteText(p, "old");
  // Set with chmod because the umask could narrow bits given at creation. 0604 is an unusual mode,
  // so it is unlikely to turn up by chance.
  ASSERT_EQ(::chmod(p.c_str(), 0604), 0);
  FileSystem& fs = SystemFileSystem();
  ASSERT_TRUE(WriteText(fs, p, "new", {.temp = TempName::WorkCopy()}));
  EXPECT_EQ(testutil::ReadText(p), "new");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // st_mode also holds the file type, which the mask removes.
  EXPECT_EQ(st.st_mode & 0777, 0604u);

  // A folder in the way of the rename.
  std::string blocked = dir / "blocked";
  ASSERT_EQ(::mkdir(blocked.c_str(), 0755), 0);
  // A file cannot be renamed over a folder, so the write gets as far as its last step and fails
  // there.
  ASSERT_EQ(::mkdir((blocked + "/inside").c_str(), 0755), 0);
  EXPECT_FALSE(WriteText(fs, blocked, "x", {.mode = 0644}));
  auto names = fs.List(dir.path());
  ASSERT_TRUE(names);
  std::vector<std::string> got;
  for (const DirEntry& e : *names) got.push_back(e.name);
  // List returns names in order, so a plain comparison will do; a leftover temporary would show up
  // as an extra name.
  EXPECT_EQ(got, (std::vector<std::string>{"a.flac", "blocked"}));
}

TEST(ReplaceFile, GoesThroughTheSafeWriter) {
  MemoryFileSystem fs;
  fs.AddFile("/d/x", "a");
  // Only a replacement that syncs can trip over this, so the failure below shows that ReplaceFile
  // takes the safe writer's path.
  fs.FailNth(FsOp::kSync, 1);
  EXPECT_FALSE(ReplaceFile(fs, "/d/x", Bytes("b"), SafeWriteOptions{}));
  EXPECT_EQ(fs.Paths(), (std::vector<std::string>{"/d", "/d/x"}));
  // The planned failure was used up by the first call, so the same replacement now succeeds, this
  // time with an explicit mode.
  ASSERT_TRUE(ReplaceFile(fs, "/d/x", Bytes("b"), SafeWriteOptions{.mode = 0600}));
  EXPECT_EQ(fs.Content("/d/x"), "b");
  EXPECT_EQ(fs.Stat("/d/x")->mode, 0600u);
}

// ---- The in-memory file system

TEST(MemoryFileSystem, TheThirdRenameOfABatchOfFiveFails) {
  MemoryFileSystem fs;
  // The parents "/lib" and "/lib/in" come into being with the files; "/lib/out" starts empty and
  // has to be added by itself.
  for (int i = 1; i <= 5; ++i) fs.AddFile("/lib/in/" + std::to_string(i) + ".flac", "x");
  fs.AddDir("/lib/out");
  fs.FailNth(FsOp::kRenameNoReplace, 3);
  std::vector<bool> ok;
  for (int i = 1; i <= 5; ++i) {
    std::string n = std::to_string(i) + ".flac";
    Status st = fs.RenameNoReplace("/lib/in/" + n, "/lib/out/" + n);
    ok.push_back(static_cast<bool>(st));
    if (!st) break;  // a batch stops at its first failure
  }
  EXPECT_EQ(ok, (std::vector<bool>{true, true, false}));
  using Moves = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(fs.Renamed(),
            (Moves{{"/lib/in/1.flac", "/lib/out/1.flac"}, {"/lib/in/2.flac", "/lib/out/2.flac"}}));
  EXPECT_EQ(fs.Paths(), (std::vector<std::string>{"/lib", "/lib/in", "/lib/in/3.flac",
                                                  "/lib/in/4.flac", "/lib/in/5.flac", "/lib/out",
                                                  "/lib/out/1.flac", "/lib/out/2.flac"}));
  // The failed call is recorded too, and each path named once.
  auto calls = fs.Calls();
  // Setting up with AddFile and AddDir leaves no trace in the log, so only the three renames
  // count.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[2].ok);
  EXPECT_EQ(calls[2].path, "/lib/in/3.flac");
  // Three renames with two paths each make six, the failed one's included.
  EXPECT_EQ(fs.Touched().size(), 6u);
}

TEST(MemoryFileSystem, RenameWithoutReplacingRefusesATakenName) {
  MemoryFileSystem mem;
  TempDir dir;
  FileSystem& disk = SystemFileSystem();
  // The cast gives both list elements the type FileSystem*, without which the list's type could
  // not be deduced.
  for (FileSystem* fs : {static_cast<FileSystem*>(&mem), &disk}) {
    std::string root = fs == &mem ? "/r" : dir.path();
    ASSERT_TRUE(fs->MakeDirs(root + "/a/b", 0755));
    ASSERT_TRUE(ReplaceFile(*fs, root + "/a/x", Bytes("x"), {}));
    ASSERT_TRUE(ReplaceFile(*fs, root + "/a/y", Bytes("y"), {}));
    Status st = fs->RenameNoReplace(root + "/a/x", root + "/a/y");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Errno(), EEXIST);
    // A folder is refused as well when the new name belongs to a file.
    EXPECT_FALSE(fs->RenameNoReplace(root + "/a/b", root + "/a/y"));
    ASSERT_TRUE(fs->RenameNoReplace(root + "/a/x", root + "/a/z"));
    EXPECT_EQ(fs->Stat(root + "/a/x").error().Errno(), ENOENT);
    EXPECT_EQ(*fs->ReadFile(root + "/a/z"), (std::vector<uint8_t>{'x'}));
    // A folder moves with what it holds.
    ASSERT_TRUE(ReplaceFile(*fs, root + "/a/b/in", Bytes("i"), {}));
    ASSERT_TRUE(fs->RenameNoReplace(root + "/a/b", root + "/c"));
    EXPECT_TRUE(fs->ReadFile(root + "/c/in"));
    EXPECT_EQ(fs->RemoveDir(root + "/c").error().Errno(), ENOTEMPTY);
    // The folder has to be emptied first, as the refusal just above shows.
    EXPECT_TRUE(fs->Remove(root + "/c/in"));
    EXPECT_TRUE(fs->RemoveDir(root + "/c"));
    // Remove is for files and links; a folder needs RemoveDir.
    EXPECT_EQ(fs->Remove(root + "/a").error().Errno(), EISDIR);
    EXPECT_EQ(fs->MakeDir(root + "/a", 0755).error().Errno(), EEXIST);
  }
}

TEST(FileSystem, ListsInNameOrderWithInformationOnRequest) {
  MemoryFileSystem mem;
  TempDir dir;
  FileSystem& disk = SystemFileSystem();
  for (FileSystem* fs : {static_cast<FileSystem*>(&mem), &disk}) {
    std::string root = fs == &mem ? "/r" : dir.path();
    ASSERT_TRUE(fs->MakeDirs(root + "/sub", 0755));
    ASSERT_TRUE(ReplaceFile(*fs, root + "/b.mp3", Bytes("12345"), {}));
    ASSERT_TRUE(ReplaceFile(*fs, root + "/a.txt", Bytes("1"), {}));
    if (fs == &mem) {
      // A relative target is resolved from the link's own folder, so this one reaches b.mp3, while
      // "gone" names nothing.
      mem.AddLink(root + "/link.mp3", "b.mp3");
      mem.AddLink(root + "/broken.mp3", "gone");
      mem.AddLink(root + "/dirlink", root + "/sub");
    } else {
      ASSERT_EQ(::symlink("b.mp3", (root + "/link.mp3").c_str()), 0);
      ASSERT_EQ(::symlink("gone", (root + "/broken.mp3").c_str()), 0);
      ASSERT_EQ(::symlink((root + "/sub").c_str(), (root + "/dirlink").c_str()), 0);
    }
    // The filter picks the entries whose information is fetched; the others are still listed, with
    // name and type only.
    auto l = fs->List(
        root, {.info = [](std::string_view name, FileType) { return name.ends_with(".mp3"); }});
    ASSERT_TRUE(l);
    std::vector<std::string> names;
    for (const DirEntry& e : *l) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.mp3", "broken.mp3", "dirlink",
                                               "link.mp3", "sub"}));
    // By index: 0 a.txt, 1 b.mp3, 2 broken.mp3, 3 dirlink, 4 link.mp3, 5 sub.
    const auto& e = *l;
    EXPECT_FALSE(e[0].has_info);
    EXPECT_EQ(e[1].type, FileType::kRegular);
    EXPECT_EQ(e[1].info.size, 5);
    EXPECT_TRUE(e[2].has_info);
    // has_info is true even when the lookup failed, so info_err must be read before info is used.
    EXPECT_EQ(e[2].info_err.Errno(), ENOENT);
    // The type describes the entry itself, so a link stays a link even though its information
    // comes from the target.
    EXPECT_EQ(e[3].type, FileType::kLink);
    EXPECT_EQ(e[4].type, FileType::kLink);
    EXPECT_TRUE(e[4].info.IsRegular());  // a link's target
    EXPECT_EQ(e[4].info.size, 5);
    EXPECT_EQ(e[5].type, FileType::kDir);

    EXPECT_TRUE(fs->List(root + "/dirlink"));
    // Without following, a link to a folder is not accepted as a folder.
    EXPECT_FALSE(fs->List(root + "/dirlink", {.follow = false}));
    EXPECT_EQ(fs->List(root + "/none").error().Errno(), ENOENT);
    EXPECT_EQ(fs->List(root + "/a.txt").error().Errno(), ENOTDIR);
    EXPECT_TRUE(fs->Lstat(root + "/link.mp3")->IsLink());
    EXPECT_TRUE(fs->Stat(root + "/link.mp3")->IsRegular());
    // Both sides are resolved, because the temporary folder may itself lie behind a link.
    EXPECT_EQ(*fs->RealPath(root + "/dirlink"), *fs->RealPath(root + "/sub"));
    EXPECT_FALSE(fs->Open(root + "/sub"));  // only regular files are opened
    EXPECT_TRUE(fs->IsDir(root + "/dirlink"));
    EXPECT_FALSE(fs->IsDir(root + "/b.mp3"));
  }
}

}  // namespace
}  // namespace sumbra::io
