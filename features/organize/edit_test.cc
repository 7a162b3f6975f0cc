#include "features/organize/edit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>

#include "core/base/encoding.h"
#include "core/base/filesystem.h"
#include "core/base/memfs.h"
#include "core/base/path.h"
#include "core/base/safe_write.h"
#include "core/base/text.h"
#include "features/db.h"
#include "features/journal/journal.h"
#include "features/organize/organize.h"
#include "features/organize/placing.h"
#include "features/scan/scan_testutil.h"
#include "features/tasks.h"
#include "tests/support/forwarding_fs.h"

namespace sumbra {
namespace {

namespace fs = std::filesystem;
using io::FsOp;
using testing::Answer;
using testutil::RunCommand;
using testutil::ShellQuote;

// ---- Edits of real files, read back by other tools

// The POSIX file system with chosen calls failing, for what root cannot
// provoke with file modes. A failing write writes half of its bytes first.
// Creations, syncs and renames are recorded.
class FaultyFileSystem final : public testutil::ForwardingFileSystem {
 public:
  void FailNth(FsOp op, int n) {
    std::lock_guard lock(mu_);
    faults_[op] = n;
  }
  // The creations, syncs (with the file's name) and renames since the last
  // ClearCalls, in order.
  std::vector<io::FsCall> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // Called before each rename with its target.
  std::function<void(const std::string& to)> on_rename;

  Result<io::FileInfo> Stat(const std::string& p) override {
    if (Trip(FsOp::kStat)) return Injected("stat", p);
    return ForwardingFileSystem::Stat(p);
  }
  Result<std::unique_ptr<io::WritableFile>> CreateExclusive(const std::string& p,
                                                            mode_t mode) override {
    if (Trip(FsOp::kCreate)) return Injected("open", p);
    auto f = ForwardingFileSystem::CreateExclusive(p, mode);
    Record({FsOp::kCreate, p, "", bool(f)});
    if (!f) return f.error();
    return std::unique_ptr<io::WritableFile>(new Writable(*this, std::move(*f)));
  }
  Result<std::unique_ptr<io::ReadableFile>> Open(const std::string& p) override {
    if (Trip(FsOp::kOpen)) return Injected("open", p);
    return ForwardingFileSystem::Open(p);
  }
  // Called after each rename that succeeded, with its target.
  std::function<void(const std::string& to)> after_rename;
  Status Rename(const std::string& from, const std::string& to) override {
    if (Trip(FsOp::kRename)) return Injected("rename", from);
    if (on_rename) on_rename(to);
    Status st = ForwardingFileSystem::Rename(from, to);
    Record({FsOp::kRename, from, to, bool(st)});
    if (st && after_rename) after_rename(to);
    return st;
  }

 private:
  class Writable final : public io::WritableFile {
   public:
    Writable(FaultyFileSystem& fs, std::unique_ptr<io::WritableFile> f)
        : fs_(fs), f_(std::move(f)) {}
    Status Write(std::span<const uint8_t> data) override {
      if (fs_.Trip(FsOp::kWrite)) {
        (void)f_->Write(data.first(data.size() / 2));
        return Injected("write", f_->Name());
      }
      return f_->Write(data);
    }
    Status Sync() override {
      if (fs_.Trip(FsOp::kSync)) return Injected("fsync", f_->Name());
      Status st = f_->Sync();
      fs_.Record({FsOp::kSync, f_->Name(), "", bool(st)});
      return st;
    }
    Status Close() override { return f_->Close(); }
    const std::string& Name() const override { return f_->Name(); }

   private:
    FaultyFileSystem& fs_;
    std::unique_ptr<io::WritableFile> f_;
  };

  static Error Injected(std::string_view op, const std::string& path) {
    return Error::Sys(op, path, EIO);
  }
  void Record(io::FsCall call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  bool Trip(FsOp op) {
    std::lock_guard lock(mu_);
    auto it = faults_.find(op);
    if (it == faults_.end()) return false;
    if (--it->second > 0) return false;
    faults_.erase(it);
    return true;
  }

  std::mutex mu_;
  std::map<FsOp, int> faults_;
  std::vector<io::FsCall> calls_;
};

class EditTest : public testing::ScanFixture {
 protected:
  void SetUp() override {
    auto files = std::make_unique<FaultyFileSystem>();
    faulty_ = files.get();
    auto c = Core::Open(dir_ / "data", kModeEmbedded, "Salon", "", std::move(files));
    ASSERT_TRUE(c) << c.error().Text();
    core_ = std::move(*c);
    ::mkdir((dir_ / "music").c_str(), 0755);
    auto lib = core_->libraries().AddLibrary(Ctx(), dir_ / "music", "");
    ASSERT_TRUE(lib) << lib.error().Text();
    lib_ = lib->library.id;
  }

