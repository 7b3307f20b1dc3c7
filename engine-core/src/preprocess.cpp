/*
 * Turns an image into a normalised float tensor, planar or interleaved, with the metadata that
 * relates tensor positions to the source image. Encoded input is first offered to a row-by-row
 * JPEG path for letterbox and resize; otherwise it is decoded whole and passed to the in-memory
 * entry point, which streams rows through the same sink where it can and picks a whole-image
 * routine where it cannot. The sink needs begin, then the source rows in order, then finish. Size
 * checks come before tensor allocation, and the writer is made only once the tensor has its final
 * size because it keeps a raw pointer into it.
 */
#include "zembrel/core/preprocess.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>

#include "pixel_math.h"
#include "zembrel/core/image_decode.h"
#include "zembrel/core/resize.h"
#include "zembrel/core/resize_crop.h"

namespace zembrel::preprocess {
namespace {

// ImageNet statistics per source channel; the mean is added negated.
constexpr float kNegMean[3] = {-0.485f, -0.456f, -0.406f};
// Indexed by source channel, red first, whatever order the tensor uses.
constexpr float kStd[3] = {0.229f, 0.224f, 0.225f};

// For red under Imagenet, 255 becomes (1 - 0.485) / 0.229, about 2.25, and 0 becomes about -2.12.
// Unit maps 0..255 to 0..1.
constexpr float normalize(float v, int channel, Normalization normalization) {
  switch (normalization) {
    case Normalization::Unit:
      return v / 255.0f;
    case Normalization::Imagenet:
      return (v / 255.0f + kNegMean[channel]) / kStd[channel];
    case Normalization::None:
      return v;
  }
  // Reached only by a value without a case above, which passes through unchanged.
  return v;
}

// 8-bit sources take one of 256 values per channel: normalising once per value is exact and
// keeps divisions out of the pixel loop.
struct ChannelTables {
  // Looked up as [source channel][byte value].
  float values[3][256];

  // Fills 3 x 256 entries up front, so one table set serves every row of an image.
  explicit ChannelTables(Normalization normalization) {
    for (int c = 0; c < 3; ++c)
      for (int v = 0; v < 256; ++v) values[c][v] = normalize(static_cast<float>(v), c, normalization);
  }
};

// Where each source channel of a pixel goes: planes or interleaved, blue first for bgr.
class TensorWriter {
 public:
  // Keeps only a pointer to the tensor, so the tensor must already have its full size and must not
  // be reallocated while the writer is in use.
  TensorWriter(std::span<float> tensor, std::uint32_t width, std::uint32_t height, const PreprocessConfig& config)
      : data_(tensor.data()),
        plane_(std::size_t{width} * height),
        width_(width),
        nchw_(config.layout == Layout::Nchw),
        first_(config.channel_order == ChannelOrder::Bgr ? 2 : 0) {}

  // n pixels of 8-bit RGB written from tensor pixel (x, y) on.
  void write_u8_row(const ChannelTables& tables, const std::uint8_t* src, std::size_t n, std::uint32_t x,
                    std::uint32_t y) const {
    // Widened to size_t before multiplying so that large tensors do not wrap at 32 bits. Pixel
    // (10, 2) in a tensor 640 wide is 1290. Nothing is bounds-checked here: the caller clips n, x
    // and y.
    const std::size_t p = std::size_t{y} * width_ + x;
    const float* t0 = tables.values[0];
    const float* t1 = tables.values[1];
    const float* t2 = tables.values[2];
    if (nchw_) {
      // For bgr, first_ is 2: red goes to plane 2 and blue to plane 2 - 2 = 0. Green sits in the
      // middle in both orders.
      float* red = data_ + first_ * plane_ + p;
      float* green = data_ + plane_ + p;
      float* blue = data_ + (2 - first_) * plane_ + p;
      for (std::size_t i = 0; i < n; ++i) {
        red[i] = t0[src[3 * i]];
        green[i] = t1[src[3 * i + 1]];
        blue[i] = t2[src[3 * i + 2]];
      }
    } else {
      // Interleaved pixels take three values each, so the pixel index is scaled by 3 and first_
      // becomes an offset within the pixel.
      float* out = data_ + 3 * p;
      for (std::size_t i = 0; i < n; ++i) {
        out[3 * i + first_] = t0[src[3 * i]];
        out[3 * i + 1] = t1[src[3 * i + 1]];
        out[3 * i + 2 - first_] = t2[src[3 * i + 2]];
      }
    }
  }

