/*
 * Checks the arithmetic that cuts a recording into windows: settings in seconds become sample
 * counts, the counts become window offsets, and each window becomes a time range. The tests cover
 * the short last window, rounding to whole samples, and the order and wording of refused settings.
 * The saturating rounding helper is tested on its own at the end.
 */
#include "zembrel/core/audio_window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zembrel {
namespace {

TEST(ComputeSegmentOffsets, StopsAtTheFirstWindowThatReachesTheEnd) {
  struct Case {
    std::size_t total, window, stride;
    std::vector<std::size_t> offsets;
  };
  // A further window needs two things: the one before stops short of the end, and the new offset
  // lies inside the recording. For 11/4/3 the window at 6 ends at 10, so 9 is added; for 10/2/5
  // the window at 5 ends at 7, but the next offset, 10, is already the end.
  const Case cases[] = {
      {11, 4, 3, {0, 3, 6, 9}},  // the last window holds 2 samples and 2 zeros
      {10, 4, 3, {0, 3, 6}},     // the window at 6 ends exactly at the end
      {3, 4, 3, {0}},            // shorter than one window
      {0, 4, 3, {}},
      {10, 2, 5, {0, 5}},        // gaps between windows: the next one would start at the end
      {12, 2, 5, {0, 5, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + "/" + std::to_string(c.window) + "/" + std::to_string(c.stride));
    EXPECT_EQ(compute_segment_offsets(c.total, c.window, c.stride), c.offsets);
  }
}

TEST(SegmentTimeRange, EndsAtTheRecordingNotThePaddedWindow) {
  EXPECT_EQ(segment_time_range(0, 16000, 40000, 16000), (std::pair{0.0f, 1.0f}));
  // The window would run to 48000, but the recording ends at 40000, which is 2.5 s at 16 kHz.
  EXPECT_EQ(segment_time_range(32000, 16000, 40000, 16000), (std::pair{2.0f, 2.5f}));
  EXPECT_EQ(segment_time_range(0, std::numeric_limits<std::size_t>::max(), 8000, 16000), (std::pair{0.0f, 0.5f}));
}

TEST(ValidateAudioWindowParams, ConvertsSecondsToRoundedSampleCounts) {
  auto ok = validate_audio_window_params(16000, 512, 1.0f, 0.3f, 0.5f);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->window, 16000u);
  EXPECT_EQ(ok->stride, 4800u);
  // 0.00003125 s at 16 kHz is half a sample: rounded away from zero.
  auto half = validate_audio_window_params(16000, 2, 0.5f, 0.00003125f, 0.0f);
  // An n_fft of 2 and a threshold of 0 are the lowest values accepted, and a stride of 1 sample is
  // the smallest that is not refused as 0 samples.
  ASSERT_TRUE(half.ok());
  EXPECT_EQ(half->stride, 1u);
}

TEST(ValidateAudioWindowParams, RefusesInOrderWithItsTexts) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::uint32_t rate, n_fft;
    float window, stride, threshold;
    const char* text;
  };
  // The first two rows are bad in several fields, so they show that the rate is checked before
  // n_fft and n_fft before the seconds. The finite 3e38 passes the first check on the duration,
  // but times 16000 it overflows float to infinity. 1e-38 s is positive yet rounds to 0 samples,
  // and 0.01 s gives 160 samples, fewer than the 512 of n_fft.
  const Case cases[] = {
      {0, 1, nan, nan, nan, "audio sample_rate must be greater than 0"},
      {16000, 1, nan, nan, nan, "audio n_fft must be at least 2, got 1"},
      {16000, 512, -0.0f, 0.3f, 0.5f, "segment_duration_s must be finite and > 0, got -0"},
      {16000, 512, inf, 0.3f, 0.5f, "segment_duration_s must be finite and > 0, got inf"},
      {16000, 512, 1.0f, nan, 0.5f, "stride_s must be finite and > 0, got NaN"},
      {16000, 512, 1.0f, 0.3f, 1.5f, "confidence_threshold must be finite and in [0,1], got 1.5"},
      {16000, 512, 3e38f, 0.3f, 0.5f, "segment_duration_s * sample_rate must produce a finite sample count, got inf"},
      {16000, 512, 1.0f, 1e-38f, 0.5f, "segment stride results in 0 samples"},
      {16000, 512, 1e-38f, 0.3f, 0.5f, "segment duration results in 0 samples"},
      {16000, 512, 0.01f, 0.3f, 0.5f,
       "segment_samples (160) must be >= n_fft (512) \xe2\x80\x94 adjust segment_duration_s or n_fft in the audio manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto checked = validate_audio_window_params(c.rate, c.n_fft, c.window, c.stride, c.threshold);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().message(), std::string("Invalid manifest: ") + c.text);
  }
}

TEST(RoundToU64Saturating, RoundsHalfAwayAndClampsTheEnds) {
  // 2.5 separates rounding half away from zero, which gives 3, from rounding half to even, which
  // would give 2. Negative values and NaN become 0 and 1e30 becomes the maximum, because
  // converting such floats directly to an unsigned integer is undefined behaviour.
  EXPECT_EQ(round_to_u64_saturating(0.64f), 1u);
  EXPECT_EQ(round_to_u64_saturating(0.16f), 0u);
  EXPECT_EQ(round_to_u64_saturating(2.5f), 3u);
  EXPECT_EQ(round_to_u64_saturating(-3.0f), 0u);
  EXPECT_EQ(round_to_u64_saturating(std::nanf("")), 0u);
  EXPECT_EQ(round_to_u64_saturating(1e30f), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace zembrel
