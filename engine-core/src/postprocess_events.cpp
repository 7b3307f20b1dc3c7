/*
 * Turns an audio model's detection, size and class maps into timed events with frequency bounds
 * and classes. decode_tf_event_clip checks the maps, keeps local peaks of the detection map, ranks
 * them, and builds an event from each strong one using the other two maps at the same cell. Maps
 * are flat arrays with frequency as rows and time as columns, so a cell is row * cols + column,
 * and further planes follow at multiples of the cell count. Event times already include the clip's
 * start; project_events_to_recording then fits the events to the bounds of the recording.
 */
#include "zembrel/core/postprocess_events.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "pixel_math.h"
#include "zembrel/types/text.h"

namespace zembrel {
namespace {

// Orders floats as the IEEE total order does: -0 below +0, NaN beyond the infinities.
std::int32_t total_order_key(float value) {
  const auto bits = std::bit_cast<std::int32_t>(value);
  // The bits of negative floats grow with their magnitude, so their order is reversed by flipping
  // all but the sign bit. The shift gives all ones for a negative value and 0 otherwise. -0
  // becomes -1, just below the 0 of +0.
  return bits ^ ((bits >> 31) & 0x7fffffff);
}

// The key is derived from the score once, so that sorting compares plain integers.
struct Candidate {
  std::int32_t key = 0;
  float score = 0.0f;
  std::uint64_t cell = 0;
};

// Equal scores go to the lower cell, meaning the lower frequency row and then the earlier column.
// No two candidates tie, so the unstable partial_sort gives a repeatable result.
bool stronger(const Candidate& a, const Candidate& b) { return a.key != b.key ? a.key > b.key : a.cell < b.cell; }

// Rows are frequency bins and columns are time frames; cells is their product, filled in by
// checked_grid.
struct Grid {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::size_t cells = 0;
};

// The size map must hold two planes and the class map one per class: 2 rows, 3 columns and 4
// classes need 6, 12 and 24 values. Later indexing relies on this and does no bounds checks.
Result<Grid> checked_grid(const EventMaps& maps, std::size_t rows, std::size_t cols, std::size_t classes) {
  Grid grid{rows, cols, 0};
  if (__builtin_mul_overflow(rows, cols, &grid.cells)) return ort_error("audio event output dimensions overflowed usize");
  std::size_t size_count = 0;
  std::size_t class_count = 0;
  const bool sized = !__builtin_mul_overflow(grid.cells, 2, &size_count) &&
                     !__builtin_mul_overflow(grid.cells, classes, &class_count);
  if (!sized || maps.detection.size() != grid.cells || maps.size.size() != size_count ||
      maps.classes.size() != class_count) {
    const std::string f = std::to_string(rows), t = std::to_string(cols), k = std::to_string(classes);
    return ort_error("audio event output shapes do not match [1,1," + f + "," + t + "], [1,2," + f + "," + t +
                     "], and [1," + k + "," + f + "," + t + "]");
  }
  return grid;
}

bool all_finite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// The request replaces the model's default, and whichever is used must lie in 0..1. Written as a
// negated condition, the test refuses NaN as well.
Result<float> resolve_threshold(std::optional<float> request, float model_default, std::string_view name) {
  const float value = request.value_or(model_default);
  if (!(std::isfinite(value) && value >= 0.0f && value <= 1.0f))
    return invalid_manifest("audio event " + std::string(name) + " must be finite and in [0,1], got " +
                            float_text(value));
  return value;
}

// The maximum over positions i - half .. i + half of a line of `n` values `stride` apart, for every i;
// the window is cut at the line's ends.
void window_max(const float* in, float* out, std::size_t n, std::size_t stride, std::size_t half) {
  for (std::size_t i = 0; i < n; ++i) {
    float best = -std::numeric_limits<float>::infinity();
    const std::size_t end = std::min(n, i + half + 1);
    // The comparison with half keeps the unsigned subtraction from wrapping near the start of the
    // line.
    for (std::size_t j = i > half ? i - half : 0; j < end; ++j) best = std::max(best, in[j * stride]);
    out[i * stride] = best;
  }
}

// Every cell is a candidate; it keeps its score only where it equals the maximum of its window,
// which is cut at the map's borders. Max is separable: along time first, then along frequency.
std::vector<Candidate> peak_candidates(std::span<const float> detection, const Grid& grid, std::size_t half_freq,
                                       std::size_t half_time) {
  std::vector<float> along_time(grid.cells);
  for (std::size_t r = 0; r < grid.rows; ++r)
    window_max(detection.data() + r * grid.cols, along_time.data() + r * grid.cols, grid.cols, 1, half_time);
  std::vector<float> pooled(grid.cells);
  // Walks down each column: neighbours in frequency are grid.cols values apart in the flat array.
  for (std::size_t c = 0; c < grid.cols; ++c)
    window_max(along_time.data() + c, pooled.data() + c, grid.rows, grid.cols, half_freq);
  std::vector<Candidate> candidates(grid.cells);
  for (std::size_t cell = 0; cell < grid.cells; ++cell) {
    // Exact comparison works because the maximum is a copy of one of the inputs. Equal neighbours
    // on a plateau all count as peaks. Other cells get 0, so they rank behind positive peaks and
    // fail any threshold above 0.
    const float score = detection[cell] == pooled[cell] ? detection[cell] : 0.0f;
    candidates[cell] = {total_order_key(score), score, cell};
  }
  return candidates;
}

// Collects the classes that reach the threshold at one cell, most probable first. The list may be
// empty.
Result<std::vector<AudioClass>> event_classes(std::span<const float> classes, std::span<const std::string> labels,
                                              const Grid& grid, std::uint64_t cell, float threshold) {
  std::vector<AudioClass> out;
  for (std::size_t k = 0; k < labels.size(); ++k) {
    // Each class has its own plane of grid.cells values: class 2 at cell 4 of a 6-cell grid is
    // index 16.
    const float p = classes[k * grid.cells + cell];
    if (!(p >= threshold)) continue;
    if (k > std::numeric_limits<std::uint32_t>::max()) return ort_error("audio event class index exceeds u32");
    out.push_back(AudioClass{static_cast<std::uint32_t>(k), labels[k], p});
  }
  // The stable sort leaves equally probable classes in ascending id order.
  std::stable_sort(out.begin(), out.end(), [](const AudioClass& a, const AudioClass& b) {
    return total_order_key(a.probability) > total_order_key(b.probability);
  });
  return out;
}

// Holds references to the two configurations, so it must not outlive them; decode_tf_event_clip
// uses it only within its own call.
struct ClipPlacement {
  const PcenSpectrogramConfig& pcen;
  const TfEventPeaksConfig& decoder;
  double start_s;
  double duration_s;
};

// The peak is the event's lower-left corner: it starts at the peak's time and rises in frequency.
AudioEvent place_event(const Candidate& candidate, const EventMaps& maps, const Grid& grid,
                       const ClipPlacement& clip) {
  const std::uint64_t cell = candidate.cell;
  // Reverses the flat index: cell 7 with 3 columns is row 2, column 1.
  const double row = static_cast<double>(cell / grid.cols);
  const double col = static_cast<double>(cell % grid.cols);
  // Gives the left edge of the column: column 128 of 256 in a 1 s clip is 0.5 s.
  const double t = col / static_cast<double>(grid.cols) * clip.duration_s;
  // Row 0 sits at fmin. With fmin 10000, fmax 120000 and 128 rows, row 32 gives 0.25 * 110000 +
  // 10000 = 37500 Hz.
  const double f = row / static_cast<double>(grid.rows) * static_cast<double>(clip.pcen.fmax - clip.pcen.fmin) +
                   static_cast<double>(clip.pcen.fmin);
  // The first plane of the size map holds the length in time, the second the bandwidth. They are
  // scaled in opposite ways: the time scale divides, the frequency scale multiplies. Negative
  // results become 0.
  const double length = std::max(static_cast<double>(maps.size[cell]) / clip.decoder.size_time_scale, 0.0);
  const double bandwidth =
      std::max(clip.decoder.size_frequency_hz_per_unit * static_cast<double>(maps.size[grid.cells + cell]), 0.0);
  AudioEvent event;
  event.start_time_s = static_cast<float>(std::max(t, 0.0) + clip.start_s);
  event.end_time_s = static_cast<float>(std::max(t + length, 0.0) + clip.start_s);
  event.low_freq_hz = static_cast<float>(std::max(f, 0.0));
  event.high_freq_hz = static_cast<float>(std::max(f + bandwidth, 0.0));
  event.peak_time_s = static_cast<float>(t + clip.start_s);
  event.peak_freq_hz = static_cast<float>(f);
  event.confidence = candidate.score;
  return event;
}

// NaN passes both comparisons and is returned unchanged, which is why project_events_to_recording
// refuses non-finite coordinates first.
float clamp_to(float value, float lo, float hi) {
  if (value < lo) return lo;
  if (value > hi) return hi;
  return value;
}

}  // namespace

// Returns events strongest first, with times counted from where clip_start_s is measured, not from
// the start of the clip.
Result<std::vector<AudioEvent>> decode_tf_event_clip(const EventMaps& maps, std::span<const std::string> labels,
                                                     const PcenSpectrogramConfig& pcen,
                                                     const TfEventPeaksConfig& decoder,
                                                     const AudioEventOptions& options, float clip_start_s,
                                                     float clip_duration_s) {
  ZEMBREL_ASSIGN(const Grid grid, checked_grid(maps, pcen.spec_height, pcen.model_time_frames, decoder.max_classes));
  // event_classes walks the class planes by the number of labels, so the two counts must agree.
  if (labels.size() != decoder.max_classes)
    return invalid_manifest("tf_event_peaks expects " + std::to_string(decoder.max_classes) + " labels, found " +
                            std::to_string(labels.size()));
  if (!all_finite(maps.detection) || !all_finite(maps.size) || !all_finite(maps.classes))
    return ort_error("audio event model returned non-finite output values");
  if (!(std::isfinite(clip_start_s) && clip_start_s >= 0.0f))
    return Error::of(ErrorKind::AudioPreprocess,
                     "audio event clip start must be finite and non-negative, got " + float_text(clip_start_s));
  if (!(std::isfinite(clip_duration_s) && clip_duration_s > 0.0f))
    return Error::of(ErrorKind::AudioPreprocess,
                     "audio event clip duration must be finite and positive, got " + float_text(clip_duration_s));
  ZEMBREL_ASSIGN(const float detection_threshold,
                 resolve_threshold(options.detection_threshold, decoder.detection_threshold, "detection_threshold"));
  ZEMBREL_ASSIGN(const float class_threshold, resolve_threshold(options.classification_threshold,
                                                                decoder.classification_threshold,
                                                                "classification_threshold"));

  // Halving gives the reach to each side. An odd kernel of 9 reaches 4 cells and spans 9; an even
  // one of 8 also reaches 4 and so spans 9 as well.
  std::vector<Candidate> candidates =
      peak_candidates(maps.detection, grid, decoder.nms_kernel_freq / 2, decoder.nms_kernel_time / 2);
  // The limit grows with the clip: 200 per second over 0.5 s allows 100 candidates. A product
  // below 1 allows none, and the result is then empty. Saturation keeps a huge product from being
  // an undefined cast.
  const std::uint64_t keep = pixel_math::saturate_u64(
      std::floor(static_cast<double>(decoder.top_k_per_second) * static_cast<double>(clip_duration_s)));
  const std::size_t examined = static_cast<std::size_t>(std::min<std::uint64_t>(keep, candidates.size()));
  // The order is total, so sorting only the examined head gives the same head as a full stable sort.
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(examined), candidates.end(),
                    stronger);

