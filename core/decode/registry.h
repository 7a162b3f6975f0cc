// The registration hooks of this module's decoders, called by the table of
// every decoder (core/decoders, which also lists Opus) in its order.
// Each hook belongs to its decoder's own unit, which appends that decoder's
// entries; a decoder not yet built has an empty hook in its slot unit
// (`<format>_slot.cc`), which its decoder's unit replaces.
//
// Explicit calls rather than static initialisers: their order across units is
// unspecified, and a static library drops an object that nothing references.
#pragma once

#include <vector>

#include "core/decode/decode.h"

namespace sumbra::decode {

void RegisterAPE(std::vector<opener>& table);       // "ape"
void RegisterDSD(std::vector<opener>& table);       // "dsf", then "dff"
void RegisterMusepack(std::vector<opener>& table);  // "musepack"
void RegisterVorbis(std::vector<opener>& table);    // "vorbis"
void RegisterWavPack(std::vector<opener>& table);   // "wavpack"

}  // namespace sumbra::decode
