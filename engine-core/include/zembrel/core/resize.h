// Resampling kernels over 8-bit RGB images. All arithmetic is single precision in
// a fixed order; tap tables are built once per axis.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "zembrel/core/image.h"
#include "zembrel/types/result.h"

namespace zembrel {

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// The platform's filters (triangle, Catmull-Rom, Lanczos3), then the engine's own samplers:
// nearest without a half-pixel offset and half-pixel-centre bilinear without antialiasing.
enum class ResampleFilter : std::uint8_t { Triangle, CatmullRom, Lanczos3, Nearest, Cv2Bilinear };

// The instruction sets the resampler's row kernels are written for; every set gives the same
// bytes. The best one the CPU runs is used unless a caller (a test) names another.
enum class ResizeKernels : std::uint8_t { Generic, Sse2, Avx2 };
bool resize_kernels_supported(ResizeKernels kernels) noexcept;
ResizeKernels best_resize_kernels() noexcept;

// Separable resampling, a vertical pass into floats then a horizontal pass, each
// filter's support widened by the axis' downscale ratio; results rounded half away
// from zero. The source's own size gives a copy, an empty source a black image.
// A set the CPU cannot run falls back to the generic kernels.
Result<RgbImage> resample(const RgbView& image, std::uint32_t width, std::uint32_t height, ResampleFilter filter,
                          ResizeKernels kernels = best_resize_kernels());

// Receives output row y (width x 3 bytes) of a RowResampler, rows in order.
using ResampledRowSink = std::function<Result<void>(std::uint32_t y, const std::uint8_t* row)>;

// resample() fed one source row at a time: each output row goes to the sink as soon
// as the source rows its vertical taps need are in, so neither the whole source nor
// the whole vertical intermediate is ever held. Every whole-image kernel here runs
// through it, so streamed and in-memory images give the same bytes.
class RowResampler {
 public:
  // The source must be non-empty.
  static Result<RowResampler> create(ImageSize source, ImageSize target, ResampleFilter filter,
                                     ResizeKernels kernels = best_resize_kernels());
  RowResampler(RowResampler&&) noexcept;
  RowResampler& operator=(RowResampler&&) noexcept;
  ~RowResampler();

  // The next source row, source width x 3 bytes; a sink error stops and is returned.
  Result<void> push_row(const std::uint8_t* row, const ResampledRowSink& sink);
  // True once every output row has gone to the sink.
  bool done() const noexcept;

 private:
  struct State;
  explicit RowResampler(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Output (x, y) copies source (floor(x * sw / w), floor(y * sh / h)), no half-pixel
// offset. ImageDecode when any dimension is 0.
Result<RgbImage> resize_torch_nearest(const RgbView& image, std::uint32_t width, std::uint32_t height);

// Half-pixel-centre bilinear without antialiasing. ImageDecode for an empty source.
Result<RgbImage> resize_cv2_bilinear(const RgbView& image, std::uint32_t width, std::uint32_t height);

// Antialiased triangle resampling to unrounded values clamped to [0, 255], HWC,
// three floats per pixel. The source must be non-empty.
Result<std::vector<float>> resize_triangle_antialiased(const RgbView& image, std::uint32_t width,
                                                       std::uint32_t height);

// The short side becomes min_side unless the long side would then exceed max_side,
// in which case the long side becomes max_side; integer arithmetic, rounding down,
// each side at least 1. Width and height must be non-zero.
ImageSize min_max_side_dims(std::uint32_t width, std::uint32_t height, std::uint32_t min_side,
                            std::uint32_t max_side) noexcept;

}  // namespace zembrel