  // n pixels of unrounded HWC values on the 0..255 scale.
  void write_float_row(Normalization normalization, const float* src, std::size_t n, std::uint32_t y) const {
    // Chooses the normalisation once per row. There is no x argument: rows start at the left edge
    // of the tensor.
    switch (normalization) {
      case Normalization::Unit:
        return write_float_row_as<Normalization::Unit>(src, n, y);
      case Normalization::Imagenet:
        return write_float_row_as<Normalization::Imagenet>(src, n, y);
      case Normalization::None:
        return write_float_row_as<Normalization::None>(src, n, y);
    }
  }

 private:
  // The normalisation is a template argument so that the pixel loop carries no branch.
  template <Normalization N>
  void write_float_row_as(const float* src, std::size_t n, std::uint32_t y) const {
    const std::size_t p = std::size_t{y} * width_;
    if (nchw_) {
      float* red = data_ + first_ * plane_ + p;
      float* green = data_ + plane_ + p;
      float* blue = data_ + (2 - first_) * plane_ + p;
      for (std::size_t i = 0; i < n; ++i) {
        // The channel number passed is the source channel, so red gets red's statistics even when
        // it is stored last. Unrounded values cannot index ChannelTables, hence the arithmetic per
        // value.
        red[i] = normalize(src[3 * i], 0, N);
        green[i] = normalize(src[3 * i + 1], 1, N);
        blue[i] = normalize(src[3 * i + 2], 2, N);
      }
    } else {
      float* out = data_ + 3 * p;
      for (std::size_t i = 0; i < n; ++i) {
        out[3 * i + first_] = normalize(src[3 * i], 0, N);
        out[3 * i + 1] = normalize(src[3 * i + 1], 1, N);
        out[3 * i + 2 - first_] = normalize(src[3 * i + 2], 2, N);
      }
    }
  }

