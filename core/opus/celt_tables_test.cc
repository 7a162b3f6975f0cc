#include "core/opus/celt_tables.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sumbra::decode {
namespace {

// FNV-1a over each value as a little-endian 32-bit integer.
template <typename T>
uint64_t Checksum(std::span<const T> values) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (T v : values) {
    uint32_t u;
    if constexpr (std::is_same_v<T, float>)
      u = std::bit_cast<uint32_t>(v);
    else
      u = uint32_t(int64_t(v));
    for (int b = 0; b < 4; b++) {
      h ^= (u >> (8 * b)) & 0xff;
      h *= 0x100000001b3ull;
    }
  }
  return h;
}

template <typename T>
std::span<const T> Flat(const T* p, size_t n) {
  return {p, n};
}

TEST(CeltTables, LengthsAndChecksums) {
  struct Case {
    std::string name;
    size_t length, want;
    uint64_t sum;
  } cases[] = {
      {"eband5ms", std::size(celtEBands), 22, 0xa4b79a006c04c149ull},
      {"eMeans", std::size(celtEMeans), 25, 0xc9a7c54a8e4e0e3full},
      {"e_prob_model", sizeof(celtEProbModel), 336, 0xdf46f6d7360f72ebull},
      {"band_allocation", std::size(celtBandAllocation), 231, 0xdf37941c11ce238eull},
      {"logN400", std::size(celtLogN400), 21, 0x7591cb239fc32f46ull},
      {"cache_index50", std::size(celtCacheIndex50), 105, 0x986c025661d8ce83ull},
      {"cache_bits50", std::size(celtCacheBits50), 392, 0x5b45f669cafccc4bull},
      {"cache_caps50", std::size(celtCacheCaps50), 168, 0x7a0f8508225304b6ull},
      {"LOG2_FRAC_TABLE", std::size(celtLog2FracTable), 24, 0xa4e7845551e6ffbaull},
      {"tf_select_table", sizeof(celtTFSelectTable), 32, 0xeef8d94b86a1d481ull},
      {"ordery_table", std::size(celtOrderyTable), 30, 0xa34fb60074624114ull},
      {"exp2_table8", std::size(celtExp2Table8), 8, 0xdee123a376879c6full},
      {"CELT_PVQ_U_DATA", std::size(celtPVQU), 1272, 0x4b9039e049ab3f11ull},
  };
  uint64_t got[] = {
      Checksum(Flat(celtEBands, 22)),
      Checksum(Flat(celtEMeans, 25)),
      Checksum(Flat(&celtEProbModel[0][0][0], 336)),
      Checksum(Flat(celtBandAllocation, 231)),
      Checksum(Flat(celtLogN400, 21)),
      Checksum(Flat(celtCacheIndex50, 105)),
      Checksum(Flat(celtCacheBits50, 392)),
      Checksum(Flat(celtCacheCaps50, 168)),
      Checksum(Flat(celtLog2FracTable, 24)),
      Checksum(Flat(&celtTFSelectTable[0][0], 32)),
      Checksum(Flat(celtOrderyTable, 30)),
      Checksum(Flat(celtExp2Table8, 8)),
      Checksum(Flat(celtPVQU, 1272)),
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(cases[i].length, cases[i].want) << cases[i].name;
    EXPECT_EQ(got[i], cases[i].sum) << cases[i].name;
  }
}

TEST(CeltTables, PrintedValues) {
  EXPECT_EQ(celtEBands[21], 100);
  EXPECT_EQ(celtEBands[13], 20);
  const float pred[4] = {29440 / 32768.f, 26112 / 32768.f, 21248 / 32768.f, 16384 / 32768.f};
  const float beta[4] = {30147 / 32768.f, 22282 / 32768.f, 12124 / 32768.f, 6554 / 32768.f};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(celtPredCoef[i], pred[i]);
    EXPECT_EQ(celtBetaCoef[i], beta[i]);
  }
  EXPECT_EQ(celtBetaIntra, 4915 / 32768.f);
  EXPECT_EQ(std::vector<uint8_t>(std::begin(celtSpreadICDF), std::end(celtSpreadICDF)),
            (std::vector<uint8_t>{25, 23, 2, 0}));
  EXPECT_EQ(std::vector<uint8_t>(std::begin(celtTrimICDF), std::end(celtTrimICDF)),
            (std::vector<uint8_t>{126, 124, 119, 109, 87, 41, 19, 9, 4, 2, 0}));
  EXPECT_EQ(celtTapsetICDF[0], 2);
  EXPECT_EQ(celtSmallEnergyICDF[1], 1);
  EXPECT_EQ(celtTapGains[0][0], 0.3066406250f);
  EXPECT_EQ(celtTapGains[1][1], 0.2680664062f);
  EXPECT_EQ(celtTapGains[2][0], 0.7998046875f);
  EXPECT_EQ(celtBitInterleave[5], 3);
  EXPECT_EQ(celtBitDeinterleave[9], 0xC3);
  const int16_t rows[15] = {0,    176,  351,  525,  698,  870,  1041, 1131,
                            1178, 1207, 1226, 1240, 1248, 1254, 1257};
  for (int i = 0; i < 15; i++) EXPECT_EQ(celtPVQRow[i], rows[i]);
  // Every stored row ends where the next begins, and the last fills the table.
  EXPECT_EQ(celtPVQU[1271], 1409933619u);  // U(14, 14)
}

// U(n, k) = U(n - 1, k) + U(n, k - 1) + U(n - 1, k - 1), U(0, 0) = 1 (RFC 6716
// section 4.3.4.2), over every entry the table holds.
TEST(CeltTables, PVQSizesFollowTheirRecurrence) {
  const int rowMax[15] = {176, 176, 176, 176, 176, 176, 96, 54, 37, 28, 24, 19, 18, 16, 14};
  std::vector<std::vector<uint64_t>> u(16, std::vector<uint64_t>(180, 0));
  u[0][0] = 1;
  for (int n = 1; n < 16; n++)
    for (int k = 1; k < 180; k++) u[n][k] = u[n - 1][k] + u[n][k - 1] + u[n - 1][k - 1];
  int count = 0;
  for (int r = 0; r < 15; r++) {
    for (int k = r; k <= rowMax[r]; k++, count++) {
      ASSERT_EQ(celtPVQU[celtPVQRow[r] + k], u[r][k]) << r << " " << k;
      EXPECT_EQ(celtPVQUAt(r, k), celtPVQUAt(k, r));
    }
  }
  EXPECT_EQ(count, 1272);
}

TEST(CeltTables, CachesStayInsideTheirTable) {
  for (int16_t idx : celtCacheIndex50) {
    if (idx < 0) continue;
    ASSERT_LT(idx, 392);
    ASSERT_LT(idx + celtCacheBits50[idx], 392);
  }
}

}  // namespace
}  // namespace sumbra::decode
