// File-system helpers of the server program's commands.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/base/result.h"

namespace sumbra::server {

// dir/name.
std::string PathJoin(const std::string& dir, const std::string& name);

// Creates a folder and its missing parents with `mode` (as the umask allows);
// an existing folder is left as it is.
// Creates dir and its missing parents; the folders it made, outermost first,
// are appended to created when given.
Status MkdirAll(const std::string& dir, mode_t mode, std::vector<std::string>* created = nullptr);

// Copies everything readable from `in` to `out`; the names are for errors.
Status CopyBytes(int in, const std::string& in_name, int out, const std::string& out_name);

}  // namespace sumbra::server