  // Borrowed from the tensor given to the constructor; not owned.
  float* data_;
  // Values in one channel plane, used only for the planar layout.
  std::size_t plane_;
  std::uint32_t width_;
  bool nchw_;
  // Position of red, 0 or 2; blue takes 2 - first_.
  std::size_t first_;
};

// Tensors share the decoded-image budget per value: a manifest's input size must not exhaust memory.
Result<std::size_t> tensor_len(std::uint32_t height, std::uint32_t width) {
  ZEMBREL_ASSIGN(const std::uint64_t len, checked_tensor_len_3hw(height, width));
  // The limit is compared with the count of values, not their bytes, so a tensor of 4-byte floats
  // can take up to four times that number in bytes.
  if (len > kMaxPixelBufferBytes)
    return Error::of(ErrorKind::ImageDecode, "image tensor of 3x" + std::to_string(height) + "x" +
                                                 std::to_string(width) + " values exceeds the limit of " +
                                                 std::to_string(kMaxPixelBufferBytes) + " values");
  return static_cast<std::size_t>(len);
}

// Fills in shape and sizes only. The tensor stays unallocated, and scale, padding and view keep
// their defaults until a caller sets them. The original size comes as plain numbers because the
// streamed path has no RgbView.
PreprocessResult empty_result(std::uint32_t width, std::uint32_t height, std::uint32_t orig_width,
                              std::uint32_t orig_height, const PreprocessConfig& config) {
  PreprocessResult result;
  result.shape = config.layout == Layout::Nchw ? std::array<std::int64_t, 4>{1, 3, height, width}
                                               : std::array<std::int64_t, 4>{1, height, width, 3};
  result.meta.orig_width = orig_width;
  result.meta.orig_height = orig_height;
  result.meta.input_width = width;
  result.meta.input_height = height;
  return result;
}

PreprocessResult empty_result(std::uint32_t width, std::uint32_t height, const RgbView& image,
                              const PreprocessConfig& config) {
  return empty_result(width, height, image.width, image.height, config);
}

// round(dimension x scale) half away from zero, within 1 .. limit.
std::uint32_t letterbox_side(std::uint32_t dimension, float scale, std::uint32_t limit) {
  // The floor of 1 keeps very thin images alive: a 10000 x 5 image scaled by 0.064 has a height of
  // 0.32, which rounds to 0 and is raised to 1. The upper limit stops rounding from exceeding the
  // tensor.
  const std::uint32_t rounded = pixel_math::saturate_u32(std::round(static_cast<float>(dimension) * scale));
  return std::min(std::max<std::uint32_t>(rounded, 1), limit);
}

// Where the resized image goes inside the padded tensor.
struct LetterboxPlan {
  std::uint32_t in_w = 0;
  std::uint32_t in_h = 0;
  std::size_t len = 0;
  float scale = 0.0f;
  std::uint32_t new_w = 0;
  std::uint32_t new_h = 0;
  // The padding is held twice: as floats for the metadata and the view, and below as integers for
  // placing rows.
  float pad_x = 0.0f;
  float pad_y = 0.0f;
  std::uint32_t left = 0;
  std::uint32_t top = 0;
};

// For 1280 x 720 into 640 x 640 the scale is min(0.5, 0.889) = 0.5, the resized image is 640 x
// 360, and the padding is 0 across and 140 above. width and height must not be 0, which both entry
// paths check first.
Result<LetterboxPlan> letterbox_plan(std::uint32_t width, std::uint32_t height, const PreprocessConfig& config) {
  LetterboxPlan plan;
  plan.in_w = config.input_size[0];
  plan.in_h = config.input_size[1];
  // Done first, so an oversized tensor is refused before any geometry or allocation.
  ZEMBREL_ASSIGN(plan.len, tensor_len(plan.in_h, plan.in_w));
  // The smaller ratio makes both sides fit. It can exceed 1, in which case a small image is
  // enlarged.
  plan.scale = std::min(static_cast<float>(plan.in_w) / static_cast<float>(width),
                        static_cast<float>(plan.in_h) / static_cast<float>(height));
  plan.new_w = letterbox_side(width, plan.scale, plan.in_w);
  plan.new_h = letterbox_side(height, plan.scale, plan.in_h);
  // Rounding down puts an odd leftover on the far side: 5 spare columns become 2 on the left and 3
  // on the right.
  plan.pad_x = std::floor((static_cast<float>(plan.in_w) - static_cast<float>(plan.new_w)) * 0.5f);
  plan.pad_y = std::floor((static_cast<float>(plan.in_h) - static_cast<float>(plan.new_h)) * 0.5f);
  plan.left = pixel_math::saturate_u32(plan.pad_x);
  plan.top = pixel_math::saturate_u32(plan.pad_y);
  return plan;
}

// The pad-filled tensor and its geometry, before any resized row is written.
PreprocessResult letterbox_result(const LetterboxPlan& plan, std::uint32_t width, std::uint32_t height,
                                  const PreprocessConfig& config) {
  PreprocessResult result = empty_result(plan.in_w, plan.in_h, width, height, config);
  // Padding is written in tensor units, never normalised.
  result.tensor.assign(plan.len, config.pad_value);
  const float scale = plan.scale;
  const float pad_x = plan.pad_x;
  const float pad_y = plan.pad_y;
  result.meta.scale = scale;
  result.meta.pad_x = pad_x;
  result.meta.pad_y = pad_y;
  const auto orig_w = static_cast<float>(width);
  const auto orig_h = static_cast<float>(height);
  // The tensor's corners expressed in image coordinates. For 1280 x 720 into 640 x 640, y runs
  // from -140 / 0.5 / 720, about -0.39, to about 1.39, while x runs from 0 to 1. Values outside
  // 0..1 are padding, which is how try_heatmap_peaks recognises a peak there.
  result.meta.tensor_view = {(0.0f - pad_x) / scale / orig_w, (0.0f - pad_y) / scale / orig_h,
                             (static_cast<float>(plan.in_w) - pad_x) / scale / orig_w,
                             (static_cast<float>(plan.in_h) - pad_y) / scale / orig_h};
  return result;
}

// Row y of the resized image at its place in the tensor, clipped to it.
void write_letterbox_row(const LetterboxPlan& plan, const TensorWriter& writer, const ChannelTables& tables,
                         std::uint32_t y, const std::uint8_t* row) {
  // Compares y with the room left below top instead of adding the two, which could wrap. The min
  // keeps the unsigned subtraction from going below 0.
  if (plan.left >= plan.in_w || y >= plan.in_h - std::min(plan.top, plan.in_h)) return;
  const std::size_t n = std::min<std::size_t>(plan.new_w, plan.in_w - plan.left);
  writer.write_u8_row(tables, row, n, plan.left, plan.top + y);
}

// Whole-image form of the letterbox, reached only when streamed_filter gives no filter. It shares
// the plan and the row writer with the streamed form, so placement is the same.
Result<PreprocessResult> letterbox(const RgbView& image, const PreprocessConfig& config) {
  ZEMBREL_ASSIGN(const LetterboxPlan plan, letterbox_plan(image.width, image.height, config));
  ZEMBREL_ASSIGN(const RgbImage resized, resize_interpolated(image, plan.new_w, plan.new_h, config.interpolation));
  PreprocessResult result = letterbox_result(plan, image.width, image.height, config);
  const TensorWriter writer(result.tensor, plan.in_w, plan.in_h, config);
  const ChannelTables tables(config.normalization);
  for (std::uint32_t y = 0; y < resized.height; ++y) write_letterbox_row(plan, writer, tables, y, resized.row(y));
  return result;
}

// An image resized to exactly the tensor's size, written without padding.
Result<PreprocessResult> whole_image(const RgbView& image, const RgbImage& resized, std::size_t len,
                                     const PreprocessConfig& config) {
  PreprocessResult result = empty_result(resized.width, resized.height, image, config);
  // len has to be the tensor_len of the resized size. The zeros put in by resize are all
  // overwritten, because the rows cover the full tensor.
  result.tensor.resize(len);
  const TensorWriter writer(result.tensor, resized.width, resized.height, config);
  const ChannelTables tables(config.normalization);
  for (std::uint32_t y = 0; y < resized.height; ++y) writer.write_u8_row(tables, resized.row(y), resized.width, 0, y);
  return result;
}

// Scales each axis to its target independently, so the aspect ratio is not kept. The tensor length
// is checked before any resampling work.
Result<PreprocessResult> resize(const RgbView& image, const PreprocessConfig& config) {
  const std::uint32_t in_w = config.input_size[0];
  const std::uint32_t in_h = config.input_size[1];
  ZEMBREL_ASSIGN(const std::size_t len, tensor_len(in_h, in_w));
  ZEMBREL_ASSIGN(const RgbImage resized, resize_interpolated(image, in_w, in_h, config.interpolation));
  return whole_image(image, resized, len, config);
}

Result<PreprocessResult> resize_min_max(const RgbView& image, const PreprocessConfig& config) {
  // Here input_size is not a width and height: its two numbers are side arguments for
  // min_max_side_dims, and the tensor size follows from the image.
  const ImageSize size = min_max_side_dims(image.width, image.height, config.input_size[0], config.input_size[1]);
  ZEMBREL_ASSIGN(const std::size_t len, tensor_len(size.height, size.width));
  PreprocessResult result;
  // Bilinear keeps the resampled values as unrounded floats and normalises them directly. The
  // other interpolations go through an 8-bit image and the lookup tables.
  if (config.interpolation == Interpolation::Bilinear) {
    ZEMBREL_ASSIGN(const std::vector<float> hwc, resize_triangle_antialiased(image, size.width, size.height));
    result = empty_result(size.width, size.height, image, config);
    result.tensor.resize(len);
    const TensorWriter writer(result.tensor, size.width, size.height, config);
    const std::size_t row_values = std::size_t{size.width} * 3;
    for (std::uint32_t y = 0; y < size.height; ++y)
      writer.write_float_row(config.normalization, hwc.data() + y * row_values, size.width, y);
  } else {
    ZEMBREL_ASSIGN(const RgbImage resized, resize_interpolated(image, size.width, size.height, config.interpolation));
    ZEMBREL_ASSIGN(result, whole_image(image, resized, len, config));
  }
  // Set after both branches, because the second one replaces result entirely. Only the width ratio
  // is recorded: 400 to 800 pixels gives 2.
  result.meta.scale = static_cast<float>(size.width) / static_cast<float>(image.width);
  return result;
}

// The part of the image a successful resize_crop kept, normalised to the image.
BBox resize_crop_view(const RgbView& image, const ResizeCropConfig& crop, SizePair input_size) {
  // Worked out again from the arguments that resize_crop_rgb received; the two must stay the same
  // or the view would describe another crop.
  const ResizeCropGeometry g =
      resize_crop_geometry(image.width, image.height, ImageSize{input_size[0], input_size[1]}, crop);
  // Source pixels per resized pixel. With a region 640 wide resized to 256 this is 2.5, so a crop
  // of 224 starting at 16 covers source columns 40 to 600, or 0.0625 to 0.9375 of a 640-wide
  // image.
  const float per_x = static_cast<float>(g.region.width) / static_cast<float>(g.resized.width);
  const float per_y = static_cast<float>(g.region.height) / static_cast<float>(g.resized.height);
  const auto orig_w = static_cast<float>(image.width);
  const auto orig_h = static_cast<float>(image.height);
  return {(static_cast<float>(g.region_x) + static_cast<float>(g.crop_x) * per_x) / orig_w,
          (static_cast<float>(g.region_y) + static_cast<float>(g.crop_y) * per_y) / orig_h,
          (static_cast<float>(g.region_x) + static_cast<float>(g.crop_x + input_size[0]) * per_x) / orig_w,
          (static_cast<float>(g.region_y) + static_cast<float>(g.crop_y + input_size[1]) * per_y) / orig_h};
}

Result<PreprocessResult> resize_crop(const RgbView& image, const PreprocessConfig& config) {
  // The settings are optional and are dereferenced below, so their absence must end the call here.
  if (!config.resize_crop) return invalid_manifest("resize_crop method requires resize_crop config");
  const std::uint32_t in_w = config.input_size[0];
  const std::uint32_t in_h = config.input_size[1];
  ZEMBREL_ASSIGN(const RgbImage cropped,
                 resize_crop_rgb(image, ImageSize{in_w, in_h}, *config.resize_crop, config.interpolation));
  ZEMBREL_ASSIGN(const std::size_t len, tensor_len(in_h, in_w));
  ZEMBREL_ASSIGN(PreprocessResult result, whole_image(image, cropped, len, config));
  // Must follow whole_image, which builds the result and leaves the view at its default.
  result.meta.tensor_view = resize_crop_view(image, *config.resize_crop, config.input_size);
  return result;
}

// Letterbox and resize write each resampled row straight into the tensor, whether the rows
// come from the decoder or from memory; odd settings take the whole-image path, which words
// their errors.
std::optional<ResampleFilter> streamed_filter(const PreprocessConfig& config) {
  const PreprocessKind kind = config.method.kind();
  if (kind != PreprocessKind::Letterbox && kind != PreprocessKind::Resize) return std::nullopt;
  if (config.input_size[0] == 0 || config.input_size[1] == 0) return std::nullopt;
  // Only success matters here and the error is dropped; the whole-image path calls tensor_len
  // again and returns its message.
  if (!tensor_len(config.input_size[1], config.input_size[0])) return std::nullopt;
  return filter_of(config.interpolation);
}

// Letterbox or resize fed by decoded rows: each source row goes into the resampler
// and each resampled row straight into the tensor, as the in-memory path writes it.
class StreamedPreprocess final : public RgbRowSink {
 public:
  // Keeps a reference to config, which must outlive this object. The image size is not known yet,
  // so everything that depends on it waits for begin.
  StreamedPreprocess(const PreprocessConfig& config, ResampleFilter filter)
      : config_(config), filter_(filter), tables_(config.normalization) {}

