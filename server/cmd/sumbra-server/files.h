// File-system helpers of the server program's commands.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/base/result.h"

namespace sumbra::server {

// dir/name.
std::string PathJoin(const std::string& dir, const std::string& name);

// Creates a folder and its missing parents with `mode` (as the umask allows);
// an existing folder is left as it is.
Status MkdirAll(const std::string& dir, mode_t mode);

// Copies everything readable from `in` to `out`; the names are for errors.
Status CopyBytes(int in, const std::string& in_name, int out, const std::string& out_name);

}  // namespace sumbra::server