  // A fixture copied into the library and scanned; its track id.
  int64_t Put(const std::string& fixture, const std::string& name = "") {
    std::string to = Lib() + "/" + (name.empty() ? fixture : name);
    fs::copy_file(testutil::FixtureDir("edit") + "/" + fixture, to,
                  fs::copy_options::overwrite_existing);
    MustScan();
    return Row(to).id;
  }
  std::string PathOf(int64_t id) { return core_->libraries().Track(Ctx(), id)->path; }

  Answer Patch(const std::vector<int64_t>& ids, const Json& changes) {
    return Call("PATCH", "/api/v1/tracks", DumpJSON(Json{{"ids", ids}, {"changes", changes}}));
  }
  Answer Undo(int64_t batch) {
    return Call("POST", "/api/v1/journal/" + std::to_string(batch) + "/undo");
  }
  // The newest batch of the journal (null when there is none).
  Json LastBatch() {
    Answer a = Call("GET", "/api/v1/journal");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json.empty() ? Json() : a.json[0];
  }
  int64_t Batches() {
    auto r = core_->Database().QueryRow("SELECT COUNT(*) FROM journal_batches");
    return r ? r->Int(0) : -1;
  }
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(Lib())) {
      if (e.path().filename().string().starts_with(".sumbra-")) out.push_back(e.path());
    }
    return out;
  }

  // metaflac's values of a tag.
  static std::string Metaflac(const std::string& path, const std::string& tag) {
    return RunCommand("metaflac --show-tag=" + tag + " " + ShellQuote(path)).out;
  }
  // The tags ffprobe reads from the container and its first stream, keys in
  // lower case.
  static std::map<std::string, std::string> Probe(const std::string& path) {
    auto r = RunCommand("ffprobe -v error -of json -show_entries format_tags:stream_tags " +
                        ShellQuote(path));
    EXPECT_EQ(r.exit_code, 0) << path;
    std::map<std::string, std::string> out;
    auto j = ParseJSON(r.out);
    if (!j) return out;
    auto add = [&](const Json& tags) {
      if (!tags.is_object()) return;
      for (const auto& [k, v] : tags.items()) {
        if (v.is_string()) out[ToLowerASCII(k)] = v.get<std::string>();
      }
    };
    if (j->contains("format")) add((*j)["format"].value("tags", Json()));
    if (j->contains("streams") && !(*j)["streams"].empty()) {
      add((*j)["streams"][0].value("tags", Json()));
    }
    return out;
  }

  FaultyFileSystem* faulty_ = nullptr;
};

// The whole way of one title edit: the file read back by metaflac, the row,
// and the journal's batch and entry.
TEST_F(EditTest, TitleOfAFlac) {
  int64_t id = Put("song.flac");
  ASSERT_GT(id, 0);
  std::string path = PathOf(id);
  Answer a = Patch({id}, {{"title", "Cais"}});
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.json["tracks"].size(), 1u);
  EXPECT_EQ(a.json["tracks"][0]["title"], "Cais");
  EXPECT_EQ(a.json["tracks"][0]["id"], id);
  EXPECT_EQ(a.json["errors"], Json::array());
  EXPECT_EQ(Metaflac(path, "TITLE"), "TITLE=Cais\n");
  EXPECT_EQ(Metaflac(path, "ARTIST"), "ARTIST=Artiste\n");
  EXPECT_EQ(Metaflac(path, "DATE"), "DATE=1999\n");
  EXPECT_EQ(RunCommand("flac -s -t " + ShellQuote(path)).exit_code, 0);
  EXPECT_TRUE(Leftovers().empty());
  // The row follows the file.
  auto t = core_->libraries().Track(Ctx(), id);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size, static_cast<int64_t>(fs::file_size(path)));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(*core_->libraries().StoredMtime(Ctx(), id), st.st_mtime);

  Json batch = LastBatch();
  EXPECT_EQ(batch["title"], "Tags modifiés");
  EXPECT_EQ(batch["source"], "manual");
  EXPECT_EQ(batch["counts"], (Json{{"tags", 1}}));
  Answer detail = Call("GET", "/api/v1/journal/" + std::to_string(batch["id"].get<int64_t>()));
  ASSERT_EQ(detail.json["entries"].size(), 1u);
  EXPECT_EQ(detail.json["entries"][0]["description"], "Cais — Titre : « Mar » → « Cais »");
}

