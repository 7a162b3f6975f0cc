#include "core/decoders/decoders.h"

#include "core/decode/registry.h"
#include "core/opus/opus.h"

namespace sumbra::decode {

namespace {

Result<std::unique_ptr<Decoder>> openOpus(std::unique_ptr<io::ReadableFile>& file) {
  return opusOpen(file);
}

// Ogg Opus files, recognised by an identification header in the first packet
// or by the extension.
void RegisterOpus(std::vector<opener>& table) {
  table.push_back({"opus", opusSniff, openOpus, {"opus"}});
}

}  // namespace

std::vector<opener> BuildOpeners() {
  std::vector<opener> table;
  RegisterAPE(table);
  RegisterDSD(table);
  RegisterMusepack(table);
  RegisterOpus(table);
  RegisterVorbis(table);
  RegisterWavPack(table);
  return table;
}

const std::vector<opener>& openers() {
  // Built once, on first use, thread-safely; never changed afterwards.
  static const std::vector<opener> table = BuildOpeners();
  return table;
}

Result<std::unique_ptr<Decoder>> Open(const std::string& path) { return OpenWith(openers(), path); }

bool Supported(std::string_view ext) { return SupportedBy(openers(), ext); }

}  // namespace sumbra::decode
