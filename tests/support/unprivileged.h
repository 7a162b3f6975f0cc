// Lets a test meet permission bits as an ordinary owner even when the suite
// runs as root (as CI does).
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sumbra::testutil {

// Permission bits stop root only through CAP_DAC_OVERRIDE and
// CAP_DAC_READ_SEARCH. Capabilities belong to each thread, so this takes the
// overrides out of the calling thread's effective set while it lives (the
// permitted set keeps them, to take back): that thread then meets the bits
// like any owner, with no child process or mount namespace. Work the code
// under test hands to other threads keeps the overrides.
class WithoutPermissionOverride {
 public:
  WithoutPermissionOverride() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ok_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~WithoutPermissionOverride() {
    if (ok_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
  WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool ok_ = false;
};

}  // namespace sumbra::testutil
