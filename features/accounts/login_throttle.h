// Password guessing brake: failed logins are counted per source address and
// per account name over a sliding window; past the limit a login is refused
// before any password is checked, until the window has passed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sumbra {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    int max_failures = 10;
    Clock::duration window = std::chrono::minutes(1);
    // Addresses and account names followed at most; the stalest go first.
    size_t max_keys = 10000;
  };

  LoginThrottle() : LoginThrottle(Options{}) {}
  explicit LoginThrottle(Options o) : opts_(o) {}

  // Called before a password is checked. Refused: how long until the attempt
  // may be made. Allowed: nullopt, and the attempt counts as a failure
  // from now on (so that parallel guesses count as they start) until
  // Forget takes it back.
  //
  // An address that failed max_failures times within the window is refused.
  // An account name that failed max_failures times is refused only to the
  // addresses among those failures: a right password from elsewhere is never
  // held up by someone else's guesses.
  std::optional<Clock::duration> Begin(std::string_view address, std::string_view account,
                                       Clock::time_point now = Clock::now());
  // The attempt begun from address for account was not a wrong password (it
  // succeeded, or failed for another reason): it stops counting.
  void Forget(std::string_view address, std::string_view account);

  // The key of a client address (IP bytes, 4 or 16): an IPv4 address as it
  // is (also when mapped into IPv6), an IPv6 address by its /64 network,
  // which one client commonly holds whole.
  static std::string AddressKey(std::span<const uint8_t> ip);
  // The key of an account name: trimmed, ASCII letters lowered (the way
  // logins look names up).
  static std::string AccountKey(std::string_view name);

 private:
  struct Attempt {
    Clock::time_point at;
    std::string address;
  };
  using Attempts = std::deque<Attempt>;

  void Expire(Attempts& a, Clock::time_point now) const;
  void Prune(std::unordered_map<std::string, Attempts>& m, Clock::time_point now) const;
  static void RemoveLast(Attempts& a, std::string_view address);

  Options opts_;
  std::mutex mu_;
  std::unordered_map<std::string, Attempts> by_address_;
  std::unordered_map<std::string, Attempts> by_account_;
};

}  // namespace sumbra
