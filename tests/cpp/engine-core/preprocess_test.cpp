/*
 * Runs pre::preprocess end to end on small synthetic images and compares the returned tensor,
 * shape and meta, or the error, with values worked out by hand or with a second route to the same
 * pixels. A test builds a PreprocessConfig with config_of, feeds it raw pixels, encoded bytes or a
 * file path, and reads planar results through nchw. The geometry tests come first (letterbox,
 * stretch, min/max, crop), then agreement between the input forms, then refusals. Many float
 * comparisons are exact, so expected values are computed in float with the same kind of
 * arithmetic. The tests share no mutable state; those that need files each use their own named
 * test directory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "support/image_fixtures.h"
#include "support/temp_dir.h"
#include "zembrel/core/image_decode.h"
#include "zembrel/core/preprocess.h"
#include "zembrel/core/resize_crop.h"

namespace zembrel {
namespace {

namespace pre = preprocess;

// Compared with EXPECT_EQ in the letterbox tests, so padding cells must hold exactly this float,
// without a detour through bytes or normalisation.
constexpr float kLetterboxPad = 0.44705883f;

// The method's type picks the padding at compile time: Letterbox gets kLetterboxPad, other methods
// get 0. Fields not set here keep their defaults, so tests override layout, channel order,
// interpolation or crop settings on the returned config.
template <class Method>
PreprocessConfig config_of(Method method, std::uint32_t width, std::uint32_t height,
                           Normalization normalization = Normalization::Unit) {
  PreprocessConfig config;
  config.method.value = method;
  config.input_size = {width, height};
  config.pad_value = std::is_same_v<Method, PreprocessMethod::Letterbox> ? kLetterboxPad : 0.0f;
  config.normalization = normalization;
  return config;
}

// Rows are tightly packed, width * 3 bytes each, so the vector must hold width * height * 3 bytes.
// It is taken by value: a caller that reuses its pixels passes a copy, one that is done with them
// moves them in.
ImageInput raw_rgb(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixels) {
  return ImageInput{ImageInput::Raw{std::move(pixels), width, height, width * 3, PixelFormat::Rgb}};
}

// Widening width to size_t first keeps the pixel count out of 32-bit arithmetic. With one colour
// everywhere, resampling should not alter the content, so a test can look at geometry alone.
ImageInput solid(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> pixels;
  pixels.reserve(std::size_t{width} * height * 3);
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) pixels.insert(pixels.end(), {r, g, b});
  return raw_rgb(width, height, std::move(pixels));
}

// Value of plane `c` at (x, y) of an nchw tensor.
float nchw(const pre::PreprocessResult& r, std::int64_t c, std::int64_t y, std::int64_t x) {
  // Valid only for the Nchw layout with a batch of one, and unchecked, so the indices must be in
  // range. In a tensor 4 wide and 2 high, plane 2, row 1, column 2 is (2 * 2 + 1) * 4 + 2 = 22.
  return r.tensor[static_cast<std::size_t>((c * r.shape[2] + y) * r.shape[3] + x)];
}

// The scale is the smaller of 640/1280 and 640/720, so 0.5, which gives 640 x 360 content and 280
// spare rows, 140 on each side. The tensor view expresses the tensor's edges as fractions of the
// image, so it reaches outside 0 to 1 where there is padding: from -140/360 to (640 - 140)/360.
TEST(Letterbox, WideImageIsPaddedTopAndBottom) {
  auto result = pre::preprocess(solid(1280, 720, 255, 0, 51), config_of(PreprocessMethod::Letterbox{}, 640, 640));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->shape, (std::array<std::int64_t, 4>{1, 3, 640, 640}));
  EXPECT_EQ(result->tensor.size(), 3u * 640 * 640);
  const PreprocessMeta& m = result->meta;
  EXPECT_EQ(m.orig_width, 1280u);
  EXPECT_EQ(m.orig_height, 720u);
  EXPECT_EQ(m.input_width, 640u);
  EXPECT_EQ(m.input_height, 640u);
  EXPECT_EQ(m.scale, 0.5f);
  EXPECT_EQ(m.pad_x, 0.0f);
  EXPECT_EQ(m.pad_y, 140.0f);
  EXPECT_FLOAT_EQ(m.tensor_view.y_min, -140.0f / 360.0f);
  EXPECT_FLOAT_EQ(m.tensor_view.y_max, 500.0f / 360.0f);
  EXPECT_EQ(m.tensor_view.x_min, 0.0f);
  EXPECT_EQ(m.tensor_view.x_max, 1.0f);
  const float content[3] = {1.0f, 0.0f, 51.0f / 255.0f};
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    // Rows 139 and 500 are the padding rows that touch the content, which fills 140 to 499; an
    // offset wrong by one row fails here or in the next loop.
    for (int y : {0, 139, 500, 639}) EXPECT_EQ(nchw(*result, c, y, 320), kLetterboxPad);
    for (int y : {140, 320, 499}) {
      EXPECT_EQ(nchw(*result, c, y, 0), content[c]);
      EXPECT_EQ(nchw(*result, c, y, 639), content[c]);
    }
  }
}

// Each side of the content is rounded to whole pixels and kept at 1 or more. The left or top
// offset is half the remainder rounded down: for the second case (640 - 1) / 2 gives 319, leaving
// 320 columns on the right.
TEST(Letterbox, SizesRoundHalfAwayAndOddRemaindersPadRightAndBottom) {
  struct Case {
    std::uint32_t w, h, in_w, in_h;
    float pad_x, pad_y;
    // The tensor rows and columns that hold image pixels.
    std::uint32_t x0, x1, y0, y1;
  } cases[] = {
      {101, 100, 64, 64, 0, 0, 0, 64, 0, 63},      // 63.37 rounds to 63: one padding row at the bottom
      {1, 2000, 640, 640, 319, 0, 319, 320, 0, 640},  // width 0.32 raised to 1
      {100, 100, 7, 4, 1, 0, 1, 5, 0, 4},          // 4 wide inside 7: 1 left, 2 right
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto result = pre::preprocess(solid(c.w, c.h, 0, 0, 0), config_of(PreprocessMethod::Letterbox{}, c.in_w, c.in_h));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->meta.pad_x, c.pad_x);
    EXPECT_EQ(result->meta.pad_y, c.pad_y);
    // Walks the whole plane, so a stray row or column is found wherever it lands. ASSERT ends the
    // test at the first wrong cell instead of reporting thousands.
    for (std::uint32_t y = 0; y < c.in_h; ++y) {
      for (std::uint32_t x = 0; x < c.in_w; ++x) {
        // The ranges are half open: x1 and y1 are the first column and row past the content. The
        // source is black, so content reads 0 and cannot be mistaken for padding.
        const bool inside = x >= c.x0 && x < c.x1 && y >= c.y0 && y < c.y1;
        ASSERT_EQ(nchw(*result, 1, y, x), inside ? 0.0f : kLetterboxPad) << x << "," << y;
      }
    }
  }
}

// The pad value goes into the tensor as it stands, while image pixels are normalised. A 4 x 2
// image in a 4 x 4 input leaves one padding row above and one below, so row 0 is padding and row 1
// is image.
TEST(Letterbox, PaddingStaysInTensorUnitsWhateverTheNormalisation) {
  for (auto normalization : {Normalization::Imagenet, Normalization::None}) {
    SCOPED_TRACE(static_cast<int>(normalization));
    auto result = pre::preprocess(solid(4, 2, 0, 0, 0), config_of(PreprocessMethod::Letterbox{}, 4, 4, normalization));
    ASSERT_TRUE(result);
    EXPECT_EQ(nchw(*result, 0, 0, 0), kLetterboxPad);
    // Black is not 0 under Imagenet: red becomes -0.485 / 0.229, about -2.12. With None it stays
    // 0.
    const float black_red = normalization == Normalization::Imagenet ? (0.0f / 255.0f + -0.485f) / 0.229f : 0.0f;
    EXPECT_EQ(nchw(*result, 0, 1, 0), black_red);
  }
}

// The image's first row is (255, 0, 10), (1, 2, 3) and its second is (4, 5, 6), (7, 8, 9), placed
// in tensor columns 1 and 2. Under Nchw a plane is 8 values, so 16 + 6 is blue at row 1, column 2,
// which is 9. Under Nhwc a row is 12 values, so 12 + 6 + 2 is that same 9.
TEST(TensorLayout, ExactPixelsByLayoutChannelOrderAndNormalisation) {
  // 2 x 2 pixels letterboxed unscaled into 4 x 2 with nearest: one padding column each side.
  const std::vector<std::uint8_t> pixels = {255, 0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // In the Imagenet case the mean and deviation follow the colour, not the position: blue comes
  // first in Bgr order yet still uses 0.406 and 0.225.
  struct Case {
    const char* name;
    Layout layout;
    ChannelOrder order;
    Normalization normalization;
    std::vector<std::int64_t> shape;
    // Index into the tensor and the value expected there.
    std::vector<std::pair<std::size_t, float>> cells;
  } cases[] = {
      {"nchw rgb none", Layout::Nchw, ChannelOrder::Rgb, Normalization::None, {1, 3, 2, 4},
       {{0, -1.0f}, {1, 255.0f}, {2, 1.0f}, {5, 4.0f}, {8 + 1, 0.0f}, {16 + 1, 10.0f}, {16 + 6, 9.0f}}},
      {"nchw bgr none", Layout::Nchw, ChannelOrder::Bgr, Normalization::None, {1, 3, 2, 4},
       {{1, 10.0f}, {16 + 1, 255.0f}, {8 + 2, 2.0f}, {6, 9.0f}}},
      {"nhwc rgb unit", Layout::Nhwc, ChannelOrder::Rgb, Normalization::Unit, {1, 2, 4, 3},
       {{0, -1.0f}, {3, 1.0f}, {4, 0.0f}, {5, 10.0f / 255.0f}, {6, 1.0f / 255.0f}, {12 + 6 + 2, 9.0f / 255.0f}}},
      {"nhwc bgr imagenet", Layout::Nhwc, ChannelOrder::Bgr, Normalization::Imagenet, {1, 2, 4, 3},
       {{3, (10.0f / 255.0f + -0.406f) / 0.225f},
        {4, (0.0f / 255.0f + -0.456f) / 0.224f},
        {5, (255.0f / 255.0f + -0.485f) / 0.229f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = config_of(PreprocessMethod::Letterbox{}, 4, 2, c.normalization);
    // With None and Unit no pixel can turn negative, so -1 marks padding unmistakably in those
    // cases.
    config.pad_value = -1.0f;
    config.interpolation = Interpolation::Nearest;
    config.layout = c.layout;
    config.channel_order = c.order;
    auto result = pre::preprocess(raw_rgb(2, 2, pixels), config);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(std::vector<std::int64_t>(result->shape.begin(), result->shape.end()), c.shape);
    // The bounds-checked at() turns an index past a too small tensor into a failure instead of a
    // stray read.
    for (const auto& [index, value] : c.cells) EXPECT_EQ(result->tensor.at(index), value) << "at " << index;
  }
}

TEST(TensorLayout, BgrMovesRedToTheLastPlane) {
  auto config = config_of(PreprocessMethod::Resize{}, 2, 2);
  config.channel_order = ChannelOrder::Bgr;
  auto result = pre::preprocess(solid(3, 3, 255, 0, 0), config);
  ASSERT_TRUE(result);
  EXPECT_EQ(nchw(*result, 2, 1, 1), 1.0f);
  EXPECT_EQ(nchw(*result, 0, 1, 1), 0.0f);
}

// The two axes stretch independently, here by 1/2 across and 3 down, so no single scale describes
// the result. Meta therefore reports scale 1 and a tensor view covering the whole image. The shape
// lists height before width.
TEST(Resize, StretchesToTheInputSizeWithUnitScaleAndNoPadding) {
  // Nearest from width 4 to 2 takes source columns 0 and 2.
  const std::vector<std::uint8_t> pixels = {10, 0, 0, 20, 0, 0, 30, 0, 0, 40, 0, 0};
  auto config = config_of(PreprocessMethod::Resize{}, 2, 3, Normalization::None);
  config.interpolation = Interpolation::Nearest;
  auto result = pre::preprocess(raw_rgb(4, 1, pixels), config);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->shape, (std::array<std::int64_t, 4>{1, 3, 3, 2}));
  for (int y = 0; y < 3; ++y) {
    EXPECT_EQ(nchw(*result, 0, y, 0), 10.0f);
    EXPECT_EQ(nchw(*result, 0, y, 1), 30.0f);
  }
  EXPECT_EQ(result->meta.scale, 1.0f);
  EXPECT_EQ(result->meta.pad_x, 0.0f);
  EXPECT_EQ(result->meta.pad_y, 0.0f);
  EXPECT_EQ(result->meta.tensor_view, (BBox{0.0f, 0.0f, 1.0f, 1.0f}));
}

// For this method the two input_size numbers act as the short-side target and the long-side limit,
// not as width and height. The short side 750 goes to 600, a scale of 0.8, and the long side
// becomes 800, within 1000. Meta reports the resulting 800 x 600 rather than the configured pair.
TEST(ResizeMinMax, ShortSideToMinUnlessTheLongSideExceedsMax) {
  for (auto interpolation : {Interpolation::Bilinear, Interpolation::Nearest}) {
    SCOPED_TRACE(static_cast<int>(interpolation));
    auto config = config_of(PreprocessMethod::ResizeMinMax{}, 600, 1000);
    config.interpolation = interpolation;
    auto result = pre::preprocess(solid(1000, 750, 0, 255, 0), config);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->shape, (std::array<std::int64_t, 4>{1, 3, 600, 800}));
    EXPECT_EQ(result->meta.scale, 0.8f);
    EXPECT_EQ(result->meta.input_width, 800u);
    EXPECT_EQ(result->meta.input_height, 600u);
    // A weighted sum of equal pixels may miss 1 in the last float bits, hence the tolerance.
    EXPECT_NEAR(nchw(*result, 1, 300, 400), 1.0f, 1e-6f);
  }
}

// The short side 1 grows to 4, and the long side 2 then lands exactly on the limit of 8, so the
// scale is 4.
TEST(ResizeMinMax, BilinearUpscaleKeepsFractionalValues) {
  // 2 x 1 into [4, 8]: 8 x 4; the antialiased triangle mixes neighbours without rounding.
  auto config = config_of(PreprocessMethod::ResizeMinMax{}, 4, 8, Normalization::None);
  auto result = pre::preprocess(raw_rgb(2, 1, {0, 0, 0, 255, 255, 255}), config);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->shape, (std::array<std::int64_t, 4>{1, 3, 4, 8}));
  // With Normalization::None, a result rounded to bytes would hold only whole numbers, so one
  // fractional value proves that the interpolated floats reach the tensor.
  bool fractional = false;
  for (float v : result->tensor) {
    EXPECT_GE(v, 0.0f);
    EXPECT_LE(v, 255.0f);
    if (v != std::floor(v)) fractional = true;
  }
  EXPECT_TRUE(fractional);
  EXPECT_EQ(nchw(*result, 0, 0, 0), 0.0f);
  EXPECT_EQ(nchw(*result, 0, 0, 7), 255.0f);
  EXPECT_EQ(result->meta.scale, 4.0f);
}

// The shorter side 480 goes to 224, which takes the width to 298.67, cut to 298. The crop starts
// at (298 - 224) / 2 = 37 and ends at 37 + 224 = 261. Unlike letterboxing, cropping puts the
// tensor view inside the 0 to 1 range, and scale stays 1.
TEST(ResizeCrop, CentreCropTensorViewIsTheKeptWindow) {
  auto config = config_of(PreprocessMethod::ResizeCrop{}, 224, 224);
  config.resize_crop = ResizeCropConfig{{224, 224}, false, ResizeMode::ShorterSide, true};
  auto result = pre::preprocess(solid(640, 480, 9, 9, 9), config);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->shape, (std::array<std::int64_t, 4>{1, 3, 224, 224}));
  EXPECT_EQ(result->meta.scale, 1.0f);
  // Resized to 298 x 224, the crop starts at column 37.
  EXPECT_FLOAT_EQ(result->meta.tensor_view.x_min, 37.0f / 298.0f);
  EXPECT_FLOAT_EQ(result->meta.tensor_view.x_max, 261.0f / 298.0f);
  EXPECT_FLOAT_EQ(result->meta.tensor_view.y_min, 0.0f);
  EXPECT_FLOAT_EQ(result->meta.tensor_view.y_max, 1.0f);

  // A square pre-crop of 300 x 100 keeps columns 100 .. 200.
  config.resize_crop = ResizeCropConfig{{224, 224}, true, ResizeMode::Exact, false};
  // The kept square has the side of the shorter dimension, 100, starting at (300 - 100) / 2 = 100.
  // The view is thus 100/300 to 200/300 of the original width, whatever size the square is resized
  // to afterwards.
  auto square = pre::preprocess(solid(300, 100, 9, 9, 9), config);
  ASSERT_TRUE(square) << square.error().message();
  EXPECT_FLOAT_EQ(square->meta.tensor_view.x_min, 1.0f / 3.0f);
  EXPECT_FLOAT_EQ(square->meta.tensor_view.x_max, 2.0f / 3.0f);
}

// PNG is lossless, so the decoded file and bytes must match the raw pixels exactly, with no
// tolerance.
TEST(Preprocess, FilesBytesAndRawPixelsOfOneImageGiveOneTensor) {
  std::vector<std::uint8_t> pixels;
  // The largest red value is 34 * 7 = 238, so nothing wraps and each pixel has its own red; a
  // shifted or swapped pixel would show.
  for (std::uint32_t i = 0; i < 7 * 5; ++i) pixels.insert(pixels.end(), {static_cast<std::uint8_t>(i * 7), 40, 200});
  const RgbImage image = testing::image_of(7, 5, pixels);
  const auto png = testing::encode_png(image);
  // The upper-case extension checks that a file is accepted however its suffix is written.
  const auto path = testing::write_file(testing::test_dir("preprocess_png") / "frame.PNG", png);
  const auto config = config_of(PreprocessMethod::Letterbox{}, 16, 16, Normalization::Imagenet);
  auto from_raw = pre::preprocess(raw_rgb(7, 5, pixels), config);
  auto from_file = pre::preprocess(ImageInput{ImageInput::Path{path}}, config);
  auto from_bytes = pre::preprocess(ImageInput{ImageInput::Bytes{png}}, config);
  ASSERT_TRUE(from_raw && from_file && from_bytes);
  EXPECT_EQ(from_file->tensor, from_raw->tensor);
  EXPECT_EQ(from_bytes->tensor, from_raw->tensor);
  EXPECT_EQ(from_file->meta, from_raw->meta);

  // The directory exists and only the file is absent, which must give its own error kind rather
  // than a decode failure.
  auto missing = pre::preprocess(ImageInput{ImageInput::Path{path.parent_path() / "absent.png"}}, config);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::ImageNotFound);
}

// The order of checks matters when two things are wrong: garbage bytes with an audio method report
// ImageDecode, so the image is decoded before the method is rejected.
TEST(Preprocess, RefusalsByKindAndText) {
  PreprocessMethod::MelSpectrogram mel;
  auto crop_without_settings = config_of(PreprocessMethod::ResizeCrop{}, 8, 8);
  // 3 * 4294967295 * 4294967295 does not fit in 64 bits, while 3 * 70000 * 70000 = 14,700,000,000
  // does but exceeds the limit of 1073741824. The two configs therefore reach different refusals.
  auto huge = config_of(PreprocessMethod::Letterbox{}, 4294967295u, 4294967295u);
  auto large = config_of(PreprocessMethod::Resize{}, 70000, 70000);
  // Only the width is zero; the height of 5 shows that one empty side is enough for a refusal.
  const auto zero_width = ImageInput{ImageInput::Raw{{}, 0, 5, 0, PixelFormat::Rgb}};
  const auto garbage = ImageInput{ImageInput::Bytes{{1, 2, 3, 4}}};
  struct Case {
    const char* name;
    ImageInput input;
    PreprocessConfig config;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {"audio method", solid(2, 2, 0, 0, 0), config_of(mel, 8, 8), ErrorKind::InvalidManifest,
       "Invalid manifest: mel_spectrogram preprocessing cannot be used with image preprocess()"},
      {"audio method on an undecodable image", garbage, config_of(mel, 8, 8), ErrorKind::ImageDecode, ""},
      {"zero width", zero_width, config_of(PreprocessMethod::Letterbox{}, 8, 8), ErrorKind::ImageDecode,
       "Failed to decode image: Image has zero width or height"},
      {"resize_crop without settings", solid(2, 2, 0, 0, 0), crop_without_settings, ErrorKind::InvalidManifest,
       "Invalid manifest: resize_crop method requires resize_crop config"},
      {"tensor size overflow", solid(2, 2, 0, 0, 0), huge, ErrorKind::ImageDecode,
       "Failed to decode image: image tensor size overflows usize: 3x4294967295x4294967295"},
      {"tensor beyond the memory budget", solid(2, 2, 0, 0, 0), large, ErrorKind::ImageDecode,
       "Failed to decode image: image tensor of 3x70000x70000 values exceeds the limit of 1073741824 values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = pre::preprocess(c.input, c.config);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    // An empty message means that only the error kind is checked.
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message(), c.message);
    }
  }
}


// Noise over a gradient, so that every tap weight shows in the result.
RgbImage noisy_image(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  // The standard fixes the output of mt19937 for a given seed, so the same image appears on every
  // platform.
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> pixels;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto base = static_cast<std::uint8_t>((x * 255) / std::max<std::uint32_t>(width, 1));
      // Braced lists are evaluated left to right, so the two rng() calls have a fixed order. The
      // mask of 63 disturbs only the low six bits of red and leaves the gradient in the top two.
      pixels.insert(pixels.end(), {static_cast<std::uint8_t>(base ^ (rng() & 63)), static_cast<std::uint8_t>(rng()),
                                   static_cast<std::uint8_t>((y * 37) & 255)});
    }
  }
  return testing::image_of(width, height, std::move(pixels));
}

// JPEG is lossy, so the reference is not the noisy source but the pixels that decode_to_rgb
// returns, fed back in as raw input. File, bytes and raw must then agree exactly for each pairing
// of size, interpolation and method, including single-pixel and very flat images.
TEST(Preprocess, JpegFilesAndBytesGiveTheTensorOfTheirDecodedPixels) {
  const auto dir = testing::test_dir("preprocess_jpeg_rows");
  struct Source {
    std::uint32_t width, height;
  };
  struct Target {
    std::uint32_t width, height;
  };
  const Source sources[] = {{1, 1}, {1, 9}, {37, 23}, {64, 48}, {200, 3}};
  const Target targets[] = {{16, 16}, {40, 9}, {64, 48}, {100, 80}, {1, 1}};
  const Interpolation interpolations[] = {Interpolation::Nearest, Interpolation::Bilinear, Interpolation::Bicubic,
                                          Interpolation::Lanczos, Interpolation::Cv2Bilinear};
  // Advanced once per source, in the encode call, so the loops below see 2 to 6. It seeds the
  // noise, names the file and picks the layout.
  std::uint32_t seed = 1;
  for (const Source& source : sources) {
    const auto jpeg = testing::encode_jpeg(noisy_image(source.width, source.height, seed++));
    const auto path = testing::write_file(dir / ("frame" + std::to_string(seed) + ".jpg"), jpeg);
    auto decoded = decode_to_rgb(ImageInput{ImageInput::Bytes{jpeg}});
    ASSERT_TRUE(decoded);
    const ImageInput raw = raw_rgb(decoded->width, decoded->height, testing::pixel_bytes(*decoded));
    for (const Target& target : targets) {
      for (Interpolation interpolation : interpolations) {
        for (bool letterbox : {true, false}) {
          SCOPED_TRACE(std::to_string(source.width) + "x" + std::to_string(source.height) + " to " +
                       std::to_string(target.width) + "x" + std::to_string(target.height) + " interpolation " +
                       std::to_string(static_cast<int>(interpolation)) + (letterbox ? " letterbox" : " resize"));
          PreprocessConfig config = letterbox ? config_of(PreprocessMethod::Letterbox{}, target.width, target.height)
                                              : config_of(PreprocessMethod::Resize{}, target.width, target.height);
          config.interpolation = interpolation;
          // Parity gives each source one layout: the 1 x 9 and 64 x 48 images run as Nhwc, the
          // other three as Nchw. Adding or reordering sources changes which of them reach the
          // whole-image check below.
          config.layout = seed % 2 == 0 ? Layout::Nchw : Layout::Nhwc;
          auto from_raw = pre::preprocess(raw, config);
          auto from_file = pre::preprocess(ImageInput{ImageInput::Path{path}}, config);
          auto from_bytes = pre::preprocess(ImageInput{ImageInput::Bytes{jpeg}}, config);
          ASSERT_TRUE(from_raw && from_file && from_bytes);
          EXPECT_EQ(from_file->tensor, from_raw->tensor);
          EXPECT_EQ(from_bytes->tensor, from_raw->tensor);
          EXPECT_EQ(from_file->shape, from_raw->shape);
          EXPECT_EQ(from_file->meta, from_raw->meta);
          EXPECT_EQ(from_bytes->meta, from_raw->meta);
          // Only this combination lines up with the resized image index by index: its pixels are
          // interleaved like Nhwc, and a plain resize adds no padding.
          if (!letterbox && config.layout == Layout::Nhwc) {
            // The whole-image kernel, then unit scaling, element by element.
            auto resized = resize_interpolated(*decoded, target.width, target.height, interpolation);
            ASSERT_TRUE(resized);
            std::vector<float> expected(resized->pixels.size());
            for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = resized->pixels[i] / 255.0f;
            EXPECT_EQ(std::vector<float>(from_file->tensor.begin(), from_file->tensor.end()), expected);
          }
        }
      }
    }
  }
}

// A damaged JPEG must fail in preprocess with the same text as a full decode_to_rgb, from a path
// as well as from bytes. The fragment also pins what that text says, so both routes cannot drift
// together to some other message.
TEST(Preprocess, BrokenJpegsFailWithTheDecodersTextWhenRowsAreStreamed) {
  const auto dir = testing::test_dir("preprocess_jpeg_broken");
  const auto jpeg = testing::encode_jpeg(noisy_image(48, 32, 5));
  // Dropping the last 60 bytes leaves the headers whole, so the failure comes from the image data
  // running out.
  std::vector<std::uint8_t> truncated(jpeg.begin(), jpeg.end() - 60);
  // A frame header claiming 30000 x 30000: refused before any row is decoded.
  std::vector<std::uint8_t> huge = jpeg;
  const std::uint8_t sof_marker[] = {0xFF, 0xC0};
  // Looks for the baseline frame header. If the encoder wrote another frame type, the assertion
  // below stops the test before any bytes are patched.
  auto sof = std::search(huge.begin(), huge.end(), std::begin(sof_marker), std::end(sof_marker));
  ASSERT_NE(sof, huge.end());
  // Skips the marker (2 bytes), the segment length (2) and the sample precision (1). The height
  // starts here and the width two bytes later, both high byte first.
  const auto at = static_cast<std::size_t>(sof - huge.begin()) + 5;
  for (std::size_t i : {at, at + 2}) {
    // 30000 is 0x7530, stored as 0x75 then 0x30. At three bytes a pixel the claimed image needs
    // 2,700,000,000 bytes, above the limit of 1073741824.
    huge[i] = 30000 >> 8;
    huge[i + 1] = 30000 & 0xFF;
  }
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* fragment;
  };
  const Case cases[] = {
      {"truncated", truncated, "Premature end of JPEG file"},
      {"huge", huge, "30000x30000 pixels exceeds the pixel buffer limit of 1073741824 bytes"},
      {"signature only", {0xFF, 0xD8, 0xFF}, "JPEG: "},
  };
  auto config = config_of(PreprocessMethod::Letterbox{}, 32, 32);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = testing::write_file(dir / (std::string(c.name) + ".jpg"), c.bytes);
    // The full decode supplies the expected message, so it has to fail itself before the
    // comparison means anything.
    auto whole = decode_to_rgb(ImageInput{ImageInput::Bytes{c.bytes}});
    ASSERT_FALSE(whole);
    for (const ImageInput& input : {ImageInput{ImageInput::Path{path}}, ImageInput{ImageInput::Bytes{c.bytes}}}) {
      auto result = pre::preprocess(input, config);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), ErrorKind::ImageDecode);
      EXPECT_EQ(result.error().message(), whole.error().message());
      EXPECT_NE(result.error().message().find(c.fragment), std::string::npos) << result.error().message();
    }
  }
}

}  // namespace
}  // namespace zembrel
