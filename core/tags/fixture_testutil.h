// Helpers for tests over generated media: fixture paths, copies to write
// into, independent readers (mutagen through Debian's python, ffprobe), and
// little-endian byte builders for hand-made headers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/io.h"
#include "core/tags/format.h"
#include "tests/support/testutil.h"

namespace sumbra::tags::testing {

inline std::string Fx(const std::string& set, const std::string& name) {
  return testutil::FixtureDir(set) + "/" + name;
}

inline std::string ApeFixture(const std::string& name) { return Fx("tags_ape", name); }

// A copy of a fixture (or any file) to write into.
inline std::string CopyInto(const testutil::TempDir& dir, const std::string& src,
                            const std::string& name) {
  std::string dst = dir / name;
  std::filesystem::copy_file(src, dst, std::filesystem::copy_options::overwrite_existing);
  return dst;
}

// Runs a python script with mutagen available, with `arg` as sys.argv[1];
// its standard output.
inline std::string Py(const std::string& script, const std::string& arg = "") {
  auto r = testutil::RunCommand("/usr/bin/python3 -c " + testutil::ShellQuote(script) + " " +
                                testutil::ShellQuote(arg));
  EXPECT_EQ(r.exit_code, 0) << script;
  return r.out;
}

inline int64_t Ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Loads bytes held in memory under a file name.
inline Result<Loaded> LoadBytes(std::vector<uint8_t> b, const std::string& name) {
  auto f = io::MemoryFile(std::move(b), name);
  return LoadFile(*f, name);
}

inline void PutLe(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
inline void PutBe(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}
inline void PutStr(std::vector<uint8_t>& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}

// Modification time in nanoseconds.
inline int64_t MTime(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// What the prefixes of a file give, as the list of stages met while the
// prefix grows (consecutive equal stages counted once). A stage is the
// properties ("none": all zero; "head": the whole file's rate and channels,
// a shorter length; "props": the whole file's) and the tags ("": none;
// "+tags": the whole file's tags and pictures; "+other": any other). A
// prefix that Load refuses is "refused", and only ErrUnrecognized() may
// refuse it. Prefixes shorter than `header` are only checked to give no
// tags and no length (or to be refused); the whole file is the last stage.
// Short prefixes and those near the end are all tried, the others in steps
// of `stride`.
struct PrefixCase {
  const char* file;
  size_t header = 0;
  std::vector<std::string> stages;
  bool lengthVaries = false;  // a cut stream's length may be any up to the whole's
};

inline std::vector<std::string> PrefixStages(const std::vector<uint8_t>& whole_bytes,
                                             const std::string& name, const PrefixCase& c,
                                             size_t stride) {
  auto whole = LoadBytes(whole_bytes, name);
  EXPECT_TRUE(whole) << name;
  if (!whole) return {};
  const Properties& want = whole->info.props;
  std::vector<std::string> stages;
  for (size_t n = 0; n <= whole_bytes.size();
       n += (n < 2048 || n + 2048 > whole_bytes.size()) ? 1 : stride) {
    auto l = LoadBytes(std::vector<uint8_t>(whole_bytes.begin(), whole_bytes.begin() + n), name);
    std::string stage;
    if (!l) {
      EXPECT_TRUE(Is(l.error(), ErrUnrecognized()))
          << name << " cut at " << n << ": " << l.error().Text();
      stage = "refused";
    } else {
      EXPECT_EQ(l->format, whole->format) << name << " cut at " << n;
      const Properties& p = l->info.props;
      const bool lengthCut = c.lengthVaries && n < whole_bytes.size();
      if (p.SampleRate == 0 && p.Channels == 0 && p.Length.count() == 0) {
        stage = "none";
      } else if (p.SampleRate == want.SampleRate && p.Channels == want.Channels &&
                 p.Length == want.Length && !lengthCut) {
        stage = "props";
      } else if (p.SampleRate == want.SampleRate && p.Channels == want.Channels &&
                 p.Length <= want.Length) {
        stage = "head";
      } else {
        stage =
            "props " + std::to_string(p.SampleRate) + " Hz " + std::to_string(p.Channels) + " ch";
      }
      if (!l->info.tags->empty() || p.Images != 0) {
        stage +=
            (*l->info.tags == *whole->info.tags && p.Images == want.Images) ? "+tags" : "+other";
      }
    }
    if (n < c.header) {
      EXPECT_TRUE(stage == "refused" || stage == "none" || stage == "head")
          << name << " cut at " << n << ": " << stage;
      if (l) {
        EXPECT_EQ(l->info.props.Length.count(), 0) << name << " cut at " << n;
      }
      continue;
    }
    if (stages.empty() || stages.back() != stage) stages.push_back(stage);
  }
  return stages;
}

// Loads `file` under `name` whole and with its pictures counted: the count
// must be `images`, and the counted load the whole one but for the pictures'
// bytes, which it leaves out.
inline void ExpectCountedLikeWhole(const std::vector<uint8_t>& file, const std::string& name,
                                   int64_t images, const std::string& what) {
  auto whole_file = io::MemoryFile(file, name);
  auto whole = LoadFile(*whole_file, name);
  auto counted_file = io::MemoryFile(file, name);
  auto counted = LoadFile(*counted_file, name, PictureRead::kCounted);
  ASSERT_EQ(whole.has_value(), counted.has_value()) << what;
  if (!whole) return;
  EXPECT_EQ(counted->info.props.Images, images) << what;
  EXPECT_EQ(counted->info.props, whole->info.props) << what;
  EXPECT_EQ(counted->info.tags, whole->info.tags) << what;
  EXPECT_EQ(counted->format, whole->format) << what;
  for (Picture& p : whole->info.pictures) {
    EXPECT_FALSE(p.Data.empty()) << what;
    p.Data.clear();
  }
  EXPECT_EQ(counted->info.pictures, whole->info.pictures) << what;
}

}  // namespace sumbra::tags::testing