  const ClipPlacement clip{pcen, decoder, static_cast<double>(clip_start_s), static_cast<double>(clip_duration_s)};
  std::vector<AudioEvent> events;
  for (std::size_t i = 0; i < examined; ++i) {
    const Candidate& candidate = candidates[i];
    // The cut to the strongest candidates came first, so the rate limit is an upper bound and the
    // threshold can only lower the number of events.
    if (candidate.score < detection_threshold) continue;
    AudioEvent event = place_event(candidate, maps, grid, clip);
    // An event whose classes all fall below the threshold is still returned, with an empty class
    // list.
    ZEMBREL_ASSIGN(event.classes, event_classes(maps.classes, labels, grid, candidate.cell, class_threshold));
    events.push_back(std::move(event));
  }
  return events;
}

// Clamps the events in place. All of them are checked before the first is changed, so an error
// leaves the list as it was.
Result<void> project_events_to_recording(std::vector<AudioEvent>& events, float duration_s,
                                         std::uint32_t sample_rate) {
  // A duration of 0 is accepted and moves every time to 0.
  if (!(std::isfinite(duration_s) && duration_s >= 0.0f) || sample_rate == 0)
    return Error::of(ErrorKind::AudioPreprocess,
                     "audio event recording bounds require a finite non-negative duration and positive sample "
                     "rate, got " +
                         float_text(duration_s) + "s at " + std::to_string(sample_rate) + "Hz");
  for (std::size_t i = 0; i < events.size(); ++i) {
    const AudioEvent& e = events[i];
    const float coordinates[] = {e.start_time_s, e.end_time_s,  e.low_freq_hz,
                                 e.high_freq_hz, e.peak_time_s, e.peak_freq_hz};
    if (!std::all_of(std::begin(coordinates), std::end(coordinates), [](float v) { return std::isfinite(v); }))
      return ort_error("audio event " + std::to_string(i) + " has non-finite recording coordinates");
  }
  // The highest frequency that the sample rate can represent: 24000 Hz at 48000 Hz.
  const float nyquist = static_cast<float>(sample_rate) * 0.5f;
  for (AudioEvent& e : events) {
    // The peak has to be clamped first, because it bounds the other two: 0 <= start <= peak <= end
    // <= duration. In a 10 s recording an event from 9.8 to 10.4 with its peak at 9.8 ends at 10;
    // one starting and peaking at 10.2 has both moved to 10.
    e.peak_time_s = clamp_to(e.peak_time_s, 0.0f, duration_s);
    e.start_time_s = clamp_to(e.start_time_s, 0.0f, e.peak_time_s);
    e.end_time_s = clamp_to(e.end_time_s, e.peak_time_s, duration_s);
    // The same order holds for frequency, with the peak between the low and high bounds.
    e.peak_freq_hz = clamp_to(e.peak_freq_hz, 0.0f, nyquist);
    e.low_freq_hz = clamp_to(e.low_freq_hz, 0.0f, e.peak_freq_hz);
    e.high_freq_hz = clamp_to(e.high_freq_hz, e.peak_freq_hz, nyquist);
  }
  return Ok{};
}

}  // namespace zembrel