// Each format with a writer, read back by ffprobe: a text set, one
// removed by the empty text, a number written plainly, the year removed by 0,
// the other tags kept.
TEST_F(EditTest, EveryFormatWithAWriter) {
  for (const char* f : {"song.flac", "song.mp3", "song.m4a", "song.opus", "song.wv"}) {
    int64_t id = Put(f);
    ASSERT_GT(id, 0) << f;
    std::string path = PathOf(id);
    Answer a = Patch({id}, {{"title", "Cais é"}, {"artist", ""}, {"trackNumber", 7}, {"year", 0}});
    ASSERT_EQ(a.status, 200) << f << ": " << a.body;
    ASSERT_EQ(a.json["errors"], Json::array()) << f << ": " << a.body;
    EXPECT_EQ(a.json["tracks"][0]["title"], "Cais é") << f;
    EXPECT_EQ(a.json["tracks"][0]["trackNumber"], 7) << f;
    auto tags = Probe(path);
    EXPECT_EQ(tags["title"], "Cais é") << f;
    EXPECT_EQ(tags["album"], "Album") << f;
    EXPECT_EQ(tags["track"], "7") << f;
    EXPECT_FALSE(tags.contains("artist")) << f;
    EXPECT_FALSE(tags.contains("date")) << f;
    EXPECT_FALSE(tags.contains("year")) << f;
    // Still audio that decodes to the end.
    EXPECT_EQ(
        RunCommand("ffmpeg -nostdin -v error -xerror -i " + ShellQuote(path) + " -f null - 2>&1")
            .out,
        "")
        << f;
    Answer detail =
        Call("GET", "/api/v1/journal/" + std::to_string(LastBatch()["id"].get<int64_t>()));
    EXPECT_EQ(detail.json["entries"].size(), 1u) << f;
  }
  EXPECT_TRUE(Leftovers().empty());
}

// An edit writes each file once: one temporary beside it, synced once and
// renamed once over it, whatever the format, for tags or a picture alone,
// one track or many at once.
TEST_F(EditTest, EachFileIsWrittenOnceThroughOneTemporary) {
  const std::string cover =
      Base64Encode(testutil::ReadBytes(testutil::FixtureDir("edit") + "/cover.jpg"));
  struct Case {
    const char* fixture;
    const char* name;
    Json changes;
  };
  const Case cases[] = {
      {"song.flac", "a.flac", {{"title", "Cais"}, {"trackNumber", 7}}},
      {"song.mp3", "a.mp3", {{"title", "Cais"}}},
      {"song.m4a", "a.m4a", {{"album", "Autre"}, {"year", 2001}}},
      {"song.opus", "a.opus", {{"artist", "Autre"}}},
      {"song.wv", "a.wv", {{"genre", "Jazz"}}},
      {"big.flac", "big.flac", {{"title", "Cais"}}},
      {"song.flac", "cover.flac", {{"artwork", cover}}},
      {"song.mp3", "cover.mp3", {{"artwork", cover}}},
  };
  // Each edited file: one temporary in its folder, created, synced and
  // renamed over it once; nothing else created, synced or renamed.
  auto expectOnce = [&](const std::vector<std::string>& paths, const std::string& what) {
    const auto calls = faulty_->Calls();
    size_t creates = 0;
    for (const io::FsCall& c : calls) creates += c.op == FsOp::kCreate;
    EXPECT_EQ(creates, paths.size()) << what;
    EXPECT_EQ(calls.size(), 3 * paths.size()) << what;
    for (const std::string& path : paths) {
      auto renamed = std::find_if(calls.begin(), calls.end(), [&](const io::FsCall& c) {
        return c.op == FsOp::kRename && c.to == path;
      });
      ASSERT_NE(renamed, calls.end()) << what << ": " << path;
      const std::string temp = renamed->path;
      EXPECT_EQ(PathDir(temp), PathDir(path)) << what << ": " << temp;
      for (FsOp op : {FsOp::kCreate, FsOp::kSync, FsOp::kRename}) {
        EXPECT_EQ(std::count_if(
                      calls.begin(), calls.end(),
                      [&](const io::FsCall& c) { return c.op == op && c.ok && c.path == temp; }),
                  1)
            << what << ": " << path << " " << FsOpName(op);
      }
    }
  };
  std::vector<int64_t> ids;
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    int64_t id = Put(c.fixture, c.name);
    ASSERT_GT(id, 0) << c.name;
    ids.push_back(id);
    paths.push_back(PathOf(id));
    faulty_->ClearCalls();
    Answer a = Patch({id}, c.changes);
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.body;
    ASSERT_EQ(a.json["errors"], Json::array()) << c.name << ": " << a.body;
    expectOnce({paths.back()}, c.name);
  }
  faulty_->ClearCalls();
  Answer all = Patch(ids, {{"comment", "Tous"}});
  ASSERT_EQ(all.status, 200) << all.body;
  ASSERT_EQ(all.json["errors"], Json::array()) << all.body;
  expectOnce(paths, "all at once");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(EditTest, VideosAndUnknownIdsAreReportedAndTheRestEdited) {
  int64_t song = Put("song.flac");
  int64_t clip = Put("clip.mkv");
  ASSERT_GT(clip, 0);
  auto clip_bytes = testutil::ReadBytes(PathOf(clip));
  Answer a = Patch({song, clip, 999999}, {{"title", "Cais"}});
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.json["tracks"].size(), 1u);
  EXPECT_EQ(a.json["tracks"][0]["id"], song);
  ASSERT_EQ(a.json["errors"].size(), 2u);
  EXPECT_EQ(a.json["errors"][0]["id"], clip);
  EXPECT_EQ(a.json["errors"][0]["error"], "l'édition des tags vidéo n'est pas encore possible");
  EXPECT_EQ(a.json["errors"][0]["errorMsg"]["code"], "edit.videoTags");
  EXPECT_EQ(a.json["errors"][1]["id"], 999999);
  EXPECT_EQ(a.json["errors"][1]["error"], "introuvable");
  EXPECT_EQ(testutil::ReadBytes(PathOf(clip)), clip_bytes);
  EXPECT_EQ(LastBatch()["title"], "Tags modifiés (3)");
}

