// Constant data of the SILK layer of the Opus decoder: the codebooks and
// inverse-CDF tables of RFC 6716 section 4.2, the LSF cosine table and the
// resampler's interpolation filter. The figures live in silk_tables.cc.
#pragma once

#include <cstdint>
#include <span>

namespace sumbra::decode {

// A two-stage NLSF codebook (RFC 6716 section 4.2.7.5).
struct silkNLSFCB {
  // Both codebooks have 32 vectors; the order is 10 for NB/MB and 16 for WB.
  int nVectors;
  int order;
  // Residual step in Q16: 11796 is about 0.18 for NB/MB and 9830 about 0.15 for WB.
  int quantStepSizeQ16;
  std::span<const uint8_t> cb1;       // nVectors x order stage-1 vectors, Q8
  std::span<const uint8_t> cb1ICDF;   // two halves by signal type
  std::span<const int16_t> cb1Wght;   // Q9 weights of the stage-1 vectors
  std::span<const uint8_t> pred;      // predictor weights, Q8
  std::span<const uint8_t> ecSel;     // entropy-table selectors, two per byte
  std::span<const uint8_t> ecICDF;    // residual iCDFs, 9 entries each
  std::span<const int16_t> deltaMin;  // order + 1 minimum spacings, Q15
};

extern const silkNLSFCB silk_NLSF_CB_NB_MB;
extern const silkNLSFCB silk_NLSF_CB_WB;

// NB/MB arrays: 32 vectors of 10 entries. The selectors pack two coefficients per byte, giving 32
// * 5 = 160, and the predictor holds two sets of order - 1 = 9 weights.
extern const uint8_t silk_NLSF_CB1_NB_MB_Q8[320];
extern const int16_t silk_NLSF_CB1_Wght_Q9[320];
extern const uint8_t silk_NLSF_CB1_iCDF_NB_MB[64];
extern const uint8_t silk_NLSF_CB2_SELECT_NB_MB[160];
extern const uint8_t silk_NLSF_CB2_iCDF_NB_MB[72];
extern const uint8_t silk_NLSF_PRED_NB_MB_Q8[18];
extern const int16_t silk_NLSF_DELTA_MIN_NB_MB_Q15[11];
// The same layout at order 16: 32 * 16 = 512 entries, 32 * 8 = 256 selector bytes, 2 * 15 = 30
// predictor weights and 17 spacings.
extern const uint8_t silk_NLSF_CB1_WB_Q8[512];
extern const int16_t silk_NLSF_CB1_WB_Wght_Q9[512];
extern const uint8_t silk_NLSF_CB1_iCDF_WB[64];
extern const uint8_t silk_NLSF_CB2_SELECT_WB[256];
extern const uint8_t silk_NLSF_CB2_iCDF_WB[72];
extern const uint8_t silk_NLSF_PRED_WB_Q8[30];
extern const int16_t silk_NLSF_DELTA_MIN_WB_Q15[17];

extern const uint8_t silk_gain_iCDF[3][8];
extern const uint8_t silk_delta_gain_iCDF[41];
extern const uint8_t silk_pitch_lag_iCDF[32];
extern const uint8_t silk_pitch_delta_iCDF[21];
// The lengths of the four contour tables, 34, 11, 12 and 3, must match the columns of the lag
// codebooks below, since the decoded symbol picks a column there.
extern const uint8_t silk_pitch_contour_iCDF[34];
extern const uint8_t silk_pitch_contour_NB_iCDF[11];
extern const uint8_t silk_pitch_contour_10_ms_iCDF[12];
extern const uint8_t silk_pitch_contour_10_ms_NB_iCDF[3];
extern const uint8_t silk_pulses_per_block_iCDF[10][18];
extern const uint8_t silk_rate_levels_iCDF[2][9];
// A count of k pulses has k + 1 possible splits, so the rows for 1 to 16 pulses take 2 + 3 + ... +
// 17 = 152 entries; the offsets table gives the start of each row.
extern const uint8_t silk_shell_code_table0[152];
extern const uint8_t silk_shell_code_table1[152];
extern const uint8_t silk_shell_code_table2[152];
extern const uint8_t silk_shell_code_table3[152];
extern const uint8_t silk_shell_code_table_offsets[17];
extern const uint8_t silk_sign_iCDF[42];
extern const uint8_t silk_LTP_per_index_iCDF[3];
extern const uint8_t silk_LTP_gain_iCDF_0[8];
extern const uint8_t silk_LTP_gain_iCDF_1[16];
extern const uint8_t silk_LTP_gain_iCDF_2[32];
extern const std::span<const uint8_t> silk_LTP_gain_iCDF_ptrs[3];
// Five Q7 taps per filter, with 8, 16 or 32 filters to match the three gain iCDFs above.
extern const int8_t silk_LTP_gain_vq_0[8 * 5];
extern const int8_t silk_LTP_gain_vq_1[16 * 5];
extern const int8_t silk_LTP_gain_vq_2[32 * 5];
extern const std::span<const int8_t> silk_LTP_vq_ptrs_Q7[3];
// One row per subframe and one column per contour: four rows for 20 ms, two for 10 ms.
extern const int8_t silk_CB_lags_stage2[4][11];
extern const int8_t silk_CB_lags_stage2_10_ms[2][3];
extern const int8_t silk_CB_lags_stage3[4][34];
extern const int8_t silk_CB_lags_stage3_10_ms[2][12];
extern const int16_t silk_stereo_pred_quant_Q13[16];
extern const uint8_t silk_stereo_pred_joint_iCDF[25];
// 128 intervals from 0 to pi with both ends stored. The entries are twice the cosine in Q12, so
// the first is 8192.
extern const int16_t silk_LSFCosTab_FIX_Q12[129];
// Half of each 8-tap filter; the other half is row 11 - phase read backwards.
extern const int16_t silk_resampler_frac_FIR_12[12][4];

// Small tables, stated where they are used.
inline constexpr uint8_t silk_stereo_only_code_mid_iCDF[2] = {64, 0};
// The iCDFs are scaled to 256, so the first symbol here has probability (256 - 203) / 256. Two
// frames have three patterns with a flag set, three frames have seven.
inline constexpr uint8_t silk_LBRR_flags_2_iCDF[3] = {203, 150, 0};
inline constexpr uint8_t silk_LBRR_flags_3_iCDF[7] = {215, 195, 166, 125, 110, 82, 0};
inline constexpr uint8_t silk_lsb_iCDF[2] = {120, 0};
inline constexpr uint8_t silk_LTPscale_iCDF[3] = {128, 64, 0};
inline constexpr uint8_t silk_type_offset_VAD_iCDF[4] = {232, 158, 10, 0};
inline constexpr uint8_t silk_type_offset_no_VAD_iCDF[2] = {230, 0};
inline constexpr uint8_t silk_NLSF_interpolation_factor_iCDF[5] = {243, 221, 192, 181, 0};
inline constexpr uint8_t silk_NLSF_EXT_iCDF[7] = {100, 40, 16, 7, 3, 1, 0};
inline constexpr uint8_t silk_uniform3_iCDF[3] = {171, 85, 0};
inline constexpr uint8_t silk_uniform4_iCDF[4] = {192, 128, 64, 0};
inline constexpr uint8_t silk_uniform5_iCDF[5] = {205, 154, 102, 51, 0};
inline constexpr uint8_t silk_uniform6_iCDF[6] = {213, 171, 128, 85, 43, 0};
inline constexpr uint8_t silk_uniform8_iCDF[8] = {224, 192, 160, 128, 96, 64, 32, 0};
// First index 1 for voiced frames, second index 1 for the high offset.
inline constexpr int16_t silk_Quantization_Offsets_Q10[2][2] = {{100, 240}, {32, 100}};
// About 0.95, 0.75 and 0.5 in Q14.
inline constexpr int16_t silk_LTPScales_table_Q14[3] = {15565, 12288, 8192};
// The third coefficient is stored minus 65536 because 39083 does not fit in int16_t; up2HQ adds
// the input back through silkSMLAWB.
inline constexpr int16_t silk_resampler_up2_hq_0[3] = {1746, 14986, -26453};
inline constexpr int16_t silk_resampler_up2_hq_1[3] = {6854, 25769, -9994};
// Where NLSF2A places the cosine of the k-th NLSF.
inline constexpr uint8_t silkNLSF2AOrdering16[16] = {0, 15, 8,  7, 4, 11, 12, 3,
                                                     2, 13, 10, 5, 6, 9,  14, 1};
// A permutation of 0 to 9, as the one above is of 0 to 15, so that no cosine is lost or
// overwritten.
inline constexpr uint8_t silkNLSF2AOrdering10[10] = {0, 9, 6, 3, 4, 5, 8, 1, 2, 7};

}  // namespace sumbra::decode
