// What the scan tests share: a library folder of the fixture's library, a
// scan that must succeed, and the stored rows.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/base/ctx.h"
#include "features/api_testutil.h"
#include "features/library/library.h"
#include "features/scan/scan.h"

namespace sumbra::testing {

class ScanFixture : public LibraryFixture {
 protected:
  std::string Lib() const { return dir_ / "music"; }

  ScanResult MustScan(int64_t lib = 0) {
    auto r = core_->scanner().Scan(Ctx(), lib == 0 ? lib_ : lib);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : ScanResult{};
  }

  // The stored track of a path; id 0 when there is none.
  Track Row(const std::string& path) {
    auto r = core_->Database().QueryRow("SELECT id FROM tracks WHERE path = ?", path);
    if (!r) return Track{};
    auto t = core_->libraries().Track(Ctx(), r->Int(0));
    EXPECT_TRUE(t);
    return t ? *t : Track{};
  }
  int64_t Count() {
    auto r = core_->Database().QueryRow("SELECT COUNT(*) FROM tracks");
    return r ? r->Int(0) : -1;
  }
};

inline void ExpectCounts(const ScanResult& r, int added, int updated, int removed, int failed) {
  EXPECT_EQ(r.added, added);
  EXPECT_EQ(r.updated, updated);
  EXPECT_EQ(r.removed, removed);
  EXPECT_EQ(r.failed, failed) << (r.errors.empty() ? "" : r.errors.front());
}

}  // namespace sumbra::testing
