// Password checks for tests: the least work Argon2id accepts and no wait
// after a failed login, so that tests which create and sign in accounts stay
// quick. The program never uses it.
#pragma once

#include <chrono>
#include <memory>

#include "features/accounts/auth.h"
#include "features/core.h"

namespace sumbra::testing {

inline constexpr LoginCost kCheapLogin{
    .memory_kib = 8, .passes = 1, .lanes = 1, .bad_login_wait = std::chrono::milliseconds(0)};

// The Core just opened, with kCheapLogin.
inline Result<std::unique_ptr<Core>> Cheap(Result<std::unique_ptr<Core>> c) {
  if (c) (*c)->accounts().setCost(kCheapLogin);
  return c;
}

}  // namespace sumbra::testing
