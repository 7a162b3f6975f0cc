// Whether the real-world files beside the project are there: every file that
// tests/real-world-files.sha256 names, in the folder it is checked in. A
// folder that exists is not enough: an empty one, or the tag library's whole
// repository cloned there (its files one level deeper), holds none of them,
// and the tests that read them must skip, not fail. Header-only: the fuzz
// replay, which links nothing of the project, reads it too.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace sumbra::testutil {

inline bool RealWorldFilesIn(const std::string& dir, const std::string& list) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return false;
  std::ifstream in(list);
  std::string sum, name;
  bool any = false;
  while (in >> sum >> name) {
    if (!std::filesystem::is_regular_file(dir + "/" + name, ec)) return false;
    any = true;
  }
  return any;
}

}  // namespace sumbra::testutil
