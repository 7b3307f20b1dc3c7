/*
 * Tests the arithmetic that combines overlapping windows of per-frame class values into one grid.
 * A FrameGrid is sized from a sample count or a frame count, accumulate adds windows at signed
 * start frames, and finish consumes the grid and returns the means. Finished maps can then be
 * averaged across members or merged with an auxiliary map by maximum. Error texts are compared in
 * full, so changing a message means changing these tests.
 */
#include "zembrel/core/frame_grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zembrel {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Exact halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. The double 2^63 is one more
// than the largest int64, yet it is accepted and saturates to that maximum; 1.5 * 2^63 is refused.
TEST(FrameGrid, RoundsFramePositionsHalfToEven) {
  const struct {
    double position;
    std::int64_t frame;
  } cases[] = {{2.5, 2}, {3.5, 4}, {-2.5, -2}, {-3.5, -4}, {0.4999, 0}, {0.5001, 1}, {-0.5, 0}, {7.0, 7},
               {9223372036854775808.0, std::numeric_limits<std::int64_t>::max()},
               {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    Result<std::int64_t> frame = FrameGrid::round_ties_even_i64(c.position);
    ASSERT_TRUE(frame) << frame.error().message();
    EXPECT_EQ(*frame, c.frame);
  }
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  for (double refused : {std::nan(""), kInfinity, -kInfinity, 1.5 * 9223372036854775808.0}) {
    Result<std::int64_t> frame = FrameGrid::round_ties_even_i64(refused);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().message(), "Audio preprocessing error: frame index is non-finite or outside i64 range");
  }
  // -0.6 rounds to -1, which an unsigned count can't hold.
  Result<std::uint64_t> negative = FrameGrid::round_ties_even_usize(-0.6);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), "Audio preprocessing error: frame count is negative or outside usize range");
}

TEST(FrameGrid, FrameCountsComeFromSamplesAtTheFrameRate) {
  // The count is samples / rate * frame_rate, rounded half to even: 250 samples give 2.5 and so 2
  // frames, 350 give 3.5 and so 4. The 40-sample case rounds 0.4 down to 0, and a grid without
  // frames is still valid.
  const struct {
    std::uint64_t samples;
    std::uint32_t rate;
    float frame_rate;
    std::uint64_t frames;
  } cases[] = {{48000, 16000, 100.0f, 300}, {1005, 1000, 10.0f, 10}, {250, 1000, 10.0f, 2},
               {350, 1000, 10.0f, 4},       {40, 1000, 10.0f, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    Result<FrameGrid> grid = FrameGrid::new_from_samples(c.samples, c.rate, 3, c.frame_rate);
    ASSERT_TRUE(grid) << grid.error().message();
    EXPECT_EQ(grid->n_frames(), c.frames);
  }
  // Any finite positive frame rate is accepted, even the smallest denormal.
  EXPECT_TRUE(FrameGrid::new_from_samples(10, 1000, 1, std::numeric_limits<float>::denorm_min()));

  const struct {
    std::uint32_t rate;
    std::uint64_t classes;
    float frame_rate;
    const char* message;
  } refusals[] = {
      {0, 1, 10.0f, "Audio preprocessing error: sample_rate must be greater than 0"},
      {1000, 1, 0.0f, "Invalid audio frame ensemble manifest: frame_rate_hz must be finite and positive"},
      {1000, 1, -1.0f, "Invalid audio frame ensemble manifest: frame_rate_hz must be finite and positive"},
      {1000, 1, kNaN, "Invalid audio frame ensemble manifest: frame_rate_hz must be finite and positive"},
      {1000, 1, INFINITY, "Invalid audio frame ensemble manifest: frame_rate_hz must be finite and positive"},
      {1000, 0, 10.0f, "Invalid audio frame ensemble manifest: frame grid class_count must be greater than 0"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.message);
    Result<FrameGrid> grid = FrameGrid::new_from_samples(1000, c.rate, c.classes, c.frame_rate);
    ASSERT_FALSE(grid);
    EXPECT_EQ(grid.error().message(), c.message);
  }
  // The grid holds frames times classes values, so the product must be checked for overflow before
  // it is used as a size.
  Result<FrameGrid> huge = FrameGrid::with_frame_count(std::numeric_limits<std::uint64_t>::max(), 2, 1.0f);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "Audio preprocessing error: frame-grid value count overflowed usize");
}

