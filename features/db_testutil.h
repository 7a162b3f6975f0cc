// A database of the current schema in a test's own folder, for the tests of
// a feature built without a Core.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/sqlite/sqlite.h"
#include "features/db.h"

namespace sumbra::testing {

// Opens the database at `path` and brings it to the current schema; null
// after a failure, which is reported here.
inline std::unique_ptr<sqlite::DB> MigratedDatabase(const std::string& path) {
  auto db = OpenDatabase(path);
  EXPECT_TRUE(db) << db.error().Text();
  if (!db) return nullptr;
  {
    auto conn = (*db)->Acquire();
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) return nullptr;
    Status migrated = migrate(**conn);
    EXPECT_TRUE(migrated) << migrated.error().Text();
    if (!migrated) return nullptr;
  }
  return std::move(*db);
}

}  // namespace sumbra::testing