  // Sets up the result, resampler, writer and row sink once the source size is known. The zero
  // check protects the divisions in letterbox_plan.
  Result<void> begin(std::uint32_t width, std::uint32_t height) override {
    if (width == 0 || height == 0) return Error::of(ErrorKind::ImageDecode, "Image has zero width or height");
    ImageSize target{config_.input_size[0], config_.input_size[1]};
    if (config_.method.kind() == PreprocessKind::Letterbox) {
      ZEMBREL_ASSIGN(plan_, letterbox_plan(width, height, config_));
      // The resampler aims at the image area inside the padding, not at the whole tensor.
      target = {plan_.new_w, plan_.new_h};
      result_ = letterbox_result(plan_, width, height, config_);
    } else {
      ZEMBREL_ASSIGN(const std::size_t len, tensor_len(target.height, target.width));
      result_ = empty_result(target.width, target.height, width, height, config_);
      result_.tensor.resize(len);
    }
    ZEMBREL_ASSIGN(RowResampler resampler, RowResampler::create({width, height}, target, filter_));
    resampler_.emplace(std::move(resampler));
    // Comes after the tensor got its size in either branch above, since the writer stores its
    // address. The dimensions are those of the full tensor, also for a letterbox.
    writer_.emplace(result_.tensor, config_.input_size[0], config_.input_size[1], config_);
    if (config_.method.kind() == PreprocessKind::Letterbox) {
      // Captures this, so the object must stay where it is after begin; both callers keep it as a
      // local variable.
      sink_ = [this](std::uint32_t y, const std::uint8_t* row) -> Result<void> {
        write_letterbox_row(plan_, *writer_, tables_, y, row);
        return Ok{};
      };
    } else {
      // The width is copied into the lambda because target is gone once begin returns.
      sink_ = [this, width = target.width](std::uint32_t y, const std::uint8_t* row) -> Result<void> {
        writer_->write_u8_row(tables_, row, width, 0, y);
        return Ok{};
      };
    }
    return Ok{};
  }

