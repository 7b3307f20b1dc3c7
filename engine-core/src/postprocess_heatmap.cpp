// Heat-map point detectors: peak search over a location map, classes from a class map.
#include <algorithm>
#include <array>
#include <cmath>

#include "postprocess_rows.h"
#include "zembrel/core/postprocess.h"
#include "zembrel/types/text.h"

namespace zembrel::postprocess {
namespace {

// Sizes of a map after its batch axis. four_dims writes them only when it succeeds, so they mean
// nothing after a failed call.
struct MapDims {
  std::size_t channels = 0;
  std::size_t height = 0;
  std::size_t width = 0;
};

// [1, C, H, W] with every dimension above 0 and exactly as many values as the shape needs.
bool four_dims(FloatTensorView map, MapDims& dims) {
  if (map.shape.size() != 4 || map.shape[0] != 1) return false;
  // The product is overflow-checked because a wrapped count could happen to equal the number of
  // values held, and later indexing would then run past them.
  std::uint64_t count = 1;
  for (std::size_t i = 1; i < 4; ++i) {
    // Tested while still signed: a negative dimension would turn into a huge count in the cast
    // below.
    if (map.shape[i] <= 0) return false;
    if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(map.shape[i]), &count)) return false;
  }
  if (count != map.values.size()) return false;
  dims = {static_cast<std::size_t>(map.shape[1]), static_cast<std::size_t>(map.shape[2]),
          static_cast<std::size_t>(map.shape[3])};
  return true;
}

// floor(index x to / from) without overflow; the caller guarantees index < from.
std::size_t scaled_index(std::size_t index, std::size_t from, std::size_t to) {
  // Two 64-bit factors fit a 128-bit product. For example index 3 of 4 scaled to 8 gives 24 / 4 =
  // 6.
  __extension__ using Wide = unsigned __int128;
  const Wide scaled = static_cast<Wide>(index) * static_cast<Wide>(to) / static_cast<Wide>(from);
  // With index below from, the quotient is already below to, so the cap is only a backstop. It
  // needs to to be at least 1, since to - 1 would wrap at 0.
  return static_cast<std::size_t>(std::min<Wide>(scaled, static_cast<Wide>(to - 1)));
}

// Mean of the 5 x 5 window around (r, c) clipped to the grid, summed row by row.
float window_mean(std::span<const float> loc, std::size_t r, std::size_t c, std::size_t height, std::size_t width) {
  // Subtracting only from 2 upwards keeps the unsigned index from wrapping. At r = 1 in a grid 10
  // high the window covers rows 0 to 3.
  const std::size_t r0 = r >= 2 ? r - 2 : 0;
  const std::size_t c0 = c >= 2 ? c - 2 : 0;
  const std::size_t r1 = std::min(r + 2, height - 1);
  const std::size_t c1 = std::min(c + 2, width - 1);
  float sum = 0.0f;
  for (std::size_t y = r0; y <= r1; ++y)
    for (std::size_t x = c0; x <= c1; ++x) sum += loc[y * width + x];
  // Divides by the cells really summed, not by 25. The corner (0, 0) of a large grid averages 3 x
  // 3 = 9 cells, so borders are not biased low.
  const auto cells = static_cast<float>((r1 - r0 + 1) * (c1 - c0 + 1));
  return sum / cells;
}

// Tensor-normalised to image-normalised along one axis.
float through_view(float u, float view_min, float view_max) { return view_min + u * (view_max - view_min); }

}  // namespace

// Checks each map by itself and does not compare their sizes with each other; try_heatmap_peaks
// does that. Refusing non-finite values here lets the later peak and class comparisons ignore NaN.
Result<void> validate_heatmap_maps(FloatTensorView loc, std::optional<FloatTensorView> cls, std::string_view name) {
  MapDims dims;
  if (!four_dims(loc, dims) || dims.channels != 1)
    return ort_error(std::string(name) + " expects loc_map shape [1, 1, H, W] with non-empty H/W, got " +
                     shape_text(loc.shape));
  if (!all_finite(loc.values)) return ort_error(std::string(name) + " loc_map contains non-finite values");
  if (cls) {
    if (!four_dims(*cls, dims))
      return ort_error(std::string(name) + " expects cls_map shape [1, C, H, W] with non-empty C/H/W, got " +
                       shape_text(cls->shape));
    if (!all_finite(cls->values)) return ort_error(std::string(name) + " cls_map contains non-finite values");
  }
  return Ok{};
}

