/*
 * Checks how derive_audio_visualization_ranges turns scored segments, a duration and a stride into
 * time ranges. The table test uses slots to build segments that each fill one stride, so a case is
 * just a list of confidences. The second test passes overlapping segments, where the score of a
 * slot has to be averaged first.
 */
#include "zembrel/cpu/visualize_audio.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "support/audio_fixtures.h"

namespace zembrel {
namespace {

using testing::segment;

// One-slot segments at the given confidences, slot i covering [i, i + 1) x stride.
std::vector<AudioSegment> slots(const std::vector<float>& confidences, float stride) {
  std::vector<AudioSegment> out;
  for (std::size_t i = 0; i < confidences.size(); ++i)
    out.push_back(segment(static_cast<float>(i) * stride, static_cast<float>(i + 1) * stride, confidences[i]));
  return out;
}

using Span = std::pair<float, float>;

TEST(AudioVisualizationRanges, MergeSlotsAtNineTenthsAcrossAOneSlotHole) {
  // In the short-slot case, slots 0 and 2 join across slot 1 into 0 to 0.9 s. Slots 3 and 4 then
  // leave a 0.6 s hole, so slot 5 stands alone from 1.5 to 1.8 s.
  struct Case {
    const char* name;
    std::vector<float> confidences;
    float stride;
    std::vector<Span> expected;
  } cases[] = {
      // Slot 4 below 0.9: slot 5 starts 1 s after the range's end, within the gap of 1.001 s.
      {"one hole bridged", {0.1f, 0.1f, 0.1f, 0.95f, 0.5f, 0.92f, 0.1f}, 1.0f, {{3.0f, 6.0f}}},
      {"two holes split", {0.1f, 0.1f, 0.1f, 0.95f, 0.5f, 0.5f, 0.92f}, 1.0f, {{3.0f, 4.0f}, {6.0f, 7.0f}}},
      {"exactly 0.9 is kept", {0.9f, 0.9f}, 1.0f, {{0.0f, 2.0f}}},
      {"nothing reaches 0.9", {0.89f, 0.5f}, 1.0f, {}},
      {"short slots", {0.95f, 0.2f, 0.95f, 0.2f, 0.2f, 0.99f}, 0.3f, {{0.0f, 0.9f}, {1.5f, 1.8f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const float duration = static_cast<float>(c.confidences.size()) * c.stride;
    const auto ranges = derive_audio_visualization_ranges(slots(c.confidences, c.stride), duration, c.stride);
    std::vector<Span> got;
    for (const AudioRange& r : ranges) {
      got.emplace_back(r.start_time_s, r.end_time_s);
      EXPECT_FALSE(r.label.has_value());
    }
    // Fatal because the loop below indexes expected by the size of got.
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_FLOAT_EQ(got[i].first, c.expected[i].first);
      EXPECT_FLOAT_EQ(got[i].second, c.expected[i].second);
    }
  }
}

TEST(AudioVisualizationRanges, UseSlotMeansAndTheStrongestSlotAsTheScore) {
  // Windows of 1.0 and 0.8 over slot 0 average to 0.9; slot 1 is 0.8 alone, slot 2 empty.
  const std::vector<AudioSegment> segments = {segment(0.0f, 1.0f, 1.0f), segment(0.0f, 2.0f, 0.8f),
                                              segment(3.0f, 4.0f, 0.93f), segment(4.0f, 5.0f, 0.97f)};
  // The segments at 3 s and 4 s touch and form one range, scored by the higher 0.97 and not by
  // their mean of 0.95.
  const auto ranges = derive_audio_visualization_ranges(segments, 5.0f, 1.0f);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_FLOAT_EQ(ranges[0].confidence, 0.9f);
  EXPECT_FLOAT_EQ(ranges[0].end_time_s, 1.0f);
  EXPECT_FLOAT_EQ(ranges[1].start_time_s, 3.0f);
  EXPECT_FLOAT_EQ(ranges[1].end_time_s, 5.0f);
  EXPECT_FLOAT_EQ(ranges[1].confidence, 0.97f);
  // A stride that is not a number yields no ranges, even for segments that otherwise produce two.
  EXPECT_TRUE(derive_audio_visualization_ranges(segments, 5.0f, std::numeric_limits<float>::quiet_NaN()).empty());
}

}  // namespace
}  // namespace zembrel
