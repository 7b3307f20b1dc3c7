/*
 * Finds objects in an image by running a heat-map model over overlapping tiles and merging the
 * peaks into one list in image coordinates. run_tiled checks the manifest, gets the pixels through
 * `decode`, then walks the grid row by row: cut a tile, preprocess it, run the session, search the
 * maps. All peaks gather in one vector, which is sorted by score, then thinned of repeats, then
 * cut to the maximum count. That order matters, because the merge keeps the earlier of two close
 * detections.
 */
#include "zembrel/cpu/detect_tiled.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "zembrel/core/image.h"
#include "zembrel/core/image_decode.h"
#include "zembrel/core/preprocess.h"
#include "zembrel/cpu/detect.h"
#include "zembrel/types/interrupt.h"

namespace zembrel {
namespace {

constexpr std::string_view kContext = "tiled detector";

// Distance between neighbouring tile origins. An overlap as large as the tile would give zero and
// a larger one would wrap round, so both fall back to 1, which also keeps tile_count from dividing
// by zero. A tile of 512 with overlap 64 steps by 448.
std::uint32_t tile_step(std::uint32_t tile, std::uint32_t overlap) { return tile > overlap ? tile - overlap : 1; }

// Origins 0, step, 2 step, ... below `extent`.
std::uint32_t tile_count(std::uint32_t extent, std::uint32_t step) {
  // Rounds up, in 64 bits so the sum cannot wrap. An extent of 1000 with step 448 gives 1447 / 448
  // = 3 tiles, at 0, 448 and 896; an extent of 0 gives none.
  return static_cast<std::uint32_t>((std::uint64_t{extent} + step - 1) / step);
}

// A map copied out of the runtime's buffer, so the outputs can be released with the session.
struct HeatMap {
  std::vector<float> values;
  std::vector<std::int64_t> shape;

