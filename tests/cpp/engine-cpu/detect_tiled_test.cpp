/*
 * Tests tiled image detection, where an image is cut into overlapping tiles, each tile is run
 * through the model, and the peaks found are mapped back to the whole image, merged and capped.
 * The tests draw coloured pixels on a plain background; as the models read the pixel colours, the
 * position and score of each detection can be worked out by hand. Results are compared as box
 * centres in image pixels, in the order returned. The tile layout and the merging step also have
 * tests of their own that need no engine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/image_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_models.h"
#include "zembrel/cpu/detect_tiled.h"

namespace zembrel {
namespace {

// The test models read their location map off the red channel of 32 x 24 tiles, which
// overlap by 8 pixels (steps of 24 across and 16 down); boxes are 2 pixels either side.
constexpr float kHalf = 2.0f;

// One coloured pixel. The defaults give a full-strength location peak, so {x, y} alone means
// confidence 1.0, and a fourth or fifth value adds the class colours.
struct Point {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint8_t red = 255;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
};

// Points must lie inside the image, since they are written straight into the row memory. If two
// share a pixel, the later one wins.
RgbImage image_with(std::uint32_t width, std::uint32_t height, const std::vector<Point>& points,
                    std::uint8_t background = 0) {
  RgbImage image = testing::solid_image(width, height, background, background, background);
  for (const Point& p : points) {
    std::uint8_t* pixel = image.row(p.y) + std::size_t{p.x} * 3;
    pixel[0] = p.red;
    pixel[1] = p.green;
    pixel[2] = p.blue;
  }
  return image;
}

// The row stride is width * 3, so pixel_bytes has to deliver rows without padding.
ImageInput raw_input(const RgbImage& image) {
  return ImageInput{ImageInput::Raw{testing::pixel_bytes(image), image.width, image.height, image.width * 3, PixelFormat::Rgb}};
}

// A detection's box centre in image pixels.
std::pair<float, float> centre(const Detection& d, const TiledDetections& result) {
  return {(d.bbox.x_min + d.bbox.x_max) / 2.0f * static_cast<float>(result.image_width),
          (d.bbox.y_min + d.bbox.y_max) / 2.0f * static_cast<float>(result.image_height)};
}

std::vector<std::pair<float, float>> centres(const TiledDetections& result) {
  std::vector<std::pair<float, float>> out;
  for (const Detection& d : result.detections) out.push_back(centre(d, result));
  return out;
}

// Order matters: expected lists the strongest detection first. The tolerance absorbs the rounding
// from dividing by the image size and multiplying it back.
void expect_centres(const TiledDetections& result, const std::vector<std::pair<float, float>>& expected) {
  const auto found = centres(result);
  ASSERT_EQ(found.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(found[i].first, expected[i].first, 1e-3f);
    EXPECT_NEAR(found[i].second, expected[i].second, 1e-3f);
  }
}

class TiledDetection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine_ = testing::make_test_engine(testing::test_models("tiled"));
    ASSERT_NE(engine_, nullptr);
  }
  static void TearDownTestSuite() { engine_.reset(); }

  static Result<TiledDetections> run(const std::string& model, const ImageInput& input,
                                     const DetectOptions& options = {}) {
    ZEMBREL_ASSIGN(const ModelHandle handle, engine_->get_or_load_model(model));
    // The pinned session is held in a local so that it outlives the detect_tiled call that borrows
    // it.
    ZEMBREL_ASSIGN(const std::shared_ptr<SessionSlot> session, handle.pin_session());
    return detect_tiled(handle, *session, input, options);
  }

  // A failed run is recorded, and an empty result is returned in its place, so the caller's checks
  // go on without touching a missing value.
  static TiledDetections detect(const std::string& model, const RgbImage& image, const DetectOptions& options = {}) {
    auto result = run(model, raw_input(image), options);
    EXPECT_TRUE(result) << result.error().message();
    return result ? std::move(*result) : TiledDetections{};
  }

  static inline std::unique_ptr<Engine> engine_;
};

TEST(TileGrid, TilesStepByTheTileSizeLessTheOverlapAndStopAtTheImageEdge) {
  // The step is the tile size less the overlap, and a tile exists for each step that starts inside
  // the image. At 1000 x 700 the step is 448: columns start at 0, 448 and 896, the last 1000 - 896
  // = 104 wide, and rows at 0 and 448, the last 252 high. When overlap equals tile size the step
  // would be 0, so one pixel is used to keep the grid finite.
  const struct {
    const char* name;
    std::uint32_t width, height, tile_width, tile_height, overlap;
    std::vector<TileRegion> expected;  // row by row
  } cases[] = {
      {"1000 x 700 in 512 x 512 tiles with overlap 64",
       1000,
       700,
       512,
       512,
       64,
       {{0, 0, 512, 512},
        {448, 0, 512, 512},
        {896, 0, 104, 512},
        {0, 448, 512, 252},
        {448, 448, 512, 252},
        {896, 448, 104, 252}}},
      {"an image smaller than one tile", 10, 5, 32, 24, 8, {{0, 0, 10, 5}}},
      {"an image of exactly one tile still gets the overlapping partial tiles",
       32,
       24,
       32,
       24,
       8,
       {{0, 0, 32, 24}, {24, 0, 8, 24}, {0, 16, 32, 8}, {24, 16, 8, 8}}},
      {"no overlap tiles without partial tiles", 64, 24, 32, 24, 0, {{0, 0, 32, 24}, {32, 0, 32, 24}}},
      {"an overlap as large as the tile steps by one pixel", 2, 1, 4, 4, 4, {{0, 0, 2, 1}, {1, 0, 1, 1}}},
      {"an empty image has no tiles", 0, 700, 512, 512, 64, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TileGrid grid(c.width, c.height, InferenceStrategy::Tiled{{c.tile_width, c.tile_height}, c.overlap});
    std::vector<TileRegion> regions;
    for (std::uint32_t row = 0; row < grid.rows(); ++row)
      for (std::uint32_t column = 0; column < grid.columns(); ++column) regions.push_back(grid.region(column, row));
    EXPECT_EQ(regions, c.expected);
  }
}

TEST(TileGrid, TheLastTileOfTheWidestImageStaysInsideIt) {
  const TileGrid grid(UINT32_MAX, 1, InferenceStrategy::Tiled{{512, 512}, 64});
  // 4294967295 / 448 is 9586980 with 255 left over, hence one more column, 255 wide. It starts at
  // 4294967040; adding the full tile width of 512 to that would wrap in 32 bits, so the edge has
  // to be clipped without forming that sum in 32 bits.
  EXPECT_EQ(grid.columns(), 9586981u);
  EXPECT_EQ(grid.rows(), 1u);
  EXPECT_EQ(grid.region(grid.columns() - 1, 0), (TileRegion{4294967040u, 0, 255, 1}));
}

TEST_F(TiledDetection, PeaksArePlacedInTheWholeImageAndSortedByConfidence) {
  // 70 x 50: tiles at x 0, 24, 48 and y 0, 16, 32; (60, 45) lies in the partial corner tile,
  // (30, 20) in the overlap of four tiles.
  const RgbImage image = image_with(70, 50, {{5, 5, 150}, {60, 45, 255}, {30, 20, 200}});
  const TiledDetections result = detect("point", image);
  EXPECT_EQ(result.image_width, 70u);
  EXPECT_EQ(result.image_height, 50u);
  // The points were drawn weakest first, so this order comes from the sort. (30, 20) is seen by
  // four tiles and must still appear once.
  expect_centres(result, {{60, 45}, {30, 20}, {5, 5}});
  ASSERT_EQ(result.detections.size(), 3u);
  const Detection& first = result.detections[0];
  EXPECT_FLOAT_EQ(first.confidence, 1.0f);
  EXPECT_EQ(first.label, "unknown_0");
  EXPECT_EQ(first.label_id, 0u);
  EXPECT_FALSE(first.pixel_bbox);
  EXPECT_FLOAT_EQ(first.bbox.x_min, (60.0f - kHalf) / 70.0f);
  EXPECT_FLOAT_EQ(first.bbox.y_min, (45.0f - kHalf) / 50.0f);
  EXPECT_FLOAT_EQ(first.bbox.x_max, (60.0f + kHalf) / 70.0f);
  EXPECT_FLOAT_EQ(first.bbox.y_max, (45.0f + kHalf) / 50.0f);
  // Confidence is the red value over 255.
  EXPECT_FLOAT_EQ(result.detections[1].confidence, 200.0f / 255.0f);
  EXPECT_FLOAT_EQ(result.detections[2].confidence, 150.0f / 255.0f);
}

TEST_F(TiledDetection, BoxesAtTheImageEdgeAreClampedToIt) {
  const TiledDetections result = detect("point", image_with(40, 30, {{0, 29}}));
  ASSERT_EQ(result.detections.size(), 1u);
  // The unclamped box spans x -2 to 2 and y 27 to 31. Clamping moves its centre off the peak,
  // which is why the box itself is compared here.
  EXPECT_EQ(result.detections[0].bbox, (BBox{0.0f, 27.0f / 30.0f, 2.0f / 40.0f, 1.0f}));
}

TEST_F(TiledDetection, PeaksCloserThanTwiceTheHalfSizeAreMergedAcrossTilesAndClasses) {
  // The merge distance is twice the half size, 4 pixels, and the comparison is strict. The
  // diagonal pair is sqrt(8), about 2.83, apart and merges. Of two equally strong peaks the first
  // stays. Without overlap no merging happens, so an object cut by a tile border is counted twice.
  const struct {
    const char* name;
    const char* model;
    std::vector<Point> points;
    std::vector<std::pair<float, float>> expected;
  } cases[] = {
      {"3 pixels apart: the stronger stays", "point", {{5, 5, 200}, {8, 5, 255}}, {{8, 5}}},
      {"exactly 4 pixels apart: both stay", "point", {{5, 5, 200}, {9, 5, 255}}, {{9, 5}, {5, 5}}},
      {"3 pixels apart diagonally", "point", {{5, 5, 255}, {7, 7, 200}}, {{5, 5}}},
      // x 31 is the last column of the first tile and x 32 the first of the next without overlap.
      {"an object across a tile border is one peak with overlap", "point", {{31, 5}, {32, 5}}, {{31, 5}}},
      {"and two without overlap", "point_no_overlap", {{31, 5}, {32, 5}}, {{31, 5}, {32, 5}}},
      {"without overlap close peaks are not merged", "point_no_overlap", {{5, 5, 200}, {8, 5, 255}},
       {{8, 5}, {5, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_centres(detect(c.model, image_with(70, 50, c.points)), c.expected);
  }
}

TEST_F(TiledDetection, TheCapAppliesAfterMerging) {
  // Each point lies in the overlap of four tiles, so it is found four times before merging.
  const RgbImage image = image_with(70, 50, {{28, 20, 255}, {52, 36, 200}, {5, 5, 150}});
  DetectOptions options;
  options.max_detections = 2;
  // Capping before the merge would spend both places on copies of (28, 20) and lose (52, 36).
  expect_centres(detect("point", image, options), {{28, 20}, {52, 36}});
  // Zero means no detections, not no limit.
  options.max_detections = 0;
  EXPECT_TRUE(detect("point", image, options).detections.empty());
}

TEST_F(TiledDetection, PeaksInTheBlackFillOfPartialTilesAreDropped) {
  // The inverted model sees the black fill as hot and the white image as cold, so every
  // partial tile has a peak in its fill; only the one black pixel is in the image.
  const RgbImage image = image_with(40, 30, {{26, 5, 0, 0, 0}}, 255);
  const TiledDetections result = detect("inverted", image);
  // Columns 24 to 31 belong to two tiles, so the black pixel is found twice and merged, while the
  // peaks in the fill leave nothing behind.
  expect_centres(result, {{26, 5}});
  // A fill peak that was clamped to the image instead of dropped could collapse to a box without
  // width or height.
  for (const Detection& d : result.detections) {
    EXPECT_LT(d.bbox.x_min, d.bbox.x_max);
    EXPECT_LT(d.bbox.y_min, d.bbox.y_max);
  }
  // With no black pixel in the image, any detection could come from the fill alone.
  EXPECT_TRUE(detect("inverted", image_with(40, 30, {}, 255)).detections.empty());
}

TEST_F(TiledDetection, AdaptiveThresholdHasAFloorOnlyForSingleOutputModels) {
  const struct {
    const char* model;
    std::uint8_t red;
    std::uint8_t green;
    bool found;
  } cases[] = {
      {"point", 20, 0, true},            // 0.078 against the request's 0.05
      {"point_adaptive", 20, 0, false},  // the floor of 0.1
      {"point_adaptive", 31, 0, true},   // 0.12
      {"classes", 20, 255, true},        // two outputs: adaptive has no effect
  };
  // The request lies below the floor of 0.1, so a pixel between the two tells whether the floor
  // was applied.
  DetectOptions options;
  options.confidence_threshold = 0.05f;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " red " + std::to_string(c.red));
    // Even a 30 x 20 image has four tiles, because steps of 24 and 16 start again inside it. (10,
    // 10) lies in the first one alone.
    const TiledDetections result = detect(c.model, image_with(30, 20, {{10, 10, c.red, c.green}}), options);
    EXPECT_EQ(result.detections.size(), c.found ? 1u : 0u);
  }
}

TEST_F(TiledDetection, TheClassMapGivesLabelAndScore) {
  // Red only locates the peak; green is the score of class 0 and blue of class 1. The larger one
  // supplies label and confidence, so a full red of 255 does not save the last case, whose best
  // class is 100 / 255, about 0.39.
  const struct {
    const char* name;
    Point point;
    std::vector<Detection> expected;
  } cases[] = {
      {"the larger class wins", {10, 6, 255, 100, 200}, {{"blue", 1, 200.0f / 255.0f, {}, {}}}},
      {"equal classes give the first", {10, 6, 255, 200, 200}, {{"green", 0, 200.0f / 255.0f, {}, {}}}},
      {"a score below the threshold is dropped", {10, 6, 255, 100, 0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TiledDetections result = detect("classes", image_with(30, 20, {c.point}));
    ASSERT_EQ(result.detections.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(result.detections[i].label, c.expected[i].label);
      EXPECT_EQ(result.detections[i].label_id, c.expected[i].label_id);
      EXPECT_FLOAT_EQ(result.detections[i].confidence, c.expected[i].confidence);
    }
  }
}

TEST_F(TiledDetection, CoarseMapsScaleToTheTileAndASmallerClassMapIsSampledByFloorDivision) {
  // Location cells cover 2 x 2 pixels, class cells 4 x 4: the red pixel (21, 9) is location
  // cell (4, 10), which reads class cell (2, 5), where the blue pixel (22, 10) lies.
  const TiledDetections result = detect("pooled", image_with(30, 20, {{21, 9}, {22, 10, 0, 0, 255}}));
  ASSERT_EQ(result.detections.size(), 1u);
  EXPECT_EQ(result.detections[0].label, "blue");
  EXPECT_FLOAT_EQ(result.detections[0].confidence, 1.0f);
  // The peak sits at its cell's top-left pixel, without a half-cell offset.
  expect_centres(result, {{20, 8}});
}

TEST_F(TiledDetection, ALargeImageFileFindsEveryPointOnce) {
  std::vector<Point> points;
  std::vector<std::pair<float, float>> expected;
  // Eight rows of eleven points, 88 in all. They are 89 and 97 pixels apart, far beyond the merge
  // distance of 4, so only repeated sightings from overlapping tiles may be merged.
  for (std::uint32_t y = 7; y < 700; y += 89)
    for (std::uint32_t x = 10; x < 1000; x += 97) {
      points.push_back({x, y});
      expected.emplace_back(static_cast<float>(x), static_cast<float>(y));
    }
  const auto path = testing::write_file(testing::test_dir("tiled_large") / "large.png",
                                        testing::encode_png(image_with(1000, 700, points)));
  auto result = run("point", ImageInput{ImageInput::Path{path}});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->image_width, 1000u);
  EXPECT_EQ(result->image_height, 700u);
  auto found = centres(*result);
  // All points have the same confidence, so the returned order says nothing about position.
  // Sorting by y and then x restores the order in which expected was built.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second < b.second : a.first < b.first;
  });
  ASSERT_EQ(found.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    // Looser than in the small images, since float rounding grows with coordinates up to 1000.
    EXPECT_NEAR(found[i].first, expected[i].first, 1e-2f);
    EXPECT_NEAR(found[i].second, expected[i].second, 1e-2f);
  }
}

TEST_F(TiledDetection, AnEmptyRawImageHasNoTilesAndNoDetections) {
  // Width 0 with a height of 5, no bytes and a stride of 0 is valid input: no tile is cut, and the
  // given size is still reported.
  auto result = run("point", ImageInput{ImageInput::Raw{{}, 0, 5, 0, PixelFormat::Rgb}});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->detections.empty());
  EXPECT_EQ(result->image_width, 0u);
  EXPECT_EQ(result->image_height, 5u);
}

TEST_F(TiledDetection, BadMapsAndInputsFailTheWholeCall) {
  const struct {
    const char* model;
    ErrorKind kind;
    const char* message;
  } cases[] = {
      {"rank_three", ErrorKind::Ort,
       "ONNX Runtime error: ShapeError/IncompatibleShape: incompatible shapes: heat map of shape [1, 24, 32] is "
       "not four-dimensional"},
      {"cls_rank_three", ErrorKind::Ort,
       "ONNX Runtime error: ShapeError/IncompatibleShape: incompatible shapes: heat map of shape [2, 24, 32] is "
       "not four-dimensional"},
      {"two_channel_loc", ErrorKind::Ort,
       "ONNX Runtime error: tiled detector expects loc_map shape [1, 1, H, W] with non-empty H/W, got "
       "[1, 2, 24, 32]"},
      {"nan_loc", ErrorKind::Ort, "ONNX Runtime error: tiled detector loc_map contains non-finite values"},
      {"nan_cls", ErrorKind::Ort, "ONNX Runtime error: tiled detector cls_map contains non-finite values"},
  };
  const RgbImage image = image_with(40, 30, {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto result = run(c.model, raw_input(image));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().message(), c.message);
  }

  // The bytes spell plain text, so the call ends at decoding, with its own error kind.
  auto undecodable = run("point", ImageInput{ImageInput::Bytes{{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'g'}}});
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().kind(), ErrorKind::ImageDecode);

  DetectOptions options;
  // The model and image are good here, so the threshold alone causes the refusal.
  options.confidence_threshold = 1.5f;
  auto bad_threshold = run("point", raw_input(image), options);
  ASSERT_FALSE(bad_threshold);
  EXPECT_EQ(bad_threshold.error().message(),
            "ONNX Runtime error: confidence threshold must be finite and in [0.0, 1.0], got 1.5");
}

TEST(DeduplicateTiled, DistancesAreMeasuredInPixelsBetweenBoxCentres) {
  const auto at = [](float x, float y) {
    // A 4 x 4 pixel box around (x, y) in a 128 x 64 image; the sizes keep the centres exact.
    return Detection{"", 0, 0.5f, {(x - 2) / 128.0f, (y - 2) / 64.0f, (x + 2) / 128.0f, (y + 2) / 64.0f}, {}};
  };
  // All confidences are 0.5, so position in the list decides which of two close detections stays.
  // In the chain case, x 16 is 6 from the kept x 10 and 3 from the dropped x 13. In the
  // zero-distance case a strict "less than 0" would never hold, so identical centres need to match
  // as well, while a centre one pixel away stays.
  const struct {
    const char* name;
    std::vector<Detection> detections;
    std::vector<std::size_t> kept;  // indices into detections
    float distance = 4.0f;
  } cases[] = {
      {"closer than the distance along y, scaled by the height", {at(10, 10), at(10, 13)}, {0}},
      {"exactly the distance apart", {at(10, 10), at(14, 10)}, {0, 1}},
      // 1 and 2 are both close to 0; 3 is close only to 1, which was dropped, so it stays.
      {"a dropped detection drops nothing", {at(10, 10), at(13, 10), at(7, 10), at(16, 10)}, {0, 3}},
      {"empty", {}, {}},
      // point_to_box_half_size 0: a peak seen by two overlapping tiles is still one object.
      {"a zero distance merges only peaks at one place", {at(10, 10), at(10, 10), at(11, 10)}, {0, 2}, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Detection> list = c.detections;
    // The list is reduced in place, and the survivors keep their relative order, as the index
    // lists above expect.
    deduplicate_tiled(list, 128.0f, 64.0f, c.distance);
    std::vector<Detection> expected;
    for (std::size_t i : c.kept) expected.push_back(c.detections[i]);
    EXPECT_EQ(list, expected);
  }
}

}  // namespace
}  // namespace zembrel