// A 10-frame grid of one class; each window is 5 frames whose values are 1..5.
TEST(FrameGrid, WindowsAddOnlyTheirFramesInsideTheGridAndFinishAsMeans) {
  const std::vector<float> ramp = {1, 2, 3, 4, 5};
  // Starting at -2, the first two window frames fall off, so grid frame 0 receives 3. Starting at
  // 8, only 1 and 2 fit. Frames that no window covers finish as 0. The huge start checks that
  // computing the window's end doesn't overflow.
  const struct {
    const char* name;
    std::int64_t start;
    std::vector<float> finished;
  } cases[] = {
      {"starting before the grid", -2, {3, 4, 5, 0, 0, 0, 0, 0, 0, 0}},
      {"wholly before the grid", -5, std::vector<float>(10, 0.0f)},
      {"at the grid's end", 10, std::vector<float>(10, 0.0f)},
      {"reaching past the end", 8, {0, 0, 0, 0, 0, 0, 0, 0, 1, 2}},
      {"a huge start", std::numeric_limits<std::int64_t>::max(), std::vector<float>(10, 0.0f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own grid because finish is called on an rvalue and uses the grid up.
    Result<FrameGrid> grid = FrameGrid::with_frame_count(10, 1, 10.0f);
    ASSERT_TRUE(grid);
    ASSERT_TRUE(grid->accumulate(c.start, ramp, 5));
    EXPECT_EQ(std::move(*grid).finish(), c.finished);
  }

  // Each frame is divided by the number of windows that covered it: frame 0 gets (0.2 + 0.6) / 2 =
  // 0.4 and (1.0 + 0.0) / 2 = 0.5, frame 1 keeps its single window's values, and frame 2 stays 0.
  Result<FrameGrid> grid = FrameGrid::with_frame_count(3, 2, 10.0f);
  ASSERT_TRUE(grid->accumulate(0, std::vector<float>{0.2f, 1.0f, 0.5f, 0.5f}, 2));
  ASSERT_TRUE(grid->accumulate(0, std::vector<float>{0.6f, 0.0f}, 1));
  const FrameMap map = std::move(*grid).finish();
  EXPECT_EQ(map, (FrameMap{0.4f, 0.5f, 0.5f, 0.5f, 0.0f, 0.0f}));
}

TEST(FrameGrid, RefusedWindowsLeaveTheGridUnchanged) {
  Result<FrameGrid> grid = FrameGrid::with_frame_count(4, 2, 10.0f);
  Result<void> short_map = grid->accumulate(0, std::vector<float>{1, 1, 1}, 2);
  ASSERT_FALSE(short_map);
  EXPECT_EQ(short_map.error().message(),
            "Audio preprocessing error: member frame map has 3 values, expected 2 \xc3\x97 2 = 4");
  // The NaN is the last value, so the whole window has to be checked before anything is added;
  // otherwise the ones before it would show up in the final comparison.
  Result<void> with_nan = grid->accumulate(0, std::vector<float>{1, 1, 1, kNaN}, 2);
  ASSERT_FALSE(with_nan);
  EXPECT_EQ(with_nan.error().message(), "ONNX Runtime error: audio ensemble member returned non-finite probabilities");
  // The expected size, 2^64 - 1 frames times 2 classes, overflows and must be reported as such
  // before it is compared with the map's length.
  Result<void> overflow = grid->accumulate(0, std::vector<float>{}, std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "Audio preprocessing error: member frame-map value count overflowed usize");
  EXPECT_EQ(std::move(*grid).finish(), FrameMap(8, 0.0f));
}

TEST(FrameGrid, MembersAverageInListOrder) {
  const FrameMap a = {0.1f, 0.7f, 0.3f, 1.0f};
  Result<FrameMap> alone = mean_member_grids(std::vector<FrameMap>{a}, 2, 2);
  ASSERT_TRUE(alone);
  EXPECT_EQ(*alone, a);

  const FrameMap b = {0.3f, 0.2f, 0.3f, 0.0f};
  const FrameMap c = {0.2f, 0.4f, 0.9f, 0.5f};
  Result<FrameMap> mean = mean_member_grids(std::vector<FrameMap>{a, b, c}, 2, 2);
  ASSERT_TRUE(mean);
  // Float addition depends on order, so this exact comparison holds only if members are summed in
  // list order and divided once at the end.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*mean)[i], (a[i] + b[i] + c[i]) / 3.0f) << i;

  // Without members there is nothing to divide by, so an empty list is an error.
  Result<FrameMap> none = mean_member_grids({}, 2, 2);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "Invalid audio frame ensemble manifest: audio frame ensemble produced no contributing member grids");
  Result<FrameMap> short_map = mean_member_grids(std::vector<FrameMap>{a, {0.0f}}, 2, 2);
  ASSERT_FALSE(short_map);
  EXPECT_EQ(short_map.error().message(), "Audio preprocessing error: member grid has 1 values, expected 4");
}

TEST(FrameGrid, TheAuxiliaryMapMergesByMaximumIgnoringNaN) {
  // Three primary frames of two classes; the auxiliary map has two frames of one class.
  FrameMap primary = {0.1f, 0.9f, kNaN, 0.2f, 0.3f, 0.3f};
  const FrameMap auxiliary = {0.5f, 0.4f};
  // Each pair is {from, to}, so auxiliary class 0 feeds both primary classes. In frame 0, 0.5
  // beats 0.1 but not 0.9; in frame 1, 0.4 replaces both the NaN and 0.2. Frame 2 has no auxiliary
  // counterpart and stays as it was.
  ASSERT_TRUE(merge_frame_map_max(primary, 2, auxiliary, 1, std::vector<MergePair>{{0, 0}, {0, 1}}));
  EXPECT_EQ(primary, (FrameMap{0.5f, 0.9f, 0.4f, 0.4f, 0.3f, 0.3f}));

  // A NaN on the auxiliary side must not displace a valid value either.
  FrameMap keeps = {0.25f};
  ASSERT_TRUE(merge_frame_map_max(keeps, 1, std::vector<float>{kNaN}, 1, std::vector<MergePair>{{0, 0}}));
  EXPECT_EQ(keeps, FrameMap{0.25f});

  FrameMap five(5, 0.0f);
  Result<void> out_of_range =
      merge_frame_map_max(five, 5, std::vector<float>(3, 0.0f), 3, std::vector<MergePair>{{3, 0}});
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().message(),
            "Invalid audio frame ensemble manifest: auxiliary merge index out of range: from=3/3, to=0/5");
  // Five values don't divide into frames of two classes, which is refused even when there are no
  // pairs to merge.
  Result<void> ragged = merge_frame_map_max(five, 2, std::vector<float>(3, 0.0f), 3, {});
  ASSERT_FALSE(ragged);
  EXPECT_EQ(ragged.error().message(), "Audio preprocessing error: invalid frame-map dimensions for auxiliary merge");
}

}  // namespace
}  // namespace zembrel