  FloatTensorView view() const { return {values, shape}; }
};

// The location map of one tile and, if the model has a second output, its class map. Without `cls`
// every peak gets class 0 and its location value as the score.
struct TileMaps {
  HeatMap loc;
  std::optional<HeatMap> cls;
};

Result<HeatMap> copy_map(const ort::OutputTensor& output) {
  HeatMap map;
  ZEMBREL_ASSIGN(map.values, output.to_floats());
  // search_tile_peaks reads shape[1] to shape[3] without a check of its own, so any other rank has
  // to be refused here.
  if (output.shape().size() != 4)
    return ort_error("ShapeError/IncompatibleShape: incompatible shapes: heat map of shape " +
                     shape_text(output.shape()) + " is not four-dimensional");
  map.shape = output.shape();
  return map;
}

// One run of the session, its maps copied and checked while the mutex is held.
Result<TileMaps> run_tile(SessionSlot& session, const preprocess::PreprocessResult& prepared) {
  const std::vector<std::int64_t> shape(prepared.shape.begin(), prepared.shape.end());
  const ort::InputTensor inputs[] = {ort::InputTensor::of(prepared.tensor, shape)};
  const SessionSlot::Locked locked = session.lock();
  // Declared after the lock, so the runtime's outputs are released before the mutex.
  ZEMBREL_ASSIGN(const std::vector<ort::OutputTensor> outputs, locked->run(inputs));
  if (outputs.empty()) return ort_error("tiled detector session returned no outputs");
  TileMaps maps;
  ZEMBREL_ASSIGN(maps.loc, copy_map(outputs[0]));
  // Outputs are taken by position: the first is the location map, the second the class map, and
  // further ones are ignored.
  if (outputs.size() >= 2) {
    ZEMBREL_ASSIGN(maps.cls, copy_map(outputs[1]));
  }
  std::optional<FloatTensorView> cls_view;
  if (maps.cls) cls_view = maps.cls->view();
  // Done for every tile, because search_tile_peaks computes its offsets from the shapes with no
  // bounds checks.
  ZEMBREL_TRY(postprocess::validate_heatmap_maps(maps.loc.view(), cls_view, kContext));
  return maps;
}

// Copies the region into the tile's top-left corner; a partial tile is filled with black.
void cut_tile(const RgbView& image, const TileRegion& region, RgbImage& tile) {
  // Three bytes per pixel, widened before multiplying so the product is not formed in 32 bits.
  const std::size_t region_bytes = std::size_t{region.width} * 3;
  const std::size_t x_offset = std::size_t{region.x} * 3;
  for (std::uint32_t ty = 0; ty < region.height; ++ty) {
    std::uint8_t* out = tile.row(ty);
    std::memcpy(out, image.row(region.y + ty) + x_offset, region_bytes);
    // The buffer still holds the previous tile, so whatever the region does not cover must be
    // zeroed: here the rest of the row, and after the loop the rows below.
    if (region.width < tile.width) std::memset(out + region_bytes, 0, tile.row_bytes() - region_bytes);
  }
  for (std::uint32_t ty = region.height; ty < tile.height; ++ty) std::memset(tile.row(ty), 0, tile.row_bytes());
}

// floor(index x to / from), at most to - 1; the caller guarantees index < from.
std::size_t scaled_index(std::size_t index, std::size_t from, std::size_t to) {
  // The product of two 64-bit sizes can need 128 bits. Index 5 of 8 cells maps to 5 * 4 / 8 = 2
  // when there are 4 cells. `to` must be at least 1, since to - 1 is the upper bound.
  __extension__ using Wide = unsigned __int128;
  const Wide scaled = static_cast<Wide>(index) * static_cast<Wide>(to) / static_cast<Wide>(from);
  return static_cast<std::size_t>(std::min<Wide>(scaled, static_cast<Wide>(to - 1)));
}

// What stays the same for all tiles of one image; run_tiled builds it once. It holds a reference
// and a span, so the settings and labels behind them must outlive it.
struct PeakSearch {
  const PostprocessMethod::HeatmapPeaks& settings;
  std::span<const std::string> labels;
  float threshold;
  std::uint32_t tile_width;
  std::uint32_t tile_height;
  std::uint32_t image_width;
  std::uint32_t image_height;
};

// The peaks of one tile's location map, in image coordinates, appended in row-major order.
void search_tile_peaks(const PeakSearch& search, const TileMaps& maps, const TileRegion& region,
                       std::vector<Detection>& out) {
  const FloatTensorView loc = maps.loc.view();
  const auto height = static_cast<std::size_t>(loc.shape[2]);
  const auto width = static_cast<std::size_t>(loc.shape[3]);

  float cell_threshold = search.threshold;
  // The adaptive cut never falls below the requested threshold: 0.5 with a tile maximum of 3 gives
  // max(0.5, 1.5, 0.1) = 1.5, while 0.05 with a maximum of 0.8 gives 0.1. The map must hold at
  // least one value, as the result of max_element is dereferenced.
  if (!maps.cls && search.settings.adaptive) {
    const float max_value = *std::max_element(loc.values.begin(), loc.values.end());
    // 0.1 keeps a nearly empty tile from turning its noise into peaks.
    cell_threshold = std::max({search.threshold, search.threshold * max_value, 0.1f});
  }

  std::size_t classes = 1, cls_height = 0, cls_width = 0;
  if (maps.cls) {
    classes = static_cast<std::size_t>(maps.cls->shape[1]);
    cls_height = static_cast<std::size_t>(maps.cls->shape[2]);
    cls_width = static_cast<std::size_t>(maps.cls->shape[3]);
  }
  // With no classes there is nothing to score a peak with, and reading class 0 would run past the
  // values.
  if (classes == 0) return;

  // Tile pixels per map cell. The full tile size is right even for a partial tile, since cut_tile
  // pads it before the model sees it. A tile 512 wide with a map 256 wide gives 2 pixels per cell.
  const float cell_w = static_cast<float>(search.tile_width) / static_cast<float>(width);
  const float cell_h = static_cast<float>(search.tile_height) / static_cast<float>(height);
  const auto x0 = static_cast<float>(region.x);
  const auto y0 = static_cast<float>(region.y);
  const auto image_w = static_cast<float>(search.image_width);
  const auto image_h = static_cast<float>(search.image_height);
  const auto half = static_cast<float>(search.settings.point_to_box_half_size);

  for (std::size_t r = 0; r < height; ++r) {
    for (std::size_t c = 0; c < width; ++c) {
      const float v = loc.values[r * width + c];
      // Written as !(v >= limit) so that a NaN is skipped too; v < limit would let it through. The
      // neighbours are looked at only when the value itself passes.
      if (!(v >= cell_threshold) || !postprocess::is_local_maximum(loc, r, c, height, width)) continue;

      std::size_t best = 0;
      float score = v;
      if (maps.cls) {
        const std::span<const float> cls = maps.cls->values;
        // The class map may have another resolution than the location map, so its cell is found by
        // proportion. Classes lie one whole plane after another: class k of a cell is at k * plane
        // + cell.
        const std::size_t rc = cls_height == height ? r : scaled_index(r, height, cls_height);
        const std::size_t cc = cls_width == width ? c : scaled_index(c, width, cls_width);
        const std::size_t plane = cls_height * cls_width;
        const std::size_t cell = rc * cls_width + cc;
        // The strict comparison gives a tie to the lower class id.
        for (std::size_t k = 1; k < classes; ++k)
          if (cls[k * plane + cell] > cls[best * plane + cell]) best = k;
        score = v * cls[best * plane + cell];
      }
      // A class value can pull a peak back under the threshold: 0.8 * 0.5 = 0.4 is dropped at 0.5.
      if (score < search.threshold) continue;

      const float cx = cell_w * static_cast<float>(c) + x0;
      const float cy = cell_h * static_cast<float>(r) + y0;
      // A peak in the black fill of a partial tile shows nothing of the image.
      if (cx >= image_w || cy >= image_h) continue;
      // A square around the peak, as fractions of the image and cut at its borders. With cx = 10,
      // half = 16 and an image 800 wide, x_min is clamped from -6 / 800 to 0 and x_max is 26 / 800
      // = 0.0325.
      const BBox box{
          std::clamp((cx - half) / image_w, 0.0f, 1.0f),
          std::clamp((cy - half) / image_h, 0.0f, 1.0f),
          std::min((cx + half) / image_w, 1.0f),
          std::min((cy + half) / image_h, 1.0f),
      };
      const auto class_id = static_cast<std::uint32_t>(std::min<std::size_t>(best, UINT32_MAX));
      out.push_back(
          Detection{postprocess::label_for_id(search.labels, class_id), class_id, score, box, std::nullopt});
    }
  }
}

}  // namespace

// The steps are computed from the tile size members and the counts from the steps, so the class
// must declare them in that order. One overlap value serves both axes.
TileGrid::TileGrid(std::uint32_t image_width, std::uint32_t image_height, const InferenceStrategy::Tiled& tiling)
    : image_width_(image_width),
      image_height_(image_height),
      tile_width_(tiling.tile_size[0]),
      tile_height_(tiling.tile_size[1]),
      step_x_(tile_step(tile_width_, tiling.tile_overlap)),
      step_y_(tile_step(tile_height_, tiling.tile_overlap)),
      columns_(tile_count(image_width, step_x_)),
      rows_(tile_count(image_height, step_y_)) {}

TileRegion TileGrid::region(std::uint32_t column, std::uint32_t row) const noexcept {
  // Below the image's size, since column < columns() and row < rows().
  const auto x = static_cast<std::uint32_t>(std::uint64_t{column} * step_x_);
  const auto y = static_cast<std::uint32_t>(std::uint64_t{row} * step_y_);
  // Tiles at the right and bottom edges are shortened, not shifted inwards. On an image 1000 wide
  // with tile 512 and step 448, column 2 starts at 896 and is 104 wide.
  return {x, y, std::min(tile_width_, image_width_ - x), std::min(tile_height_, image_height_ - y)};
}

namespace {

// The checks of tiled detection, then the tiles of the pixels that `decode` gives.
template <class Decode>
Result<TiledDetections> run_tiled(const ModelHandle& handle, SessionSlot& session, const DetectOptions& options,
                                  Decode&& decode) {
  const ModelManifest& manifest = handle.manifest();
  const auto* tiling = manifest.strategy.get_if<InferenceStrategy::Tiled>();
  const auto* settings = manifest.postprocess.get_if<PostprocessMethod::HeatmapPeaks>();
  if (tiling == nullptr || settings == nullptr)
    return invalid_manifest("tiled detection requires a heatmap_peaks model with the tiled strategy");
  // Settled before `decode` runs, so a refused threshold costs no decoding.
  ZEMBREL_ASSIGN(const float threshold,
                 postprocess::resolve_confidence_threshold(options.confidence_threshold,
                                                           default_confidence_threshold(manifest)));

  // Holds the pixels if `decode` has to produce them. The view may point into it, so it must live
  // until the last tile is cut.
  RgbImage decoded;
  ZEMBREL_ASSIGN(const RgbView image, decode(decoded));
  const PreprocessConfig config = preprocess_config_from_manifest(manifest);
  const TileGrid grid(image.width, image.height, *tiling);
  TiledDetections result;
  result.image_width = image.width;
  result.image_height = image.height;
  // An image without width or height succeeds with no detections, and no tile buffer is made.
  if (grid.columns() == 0 || grid.rows() == 0) return result;

  const PeakSearch search{*settings,         handle.labels(), threshold,   grid.tile_width(),
                          grid.tile_height(), image.width,     image.height};
  // One buffer for every tile: each cut overwrites all of it.
  ZEMBREL_ASSIGN(RgbImage tile, make_rgb_image(grid.tile_width(), grid.tile_height()));
  for (std::uint32_t row = 0; row < grid.rows(); ++row) {
    for (std::uint32_t column = 0; column < grid.columns(); ++column) {
      // Asked before each tile, as a large image takes many runs; an interruption discards the
      // detections found so far.
      ZEMBREL_TRY(interrupt::check());
      const TileRegion region = grid.region(column, row);
      cut_tile(image, region, tile);
      ZEMBREL_ASSIGN(const preprocess::PreprocessResult prepared, preprocess::preprocess_rgb(tile, config));
      ZEMBREL_ASSIGN(const TileMaps maps, run_tile(session, prepared));
      search_tile_peaks(search, maps, region, result.detections);
    }
  }

  postprocess::sort_desc(result.detections);
  // Tiles that do not overlap share no pixels, so there is nothing to merge. The distance is the
  // full side of a box: a half size of 16 merges peaks closer than 32 pixels.
  if (tiling->tile_overlap != 0)
    deduplicate_tiled(result.detections, static_cast<float>(image.width), static_cast<float>(image.height),
                      2.0f * static_cast<float>(settings->point_to_box_half_size));
  // Comes last so that repeats do not use up places.
  postprocess::apply_max_detections(result.detections, options.max_detections);
  return result;
}

}  // namespace

Result<TiledDetections> detect_tiled(const ModelHandle& handle, SessionSlot& session, const ImageInput& input,
                                     const DetectOptions& options) {
  return run_tiled(handle, session, options, [&](RgbImage& decoded) -> Result<RgbView> {
    ZEMBREL_ASSIGN(decoded, decode_to_rgb(input));
    // The view refers to run_tiled's own `decoded`, so it stays valid after this lambda returns.
    return RgbView(decoded);
  });
}

Result<TiledDetections> detect_tiled(const ModelHandle& handle, SessionSlot& session, const RgbView& pixels,
                                     const DetectOptions& options) {
  return run_tiled(handle, session, options, [&](RgbImage&) -> Result<RgbView> { return pixels; });
}

// Greedy merge: each detection still kept removes the later ones whose centre is too near,
// whatever their class. The list must arrive in falling score order for the strongest to survive.
// Pairs are compared, so the work can grow with the square of the count.
void deduplicate_tiled(std::vector<Detection>& detections, float image_width, float image_height, float distance) {
  const float limit = distance * distance;
  const auto centre_x = [](const Detection& d) { return (d.bbox.x_min + d.bbox.x_max) / 2.0f; };
  const auto centre_y = [](const Detection& d) { return (d.bbox.y_min + d.bbox.y_max) / 2.0f; };
  std::vector<bool> kept(detections.size(), true);
  for (std::size_t i = 0; i < detections.size(); ++i) {
    // A removed detection removes nothing itself. With distance 32 and centres at 0, 20 and 40
    // pixels in falling score, the one at 20 goes and the one at 40 stays.
    if (!kept[i]) continue;
    const float xi = centre_x(detections[i]);
    const float yi = centre_y(detections[i]);
    for (std::size_t j = i + 1; j < detections.size(); ++j) {
      if (!kept[j]) continue;
      // Boxes are fractions of the image, so each axis is scaled back to pixels. At distance 32
      // the limit is 1024: offsets of 20 and 20 give 800 and merge, 30 and 20 give 1300 and do
      // not.
      const float dx = (xi - centre_x(detections[j])) * image_width;
      const float dy = (yi - centre_y(detections[j])) * image_height;
      // A zero distance (point_to_box_half_size 0) must still merge a peak seen twice.
      const float squared = dx * dx + dy * dy;
      if (limit > squared || squared == 0.0f) kept[j] = false;
    }
  }
  std::size_t next = 0;
  for (std::size_t i = 0; i < detections.size(); ++i)
    if (kept[i]) {
      // Closes the gaps in place and keeps the order. Since `next` never passes `i`, no unread
      // detection is overwritten; the test avoids moving one onto itself.
      if (next != i) detections[next] = std::move(detections[i]);
      ++next;
    }
  detections.resize(next);
}

}  // namespace zembrel
