// import-docker: takes over the database of an installation that ran in a
// container, rewriting the media paths the container saw into this machine's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace sumbra::server {

// Runs the command with its flags; the summary goes to `out`.
Status ImportDocker(const std::vector<std::string>& args,
                    const std::function<void(std::string_view)>& out);

// The number of accounts in a database; 0 when it cannot be read or has none.
int64_t CountUsers(const std::string& db_path);

// Copies a file byte for byte, creating or truncating the target.
Status CopyPlain(const std::string& source, const std::string& target);

}  // namespace sumbra::server
