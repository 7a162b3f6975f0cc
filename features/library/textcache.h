// Answers kept as their JSON text while the rows they were made from have
// not changed. A text is stored under the change count read before its
// query (sqlite::DB::Changes), so it is never kept under a count newer than
// what it shows; any later commit makes every older text stale at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sumbra {

class TextCache {
 public:
  // At most `entries` texts and `bytes` bytes of text; a text larger than
  // a quarter of `bytes` is never kept, so one huge answer cannot evict
  // every small one.
  TextCache(size_t entries, size_t bytes) : max_entries_(entries), max_bytes_(bytes) {}

  // The text kept for `key` under exactly `generation`, or null.
  std::shared_ptr<const std::string> Get(std::string_view key, int64_t generation);
  // Keeps `text` for `key`, unless a text of a newer generation is there.
  void Put(std::string_view key, int64_t generation, std::shared_ptr<const std::string> text);

 private:
  struct Entry {
    std::string key;
    int64_t generation;
    std::shared_ptr<const std::string> text;
  };
  void evict();  // mu_ held

  const size_t max_entries_, max_bytes_;
  std::mutex mu_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // views into lru_
  size_t bytes_ = 0;
};

}  // namespace sumbra
