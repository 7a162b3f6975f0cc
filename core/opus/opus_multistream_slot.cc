// Until the frame decoder is built there is no packet decoder: opening an
// Ogg Opus file through newOpusMultistream is refused as unsupported, and no
// opener is registered for the format.
#include "core/decode/decode.h"
#include "core/opus/opus_multistream.h"

namespace sumbra::decode {

Result<std::unique_ptr<opusMultistream>> newOpusMultistream(const opusHead&) {
  return errUnsupported();
}

}  // namespace sumbra::decode
