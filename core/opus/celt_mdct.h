// The inverse MDCT of the CELT layer (RFC 6716 section 4.3.7): one block of
// MDCT coefficients becomes time samples through an n-point complex FFT and is
// overlapped with the tail of the block before it.
#pragma once

#include "core/opus/celt_tables.h"

namespace sumbra::decode {

// Transforms the L/2 = 960 >> shift coefficients in[0], in[stride], ... and
// writes out[overlap/2 ... overlap/2 + L/2 - 1]; out[0 ... overlap - 1] holds
// the previous block's tail on entry and the overlapped samples on return.
// work needs room for 2n = 960 >> (shift - 1) complex values.
void celtIMDCT(const float* in, int stride, float* out, int shift, int overlap, const float* window,
               celtCpx* work);

}  // namespace sumbra::decode
