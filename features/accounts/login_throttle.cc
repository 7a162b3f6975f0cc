#include "features/accounts/login_throttle.h"

#include <algorithm>
#include <vector>

#include "core/base/text.h"

namespace sumbra {

namespace {

// The failures kept per account name: enough to tell which addresses took
// part in the last window of an attack, bounded for one made from many.
constexpr size_t kAccountAttempts = 1000;

}  // namespace

std::string LoginThrottle::AddressKey(std::span<const uint8_t> ip) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kMapped)) ip = ip.subspan(12);
  if (ip.size() == 16) ip = ip.first(8);
  return std::string(reinterpret_cast<const char*>(ip.data()), ip.size());
}

std::string LoginThrottle::AccountKey(std::string_view name) {
  std::string key(TrimSpace(name));
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

void LoginThrottle::Expire(Attempts& a, Clock::time_point now) const {
  while (!a.empty() && a.front().at + opts_.window <= now) a.pop_front();
}

void LoginThrottle::Prune(std::unordered_map<std::string, Attempts>& m,
                          Clock::time_point now) const {
  if (m.size() <= opts_.max_keys) return;
  for (auto it = m.begin(); it != m.end();) {
    Expire(it->second, now);
    it = it->second.empty() ? m.erase(it) : std::next(it);
  }
  // Still full of live entries: forget the ones whose last failure is oldest.
  if (m.size() > opts_.max_keys) {
    std::vector<std::pair<Clock::time_point, std::string>> last;
    last.reserve(m.size());
    for (const auto& [k, a] : m) last.emplace_back(a.back().at, k);
    size_t extra = m.size() - opts_.max_keys;
    std::nth_element(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(extra - 1),
                     last.end());
    for (size_t i = 0; i < extra; ++i) m.erase(last[i].second);
  }
}

void LoginThrottle::RemoveLast(Attempts& a, std::string_view address) {
  for (auto it = a.rbegin(); it != a.rend(); ++it) {
    if (it->address == address) {
      a.erase(std::next(it).base());
      return;
    }
  }
}

std::optional<LoginThrottle::Clock::duration> LoginThrottle::Begin(std::string_view address,
                                                                   std::string_view account,
                                                                   Clock::time_point now) {
  const size_t max = static_cast<size_t>(std::max(opts_.max_failures, 1));
  std::lock_guard lock(mu_);
  Prune(by_address_, now);
  Prune(by_account_, now);
  Attempts& from = by_address_[std::string(address)];
  Expire(from, now);
  if (from.size() >= max) return from[from.size() - max].at + opts_.window - now;

  Attempts& on = by_account_[std::string(account)];
  Expire(on, now);
  if (on.size() >= max) {
    // Refused only to an address that took part: until the account falls
    // below the limit or this address's own failures have passed.
    for (auto it = on.rbegin(); it != on.rend(); ++it) {
      if (it->address != address) continue;
      Clock::duration below = on[on.size() - max].at + opts_.window - now;
      Clock::duration own = it->at + opts_.window - now;
      return std::min(below, own);
    }
  }
  from.push_back({now, std::string(address)});
  on.push_back({now, std::string(address)});
  if (on.size() > kAccountAttempts) on.pop_front();
  return std::nullopt;
}

void LoginThrottle::Forget(std::string_view address, std::string_view account) {
  std::lock_guard lock(mu_);
  if (auto it = by_address_.find(std::string(address)); it != by_address_.end()) {
    RemoveLast(it->second, address);
  }
  if (auto it = by_account_.find(std::string(account)); it != by_account_.end()) {
    RemoveLast(it->second, address);
  }
}

}  // namespace sumbra
