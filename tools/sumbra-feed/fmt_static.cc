// The one function of fmt that core/base calls, for the statically linked
// sumbra-feed: Debian ships fmt as a shared library only, and its
// header-only form defines the same function inline.
#define FMT_HEADER_ONLY
#include <fmt/format.h>

namespace {
[[gnu::used]] const auto kVformat =
    static_cast<std::string (*)(fmt::string_view, fmt::format_args)>(&fmt::vformat);
}  // namespace