  // Needs a successful begin, as the optional resampler is dereferenced unchecked. Finished rows
  // reach the tensor through sink_.
  Result<void> row(const std::uint8_t* pixels) override { return resampler_->push_row(pixels, sink_); }

  // Fails if begin was not called or the source rows stopped early, so a partly filled tensor is
  // not returned.
  Result<PreprocessResult> finish() {
    if (!resampler_ || !resampler_->done()) {
      return Error::of(ErrorKind::ImageDecode, "image ended before every resized row was complete");
    }
    // Moves the tensor out instead of copying it, so finish can deliver a result only once.
    return std::move(result_);
  }

 private:
  const PreprocessConfig& config_;
  ResampleFilter filter_;
  ChannelTables tables_;
  LetterboxPlan plan_;
  PreprocessResult result_;
  std::optional<RowResampler> resampler_;
  std::optional<TensorWriter> writer_;
  ResampledRowSink sink_;
};

}  // namespace

// Entry point for images already in memory, and the second half of preprocess when the JPEG row
// path does not apply.
Result<PreprocessResult> preprocess_rgb(const RgbView& image, const PreprocessConfig& config) {
  // Comes before the geometry, which divides by the image's width and height.
  if (image.empty()) return Error::of(ErrorKind::ImageDecode, "Image has zero width or height");
  if (const std::optional<ResampleFilter> filter = streamed_filter(config)) {
    StreamedPreprocess streamed(config, *filter);
    ZEMBREL_TRY(streamed.begin(image.width, image.height));
    // Rows go in from top to bottom, and the first failing row ends the call.
    for (std::uint32_t y = 0; y < image.height; ++y) ZEMBREL_TRY(streamed.row(image.row(y)));
    return streamed.finish();
  }
  // Letterbox and resize get here only when streamed_filter returned nothing, for instance for a
  // zero input size.
  switch (config.method.kind()) {
    case PreprocessKind::Letterbox:
      return letterbox(image, config);
    case PreprocessKind::Resize:
      return resize(image, config);
    case PreprocessKind::ResizeMinMax:
      return resize_min_max(image, config);
    case PreprocessKind::ResizeCrop:
      return resize_crop(image, config);
    // Audio kinds leave the switch and end in the error below, since they cannot take an image.
    case PreprocessKind::MelSpectrogram:
    case PreprocessKind::RawAudio:
    case PreprocessKind::PcenSpectrogram:
      break;
  }
  return invalid_manifest(std::string(config.method.name()) + " preprocessing cannot be used with image preprocess()");
}

Result<PreprocessResult> preprocess(const ImageInput& input, const PreprocessConfig& config) {
  // JPEG letterbox and resize never hold the full-size image.
  if (const std::optional<ResampleFilter> filter = streamed_filter(config)) {
    StreamedPreprocess streamed(config, *filter);
    // Three outcomes: an error ends the call, true means the rows went through streamed, and false
    // sends the input on to the full decode below.
    ZEMBREL_ASSIGN(const bool decoded, decode_jpeg_rows_to(input, streamed));
    if (decoded) return streamed.finish();
  }
  // The later call runs streamed_filter again, so a fully decoded image still has its rows
  // streamed into the tensor when the settings allow it.
  ZEMBREL_ASSIGN(const RgbImage image, decode_to_rgb(input));
  return preprocess_rgb(image, config);
}

}  // namespace zembrel::preprocess
