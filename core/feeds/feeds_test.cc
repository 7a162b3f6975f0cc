#include "core/feeds/feeds.h"

#include <gtest/gtest.h>

namespace sumbra::feeds {
namespace {
TEST(FeedsTest, Builds) { EXPECT_TRUE(parseFeed("<rss/>", "http://h/").has_value()); }
}  // namespace
}  // namespace sumbra::feeds
