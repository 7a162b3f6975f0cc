// The check of a Vorbis setup header before the packet decoder sees it: the
// codebooks (their Huffman trees complete, their memory bounded), the
// time-domain transforms (all 0) and the floors (types 0 and 1) are walked
// bit by bit; residues, mappings and modes are left to the packet decoder.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/result.h"

namespace sumbra::decode {

// Limits of the codebooks of one setup header.
inline constexpr uint64_t kVbMaxBookMemory = 4194304;  // Σ entries × (dimensions + 2)
inline constexpr int kVbMaxBookBits = 24;              // bit lengths of dimensions + entries

// Checks the body of a setup header (the bytes after 5 "vorbis") and returns
// what to hand to the packet decoder, or "vorbis: en-tête de configuration
// refusé (reason): decode: format non pris en charge". With padEmptyFloor1,
// 13 zero bits (the description of one partition class) are inserted after
// the partition count of every floor 1 without partitions, for a packet
// decoder that reads one class there; the Vorbis I reading (libvorbis) reads
// none, and the body goes over unchanged.
Result<std::vector<uint8_t>> vbCheckSetup(std::span<const uint8_t> body, bool padEmptyFloor1);

// The bytes with n zero bits inserted before each of the bit positions
// (increasing, counted in the input; bits are numbered from the least
// significant bit of the first byte); the last byte is padded with zeros.
std::vector<uint8_t> vbInsertZeroBits(std::span<const uint8_t> bytes,
                                      std::span<const uint64_t> positions, int n);

}  // namespace sumbra::decode
