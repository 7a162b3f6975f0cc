#include "core/decode/registry.h"

namespace sumbra::decode {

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

}  // namespace sumbra::decode