// Tests one cell against its up to eight neighbours. It checks shape and indices itself, so it
// does not depend on validate_heatmap_maps having run. The grid may be smaller than the map:
// neighbours beyond the grid are ignored, and a 1 x 1 grid is its own peak.
bool is_local_maximum(FloatTensorView loc, std::size_t r, std::size_t c, std::size_t grid_height,
                      std::size_t grid_width) {
  // Zero height or width passes here but fails the next test, because no r or c can then lie
  // inside a grid that fits the map.
  if (loc.shape.size() != 4 || loc.shape[0] <= 0 || loc.shape[1] <= 0 || loc.shape[2] < 0 || loc.shape[3] < 0)
    return false;
  const auto map_h = static_cast<std::uint64_t>(loc.shape[2]);
  const auto map_w = static_cast<std::uint64_t>(loc.shape[3]);
  if (map_h < grid_height || map_w < grid_width || r >= grid_height || c >= grid_width) return false;
  // The plane read must lie inside the values held.
  std::uint64_t plane = 0;
  if (__builtin_mul_overflow(map_h, map_w, &plane) || plane > loc.values.size()) return false;

  // Rows are map_w apart even when the grid is narrower. Only the first plane is read.
  const auto at = [&](std::size_t y, std::size_t x) { return loc.values[y * map_w + x]; };
  const float v = at(r, c);
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      if (dy == 0 && dx == 0) continue;
      // Skipped before the subtraction below, which would wrap at row or column 0.
      if ((dy < 0 && r == 0) || (dx < 0 && c == 0)) continue;
      const std::size_t y = dy < 0 ? r - 1 : r + static_cast<std::size_t>(dy);
      const std::size_t x = dx < 0 ? c - 1 : c + static_cast<std::size_t>(dx);
      if (y >= grid_height || x >= grid_width) continue;
      // For equal neighbours at (4, 4) and (4, 5), the first sees a later cell with n >= v and is
      // refused, while the second sees an earlier one that is not greater and stays.
      const bool before = dy < 0 || (dy == 0 && dx < 0);
      const float n = at(y, x);
      // Ties go to the last cell in row-major order, so a flat block yields one peak.
      if (before ? n > v : n >= v) return false;
    }
  }
  return true;
}

