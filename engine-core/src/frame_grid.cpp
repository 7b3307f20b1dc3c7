/*
 * Places per-class scores from overlapping audio windows on one timeline of frames, averages them
 * and turns the result into timed segments. A grid is created from a sample count or a frame
 * count, takes windows through accumulate, and is consumed by finish, which yields a flat map.
 * Such maps can then be averaged across ensemble members, merged with an auxiliary map by maximum,
 * and converted to segments. All maps are laid out frame by frame, with class c of frame t at t *
 * class_count + c.
 */
#include "zembrel/core/frame_grid.h"

#include "zembrel/core/audio_postprocess.h"

#include <algorithm>
#include <cmath>
#include <limits>


namespace zembrel {
namespace {

// 2^63 is exact as a double, whereas the largest int64 is not and would round up to it.
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

Error preprocess_error(std::string_view text) { return Error::of(ErrorKind::AudioPreprocess, text); }
Error ensemble_error(std::string_view text) { return Error::of(ErrorKind::InvalidAudioEnsembleManifest, text); }

// Returns true on overflow; product then holds the wrapped value and must not be used.
bool product_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& product) {
  return __builtin_mul_overflow(a, b, &product);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // A sum can only overflow when both operands have the same sign, so the sign of b tells which
  // end was passed.
  return b > 0 ? kI64Max : kI64Min;
}

std::int64_t saturating_i64(std::uint64_t value) {
  return value > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(value);
}

}  // namespace

// Halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2. The range test has
// to come before the cast, because converting NaN or an out-of-range double to an integer is
// undefined.
Result<std::int64_t> FrameGrid::round_ties_even_i64(double position) {
  if (!std::isfinite(position) || std::fabs(position) > kTwoPow63)
    return preprocess_error("frame index is non-finite or outside i64 range");
  const double floor = std::floor(position);
  const double fraction = position - floor;
  double rounded = floor;
  // For an odd negative floor fmod gives -1, so the test is against 0 and not 1.
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(floor, 2.0) != 0.0)) rounded = floor + 1.0;
  // 2^63 itself passes the range test and saturates.
  if (rounded >= kTwoPow63) return kI64Max;
  return static_cast<std::int64_t>(rounded);
}

Result<std::uint64_t> FrameGrid::round_ties_even_usize(double count) {
  ZEMBREL_ASSIGN(std::int64_t rounded, round_ties_even_i64(count));
  // The sign is tested after rounding, so -0.4 passes as 0 while -0.6 becomes -1 and fails.
  if (rounded < 0) return preprocess_error("frame count is negative or outside usize range");
  return static_cast<std::uint64_t>(rounded);
}

Result<FrameGrid> FrameGrid::new_from_samples(std::uint64_t n_samples, std::uint32_t sample_rate,
                                              std::uint64_t class_count, float frame_rate_hz) {
  if (sample_rate == 0) return preprocess_error("sample_rate must be greater than 0");
  if (!std::isfinite(frame_rate_hz) || !(frame_rate_hz > 0.0f))
    return ensemble_error("frame_rate_hz must be finite and positive");
  // For example, 40000 samples at 16000 Hz and 50 frames per second make 125 frames. Very short
  // input can round to 0 frames: 80 samples at 16000 Hz and 100 frames per second give 0.5, which
  // rounds to 0.
  const double frames = static_cast<double>(n_samples) * static_cast<double>(frame_rate_hz) /
                        static_cast<double>(sample_rate);
  ZEMBREL_ASSIGN(std::uint64_t n_frames, round_ties_even_usize(frames));
  return with_frame_count(n_frames, class_count, frame_rate_hz);
}

Result<FrameGrid> FrameGrid::with_frame_count(std::uint64_t n_frames, std::uint64_t class_count,
                                              float frame_rate_hz) {
  if (class_count == 0) return ensemble_error("frame grid class_count must be greater than 0");
  std::uint64_t values = 0;
  // accumulate and finish compute frame * class_count_ + c without a check and rely on this
  // product fitting.
  if (product_overflows(n_frames, class_count, values))
    return preprocess_error("frame-grid value count overflowed usize");
  return FrameGrid(n_frames, class_count, frame_rate_hz);
}

// Adds one window whose first frame lies at start_frame, which may be negative or past the end;
// only the part inside the grid counts. All checks run before the first write, so an error leaves
// the grid unchanged.
Result<void> FrameGrid::accumulate(std::int64_t start_frame, std::span<const float> window_map,
                                   std::uint64_t frames_per_window) {
  std::uint64_t expected = 0;
  if (product_overflows(frames_per_window, class_count_, expected))
    return preprocess_error("member frame-map value count overflowed usize");
  if (window_map.size() != expected)
    return preprocess_error("member frame map has " + std::to_string(window_map.size()) + " values, expected " +
                            std::to_string(frames_per_window) + " \xc3\x97 " + std::to_string(class_count_) + " = " +
                            std::to_string(expected));
  // A single NaN or infinity would stay in a frame's running sum and spoil its mean for good.
  if (!std::all_of(window_map.begin(), window_map.end(), [](float v) { return std::isfinite(v); }))
    return ort_error("audio ensemble member returned non-finite probabilities");

  // Saturating keeps a start near the int64 limit from wrapping to a negative end. With start -3,
  // 10 window frames and a grid of 100, the end is 7, so grid frames 0 to 6 take window frames 3
  // to 9.
  const std::int64_t window_end = saturating_add(start_frame, saturating_i64(frames_per_window));
  if (window_end <= 0 || start_frame >= saturating_i64(n_frames_)) return Ok{};
  const std::int64_t first = std::max<std::int64_t>(start_frame, 0);
  const std::int64_t last = std::min(saturating_i64(n_frames_), window_end);
  for (std::int64_t g = first; g < last; ++g) {
    const auto local = static_cast<std::uint64_t>(g - start_frame);
    const auto frame = static_cast<std::uint64_t>(g);
    for (std::uint64_t c = 0; c < class_count_; ++c)
      sums_[frame * class_count_ + c] += static_cast<double>(window_map[local * class_count_ + c]);
    // One weight serves all classes of a frame, since a window always brings every class.
    weights_[frame] += 1.0;
  }
  return Ok{};
}