TEST_F(EditTest, NothingToChange) {
  int64_t id = Put("song.flac");
  auto bytes = testutil::ReadBytes(PathOf(id));
  Answer a = Patch({id}, Json::object());
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json["error"], "aucune modification demandée");
  EXPECT_EQ(Code(a), "edit.nothing");
  // Changes for no track: nothing to do, and no failure.
  Answer none = Patch({}, {{"title", "X"}});
  EXPECT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.json, (Json{{"tracks", Json::array()}, {"errors", Json::array()}}));
  EXPECT_EQ(testutil::ReadBytes(PathOf(id)), bytes);
  EXPECT_EQ(Batches(), 0);
}

// Numbers beyond what the formats store, and bytes that only begin like a
// picture, are refused before any file is touched; the limits themselves pass.
TEST_F(EditTest, ValuesNoFormatCanHoldAreRefused) {
  int64_t id = Put("song.m4a");
  const std::string path = PathOf(id);
  const auto jpeg = testutil::ReadBytes(testutil::FixtureDir("edit") + "/cover.jpg");
  const auto png = testutil::ReadBytes(testutil::FixtureDir("edit") + "/cover.png");
  auto b64 = [](std::vector<uint8_t> b) { return Base64Encode(b); };
  auto cut = [](std::vector<uint8_t> b) {
    b.resize(b.size() / 2);
    return b;
  };
  auto signed_junk = [](std::string_view sig) {
    std::vector<uint8_t> b(sig.begin(), sig.end());
    b.resize(600, 0x5a);
    return b;
  };
  struct Case {
    const char* name;
    Json changes;
    const char* code;  // null: accepted
  };
  const Case cases[] = {
      {"track number past 16 bits", {{"trackNumber", 2147483648LL}}, "edit.numberRange"},
      {"disc number past 15 bits", {{"discNumber", 32768}}, "edit.numberRange"},
      {"year of five digits", {{"year", 10000}}, "edit.numberRange"},
      {"a JPEG signature and noise",
       {{"artwork", b64(signed_junk("\xFF\xD8\xFF\xE0"))}},
       "edit.badArtwork"},
      {"a PNG signature and noise",
       {{"artwork", b64(signed_junk("\x89PNG\r\n\x1a\n"))}},
       "edit.badArtwork"},
      {"half a JPEG", {{"artwork", b64(cut(jpeg))}}, "edit.badArtwork"},
      {"half a PNG", {{"artwork", b64(cut(png))}}, "edit.badArtwork"},
      {"bytes of no kind", {{"artwork", b64(signed_junk("text"))}}, "edit.badArtwork"},
      {"the largest numbers",
       {{"trackNumber", 32767}, {"discNumber", 32767}, {"year", 9999}},
       nullptr},
      {"a PNG", {{"artwork", b64(png)}}, nullptr},
  };
  for (const Case& c : cases) {
    auto bytes = testutil::ReadBytes(path);
    Answer a = Patch({id}, c.changes);
    if (c.code == nullptr) {
      ASSERT_EQ(a.status, 200) << c.name << ": " << a.body;
      EXPECT_EQ(a.json["errors"], Json::array()) << c.name << ": " << a.body;
      continue;
    }
    EXPECT_EQ(a.status, 400) << c.name << ": " << a.body;
    EXPECT_EQ(Code(a), c.code) << c.name;
    EXPECT_EQ(testutil::ReadBytes(path), bytes) << c.name;
  }
  // What was accepted reads back as written.
  auto tags = Probe(path);
  EXPECT_EQ(tags["track"], "32767");
  EXPECT_EQ(tags["disc"], "32767");
  EXPECT_EQ(tags["date"], "9999");
  EXPECT_TRUE(Leftovers().empty());
}

