// For the tests of each decoder: checks what every caller relies on of a
// Decoder (whole frames, the end of the stream, seeking, closing) on a real
// file. Include it from *_test.cc files only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "core/decode/decode.h"

namespace sumbra::decode::testing {

// Reads to the end in blocks of `frames` frames and returns the values.
inline std::vector<int32_t> ReadAll(Decoder& dec, size_t frames = 4096) {
  const size_t ch = size_t(std::max(dec.Channels(), 1));
  std::vector<int32_t> out, buf(frames * ch);
  for (int guard = 0; guard < (1 << 24); ++guard) {
    ReadResult r = dec.Read(buf);
    EXPECT_EQ(r.n % ch, 0u) << "whole frames only";
    EXPECT_LE(r.n, buf.size());
    out.insert(out.end(), buf.begin(), buf.begin() + long(std::min(r.n, buf.size())));
    if (r.err) {
      EXPECT_TRUE(r.err.SameAs(io::Eof())) << r.err.Text();
      EXPECT_EQ(r.n, 0u) << "frames met before the end come without an error";
      return out;
    }
    if (r.n == 0) {
      ADD_FAILURE() << "a count of 0 without the end of the stream";
      return out;
    }
  }
  ADD_FAILURE() << "no end of the stream";
  return out;
}

// Opens the decoder as often as needed with `open` and checks the contract:
// the format, whole frames within BitsPerSample, Length, the end of the
// stream (and again after it), seeking to a few frames (the values read
// then are those of a reading from the start), seeking at and beyond the
// end, Close twice, and reads and seeks after Close failing.
inline void ExpectDecoderContract(const std::function<Result<std::unique_ptr<Decoder>>()>& open) {
  auto first = open();
  ASSERT_TRUE(first) << first.error().Text();
  Decoder& dec = **first;
  const int ch = dec.Channels();
  const int bits = dec.BitsPerSample();
  ASSERT_GE(ch, 1);
  ASSERT_LE(ch, 8);
  ASSERT_GE(bits, 1);
  ASSERT_LE(bits, 32);
  EXPECT_GT(dec.SampleRate(), 0);

  // Odd block sizes, so that decoders that deliver fewer frames than asked
  // are met halfway through their own blocks.
  std::vector<int32_t> all = ReadAll(dec, 1000);
  const int64_t frames = int64_t(all.size()) / ch;
  if (dec.Length() >= 0) {
    EXPECT_EQ(dec.Length(), frames);
  }
  const int64_t lo = -(int64_t(1) << (bits - 1));
  const int64_t hi = (int64_t(1) << (bits - 1)) - 1;
  EXPECT_TRUE(std::all_of(all.begin(), all.end(), [&](int32_t v) { return v >= lo && v <= hi; }))
      << "values right-justified at " << bits << " bits";
  std::vector<int32_t> buf(64 * size_t(ch));
  ReadResult again = dec.Read(buf);
  EXPECT_EQ(again.n, 0u);
  EXPECT_TRUE(again.err.SameAs(io::Eof())) << "after the end: the end again";

  for (int64_t at : {frames / 2, frames / 3 + 1, int64_t(1), int64_t(0)}) {
    if (at >= frames) continue;
    ASSERT_TRUE(dec.SeekSample(at));
    std::vector<int32_t> rest = ReadAll(dec, 777);
    if (rest.size() != all.size() - size_t(at) * size_t(ch) ||
        !std::equal(rest.begin(), rest.end(), all.begin() + long(at * ch))) {
      ADD_FAILURE() << "a seek lands on the frame asked: frame " << at << " gave "
                    << rest.size() / size_t(ch) << " frames, other than those of a reading "
                    << "from the start";
      break;
    }
  }
  for (int64_t at : {frames, frames + 1000}) {
    ASSERT_TRUE(dec.SeekSample(at)) << "at or beyond the end";
    ReadResult r = dec.Read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(r.err.SameAs(io::Eof()));
  }

  EXPECT_TRUE(dec.Close());
  EXPECT_TRUE(dec.Close()) << "a second Close is no error";
  ReadResult closed = dec.Read(buf);
  EXPECT_EQ(closed.n, 0u);
  EXPECT_TRUE(closed.err) << "Read after Close fails";
  EXPECT_FALSE(dec.SeekSample(0)) << "SeekSample after Close fails";
}

}  // namespace sumbra::decode::testing
