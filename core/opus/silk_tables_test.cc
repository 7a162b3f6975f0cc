/*
 * Guards the SILK constant tables against accidental edits in three ways. Integer arrays are
 * flattened and reduced to an element count and a hash, which are compared with recorded values; a
 * selection of scalars, codebook sizes and coefficients is compared literally, so that a mismatch
 * there can be read directly; and a group of inverse-CDF tables is checked for the shape a symbol
 * decoder depends on. The hash shows only that a table changed, not which entry, so the literal
 * and shape tests help to narrow a failure down.
 */
#include "core/opus/silk_tables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>

namespace sumbra::decode {
namespace {

// FNV-1a over each value as a little-endian 32-bit integer.
template <typename T>
uint64_t Checksum(const T* p, size_t n) {
  // The standard 64-bit FNV-1a offset basis, which is also the result for an empty table; the
  // multiplier below is the matching prime.
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; i++) {
    // Widening through int64_t keeps the sign, so -1 hashes as ff ff ff ff whether the table holds
    // int8_t or int16_t. The sum therefore depends on the values and not on the element type, and
    // a table may change its storage width without a new checksum.
    uint32_t u = uint32_t(int64_t(p[i]));
    for (int b = 0; b < 4; b++) {
      // Bytes are taken by shifting, low byte first, so the sum is the same on a big-endian host.
      // The xor comes before the multiplication; the reverse order would be plain FNV-1 and give
      // other sums.
      h ^= (u >> (8 * b)) & 0xff;
      h *= 0x100000001b3ull;
    }
  }
  return h;
}

// One side of a comparison: the recorded facts about a table or those computed from it.
struct Table {
  std::string name;
  size_t length;
  uint64_t sum;
};

template <typename A>
Table Of(const char* name, const A& a) {
  using T = std::remove_all_extents_t<A>;
  // Counts elements over all dimensions, since T is the innermost type: a uint8_t[3][8] gives 24.
  // The array must be passed by reference, as here, because a decayed pointer would give the size
  // of the pointer instead.
  size_t n = sizeof(A) / sizeof(T);
  // Reads the rows one after another as a flat sequence. Only tables of integers fit, as Checksum
  // converts each element to int64_t, which a span does not allow.
  return {name, n, Checksum(reinterpret_cast<const T*>(&a), n)};
}

TEST(SilkTables, LengthsAndChecksums) {
  // The recorded lengths and sums. A new table needs a row here and one in got at the same
  // position, and a deliberate change to a table's values needs a new sum.
  const Table want[] = {
      {"silk_NLSF_CB1_NB_MB_Q8", 320, 0x0c1bc312d8c0d78bull},
      {"silk_NLSF_CB1_Wght_Q9", 320, 0x132784f7b742a854ull},
      {"silk_NLSF_CB1_iCDF_NB_MB", 64, 0x31869f0e6fd25356ull},
      {"silk_NLSF_CB2_SELECT_NB_MB", 160, 0x1319da8fc1f7ae68ull},
      {"silk_NLSF_CB2_iCDF_NB_MB", 72, 0x500503a388bd35eeull},
      {"silk_NLSF_PRED_NB_MB_Q8", 18, 0x977a5f185ef62ae0ull},
      {"silk_NLSF_DELTA_MIN_NB_MB_Q15", 11, 0x1cbd41a1d3f2ec08ull},
      {"silk_NLSF_CB1_WB_Q8", 512, 0x91ffe64854dee28cull},
      {"silk_NLSF_CB1_WB_Wght_Q9", 512, 0xaad246f0f8679952ull},
      {"silk_NLSF_CB1_iCDF_WB", 64, 0x149ac747f6bcb33bull},
      {"silk_NLSF_CB2_SELECT_WB", 256, 0x79db22aac17fae2aull},
      {"silk_NLSF_CB2_iCDF_WB", 72, 0xebd930e2010793b3ull},
      {"silk_NLSF_PRED_WB_Q8", 30, 0x68e82ef72ec3f062ull},
      {"silk_NLSF_DELTA_MIN_WB_Q15", 17, 0x7dfc93f7174fad5bull},
      {"silk_gain_iCDF", 24, 0xfbddb2ab1ac3c10aull},
      {"silk_delta_gain_iCDF", 41, 0xfc3e584577a2ea8eull},
      {"silk_pitch_lag_iCDF", 32, 0x51a0fd694a7f4e06ull},
      {"silk_pitch_delta_iCDF", 21, 0xd09c808ae33103edull},
      {"silk_pitch_contour_iCDF", 34, 0xced43e2278b203c4ull},
      {"silk_pitch_contour_NB_iCDF", 11, 0x80d93d6bb8533236ull},
      {"silk_pitch_contour_10_ms_iCDF", 12, 0xb8ce8d2a9a3479baull},
      {"silk_pitch_contour_10_ms_NB_iCDF", 3, 0x2454bd1ac46c760bull},
      {"silk_pulses_per_block_iCDF", 180, 0xb2f8fa3f224d18cfull},
      {"silk_rate_levels_iCDF", 18, 0x1604e04acd46225full},
      {"silk_shell_code_table0", 152, 0xd40447ff0f9f0055ull},
      {"silk_shell_code_table1", 152, 0x27e1506f701c250dull},
      {"silk_shell_code_table2", 152, 0x0921356dcc3fefdcull},
      {"silk_shell_code_table3", 152, 0x31f6d7f1c3f98193ull},
      {"silk_shell_code_table_offsets", 17, 0x9f4e613778593bcdull},
      {"silk_sign_iCDF", 42, 0x5febce71033a630dull},
      {"silk_LTP_per_index_iCDF", 3, 0xda2f60350d6c5435ull},
      {"silk_LTP_gain_iCDF_0", 8, 0x1d2824a6e53f4b90ull},
      {"silk_LTP_gain_iCDF_1", 16, 0x23be465a20d32681ull},
      {"silk_LTP_gain_iCDF_2", 32, 0x1468cbc2ed8c78c1ull},
      {"silk_LTP_gain_vq_0", 40, 0xb60ebea5232c6f1cull},
      {"silk_LTP_gain_vq_1", 80, 0xf3bed879bd059aceull},
      {"silk_LTP_gain_vq_2", 160, 0xb9d26c83cf56d605ull},
      {"silk_CB_lags_stage2", 44, 0xc0366665506e55adull},
      {"silk_CB_lags_stage2_10_ms", 6, 0x3fa02ffd2e3a66c5ull},
      {"silk_CB_lags_stage3", 136, 0x0012b4ab3e3110f5ull},
      {"silk_CB_lags_stage3_10_ms", 24, 0xb57644eacf3f20e0ull},
      {"silk_stereo_pred_quant_Q13", 16, 0x7dde2b7bbb97c7b5ull},
      {"silk_stereo_pred_joint_iCDF", 25, 0x246d203283871e4full},
      {"silk_LSFCosTab_FIX_Q12", 129, 0x2a93569256781ee0ull},
      {"silk_resampler_frac_FIR_12", 48, 0x3605608a55380c5aull},
  };
  // The same tables in the same order, measured from the arrays that are linked in.
  const Table got[] = {
      Of("silk_NLSF_CB1_NB_MB_Q8", silk_NLSF_CB1_NB_MB_Q8),
      Of("silk_NLSF_CB1_Wght_Q9", silk_NLSF_CB1_Wght_Q9),
      Of("silk_NLSF_CB1_iCDF_NB_MB", silk_NLSF_CB1_iCDF_NB_MB),
      Of("silk_NLSF_CB2_SELECT_NB_MB", silk_NLSF_CB2_SELECT_NB_MB),
      Of("silk_NLSF_CB2_iCDF_NB_MB", silk_NLSF_CB2_iCDF_NB_MB),
      Of("silk_NLSF_PRED_NB_MB_Q8", silk_NLSF_PRED_NB_MB_Q8),
      Of("silk_NLSF_DELTA_MIN_NB_MB_Q15", silk_NLSF_DELTA_MIN_NB_MB_Q15),
      Of("silk_NLSF_CB1_WB_Q8", silk_NLSF_CB1_WB_Q8),
      Of("silk_NLSF_CB1_WB_Wght_Q9", silk_NLSF_CB1_WB_Wght_Q9),
      Of("silk_NLSF_CB1_iCDF_WB", silk_NLSF_CB1_iCDF_WB),
      Of("silk_NLSF_CB2_SELECT_WB", silk_NLSF_CB2_SELECT_WB),
      Of("silk_NLSF_CB2_iCDF_WB", silk_NLSF_CB2_iCDF_WB),
      Of("silk_NLSF_PRED_WB_Q8", silk_NLSF_PRED_WB_Q8),
      Of("silk_NLSF_DELTA_MIN_WB_Q15", silk_NLSF_DELTA_MIN_WB_Q15),
      Of("silk_gain_iCDF", silk_gain_iCDF),
      Of("silk_delta_gain_iCDF", silk_delta_gain_iCDF),
      Of("silk_pitch_lag_iCDF", silk_pitch_lag_iCDF),
      Of("silk_pitch_delta_iCDF", silk_pitch_delta_iCDF),
      Of("silk_pitch_contour_iCDF", silk_pitch_contour_iCDF),
      Of("silk_pitch_contour_NB_iCDF", silk_pitch_contour_NB_iCDF),
      Of("silk_pitch_contour_10_ms_iCDF", silk_pitch_contour_10_ms_iCDF),
      Of("silk_pitch_contour_10_ms_NB_iCDF", silk_pitch_contour_10_ms_NB_iCDF),
      Of("silk_pulses_per_block_iCDF", silk_pulses_per_block_iCDF),
      Of("silk_rate_levels_iCDF", silk_rate_levels_iCDF),
      Of("silk_shell_code_table0", silk_shell_code_table0),
      Of("silk_shell_code_table1", silk_shell_code_table1),
      Of("silk_shell_code_table2", silk_shell_code_table2),
      Of("silk_shell_code_table3", silk_shell_code_table3),
      Of("silk_shell_code_table_offsets", silk_shell_code_table_offsets),
      Of("silk_sign_iCDF", silk_sign_iCDF),
      Of("silk_LTP_per_index_iCDF", silk_LTP_per_index_iCDF),
      Of("silk_LTP_gain_iCDF_0", silk_LTP_gain_iCDF_0),
      Of("silk_LTP_gain_iCDF_1", silk_LTP_gain_iCDF_1),
      Of("silk_LTP_gain_iCDF_2", silk_LTP_gain_iCDF_2),
      Of("silk_LTP_gain_vq_0", silk_LTP_gain_vq_0),
      Of("silk_LTP_gain_vq_1", silk_LTP_gain_vq_1),
      Of("silk_LTP_gain_vq_2", silk_LTP_gain_vq_2),
      Of("silk_CB_lags_stage2", silk_CB_lags_stage2),
      Of("silk_CB_lags_stage2_10_ms", silk_CB_lags_stage2_10_ms),
      Of("silk_CB_lags_stage3", silk_CB_lags_stage3),
      Of("silk_CB_lags_stage3_10_ms", silk_CB_lags_stage3_10_ms),
      Of("silk_stereo_pred_quant_Q13", silk_stereo_pred_quant_Q13),
      Of("silk_stereo_pred_joint_iCDF", silk_stereo_pred_joint_iCDF),
      Of("silk_LSFCosTab_FIX_Q12", silk_LSFCosTab_FIX_Q12),
      Of("silk_resampler_frac_FIR_12", silk_resampler_frac_FIR_12),
  };
  // Has to stop the test, not just report, because the loop below indexes got by the length of
  // want.
  ASSERT_EQ(std::size(want), std::size(got));
  for (size_t i = 0; i < std::size(want); i++) {
    // Shows rows that have slipped against each other, which would otherwise look like a run of
    // damaged tables.
    EXPECT_EQ(got[i].name, want[i].name);
    // The length is compared apart from the sum, so a dropped or added entry can be told from a
    // changed one.
    EXPECT_EQ(got[i].length, want[i].length) << want[i].name;
    EXPECT_EQ(got[i].sum, want[i].sum) << want[i].name;
  }
}

// Literal values that can be checked by eye. The codebook sizes follow from the vector count and
// the order: 32 * 10 = 320 stage-1 entries for NB/MB, 32 * 16 / 2 = 256 selector bytes for WB, and
// 16 + 1 = 17 spacings.
TEST(SilkTables, PrintedValues) {
  struct Case {
    const char* what;
    // Wide enough for the mix of int, int16_t and size values. The span sizes are cast explicitly
    // because a brace initializer rejects the narrowing from size_t.
    int64_t got, want;
  } cases[] = {
      {"NB/MB vectors", silk_NLSF_CB_NB_MB.nVectors, 32},
      {"WB vectors", silk_NLSF_CB_WB.nVectors, 32},
      {"NB/MB order", silk_NLSF_CB_NB_MB.order, 10},
      {"WB order", silk_NLSF_CB_WB.order, 16},
      {"NB/MB step", silk_NLSF_CB_NB_MB.quantStepSizeQ16, 11796},
      {"WB step", silk_NLSF_CB_WB.quantStepSizeQ16, 9830},
      {"NB/MB stage 1", int64_t(silk_NLSF_CB_NB_MB.cb1.size()), 320},
      {"WB stage 1", int64_t(silk_NLSF_CB_WB.cb1.size()), 512},
      {"NB/MB weights", int64_t(silk_NLSF_CB_NB_MB.cb1Wght.size()), 320},
      {"WB selectors", int64_t(silk_NLSF_CB_WB.ecSel.size()), 256},
      {"WB spacings", int64_t(silk_NLSF_CB_WB.deltaMin.size()), 17},
      {"offset inactive low", silk_Quantization_Offsets_Q10[0][0], 100},
      {"offset inactive high", silk_Quantization_Offsets_Q10[0][1], 240},
      {"offset voiced low", silk_Quantization_Offsets_Q10[1][0], 32},
      {"offset voiced high", silk_Quantization_Offsets_Q10[1][1], 100},
      {"LTP scale 0", silk_LTPScales_table_Q14[0], 15565},
      {"LTP scale 1", silk_LTPScales_table_Q14[1], 12288},
      {"LTP scale 2", silk_LTPScales_table_Q14[2], 8192},
      {"up2 even 0", silk_resampler_up2_hq_0[0], 1746},
      {"up2 even 1", silk_resampler_up2_hq_0[1], 14986},
      {"up2 even 2", silk_resampler_up2_hq_0[2], -26453},
      {"up2 odd 0", silk_resampler_up2_hq_1[0], 6854},
      {"up2 odd 1", silk_resampler_up2_hq_1[1], 25769},
      {"up2 odd 2", silk_resampler_up2_hq_1[2], -9994},
      {"cosine at 0", silk_LSFCosTab_FIX_Q12[0], 8192},
      {"cosine at pi/2", silk_LSFCosTab_FIX_Q12[64], 0},
      {"cosine at pi", silk_LSFCosTab_FIX_Q12[128], -8192},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // Restated in full because the orderings have no checksum above; a change in the header has to
  // be repeated here.
  const uint8_t order16[16] = {0, 15, 8, 7, 4, 11, 12, 3, 2, 13, 10, 5, 6, 9, 14, 1};
  const uint8_t order10[10] = {0, 9, 6, 3, 4, 5, 8, 1, 2, 7};
  EXPECT_TRUE(std::equal(std::begin(order16), std::end(order16), silkNLSF2AOrdering16));
  EXPECT_TRUE(std::equal(std::begin(order10), std::end(order10), silkNLSF2AOrdering10));
}

// Every inverse-CDF table falls and ends in 0, so a symbol walk always stops.
TEST(SilkTables, InverseCDFsEndInZero) {
  // Here group is the length of one distribution, and the table's size must be a multiple of it,
  // or the last round would read past the end of the span.
  auto check = [](std::span<const uint8_t> t, size_t group) {
    for (size_t s = 0; s < t.size(); s += group) {
      EXPECT_EQ(t[s + group - 1], 0);
      // Starts at the second entry of the group, so the closing 0 of one distribution is not
      // compared with the high first value of the next. Equal neighbours pass: they give a symbol
      // of probability zero, which a decoder never returns.
      for (size_t i = s + 1; i < s + group; i++) EXPECT_LE(t[i], t[i - 1]);
    }
  };
  // The stage-1 tables hold two distributions of 32 symbols, one for each half by signal type.
  check(silk_NLSF_CB1_iCDF_NB_MB, 32);
  check(silk_NLSF_CB1_iCDF_WB, 32);
  // Eight residual distributions of nine entries each, 72 in total.
  check(silk_NLSF_CB2_iCDF_NB_MB, 9);
  check(silk_NLSF_CB2_iCDF_WB, 9);
  // Two-dimensional tables are passed as a pointer to the first entry and a total count, here 3
  // rows of 8, as a span of bytes cannot be made from the nested array directly.
  check({&silk_gain_iCDF[0][0], 24}, 8);
  check(silk_delta_gain_iCDF, 41);
  check({&silk_pulses_per_block_iCDF[0][0], 180}, 18);
  check({&silk_rate_levels_iCDF[0][0], 18}, 9);
  // From here the group equals the table's length, so the whole table is a single distribution.
  check(silk_pitch_contour_iCDF, 34);
  check(silk_LTP_gain_iCDF_2, 32);
  check(silk_stereo_pred_joint_iCDF, 25);
}

}  // namespace
}  // namespace sumbra::decode
