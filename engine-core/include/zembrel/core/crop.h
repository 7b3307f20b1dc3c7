// The crop a pipeline cuts out of the image for one detection.
#pragma once

#include <cstdint>
#include <variant>

#include "zembrel/core/image.h"
#include "zembrel/types/manifest_embedding.h"
#include "zembrel/types/result.h"
#include "zembrel/types/types.h"

namespace zembrel::crop {

// A rectangle of the decoded image, in pixels.
struct CropRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PipelineCoordinateSource coordinate_source = PipelineCoordinateSource::NormalizedBbox;

  bool operator==(const CropRect&) const = default;
};

// Why a detection gets no crop.
enum class CropSkip : std::uint8_t {
  // Non-finite or inverted box, or an empty image.
  InvalidBox,
  // truncate_extent needs the detector's source-pixel box.
  CoordsUnavailable,
  // Nothing (or too little) is left after clipping to the image.
  Degenerate,
};

using CropWindow = std::variant<CropRect, CropSkip>;

// round_clamp windows narrower or shorter than this are degenerate.
inline constexpr std::uint32_t kMinRoundClampExtent = 2;

// The window of `detection` in an image of `image_width` x `image_height` under `settings`.
CropWindow crop_window(const Detection& detection, std::uint32_t image_width, std::uint32_t image_height,
                       const CropConfig& settings);

// The window clipped to the image, read in place.
RgbView window_view(const RgbView& image, const CropRect& window) noexcept;

// The window clipped to the image, copied into a new image. ImageDecode when the pixel
// buffer is shorter than the image's size says.
Result<RgbImage> extract_crop(const RgbImage& image, const CropRect& window);

}  // namespace zembrel::crop
