// FLAC and Ogg files (Vorbis, Opus, Speex, FLAC).
// Registered in the registry's fixed order (see format.h); this format has not
// landed yet, so it registers nothing.
#include "core/tags/format.h"

namespace sumbra::tags {

void RegisterFlacOgg(Registry&) {}

}  // namespace sumbra::tags
