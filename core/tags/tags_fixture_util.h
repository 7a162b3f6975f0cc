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

}  // namespace sumbra::tags::testing