// Each cell passes tests ordered from cheap to costly: threshold, window mean, neighbours, then
// the class lookup. No box suppression follows, so the neighbour test alone thins out nearby
// peaks.
Result<std::vector<Detection>> try_heatmap_peaks(FloatTensorView loc, FloatTensorView cls,
                                                 std::span<const std::string> labels, const DetectOptions& options,
                                                 const PostprocessMethod::HeatmapPeaks& settings,
                                                 const PreprocessMeta& meta) {
  PaddingOnlyCandidates padding("heatmap_peaks");
  ZEMBREL_ASSIGN(const float threshold,
                 resolve_confidence_threshold(options.confidence_threshold, settings.peak_threshold));
  // Must precede the shape reads below, which rely on rank 4 and positive dimensions.
  ZEMBREL_TRY(validate_heatmap_maps(loc, cls, "heatmap_peaks"));
  if (!std::isfinite(settings.peak_threshold) || settings.peak_threshold < 0.0f || settings.peak_threshold > 1.0f)
    return ort_error("heatmap_peaks peak_threshold must be finite and in [0.0, 1.0], got " +
                     float_text(settings.peak_threshold));
  const auto height = static_cast<std::size_t>(loc.shape[2]);
  const auto width = static_cast<std::size_t>(loc.shape[3]);
  const auto classes = static_cast<std::size_t>(cls.shape[1]);
  const auto cls_height = static_cast<std::size_t>(cls.shape[2]);
  const auto cls_width = static_cast<std::size_t>(cls.shape[3]);
  // With a class map at least as fine as the location map, scaled_index sends different cells to
  // different class cells.
  if (cls_height < height || cls_width < width)
    return ort_error("heatmap_peaks expects cls_map spatial dims >= loc_map dims, got loc_map " +
                     shape_text(loc.shape) + ", cls_map " + shape_text(cls.shape));
  const BBox& view = meta.tensor_view;
  // Only empty or non-finite views are refused. A view may reach outside 0..1, as that of a padded
  // letterbox does.
  if (!all_finite(std::array{view.x_min, view.y_min, view.x_max, view.y_max}) || !(view.x_max > view.x_min) ||
      !(view.y_max > view.y_min))
    return ort_error("heatmap_peaks preprocess metadata has an empty tensor view");

  const auto grid_w = static_cast<float>(width);
  const auto grid_h = static_cast<float>(height);
  const auto half = static_cast<float>(settings.point_to_box_half_size);
  // Distance between the same cell in two successive classes. It cannot overflow, since validation
  // already multiplied the same dimensions.
  const std::size_t cls_plane = cls_height * cls_width;
  std::vector<Detection> detections;
  for (std::size_t r = 0; r < height; ++r) {
    // Looked up once per row. With 40 location rows and 80 class rows, r = 5 reads class row 10.
    const std::size_t rc = cls_height == height ? r : scaled_index(r, height, cls_height);
    for (std::size_t c = 0; c < width; ++c) {
      const float v = loc.values[r * width + c];
      // The window mean only raises the bar, so cells below the threshold skip computing it.
      if (v < threshold) continue;
      // With threshold 0.3 and a window mean of 0.45, a cell of 0.4 is dropped although it passed
      // the plain threshold.
      if (settings.adaptive && v < std::max(threshold, window_mean(loc.values, r, c, height, width))) continue;
      if (!is_local_maximum(loc, r, c, height, width)) continue;

      const std::size_t cc = cls_width == width ? c : scaled_index(c, width, cls_width);
      const std::size_t cell = rc * cls_width + cc;
      // The strict comparison below leaves a tie with the lowest class index.
      std::size_t best = 0;
      for (std::size_t k = 1; k < classes; ++k)
        if (cls.values[k * cls_plane + cell] > cls.values[best * cls_plane + cell]) best = k;
      // The product can fall below the threshold that v passed: 0.6 x 0.4 = 0.24 fails 0.3, so it
      // is tested again.
      const float score = v * cls.values[best * cls_plane + cell];
      if (score < threshold) continue;

      // The position is the cell index over the grid size, with no half-cell shift. Column 10 of
      // 40 is 0.25 of the tensor, and a view of -0.5..1.5 puts it at 0.0, still inside the image.
      const auto fc = static_cast<float>(c);
      const auto fr = static_cast<float>(r);
      // A peak in letterbox padding lies outside the image: no detection, as with the box decoders.
      const float centre_x = through_view(fc / grid_w, view.x_min, view.x_max);
      const float centre_y = through_view(fr / grid_h, view.y_min, view.y_max);
      if (centre_x < 0.0f || centre_x > 1.0f || centre_y < 0.0f || centre_y > 1.0f) {
        padding.count();
        continue;
      }
      // The half size counts location-map cells: a half size of 2 on a 40-wide grid spans 4 / 40 =
      // 0.1 of the tensor before the view scales it. Clamping makes boxes near the border smaller.
      const BBox box{
          std::clamp(through_view((fc - half) / grid_w, view.x_min, view.x_max), 0.0f, 1.0f),
          std::clamp(through_view((fr - half) / grid_h, view.y_min, view.y_max), 0.0f, 1.0f),
          std::clamp(through_view((fc + half) / grid_w, view.x_min, view.x_max), 0.0f, 1.0f),
          std::clamp(through_view((fr + half) / grid_h, view.y_min, view.y_max), 0.0f, 1.0f),
      };
      const auto class_id = static_cast<std::uint32_t>(std::min<std::size_t>(best, UINT32_MAX));
      detections.push_back(Detection{label_for_id(labels, class_id), class_id, score, box, std::nullopt});
    }
  }
  // Until here the detections stand in row-major order of their peaks, not by score.
  sort_desc_and_cap(detections, options.max_detections);
  return detections;
}

}  // namespace zembrel::postprocess
