// The common frame grid of an audio frame ensemble: window frame maps are added at their start
// frames, averaged per frame, combined across models and turned into one-frame segments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zembrel/types/manifest_postprocess.h"
#include "zembrel/types/result.h"
#include "zembrel/types/types.h"

namespace zembrel {

// frames × classes values, frame-major: frame t, class c at t × classes + c.
using FrameMap = std::vector<float>;

// (auxiliary class, primary class): the auxiliary class that feeds a primary class.
using MergePair = std::pair<std::size_t, std::size_t>;

// The accumulator of one model over one recording; sums and weights in double precision.
class FrameGrid {
 public:
  static Result<FrameGrid> new_from_samples(std::uint64_t n_samples, std::uint32_t sample_rate,
                                            std::uint64_t class_count, float frame_rate_hz);
  static Result<FrameGrid> with_frame_count(std::uint64_t n_frames, std::uint64_t class_count, float frame_rate_hz);

  // Half to even; NaN, infinities and magnitudes above 2^63 are refused.
  static Result<std::int64_t> round_ties_even_i64(double position);
  static Result<std::uint64_t> round_ties_even_usize(double count);

  // Adds one window's frame map (frames_per_window × class_count values) from `start_frame` on;
  // frames outside the grid are dropped. A refused window leaves the grid unchanged.
  Result<void> accumulate(std::int64_t start_frame, std::span<const float> window_map,
                          std::uint64_t frames_per_window);
  // Each frame's mean over the windows that covered it (0 where none did).
  FrameMap finish() &&;

  std::uint64_t n_frames() const noexcept { return n_frames_; }
  std::uint64_t class_count() const noexcept { return class_count_; }
  float frame_rate_hz() const noexcept { return frame_rate_hz_; }

 private:
  FrameGrid(std::uint64_t n_frames, std::uint64_t class_count, float frame_rate_hz)
      : sums_(n_frames * class_count, 0.0), weights_(n_frames, 0.0), n_frames_(n_frames),
        class_count_(class_count), frame_rate_hz_(frame_rate_hz) {}

  std::vector<double> sums_;
  std::vector<double> weights_;
  std::uint64_t n_frames_;
  std::uint64_t class_count_;
  float frame_rate_hz_;
};

// The plain mean of the member maps, each n_frames × class_count values.
Result<FrameMap> mean_member_grids(std::span<const FrameMap> maps, std::uint64_t n_frames, std::uint64_t class_count);

// For each pair and each frame both maps have, the primary value becomes the larger of the two,
// NaN ignored.
Result<void> merge_frame_map_max(FrameMap& primary, std::uint64_t primary_classes, std::span<const float> auxiliary,
                                 std::uint64_t auxiliary_classes, std::span<const MergePair> pairs);

// One segment per frame whose classes pass the threshold, in frame order; frames are never joined.
Result<std::vector<AudioSegment>> frame_map_to_segments(std::span<const float> map, std::uint64_t class_count,
                                                        std::span<const std::string> labels,
                                                        MultiLabelActivation activation, std::uint64_t max_classes,
                                                        float frame_rate_hz, float threshold);

}  // namespace zembrel
