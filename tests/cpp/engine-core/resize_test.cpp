/*
 * Checks the image resizers against hand-computed pixels, exact error texts and slow reference
 * versions defined among the tests. Small grey strips and coordinate images make expected values
 * easy to derive, while seeded random images go through both the tested function and
 * reference_resample or reference_own, whose bytes must agree exactly. reference_resample gets its
 * weights from reference_kernel by way of reference_taps. Single precision and the order of
 * additions are part of what the references define, since another rounding could change a byte.
 * Several tests share the size table, and no test depends on another having run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "support/image_fixtures.h"
#include "zembrel/core/resize.h"
#include "zembrel/core/resize_crop.h"

namespace zembrel {
namespace {

// A one-row grey image: each value becomes a pixel (v, v, v).
RgbImage grey_row(const std::vector<std::uint8_t>& values) {
  RgbImage image{static_cast<std::uint32_t>(values.size()), 1, {}};
  for (std::uint8_t v : values) image.pixels.insert(image.pixels.end(), {v, v, v});
  return image;
}

// The same values as a one-pixel-wide column.
RgbImage grey_column(const std::vector<std::uint8_t>& values) {
  RgbImage image = grey_row(values);
  // A row of n pixels and a column of n pixels hold the same bytes in the same order, so
  // exchanging the dimensions is enough and the pixel data stays as it is.
  image.height = image.width;
  image.width = 1;
  return image;
}

// The red channel of every pixel, row by row.
std::vector<int> reds(const RgbImage& image) {
  std::vector<int> out;
  for (std::size_t i = 0; i < image.pixels.size(); i += 3) out.push_back(image.pixels[i]);
  return out;
}

// Each pixel's red value is its column, green its row.
RgbImage coordinates(std::uint32_t width, std::uint32_t height) {
  RgbImage image{width, height, {}};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // The cast wraps at 256, so a position can be read back only from images of at most 256
      // columns and rows; the widest one used here has 231. Blue is a constant, which makes a
      // mixed-up channel visible.
      image.pixels.push_back(static_cast<std::uint8_t>(x));
      image.pixels.push_back(static_cast<std::uint8_t>(y));
      image.pixels.push_back(7);
    }
  }
  return image;
}

TEST(ResizeTorchNearest, CopiesTheFlooredSourcePositionWithoutHalfPixelOffset) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> row;
    std::uint32_t width;
    std::vector<int> expected;
  };
  // The source index is floor(x * source / target), so 3 to 7 reads 0, 0, 0, 1, 1, 2, 2. With a
  // half-pixel offset, 4 to 2 would read columns 1 and 3 instead of 0 and 2.
  const Case cases[] = {
      {"4 to 3 takes floor(0), floor(4/3), floor(8/3)", {0, 1, 2, 3}, 3, {0, 1, 2}},
      {"2 to 4 repeats", {0, 1}, 4, {0, 0, 1, 1}},
      {"4 to 2 takes every other", {0, 1, 2, 3}, 2, {0, 2}},
      {"3 to 7", {10, 20, 30}, 7, {10, 10, 10, 20, 20, 30, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = resize_torch_nearest(grey_row(c.row), c.width, 1);
    ASSERT_TRUE(out);
    EXPECT_EQ(reds(*out), c.expected);
  }
  auto grid = resize_torch_nearest(coordinates(4, 4), 2, 2);
  ASSERT_TRUE(grid);
  EXPECT_EQ(testing::pixel_bytes(*grid), (std::vector<std::uint8_t>{0, 0, 7, 2, 0, 7, 0, 2, 7, 2, 2, 7}));
}

TEST(ResizeTorchNearest, ZeroDimensionsFail) {
  // A zero target width, a zero target height and a source without columns all give the same
  // error. With the kernel filters, resample() answers such sizes with a black or an empty image
  // instead.
  const std::pair<RgbImage, std::pair<std::uint32_t, std::uint32_t>> cases[] = {
      {grey_row({1, 2}), {0, 1}}, {grey_row({1, 2}), {1, 0}}, {RgbImage{0, 3, {}}, {2, 2}}};
  for (const auto& [image, size] : cases) {
    auto out = resize_torch_nearest(image, size.first, size.second);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(),
              "Failed to decode image: nearest resize requires non-zero source and target dimensions");
  }
}

TEST(ResizeCv2Bilinear, UsesHalfPixelCentresAndRoundsHalfAwayFromZero) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> row;
    std::uint32_t width;
    std::vector<int> expected;
  };
  // The source position is (x + 0.5) * source / target - 0.5. For 4 to 2 that is 0.5 and 2.5, so 0
  // and 10 blend to 5, and 20 and 31 to 25.5, which rounds to 26.
  const Case cases[] = {
      // fx = -0.25, 0.25, 0.75, 1.25: the ends equal the source ends exactly.
      {"2 to 4", {10, 20}, 4, {10, 13, 18, 20}},
      {"halves round up", {0, 2}, 4, {0, 1, 2, 2}},
      {"4 to 2 averages pairs", {0, 10, 20, 31}, 2, {5, 26}},
      {"same size copies", {3, 1, 4, 1, 5}, 5, {3, 1, 4, 1, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = resize_cv2_bilinear(grey_row(c.row), c.width, 1);
    ASSERT_TRUE(out);
    EXPECT_EQ(reds(*out), c.expected);
  }
  // Both axes: the centre of a 2 x 2 block is its mean, 0.5 rounding to 1.
  auto centre = resize_cv2_bilinear(testing::image_of(2, 2, {0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1}), 1, 1);
  ASSERT_TRUE(centre);
  EXPECT_EQ(testing::pixel_bytes(*centre), (std::vector<std::uint8_t>{1, 1, 1}));
  EXPECT_FALSE(resize_cv2_bilinear(RgbImage{}, 2, 2));
}

TEST(Resample, FiltersFollowTheirKernelsAlongBothAxes) {
  struct Case {
    const char* name;
    ResampleFilter filter;
    std::vector<std::uint8_t> values;
    std::uint32_t size;
    std::vector<int> expected;
  };
  // In catmull-rom 2 to 4, output 1 sits at source position 0.25 with kernel values 0.8672 and
  // 0.2266. Divided by their sum, the second is 0.207, and 0.207 * 255 = 52.8 rounds to 53. Output
  // 0 sits at -0.25, where the second pixel's weight is negative and gives about -22.5, hence 0.
  const Case cases[] = {
      // Support 1 widened to 2: weights 3/7, 3/7, 1/7 and 1/7, 3/7, 3/7.
      {"triangle 4 to 2", ResampleFilter::Triangle, {0, 70, 140, 210}, 2, {50, 160}},
      {"triangle 2 to 4", ResampleFilter::Triangle, {0, 2}, 4, {0, 1, 2, 2}},
      // Without widening the far taps would get no weight and the result would be 0.
      {"triangle 4 to 1 is antialiased", ResampleFilter::Triangle, {0, 0, 0, 255}, 1, {53}},
      // Overshoot below 0 and above 255 saturates.
      {"catmull-rom 2 to 4", ResampleFilter::CatmullRom, {0, 255}, 4, {0, 53, 202, 255}},
      {"lanczos3 2 to 4", ResampleFilter::Lanczos3, {0, 255}, 4, {0, 59, 196, 255}},
      {"lanczos3 rings at an edge",
       ResampleFilter::Lanczos3,
       {0, 0, 0, 255, 255, 255},
       12,
       {0, 2, 7, 0, 0, 54, 201, 255, 255, 248, 253, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto across = resample(grey_row(c.values), c.size, 1, c.filter);
    ASSERT_TRUE(across);
    EXPECT_EQ(reds(*across), c.expected);
    // The same values as a column exercise the vertical pass, which must give the same numbers as
    // the horizontal one.
    auto down = resample(grey_column(c.values), 1, c.size, c.filter);
    ASSERT_TRUE(down);
    EXPECT_EQ(reds(*down), c.expected);
  }
}

TEST(Resample, SameSizeCopiesAndDegenerateSizesStaySafe) {
  RgbImage source = coordinates(5, 3);
  for (auto filter : {ResampleFilter::Triangle, ResampleFilter::CatmullRom, ResampleFilter::Lanczos3}) {
    SCOPED_TRACE(static_cast<int>(filter));
    auto same = resample(source, 5, 3, filter);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->pixels, source.pixels);
    // Only one axis changes: the other is left exactly as it was.
    auto wider = resample(source, 10, 3, filter);
    ASSERT_TRUE(wider);
    // Index i walks the green bytes, which hold the row number. A row of 10 pixels takes 30 bytes,
    // so i / 30 is the row that byte lies in.
    for (std::size_t i = 1; i < wider->pixels.size(); i += 3) EXPECT_EQ(wider->pixels[i], (i / 30));
    // A source with no columns is not an error here: the result is black at the requested size, 2
    // * 2 * 3 = 12 zero bytes. A zero target also succeeds, with no pixels.
    auto black = resample(RgbImage{0, 4, {}}, 2, 2, filter);
    ASSERT_TRUE(black);
    EXPECT_EQ(testing::pixel_bytes(*black), std::vector<std::uint8_t>(12, 0));
    auto empty = resample(source, 0, 3, filter);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->pixels.empty());
  }
  // The result would take 40000 * 40000 * 3 = 4.8 billion bytes, more than 32 bits can count. The
  // request must come back as an error value, however small the source is.
  auto huge = resample(coordinates(2, 2), 40000, 40000, ResampleFilter::Triangle);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), ErrorKind::ImageDecode);
}

TEST(ResizeTriangleAntialiased, KeepsFractionalValues) {
  auto up = resize_triangle_antialiased(grey_row({0, 2}), 4, 1);
  ASSERT_TRUE(up);
  std::vector<float> expected_up;
  // The floats are not rounded, so 0.5 and 1.5 survive where the byte version gives 1 and 2. Exact
  // comparison works because the weights are 0.25 and 0.75, which a float holds exactly.
  for (float v : {0.0f, 0.5f, 1.5f, 2.0f}) expected_up.insert(expected_up.end(), {v, v, v});
  EXPECT_EQ(*up, expected_up);

  // Both axes at once: the weights' products average a 2 x 2 block exactly.
  auto block = resize_triangle_antialiased(testing::image_of(2, 2, {10, 0, 1, 20, 0, 2, 30, 0, 3, 41, 0, 4}), 1, 1);
  ASSERT_TRUE(block);
  // Red is (10 + 20 + 30 + 41) / 4 = 25.25 and blue is (1 + 2 + 3 + 4) / 4 = 2.5.
  EXPECT_EQ(*block, (std::vector<float>{25.25f, 0.0f, 2.5f}));

  auto down = resize_triangle_antialiased(grey_row({0, 0, 0, 255}), 1, 1);
  ASSERT_TRUE(down);
  // The kernel values are 0.625, 0.875, 0.875 and 0.625 with sum 3, so the last pixel gives 255 *
  // 0.625 / 3 = 53.125. Dividing by 3 is inexact in a float, hence the tolerant comparison.
  EXPECT_FLOAT_EQ((*down)[0], 53.125f);
  EXPECT_FALSE(resize_triangle_antialiased(RgbImage{}, 2, 2));
}

TEST(MinMaxSideDims, ShortSideToMinUnlessTheLongSideWouldExceedMax) {
  struct Case {
    std::uint32_t w, h, min_side, max_side;
    ImageSize expected;
  };
  // For 2000 x 500, bringing the short side to 600 takes a factor of 1.2 and would make the long
  // side 2400, so the factor becomes 1000 / 2000 and the result 1000 x 250. A side that would fall
  // below one pixel is held at 1: 1 x 10000 scales by 0.1, and zero limits give 1 x 1.
  const Case cases[] = {
      {1000, 750, 600, 1000, {800, 600}},
      {750, 1000, 600, 1000, {600, 800}},
      {2000, 500, 600, 1000, {1000, 250}},
      {500, 2000, 600, 1000, {250, 1000}},
      {500, 500, 600, 1000, {600, 600}},
      {1, 10000, 600, 1000, {1, 1000}},
      {640, 480, 0, 0, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(min_max_side_dims(c.w, c.h, c.min_side, c.max_side), c.expected);
  }
}

TEST(ResizeInterpolated, EachInterpolationNamesItsKernel) {
  // Going from 7 x 5 to 4 x 9 shrinks one axis and enlarges the other. The expected images come
  // from calling the samplers directly, so this test covers only the choice of sampler, and the
  // pixel values rest on the other tests.
  RgbImage source = coordinates(7, 5);
  struct Case {
    Interpolation interpolation;
    Result<RgbImage> expected;
  };
  const Case cases[] = {
      {Interpolation::Nearest, resize_torch_nearest(source, 4, 9)},
      {Interpolation::Bilinear, resample(source, 4, 9, ResampleFilter::Triangle)},
      {Interpolation::Bicubic, resample(source, 4, 9, ResampleFilter::CatmullRom)},
      {Interpolation::Lanczos, resample(source, 4, 9, ResampleFilter::Lanczos3)},
      {Interpolation::Cv2Bilinear, resize_cv2_bilinear(source, 4, 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(interpolation_text(c.interpolation)));
    auto out = resize_interpolated(source, 4, 9, c.interpolation);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->pixels, c.expected->pixels);
  }
}

// Config for a resize to w x h without the square pre-crop. With center_crop the resized image is
// cut down to the model's input size; without it, any difference between the two sizes is an
// error.
ResizeCropConfig exact(std::uint32_t w, std::uint32_t h, bool center_crop = false) {
  return ResizeCropConfig{{w, h}, false, ResizeMode::Exact, center_crop};
}

TEST(ResizeCropRgb, ShorterSideResizeTruncatesTheLongSide) {
  // 224 x 640 / 480 = 298.67, truncated.
  auto out = resize_crop_rgb(testing::solid_image(640, 480, 9, 9, 9), {298, 224},
                             ResizeCropConfig{{224, 0}, false, ResizeMode::ShorterSide, false},
                             Interpolation::Nearest);
  // The requested input size is the resized size itself, 298 x 224. No centre crop is set, so
  // rounding 298.67 up to 299 would fail here with a size mismatch.
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->width, 298u);
  EXPECT_EQ(out->height, 224u);
  // Portrait: the width is the shorter side; S = 0 counts as 1.
  auto tiny = resize_crop_rgb(testing::solid_image(2, 4, 9, 9, 9), {1, 1},
                              ResizeCropConfig{{0, 0}, false, ResizeMode::ShorterSide, false},
                              Interpolation::Bilinear);
  ASSERT_TRUE(tiny) << tiny.error().message();
  EXPECT_EQ(tiny->width, 1u);
}

TEST(ResizeCropRgb, CentreCropOffsetsRoundHalfToEven) {
  struct Case {
    std::uint32_t width;
    std::uint32_t first_column;
  };
  // Differences 3 (1.5 -> 2), 1 (0.5 -> 0), 4 (2), 5 (2.5 -> 2), 7 (3.5 -> 4).
  const Case cases[] = {{227, 2}, {225, 0}, {228, 2}, {229, 2}, {231, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    // Resizing to the image's own size with Nearest changes nothing, so the first red value is the
    // source column where the crop began. The two rows already match the target.
    auto out = resize_crop_rgb(coordinates(c.width, 2), {224, 2}, exact(c.width, 2, true), Interpolation::Nearest);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->width, 224u);
    EXPECT_EQ(out->pixels[0], c.first_column);
  }
  // Square pre-crop cuts the centred square before anything else: 6 x 4 starts at column 1.
  auto squared = resize_crop_rgb(coordinates(6, 4), {4, 4}, ResizeCropConfig{{4, 4}, true, ResizeMode::Exact, false},
                                 Interpolation::Nearest);
  ASSERT_TRUE(squared) << squared.error().message();
  EXPECT_EQ(squared->pixels[0], 1);
  // This is the red value of the fourth pixel in the first row: the square keeps columns 1 to 4 of
  // the six.
  EXPECT_EQ(squared->pixels[3 * 3], 4);
}

TEST(ResizeCropRgb, EachRuleFailsWithItsOwnText) {
  struct Case {
    const char* name;
    RgbImage image;
    ImageSize input_size;
    ResizeCropConfig config;
    ErrorKind kind;
    std::string message;
  };
  const RgbImage image = testing::solid_image(300, 300, 1, 2, 3);
  // An empty source is an image error, the rest are errors of the configuration. The crop cases
  // put just one side below 224, which shows which axis is being reported. The empty source and
  // both zero cases would also miss the input size, so their texts show that these checks come
  // before the final size comparison.
  const Case cases[] = {
      {"empty source", RgbImage{0, 5, {}}, {224, 224}, exact(256, 256), ErrorKind::ImageDecode,
       "Failed to decode image: resize_crop requires a non-empty source image"},
      {"zero input size", image, {224, 0}, exact(256, 256), ErrorKind::InvalidManifest,
       "Invalid manifest: resize_crop input_size dimensions must be > 0"},
      {"zero resize size", image, {224, 224}, exact(0, 256), ErrorKind::InvalidManifest,
       "Invalid manifest: resize_crop resize_size dimensions must be > 0"},
      {"crop wider than image", image, {224, 224}, exact(200, 256, true), ErrorKind::InvalidManifest,
       "Invalid manifest: resize_crop: resized width 200 is smaller than center-crop target 224"},
      {"crop taller than image", image, {224, 224}, exact(256, 200, true), ErrorKind::InvalidManifest,
       "Invalid manifest: resize_crop: resized height 200 is smaller than center-crop target 224"},
      {"size mismatch without crop", image, {224, 224}, exact(256, 256), ErrorKind::InvalidManifest,
       "Invalid manifest: resize_crop produced 256x256 but model input_size is 224x224 (set center_crop=true, or "
       "resize_size to match input_size)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = resize_crop_rgb(c.image, c.input_size, c.config, Interpolation::Bilinear);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), c.kind);
    EXPECT_EQ(out.error().message(), c.message);
  }
}


// resample() written out plainly: per-axis weights normalised by their sum, a
// vertical pass into floats from +0 in tap order, then a horizontal one, rounded half
// away from zero. No padding, no skipped axes, one value at a time.
float reference_kernel(ResampleFilter filter, float x) {
  const float a = std::fabs(x);
  auto sinc = [](float t) {
    // At zero the quotient would be 0 / 0, a NaN that would spread through the sum into all the
    // weights of that output pixel. The limit of sin(v) / v there is 1.
    if (t == 0.0f) return 1.0f;
    const float v = t * std::numbers::pi_v<float>;
    return std::sin(v) / v;
  };
  switch (filter) {
    case ResampleFilter::Triangle:
      return a < 1.0f ? 1.0f - a : 0.0f;
    case ResampleFilter::CatmullRom: {
      const float a2 = a * a;
      const float a3 = a2 * a;
      float k = 0.0f;
      if (a < 1.0f) {
        // Both pieces are written at six times the kernel's value, hence the division at the end.
        // They meet at zero for a = 1, as 9 - 15 + 6 and -3 + 15 - 24 + 12 are both 0, and the
        // second returns to zero at a = 2.
        k = 9.0f * a3 + -15.0f * a2 + 6.0f;
      } else if (a < 2.0f) {
        k = -3.0f * a3 + 15.0f * a2 + -24.0f * a + 12.0f;
      }
      return k / 6.0f;
    }
    case ResampleFilter::Lanczos3:
      return a < 3.0f ? sinc(x) * sinc(x / 3.0f) : 0.0f;
    // These two have no kernel here. Passing them to reference_taps would make the weight sum zero
    // and the weights NaN; reference_own covers them instead.
    case ResampleFilter::Nearest:
    case ResampleFilter::Cv2Bilinear:
      break;
  }
  return 0.0f;
}

// Weights for one axis. Output i reads source positions first[i], first[i] + 1 and so on, one for
// each entry of weights[i]; the lists can be shorter near an edge.
struct ReferenceTaps {
  std::vector<std::uint32_t> first;
  std::vector<std::vector<float>> weights;
};

ReferenceTaps reference_taps(std::uint32_t src, std::uint32_t dst, ResampleFilter filter) {
  const float support = filter == ResampleFilter::Triangle ? 1.0f : filter == ResampleFilter::CatmullRom ? 2.0f : 3.0f;
  const float ratio = static_cast<float>(src) / static_cast<float>(dst);
  // Shrinking stretches the kernel by the ratio so that the pixels in between still count;
  // enlarging keeps its natural width. For a triangle from 4 to 2, the ratio is 2 and output 0 has
  // input = 1, so the window runs from -1 to 3 and is cut to pixels 0, 1 and 2. Their values 0.75,
  // 0.75 and 0.25 sum to 1.75, giving 3/7, 3/7 and 1/7.
  const float scale = std::max(ratio, 1.0f);
  ReferenceTaps taps;
  for (std::uint32_t i = 0; i < dst; ++i) {
    const float input = (static_cast<float>(i) + 0.5f) * ratio;
    // The limits keep left inside the source and right at least one past it, so an output pixel
    // has at least one tap. This needs src to be 1 or more, as the clamp bounds would otherwise
    // cross.
    const auto left = std::clamp<std::int64_t>(std::llround(std::floor(input - support * scale)), 0,
                                               std::int64_t{src} - 1);
    const auto right = std::clamp<std::int64_t>(std::llround(std::ceil(input + support * scale)),
                                                left + 1, src);
    std::vector<float> w;
    float sum = 0.0f;
    for (std::int64_t k = left; k < right; ++k) {
      // input counts from the image's edge, where the centre of pixel k lies at k + 0.5. Taking
      // 0.5 off input puts it on the same scale as k.
      w.push_back(reference_kernel(filter, (static_cast<float>(k) - (input - 0.5f)) / scale));
      sum += w.back();
    }
    // Windows cut at an edge, and sampled kernels in general, need not sum to 1. Dividing by the
    // sum keeps a flat image at its own level, borders included.
    for (float& v : w) v /= sum;
    taps.first.push_back(static_cast<std::uint32_t>(left));
    taps.weights.push_back(std::move(w));
  }
  return taps;
}

RgbImage reference_resample(const RgbImage& image, std::uint32_t width, std::uint32_t height, ResampleFilter filter) {
  const ReferenceTaps rows = reference_taps(image.height, height, filter);
  const ReferenceTaps cols = reference_taps(image.width, width, filter);
  const std::size_t row_len = image.row_bytes();
  // Between the passes the image has the target's height but still the source's width. Going from
  // 37 x 23 to 16 x 16, it holds 16 rows of 37 * 3 = 111 floats. Values stay unrounded and
  // unclamped, so overshoot from the first pass reaches the second.
  std::vector<float> vertical(row_len * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::size_t j = 0; j < row_len; ++j) {
      float acc = 0.0f;
      for (std::size_t t = 0; t < rows.weights[y].size(); ++t) {
        // j counts bytes rather than pixels, so the three channels are filtered independently
        // without a loop of their own.
        acc += static_cast<float>(image.row(static_cast<std::uint32_t>(rows.first[y] + t))[j]) * rows.weights[y][t];
      }
      vertical[y * row_len + j] = acc;
    }
  }
  RgbImage out{width, height, LargeBuffer<std::uint8_t>(std::size_t{width} * height * 3)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::size_t c = 0; c < 3; ++c) {
        float acc = 0.0f;
        for (std::size_t t = 0; t < cols.weights[x].size(); ++t) {
          // Taps count whole pixels, so a step of one tap moves three floats and c selects the
          // channel.
          acc += vertical[y * row_len + (cols.first[x] + t) * 3 + c] * cols.weights[x][t];
        }
        // Clamping has to come before the cast: an overshoot to 260 would otherwise wrap to 4
        // instead of becoming 255.
        out.row(y)[3 * x + c] = static_cast<std::uint8_t>(std::lround(std::clamp(acc, 0.0f, 255.0f)));
      }
    }
  }
  return out;
}

RgbImage random_image(std::uint32_t width, std::uint32_t height, std::mt19937& rng) {
  RgbImage image{width, height, LargeBuffer<std::uint8_t>(std::size_t{width} * height * 3)};
  // The cast keeps the low eight bits of each draw. The generator is taken by reference, so
  // successive images in a test differ, while a fixed seed gives the same sequence on each run.
  for (std::uint8_t& v : image.pixels) v = static_cast<std::uint8_t>(rng());
  return image;
}

struct ResampleCase {
  std::uint32_t sw, sh, dw, dh;
};
// Down and up, odd sizes, one-pixel images and axes, axes left unchanged, and rows
// long enough for every block width plus a ragged tail.
const ResampleCase kResampleCases[] = {
    {1, 1, 5, 3},     {1, 9, 4, 2},    {9, 1, 2, 4},     {7, 5, 1, 1},     {37, 23, 16, 16},
    {37, 23, 101, 7}, {64, 48, 64, 17}, {64, 48, 19, 48}, {100, 3, 33, 3}, {300, 200, 7, 5},
    {23, 37, 200, 150}, {129, 65, 128, 64}, {5, 300, 5, 41},
};
// Only the filters that reference_kernel has weights for; Nearest and Cv2Bilinear are compared
// with reference_own in a separate test.
const ResampleFilter kFilters[] = {ResampleFilter::Triangle, ResampleFilter::CatmullRom, ResampleFilter::Lanczos3};

std::string case_name(const ResampleCase& c, ResampleFilter filter) {
  return std::to_string(c.sw) + "x" + std::to_string(c.sh) + " to " + std::to_string(c.dw) + "x" +
         std::to_string(c.dh) + " filter " + std::to_string(static_cast<int>(filter));
}

TEST(Resample, MatchesThePlainTwoPassDefinitionByteForByte) {
  std::mt19937 rng(11);
  for (const ResampleCase& c : kResampleCases) {
    const RgbImage image = random_image(c.sw, c.sh, rng);
    for (ResampleFilter filter : kFilters) {
      SCOPED_TRACE(case_name(c, filter));
      auto out = resample(image, c.dw, c.dh, filter);
      ASSERT_TRUE(out);
      // Equality is exact, with no allowance of one grey level, so a change to the order of the
      // passes or the sums in resample() may show up here.
      EXPECT_EQ(out->pixels, reference_resample(image, c.dw, c.dh, filter).pixels);
    }
  }
}

TEST(Resample, EveryKernelSetTheCpuRunsGivesTheGenericBytes) {
  std::vector<ResizeKernels> sets;
  // A set the CPU lacks is left out, because running its instructions would crash the test. Where
  // neither set is available the list stays empty, and only the generic run is checked for
  // success.
  for (ResizeKernels set : {ResizeKernels::Sse2, ResizeKernels::Avx2})
    if (resize_kernels_supported(set)) sets.push_back(set);
#if defined(__x86_64__)
  EXPECT_FALSE(sets.empty()) << "every x86-64 CPU runs SSE2";
#endif
  std::mt19937 rng(5);
  for (const ResampleCase& c : kResampleCases) {
    const RgbImage image = random_image(c.sw, c.sh, rng);
    for (ResampleFilter filter : kFilters) {
      SCOPED_TRACE(case_name(c, filter));
      auto generic = resample(image, c.dw, c.dh, filter, ResizeKernels::Generic);
      ASSERT_TRUE(generic);
      for (ResizeKernels set : sets) {
        SCOPED_TRACE(set == ResizeKernels::Avx2 ? "avx2" : "sse2");
        auto out = resample(image, c.dw, c.dh, filter, set);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->pixels, generic->pixels);
      }
    }
  }
}

// The engine's own samplers written out plainly, one value at a time from the whole image.
RgbImage reference_own(const RgbImage& image, std::uint32_t width, std::uint32_t height, ResampleFilter filter) {
  RgbImage out{width, height, LargeBuffer<std::uint8_t>(std::size_t{width} * height * 3)};
  const float sx = static_cast<float>(image.width) / static_cast<float>(width);
  const float sy = static_cast<float>(image.height) / static_cast<float>(height);
  auto pixel = [&](std::int64_t x, std::int64_t y, std::size_t c) {
    // Positions beyond the border repeat the edge pixel. The arguments are signed because bilinear
    // sampling asks for column or row -1. The image must not be empty, since width - 1 is unsigned
    // and would wrap at zero.
    x = std::clamp<std::int64_t>(x, 0, image.width - 1);
    y = std::clamp<std::int64_t>(y, 0, image.height - 1);
    return static_cast<float>(image.row(static_cast<std::uint32_t>(y))[3 * x + c]);
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::size_t c = 0; c < 3; ++c) {
        float value = 0.0f;
        if (filter == ResampleFilter::Nearest) {
          value = pixel(static_cast<std::int64_t>(std::floor(sx * static_cast<float>(x))),
                        static_cast<std::int64_t>(std::floor(sy * static_cast<float>(y))), c);
        } else {
          // For 2 to 4, x = 0 gives fx = -0.25, so x0 is -1 and ax is 0.75. Columns -1 and 0 both
          // clamp to column 0, and the output equals the source's end pixel.
          const float fx = (static_cast<float>(x) + 0.5f) * sx - 0.5f;
          const float fy = (static_cast<float>(y) + 0.5f) * sy - 0.5f;
          const auto x0 = static_cast<std::int64_t>(std::floor(fx));
          const auto y0 = static_cast<std::int64_t>(std::floor(fy));
          const float ax = fx - std::floor(fx);
          const float ay = fy - std::floor(fy);
          // Four neighbours are blended whatever the ratio, so unlike the kernel filters a strong
          // reduction skips source pixels. From 300 rows to 41, an output row still reads only
          // two.
          const float top = (1.0f - ax) * pixel(x0, y0, c) + ax * pixel(x0 + 1, y0, c);
          const float bottom = (1.0f - ax) * pixel(x0, y0 + 1, c) + ax * pixel(x0 + 1, y0 + 1, c);
          value = (1.0f - ay) * top + ay * bottom;
        }
        out.row(y)[3 * x + c] = static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0f, 255.0f)));
      }
    }
  }
  return out;
}

TEST(Resample, OwnSamplersMatchTheirPlainDefinitionsAcrossSizes) {
  std::mt19937 rng(17);
  for (const ResampleCase& c : kResampleCases) {
    const RgbImage image = random_image(c.sw, c.sh, rng);
    // The sizes in the table are all non-zero, which both functions and reference_own require.
    for (ResampleFilter filter : {ResampleFilter::Nearest, ResampleFilter::Cv2Bilinear}) {
      SCOPED_TRACE(case_name(c, filter));
      auto out = filter == ResampleFilter::Nearest ? resize_torch_nearest(image, c.dw, c.dh)
                                                   : resize_cv2_bilinear(image, c.dw, c.dh);
      ASSERT_TRUE(out);
      EXPECT_EQ(out->pixels, reference_own(image, c.dw, c.dh, filter).pixels);
    }
  }
}

TEST(Resample, AWindowOfAnImageResamplesLikeItsCopy) {
  std::mt19937 rng(23);
  const RgbImage image = random_image(61, 47, rng);
  // The window lies inside the image, so real pixels surround it. Matching the copy, which has no
  // surroundings, means that taps past the window's border must stop at that border and not read
  // the neighbouring pixels.
  const RgbView window = RgbView(image).window(5, 9, 33, 21);
  const RgbImage copied = copy_pixels(window);
  for (ResampleFilter filter : {ResampleFilter::Triangle, ResampleFilter::CatmullRom, ResampleFilter::Lanczos3,
                                ResampleFilter::Nearest, ResampleFilter::Cv2Bilinear}) {
    // The sizes cover shrinking both axes, enlarging one while shrinking the other, and keeping
    // the window's own size.
    for (const auto& [w, h] : {std::pair{16u, 16u}, std::pair{70u, 9u}, std::pair{33u, 21u}}) {
      SCOPED_TRACE("filter " + std::to_string(static_cast<int>(filter)) + " to " + std::to_string(w) + "x" +
                   std::to_string(h));
      auto from_window = resample(window, w, h, filter);
      auto from_copy = resample(copied, w, h, filter);
      ASSERT_TRUE(from_window && from_copy);
      EXPECT_EQ(from_window->pixels, from_copy->pixels);
    }
  }
}

TEST(RowResampler, GivesEachRowOnceInOrderAndStopsAtASinkError) {
  std::mt19937 rng(3);
  const RgbImage image = random_image(31, 40, rng);
  const std::vector<std::uint32_t> order{0, 1, 2, 3, 4, 5, 6, 7, 8};
  for (ResampleFilter filter : {ResampleFilter::Lanczos3, ResampleFilter::Nearest, ResampleFilter::Cv2Bilinear}) {
    SCOPED_TRACE("filter " + std::to_string(static_cast<int>(filter)));
    const RgbImage expected = filter == ResampleFilter::Lanczos3 ? reference_resample(image, 12, 9, filter)
                                                                  : reference_own(image, 12, 9, filter);
    auto resampler = RowResampler::create({31, 40}, {12, 9}, filter);
    ASSERT_TRUE(resampler);
    std::vector<std::uint32_t> seen;
    std::vector<std::uint8_t> pixels;
    // The sink gets a bare pointer without a length, so the row size of 12 pixels by 3 bytes has
    // to be known here. Recording y beside the bytes lets the test catch repeated, missing or
    // reordered rows.
    const ResampledRowSink collect = [&](std::uint32_t y, const std::uint8_t* row) -> Result<void> {
      seen.push_back(y);
      pixels.insert(pixels.end(), row, row + 12 * 3);
      return Ok{};
    };
    for (std::uint32_t y = 0; y < 40; ++y) {
      // The own samplers may be done before the source's last rows, which they never read.
      if (filter == ResampleFilter::Lanczos3) {
        // With 40 rows going to 9, the last Lanczos window reaches past the bottom, so source row
        // 39 is needed. Nearest reads no further than row floor(8 * 40 / 9) = 35, and Cv2Bilinear
        // no further than row 38.
        EXPECT_FALSE(resampler->done());
      }
      ASSERT_TRUE(resampler->push_row(image.row(y), collect));
    }
    EXPECT_TRUE(resampler->done());
    EXPECT_EQ(seen, order);
    EXPECT_EQ(pixels, testing::pixel_bytes(expected));
    // Rows the sampler no longer needs are still accepted up to the source height, but a 41st row
    // is an error.
    auto extra = resampler->push_row(image.row(0), collect);
    ASSERT_FALSE(extra);
    EXPECT_EQ(extra.error().kind(), ErrorKind::ImageDecode);
  }

  auto failing = RowResampler::create({31, 40}, {12, 9}, ResampleFilter::Triangle);
  ASSERT_TRUE(failing);
  int calls = 0;
  const ResampledRowSink refuse = [&](std::uint32_t, const std::uint8_t*) -> Result<void> {
    ++calls;
    return Error::of(ErrorKind::ImageDecode, "sink full");
  };
  Result<void> pushed = Ok{};
  // The loop ends at the first failed push, so a single sink call means the error came back from
  // the very push that delivered the first row.
  for (std::uint32_t y = 0; y < 40 && pushed; ++y) pushed = failing->push_row(image.row(y), refuse);
  ASSERT_FALSE(pushed);
  EXPECT_NE(pushed.error().message().find("sink full"), std::string::npos);
  EXPECT_EQ(calls, 1);

  // An empty source is refused when the resampler is created, whereas resample() turns one into a
  // black image.
  EXPECT_FALSE(RowResampler::create({0, 4}, {2, 2}, ResampleFilter::Triangle));
}

}  // namespace
}  // namespace zembrel