FrameMap FrameGrid::finish() && {
  FrameMap map(sums_.size());
  for (std::uint64_t t = 0; t < n_frames_; ++t) {
    // Weights grow in steps of 1, so the floor only matters for a weight of 0, where a zero sum
    // then gives 0 and not NaN.
    const double weight = std::max(weights_[t], 1e-12);
    for (std::uint64_t c = 0; c < class_count_; ++c)
      map[t * class_count_ + c] = static_cast<float>(sums_[t * class_count_ + c] / weight);
  }
  // The grid is spent from here on: n_frames_ keeps its old value while the sums are gone, so
  // neither accumulate nor finish may follow.
  sums_ = {};
  weights_ = {};
  return map;
}

Result<FrameMap> mean_member_grids(std::span<const FrameMap> maps, std::uint64_t n_frames, std::uint64_t class_count) {
  if (maps.empty()) return ensemble_error("audio frame ensemble produced no contributing member grids");
  std::uint64_t n = 0;
  if (product_overflows(n_frames, class_count, n))
    return preprocess_error("ensemble frame-map value count overflowed usize");
  FrameMap mean(n, 0.0f);
  for (const FrameMap& map : maps) {
    if (map.size() != n)
      return preprocess_error("member grid has " + std::to_string(map.size()) + " values, expected " +
                              std::to_string(n));
    for (std::uint64_t i = 0; i < n; ++i) mean[i] += map[i];
  }
  const auto count = static_cast<float>(maps.size());
  for (float& value : mean) value /= count;
  return mean;
}

Result<void> merge_frame_map_max(FrameMap& primary, std::uint64_t primary_classes, std::span<const float> auxiliary,
                                 std::uint64_t auxiliary_classes, std::span<const MergePair> pairs) {
  // The zero tests come first because a remainder by 0 is undefined.
  if (primary_classes == 0 || auxiliary_classes == 0 || primary.size() % primary_classes != 0 ||
      auxiliary.size() % auxiliary_classes != 0)
    return preprocess_error("invalid frame-map dimensions for auxiliary merge");
  // Only the frames both maps have are merged; with 100 primary and 80 auxiliary frames, the last
  // 20 primary frames stay as they are.
  const std::uint64_t frames = std::min(primary.size() / primary_classes, auxiliary.size() / auxiliary_classes);
  // Pairs are applied in turn, so two that share a target leave the largest of all three values
  // there. Each pair is checked just before it is applied, and an error on a later one leaves the
  // earlier merges in primary.
  for (const auto& [from, to] : pairs) {
    if (from >= auxiliary_classes || to >= primary_classes)
      return ensemble_error("auxiliary merge index out of range: from=" + std::to_string(from) + "/" +
                            std::to_string(auxiliary_classes) + ", to=" + std::to_string(to) + "/" +
                            std::to_string(primary_classes));
    // fmax returns the other operand when exactly one is NaN.
    for (std::uint64_t t = 0; t < frames; ++t) {
      float& value = primary[t * primary_classes + to];
      value = std::fmax(value, auxiliary[t * auxiliary_classes + from]);
    }
  }
  return Ok{};
}

// Makes at most one segment per frame and does not join neighbours. Frames without a class are
// skipped, which leaves gaps in time.
Result<std::vector<AudioSegment>> frame_map_to_segments(std::span<const float> map, std::uint64_t class_count,
                                                        std::span<const std::string> labels,
                                                        MultiLabelActivation activation, std::uint64_t max_classes,
                                                        float frame_rate_hz, float threshold) {
  if (class_count == 0 || map.size() % class_count != 0)
    return preprocess_error("invalid frame-map dimensions for segment conversion");
  if (labels.size() != class_count)
    return ensemble_error("label count " + std::to_string(labels.size()) + " does not match class count " +
                          std::to_string(class_count));
  const float step = 1.0f / frame_rate_hz;
  std::vector<AudioSegment> segments;
  for (std::size_t frame = 0; frame < map.size() / class_count; ++frame) {
    ZEMBREL_ASSIGN(std::vector<AudioClass> classes,
                   multi_label_classes(map.subspan(frame * class_count, class_count), activation, max_classes, labels,
                                       threshold));
    if (classes.empty()) continue;
    const float confidence = classes.front().probability;
    // Times come from the frame index and not from a running sum, so rounding errors do not build
    // up and one frame's end equals the next one's start. At 50 frames per second, frame 3 covers
    // about 0.06 to 0.08 seconds.
    segments.push_back({step * static_cast<float>(frame), step * static_cast<float>(frame + 1), confidence,
                        std::move(classes)});
  }
  return segments;
}

}  // namespace zembrel
