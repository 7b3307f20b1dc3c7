// Heat-map point detectors run tile by tile over images larger than their input.
#pragma once

#include <cstdint>
#include <vector>

#include "zembrel/core/image.h"
#include "zembrel/core/postprocess.h"
#include "zembrel/cpu/engine.h"
#include "zembrel/types/manifest_inference.h"
#include "zembrel/types/result.h"
#include "zembrel/types/types.h"

namespace zembrel {

// The part of the image one tile shows, at (x, y). A region smaller than the tile is
// placed at the tile's top-left corner and the rest filled with black.
struct TileRegion {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const TileRegion&) const = default;
};

// Overlapping tiles over an image: origins step by the tile size minus the overlap
// (at least 1) and run while they lie inside the image. Computed on demand, so a
// small step over a large image allocates nothing.
class TileGrid {
 public:
  TileGrid(std::uint32_t image_width, std::uint32_t image_height, const InferenceStrategy::Tiled& tiling);

  std::uint32_t tile_width() const noexcept { return tile_width_; }
  std::uint32_t tile_height() const noexcept { return tile_height_; }
  std::uint32_t columns() const noexcept { return columns_; }
  std::uint32_t rows() const noexcept { return rows_; }
  // column < columns(), row < rows().
  TileRegion region(std::uint32_t column, std::uint32_t row) const noexcept;

 private:
  std::uint32_t image_width_;
  std::uint32_t image_height_;
  std::uint32_t tile_width_;
  std::uint32_t tile_height_;
  std::uint32_t step_x_;
  std::uint32_t step_y_;
  std::uint32_t columns_;
  std::uint32_t rows_;
};

struct TiledDetections {
  // Boxes normalised to the whole image, by confidence, merged and capped.
  std::vector<Detection> detections;
  // The decoded image's size.
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
};

// The tiled branch of detection for a heatmap_peaks model with the tiled strategy: decodes
// the image, runs every tile through `session` (its mutex taken once per tile), places each
// tile's peaks in the image, merges peaks seen twice in the overlaps and applies the cap.
// The caller has checked the model kind, the threshold override and liveness.
Result<TiledDetections> detect_tiled(const ModelHandle& handle, SessionSlot& session, const ImageInput& input,
                                     const DetectOptions& options);
// The same over pixels decoded already.
Result<TiledDetections> detect_tiled(const ModelHandle& handle, SessionSlot& session, const RgbView& pixels,
                                     const DetectOptions& options);

// Greedy, class-blind, in list order: drops every later detection whose box centre lies
// strictly closer than `distance` pixels to a kept one, or at the very same place. The list
// is sorted by confidence.
void deduplicate_tiled(std::vector<Detection>& detections, float image_width, float image_height, float distance);

}  // namespace zembrel