// Artwork alone: the file gets one front cover, and nothing is journaled;
// empty artwork takes every picture away.
TEST_F(EditTest, ArtworkAlone) {
  int64_t id = Put("song.flac");
  std::string path = PathOf(id);
  auto cover = testutil::ReadBytes(testutil::FixtureDir("edit") + "/cover.jpg");
  Answer a = Patch({id}, {{"artwork", Base64Encode(cover)}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["errors"], Json::array());
  EXPECT_EQ(a.json["tracks"][0]["hasArtwork"], true);
  std::string list = RunCommand("metaflac --list --block-type=PICTURE " + ShellQuote(path)).out;
  EXPECT_NE(list.find("type: 3 (Cover (front))"), std::string::npos) << list;
  EXPECT_NE(list.find("MIME type: image/jpeg"), std::string::npos) << list;
  EXPECT_NE(list.find("data length: " + std::to_string(cover.size())), std::string::npos);
  EXPECT_EQ(RunCommand("metaflac --export-picture-to=- " + ShellQuote(path) + " | cmp -s - " +
                       ShellQuote(testutil::FixtureDir("edit") + "/cover.jpg"))
                .exit_code,
            0);
  EXPECT_EQ(Batches(), 0);
  Answer gone = Patch({id}, {{"artwork", ""}});
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(RunCommand("metaflac --list --block-type=PICTURE " + ShellQuote(path)).out, "");
  EXPECT_EQ(Metaflac(path, "TITLE"), "TITLE=Mar\n");
  EXPECT_EQ(Batches(), 0);
}

// The journal records only the fields whose values changed; a cleared year
// is "1999" → "".
TEST_F(EditTest, JournalHoldsWhatChanged) {
  int64_t id = Put("song.flac");
  struct Case {
    const char* name;
    Json changes;
    Json before, after;  // null: no entry
  };
  const Case cases[] = {
      {"a write that changes nothing", {{"title", "Mar"}, {"artist", "Artiste"}}, Json(), Json()},
      {"one field of two",
       {{"title", "Mar"}, {"album", "Autre"}},
       {{"album", "Album"}},
       {{"album", "Autre"}}},
      {"a cleared year", {{"year", 0}}, {{"year", "1999"}}, {{"year", ""}}},
  };
  for (const Case& c : cases) {
    int64_t before = Batches();
    Answer a = Patch({id}, c.changes);
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.body;
    ASSERT_EQ(a.json["errors"], Json::array()) << c.name;
    if (c.after.is_null()) {
      EXPECT_EQ(Batches(), before) << c.name;
      continue;
    }
    auto row =
        core_->Database().QueryRow("SELECT data FROM journal_entries ORDER BY rowid DESC LIMIT 1");
    ASSERT_TRUE(row) << c.name;
    auto data = ParseJSON(row->Text(0));
    ASSERT_TRUE(data) << c.name;
    EXPECT_EQ((*data)["before"], c.before) << c.name;
    EXPECT_EQ((*data)["after"], c.after) << c.name;
  }
  EXPECT_EQ(Metaflac(PathOf(id), "DATE"), "");
}

// Undo through the route: a field edited again is left alone and reported,
// the later batch gives the earlier title back, a cleared year comes back,
// and undoing journals nothing.
TEST_F(EditTest, UndoRestoresTheTags) {
  int64_t id = Put("song.flac");
  std::string path = PathOf(id);
  ASSERT_EQ(Patch({id}, {{"title", "Cais"}}).status, 200);
  int64_t first = LastBatch()["id"];
  ASSERT_EQ(Patch({id}, {{"title", "Autre"}}).status, 200);
  int64_t second = LastBatch()["id"];
  ASSERT_EQ(Patch({id}, {{"year", 0}}).status, 200);
  int64_t year = LastBatch()["id"];
  EXPECT_EQ(Metaflac(path, "DATE"), "");
  int64_t batches = Batches();

  Answer stale = Undo(first);
  ASSERT_EQ(stale.status, 200) << stale.body;
  EXPECT_EQ(stale.json["undone"], 0);
  EXPECT_EQ(stale.json["errors"], Json({"Autre : Titre modifié depuis, laissé tel quel"}));
  EXPECT_EQ(Metaflac(path, "TITLE"), "TITLE=Autre\n");

  Answer back = Undo(second);
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(back.json["undone"], 1);
  EXPECT_EQ(back.json["errors"], Json::array());
  EXPECT_EQ(Metaflac(path, "TITLE"), "TITLE=Cais\n");
  EXPECT_EQ(core_->libraries().Track(Ctx(), id)->title, "Cais");

  Answer date = Undo(year);
  ASSERT_EQ(date.status, 200) << date.body;
  EXPECT_EQ(date.json["undone"], 1);
  EXPECT_EQ(Metaflac(path, "DATE"), "DATE=1999\n");
  EXPECT_EQ(Metaflac(path, "ARTIST"), "ARTIST=Artiste\n");

  // A tag that another program changed before any scan is left as it is.
  ASSERT_EQ(Patch({id}, {{"title", "Sal"}, {"album", "Mar"}}).status, 200);
  int64_t outside = LastBatch()["id"];
  ASSERT_EQ(RunCommand("metaflac --remove-tag=TITLE --set-tag=TITLE=external " + ShellQuote(path))
                .exit_code,
            0);
  Answer kept = Undo(outside);
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.json["undone"], 0);
  EXPECT_EQ(kept.json["errorsMsg"][0]["code"], "journal.changedSince") << kept.body;
  EXPECT_EQ(kept.json["errors"], Json({"Sal : Titre modifié depuis, laissé tel quel"}));
  EXPECT_EQ(Metaflac(path, "TITLE"), "TITLE=external\n");
  EXPECT_EQ(Metaflac(path, "ALBUM"), "ALBUM=Album\n");
  batches += 1;

  Answer again = Undo(second);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json["error"], "cette modification a déjà été annulée");
  EXPECT_EQ(Undo(987654).status, 404);
  EXPECT_EQ(Call("POST", "/api/v1/journal/abc/undo").status, 400);
  EXPECT_EQ(Batches(), batches);
  EXPECT_TRUE(Leftovers().empty());
}

