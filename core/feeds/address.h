// Addresses read from feeds: resolved against the feed's own address and
// kept only when they reach http or https.
#pragma once

#include <string>
#include <string_view>

namespace sumbra::feeds {

// The reference, trimmed of white space, resolved against the absolute
// address `base` (RFC 3986) in its normal written form; "" for an empty or
// unparsable text, for a host that is no host name or IP address, and for
// any scheme but http and https.
std::string resolveAddress(std::string_view base, std::string_view ref);

// The path of a URI reference, percent escapes decoded; false when the text
// does not parse as one.
bool URLPath(std::string_view ref, std::string* path);

}  // namespace sumbra::feeds
