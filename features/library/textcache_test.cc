#include "features/library/textcache.h"

#include <gtest/gtest.h>

namespace sumbra {
namespace {

std::shared_ptr<const std::string> Text(size_t n, char c = 'x') {
  return std::make_shared<const std::string>(n, c);
}

TEST(TextCacheTest, KeptOnlyForItsGeneration) {
  TextCache c(4, 1000);
  c.Put("a", 5, Text(10));
  ASSERT_NE(c.Get("a", 5), nullptr);
  EXPECT_EQ(c.Get("a", 6), nullptr) << "a commit since";
  EXPECT_EQ(c.Get("b", 5), nullptr);
  c.Put("a", 4, Text(10, 'o'));  // made from older rows, finished late
  EXPECT_EQ(*c.Get("a", 5), std::string(10, 'x'));
  c.Put("a", 6, Text(10, 'n'));
  EXPECT_EQ(*c.Get("a", 6), std::string(10, 'n'));
}

TEST(TextCacheTest, BoundedByEntriesAndBytes) {
  TextCache c(2, 400);
  c.Put("a", 1, Text(10));
  c.Put("b", 1, Text(10));
  ASSERT_NE(c.Get("a", 1), nullptr);  // b is now the least recently used
  c.Put("c", 1, Text(10));
  EXPECT_EQ(c.Get("b", 1), nullptr);
  EXPECT_NE(c.Get("a", 1), nullptr);
  EXPECT_NE(c.Get("c", 1), nullptr);

  c.Put("big", 1, Text(101));  // above a quarter of the bytes: never kept
  EXPECT_EQ(c.Get("big", 1), nullptr);
  EXPECT_NE(c.Get("a", 1), nullptr);

  TextCache bytes(10, 400);
  for (std::string k : {"1", "2", "3", "4", "5"}) bytes.Put(k, 1, Text(100));
  EXPECT_EQ(bytes.Get("1", 1), nullptr);
  for (std::string k : {"2", "3", "4", "5"}) EXPECT_NE(bytes.Get(k, 1), nullptr) << k;
  bytes.Put("5", 2, Text(50));  // a smaller text in its place frees room
  bytes.Put("6", 1, Text(50));
  for (std::string k : {"2", "3", "4"}) EXPECT_NE(bytes.Get(k, 1), nullptr) << k;
}

}  // namespace
}  // namespace sumbra