// Failures that root cannot provoke with file modes, through the file-system
// seam: the media file stays byte-identical, no work copy remains, and the
// row and the journal are untouched.
TEST_F(EditTest, AFailingStepLeavesTheFileTheRowAndTheJournal) {
  int64_t id = Put("big.flac");
  std::string path = PathOf(id);
  const auto bytes = testutil::ReadBytes(path);
  ASSERT_GT(bytes.size(), 300u * 1024);  // the copy takes several writes
  struct Case {
    const char* name;
    FsOp op;
    int nth;
    std::string prefix;  // of the reported error
  };
  const Case cases[] = {
      {"the copy cannot be created", FsOp::kCreate, 1, "copie de travail impossible : "},
      {"a write fails half-way", FsOp::kWrite, 2, "copie de travail impossible : "},
      {"the copy cannot be synced", FsOp::kSync, 1, "copie de travail impossible : "},
      {"the final rename fails", FsOp::kRename, 1, "rename "},
  };
  for (const Case& c : cases) {
    faulty_->FailNth(c.op, c.nth);
    Answer a = Patch({id}, {{"title", "Cais"}});
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.body;
    EXPECT_EQ(a.json["tracks"], Json::array()) << c.name;
    ASSERT_EQ(a.json["errors"].size(), 1u) << c.name;
    EXPECT_TRUE(a.json["errors"][0]["error"].get<std::string>().starts_with(c.prefix))
        << c.name << ": " << a.json["errors"][0]["error"];
    EXPECT_EQ(testutil::ReadBytes(path), bytes) << c.name;
    EXPECT_TRUE(Leftovers().empty()) << c.name;
    EXPECT_EQ(core_->libraries().Track(Ctx(), id)->title, "Bruit") << c.name;
    EXPECT_EQ(Batches(), 0) << c.name;
  }
  // With nothing failing, the same edit goes through.
  Answer ok = Patch({id}, {{"title", "Cais"}});
  EXPECT_EQ(ok.json["errors"], Json::array()) << ok.body;
  EXPECT_EQ(Metaflac(path, "TITLE"), "TITLE=Cais\n");
  EXPECT_EQ(RunCommand("flac -s -t " + ShellQuote(path)).exit_code, 0);
}

