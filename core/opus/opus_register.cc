// The "opus" entry of the table of decoders: Ogg Opus files, recognised by
// an identification header in the first packet or by the extension.
#include "core/decode/registry.h"
#include "core/opus/opus.h"

namespace sumbra::decode {

namespace {

Result<std::unique_ptr<Decoder>> openOpus(std::unique_ptr<io::File>& file) {
  return opusOpen(file);
}

}  // namespace

void RegisterOpus(std::vector<opener>& table) {
  table.push_back({"opus", opusSniff, openOpus, {"opus"}});
}

}  // namespace sumbra::decode
