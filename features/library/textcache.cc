#include "features/library/textcache.h"

namespace sumbra {

std::shared_ptr<const std::string> TextCache::Get(std::string_view key, int64_t generation) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end() || it->second->generation != generation) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->text;
}

void TextCache::Put(std::string_view key, int64_t generation,
                    std::shared_ptr<const std::string> text) {
  if (text == nullptr || text->size() > max_bytes_ / 4 || max_entries_ == 0) return;
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    if (it->second->generation > generation) return;
    bytes_ -= it->second->text->size();
    bytes_ += text->size();
    it->second->generation = generation;
    it->second->text = std::move(text);
    lru_.splice(lru_.begin(), lru_, it->second);
  } else {
    bytes_ += text->size();
    lru_.push_front({std::string(key), generation, std::move(text)});
    index_.emplace(lru_.front().key, lru_.begin());
  }
  evict();
}

void TextCache::evict() {
  while (lru_.size() > max_entries_ || bytes_ > max_bytes_) {
    Entry& last = lru_.back();
    bytes_ -= last.text->size();
    index_.erase(last.key);
    lru_.pop_back();
  }
}

}  // namespace sumbra