// A process stopped right after the rewritten copy replaced the file, before
// the row and the journal: the next start reads the row again from the file
// and journals the edit in its batch, which undoes like any edit.
TEST_F(EditTest, AnEditStoppedAfterItsRenameIsFinishedAtTheNextStart) {
  int64_t id = Put("song.flac");
  std::string path = PathOf(id);
  const std::string snapshot = dir_ / "stopped.db";
  faulty_->after_rename = [&](const std::string& to) {
    if (to == path) {
      ASSERT_TRUE(core_->Database().Exec("VACUUM INTO ?", snapshot));
    }
  };
  ASSERT_EQ(Patch({id}, {{"title", "Cais"}}).status, 200);
  faulty_->after_rename = nullptr;
  ASSERT_TRUE(fs::exists(snapshot));

  ASSERT_TRUE(core_->Close());
  core_.reset();
  const std::string db = dir_ / ("data/" + std::string(kDatabaseFile));
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db + suffix);
  fs::copy_file(snapshot, db);
  auto files = std::make_unique<FaultyFileSystem>();
  faulty_ = files.get();
  auto reopened = Core::Open(dir_ / "data", kModeEmbedded, "Salon", "", std::move(files));
  ASSERT_TRUE(reopened) << reopened.error().Text();
  core_ = std::move(*reopened);

  EXPECT_EQ(core_->Database().QueryRow("SELECT COUNT(*) FROM file_intents")->Int(0), 0);
  EXPECT_EQ(core_->libraries().Track(Ctx(), id)->title, "Cais");
  Json batch = LastBatch();
  EXPECT_EQ(batch["title"], "Tags modifiés");
  EXPECT_EQ(batch["counts"], (Json{{"tags", 1}}));
  Answer undo = Undo(batch["id"].get<int64_t>());
  ASSERT_EQ(undo.status, 200) << undo.body;
  EXPECT_EQ(undo.json["undone"], 1) << undo.body;
  EXPECT_EQ(Metaflac(path, "TITLE"), "TITLE=Mar\n");
  testing::ExpectCounts(MustScan(), 0, 0, 0, 0);
  EXPECT_EQ(Row(path).id, id);
}

// A link to a file of the library stays a link: the edit is written into
// its target, and no copy takes the link's place.
TEST_F(EditTest, ALinkInsideTheLibraryIsWrittenThrough) {
  fs::create_directories(Lib() + "/real");
  fs::copy_file(testutil::FixtureDir("edit") + "/song.flac", Lib() + "/real/song.flac");
  fs::create_symlink("real/song.flac", Lib() + "/link.flac");
  MustScan();
  int64_t id = Row(Lib() + "/link.flac").id;
  ASSERT_GT(id, 0);
  Answer a = Patch({id}, {{"title", "Cais"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["errors"], Json::array()) << a.body;
  EXPECT_TRUE(fs::is_symlink(Lib() + "/link.flac"));
  EXPECT_EQ(Metaflac(Lib() + "/real/song.flac", "TITLE"), "TITLE=Cais\n");
  EXPECT_EQ(core_->libraries().Track(Ctx(), id)->title, "Cais");
  EXPECT_TRUE(Leftovers().empty());
}

// A folder that cannot be changed (immutable even for root).
TEST_F(EditTest, AnUnchangeableFolder) {
  int64_t id = Put("song.flac");
  std::string path = PathOf(id);
  const auto bytes = testutil::ReadBytes(path);
  if (RunCommand("chattr +i " + ShellQuote(Lib()) + " 2>/dev/null").exit_code != 0) {
    GTEST_SKIP() << "chattr +i is not possible here";
  }
  struct Unfreeze {
    std::string dir;
    ~Unfreeze() { RunCommand("chattr -i " + ShellQuote(dir)); }
  } unfreeze{Lib()};
  Answer a = Patch({id}, {{"title", "Cais"}});
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.json["errors"].size(), 1u);
  EXPECT_TRUE(
      a.json["errors"][0]["error"].get<std::string>().starts_with("copie de travail impossible : "))
      << a.json["errors"][0]["error"];
  EXPECT_EQ(a.json["errors"][0]["errorMsg"]["code"], "edit.workCopy");
  EXPECT_EQ(testutil::ReadBytes(path), bytes);
}

// A copy that reads back without a length replaces a file that had one only
// when its length was never known.
TEST_F(EditTest, ACopyWithoutLength) {
  int64_t id = Put("empty_tagged.wav");
  ASSERT_GT(id, 0);
  std::string path = PathOf(id);
  const auto bytes = testutil::ReadBytes(path);
  ASSERT_TRUE(core_->Database().Exec("UPDATE tracks SET duration_ms = 1000 WHERE id = ?", id));
  Answer a = Patch({id}, {{"title", "Plein"}});
  ASSERT_EQ(a.json["errors"].size(), 1u) << a.body;
  EXPECT_EQ(a.json["errors"][0]["error"], "fichier altéré après écriture (durée nulle)");
  EXPECT_EQ(testutil::ReadBytes(path), bytes);
  EXPECT_TRUE(Leftovers().empty());

  ASSERT_TRUE(core_->Database().Exec("UPDATE tracks SET duration_ms = 0 WHERE id = ?", id));
  Answer ok = Patch({id}, {{"title", "Plein"}});
  EXPECT_EQ(ok.json["errors"], Json::array()) << ok.body;
  // ffprobe reads the RIFF INFO list only; mutagen reads the ID3 chunk too.
  EXPECT_EQ(RunCommand("/usr/bin/python3 -c 'import sys, mutagen; "
                       "print(mutagen.File(sys.argv[1]).tags[\"TIT2\"])' " +
                       ShellQuote(path))
                .out,
            "Plein\n");
}

// A cancelled request stops between tracks; an edit once started finishes.
TEST_F(EditTest, Cancellation) {
  int64_t id = Put("song.flac");
  std::string path = PathOf(id);
  const auto bytes = testutil::ReadBytes(path);
  auto [ctx, cancel] = WithCancel(Ctx());
  cancel.Cancel();
  TrackChanges changes;
  changes.title = "Cais";
  auto r = core_->editor().EditTracks(ctx, {id}, changes);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->tracks.empty());
  EXPECT_TRUE(r->errors.empty());
  EXPECT_EQ(testutil::ReadBytes(path), bytes);

  auto t = core_->editor().editTrack(ctx, id, changes.tags(), std::nullopt);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->title, "Cais");
  EXPECT_EQ(Metaflac(path, "TITLE"), "TITLE=Cais\n");
}

// A request cancelled while a track is being edited: that track is finished
// and journaled, the next is not started, and the task's progress counted
// both.
TEST_F(EditTest, CancelledBetweenTracks) {
  int64_t one = Put("song.flac", "one.flac");
  int64_t two = Put("song.flac", "two.flac");
  const auto two_bytes = testutil::ReadBytes(PathOf(two));
  auto [cancellable, cancel] = WithCancel(Ctx());
  auto run = std::make_shared<taskRun>(1);
  Ctx ctx =
      withBatch(cancellable.WithValue(taskKey, run), core_->journal(), msg::Raw("lot"), "manual");
  faulty_->on_rename = [&, c = &cancel](const std::string& to) {
    if (to == PathOf(one)) c->Cancel();
  };
  TrackChanges changes;
  changes.title = "Cais";
  auto r = core_->editor().EditTracks(ctx, {one, two}, changes);
  faulty_->on_rename = nullptr;
  ASSERT_TRUE(r);
  ASSERT_EQ(r->tracks.size(), 1u);
  EXPECT_EQ(r->tracks[0].id, one);
  EXPECT_TRUE(r->errors.empty());
  EXPECT_EQ(Metaflac(PathOf(one), "TITLE"), "TITLE=Cais\n");
  EXPECT_EQ(testutil::ReadBytes(PathOf(two)), two_bytes);
  EXPECT_EQ(LastBatch()["counts"], (Json{{"tags", 1}}));
  EXPECT_EQ(run->total.load(), 2);
}

}  // namespace
}  // namespace sumbra
