/*
 * Loads small TOML manifests whose text is swapped row by row, and checks what the loader accepts,
 * rejects or stores for strategy, precision, TensorRT and tile settings. A test starts from a
 * ManifestDoc fixture, overwrites some of its text sections, passes it to load_doc, and compares
 * either the failure text or the parsed fields. In the tables "loaded" stands for a successful
 * load, while invalid() builds the expected text of a broken manifest rule. The warning tests also
 * read a shared log capture, which has to be cleared before the load under test.
 */
#include "zembrel/types/manifest_inference.h"

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"
#include "support/manifest_fixture.h"

namespace zembrel {
namespace {

using testing::edit_table;
using testing::failure_of;
using testing::invalid;
using testing::load_doc;
using testing::ManifestDoc;

// A complete heatmap_peaks section. Its three settings are all required, so dropping one would
// make the tile rows below fail for a reason that has nothing to do with tiles.
const std::string kHeatmap = "method = 'heatmap_peaks'\npeak_threshold = 0.3\nadaptive = false\npoint_to_box_half_size = 4\n";

// The tiled strategy answers either missing key with one shared message, while sliding_window
// names the first missing key, so the row without both keys expects the duration. Duration is also
// judged before stride: the "zero duration" row sets both to 0.0 and expects the duration message.
// The value 1e-45 rounds to the smallest positive float, about 1.4e-45, so it still passes "> 0".
// Tile values of [0, 0] are accepted under 'single' because only the tiled strategy judges them.
TEST(InferenceStrategyRules, ChooseTheStrategyAndJudgeItsSettings) {
  struct Case {
    const char* name;
    std::string inference;
    std::string failure;
    // Defaults to the common case, so only rows that expect another kind have to name it.
    ErrorKind kind = ErrorKind::InvalidManifest;
  } cases[] = {
      {"capital strategy", "strategy = 'Single'\n", invalid("Unknown inference strategy: 'Single'")},
      {"tiled without overlap", "strategy = 'tiled'\ntile_size = [512, 512]\n",
       "Tiled strategy requires 'tile_size' and 'tile_overlap' fields", ErrorKind::TiledMissingFields},
      {"tiled without size", "strategy = 'tiled'\ntile_overlap = 0\n",
       "Tiled strategy requires 'tile_size' and 'tile_overlap' fields", ErrorKind::TiledMissingFields},
      {"sliding window without both keys", "strategy = 'sliding_window'\n",
       invalid("sliding_window requires 'segment_duration_s' field")},
      {"sliding window without stride", "strategy = 'sliding_window'\nsegment_duration_s = 1\n",
       invalid("sliding_window requires 'segment_stride_s' field")},
      {"zero duration", "strategy = 'sliding_window'\nsegment_duration_s = 0.0\nsegment_stride_s = 0.0\n",
       invalid("segment_duration_s must be finite and > 0")},
      {"infinite duration", "strategy = 'sliding_window'\nsegment_duration_s = inf\nsegment_stride_s = 1.0\n",
       invalid("segment_duration_s must be finite and > 0")},
      {"zero stride", "strategy = 'sliding_window'\nsegment_duration_s = 1.0\nsegment_stride_s = 0.0\n",
       invalid("segment_stride_s must be finite and > 0")},
      {"nan stride", "strategy = 'sliding_window'\nsegment_duration_s = 1.0\nsegment_stride_s = nan\n",
       invalid("segment_stride_s must be finite and > 0")},
      {"tiny stride", "strategy = 'sliding_window'\nsegment_duration_s = 1.0\nsegment_stride_s = 1e-45\n", "loaded"},
      {"image model with sliding windows", "strategy = 'sliding_window'\nsegment_duration_s = 1\nsegment_stride_s = 1\n",
       "loaded"},
      {"single ignores tile keys", "strategy = 'single'\ntile_size = [0, 0]\ntile_overlap = 9\n", "loaded"},
      {"short tile_size", "strategy = 'tiled'\ntile_size = [512]\ntile_overlap = 0\n", "toml", ErrorKind::Toml},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestDoc doc;
    // Replaces the whole [inference] body; the other sections keep the fixture's valid text, so
    // the row's own settings decide the outcome.
    doc.inference = c.inference;
    Result<ModelManifest> result = load_doc(doc);
    if (c.failure == "loaded") {
      // The streamed error() is evaluated only when the check fails, so it is not read on a loaded
      // result.
      EXPECT_TRUE(result.ok()) << result.error().message();
      continue;
    }
    // ASSERT rather than EXPECT, because the checks below read error(), which needs a failed
    // result. It leaves the whole test, so later rows do not run after such a failure.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), c.kind);
    // For a Toml row only the kind is compared; its failure text "toml" is a marker, not an
    // expected message.
    if (c.kind != ErrorKind::Toml) {
      EXPECT_EQ(result.error().message(), c.failure);
    }
  }
}

TEST(InferenceStrategyRules, KeepTheValidatedSettings) {
  ManifestDoc tiled;
  tiled.inference = "strategy = 'tiled'\ntile_size = [512, 256]\ntile_overlap = 32\n";
  Result<ModelManifest> result = load_doc(tiled);
  ASSERT_TRUE(result.ok()) << result.error().message();
  // The two sides differ on purpose of the check: if 512 and 256 were swapped while reading, the
  // comparison would fail.
  EXPECT_EQ(result->strategy, (InferenceStrategy{InferenceStrategy::Tiled{{512, 256}, 32}}));

  Result<ModelManifest> audio = load_doc(testing::raw_audio_doc());
  ASSERT_TRUE(audio.ok()) << audio.error().message();
  EXPECT_EQ(audio->strategy, (InferenceStrategy{InferenceStrategy::SlidingWindow{1.0f, 1.0f}}));
}

// Runs six combinations, three audio fixtures by two strategies. The tiled text is valid in itself
// (an overlap of 0 is below the tile side of 1), so the failure has to come from the audio rule
// and not from the tile rules.
TEST(InferenceStrategyRules, AudioMethodsNeedSlidingWindows) {
  for (ManifestDoc doc : {testing::mel_doc(), testing::raw_audio_doc(), testing::pcen_doc()}) {
    for (const char* strategy : {"strategy = 'single'\n", "strategy = 'tiled'\ntile_size = [1, 1]\ntile_overlap = 0\n"}) {
      // Labels the trace with the start of the preprocessing table, which tells the three fixtures
      // apart when a combination fails.
      SCOPED_TRACE(doc.preprocessing.substr(0, 30) + strategy);
      doc.inference = strategy;
      EXPECT_EQ(failure_of(load_doc(doc)), invalid("audio preprocessing requires inference strategy 'sliding_window'"));
    }
  }
}

// The fixture has 16000 samples at 16000 Hz, so a duration of 1.0 s gives a product of 16000.
// Windows of 15999 and 16001 are one sample away and load; 16002 is two away and fails. The
// expected messages also fix the number format: 1.0 is printed as 1, and 0.25 × 16000 as 4000.
TEST(RawAudioWindow, MatchesDurationTimesRateWithinOneSample) {
  // The two huge rows fail at different sizes. 1e30 × 4294967295 is above the largest float, about
  // 3.4e38, so the message shows inf. 1e20 × 16000 = 1.6e24 is still a finite float but does not
  // fit a 64-bit integer, so converting it before the comparison could hide the mismatch.
  struct Case {
    const char* name;
    std::string preprocessing;  // edits of the raw_audio table
    // Kept as TOML text, because it is pasted into the manifest for both the duration and the
    // stride.
    std::string duration;
    std::string failure;
  } cases[] = {
      {"exact", "", "1.0", "loaded"},
      {"one below", "window_samples = 15999", "1.0", "loaded"},
      {"one above", "window_samples = 16001", "1.0", "loaded"},
      {"two above", "window_samples = 16002", "1.0",
       invalid("window_samples (16002) does not match segment_duration_s × sample_rate (1 × 16000 = 16000); allowed "
               "tolerance is ±1 sample")},
      {"fractional duration rounds half away from zero", "sample_rate = 3\nwindow_samples = 2", "0.5", "loaded"},
      {"fractional duration shown shortest", "window_samples = 100", "0.25",
       invalid("window_samples (100) does not match segment_duration_s × sample_rate (0.25 × 16000 = 4000); allowed "
               "tolerance is ±1 sample")},
      // Products far beyond any window must fail the rule, not wrap into a match.
      {"huge product", "sample_rate = 4294967295\nwindow_samples = 4294967295", "1e30",
       invalid("window_samples (4294967295) does not match segment_duration_s × sample_rate (1000000000000000000000000000000 × "
               "4294967295 = inf); allowed tolerance is ±1 sample")},
      {"product beyond 64 bits", "window_samples = 1", "1e20",
       invalid("window_samples (1) does not match segment_duration_s × sample_rate (100000000000000000000 × 16000 = "
               "1600000000000000000000000); allowed tolerance is ±1 sample")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestDoc doc = testing::raw_audio_doc();
    // An empty edit stands for the fixture's table as it is.
    doc.preprocessing = edit_table(doc.preprocessing, c.preprocessing);
    // The stride repeats the duration, so it is finite and positive whenever the duration is, and
    // the stride rule cannot be what fails.
    doc.inference = "strategy = 'sliding_window'\nsegment_duration_s = " + c.duration + "\nsegment_stride_s = " +
                    c.duration + "\n";
    EXPECT_EQ(failure_of(load_doc(doc)), c.failure);
  }
}

// Precision texts are case-sensitive, and a missing key means fp32. The format then decides: int8
// loads for tflite but not for onnx, and fp16 needs file_fp16 for onnx while tflite loads without
// it.
TEST(InferencePrecision, TextsAndFormatRules) {
  struct Case {
    const char* name;
    const char* format;
    // Either empty or a full line ending in a newline, since it is appended directly to the
    // [model] text.
    const char* fp16_line;
    const char* precision;
    std::string failure;
    // Read only when the row loads; failing rows leave the default, which is then not compared.
    Precision expected = Precision::Fp32;
  } cases[] = {
      {"absent", "onnx", "", "", "loaded", Precision::Fp32},
      {"capitals", "onnx", "", "precision = 'FP16'\n", invalid("Unknown precision: 'FP16' (expected 'fp32', 'fp16', or 'int8')")},
      {"int8 onnx", "onnx", "", "precision = 'int8'\n",
       invalid("precision = 'int8' is only supported for tflite (mobile) models, not onnx")},
      {"int8 tflite", "tflite", "", "precision = 'int8'\n", "loaded", Precision::Int8},
      {"fp16 onnx without file", "onnx", "", "precision = 'fp16'\n",
       invalid("precision = 'fp16' requires [model] file_fp16 to be set")},
      {"fp16 onnx with file", "onnx", "file_fp16 = 'm16.onnx'\n", "precision = 'fp16'\n", "loaded", Precision::Fp16},
      {"fp16 tflite without file", "tflite", "", "precision = 'fp16'\n", "loaded", Precision::Fp16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestDoc doc;
    doc.model = std::string("id = 'a'\nformat = '") + c.format + "'\nfile = 'm'\n" + c.fp16_line;
    doc.inference = std::string("strategy = 'single'\n") + c.precision;
    Result<ModelManifest> result = load_doc(doc);
    EXPECT_EQ(failure_of(result), c.failure);
    if (result.ok()) {
      EXPECT_EQ(result->precision, c.expected);
    }
  }
}

// An empty [inference.trt] table still counts as present and yields a config made of defaults.
// Values of the wrong type or outside the key's integer type fail while the TOML is read, before
// the range rule: level 300 and -1 give a Toml error here, whereas 0 and 6 in LevelAndProfileRules
// reach the "1..=5" message.
TEST(TrtSettings, DefaultsAndReadingFailures) {
  ManifestDoc doc;
  doc.inference = "strategy = 'single'\n[inference.trt]\n";
  Result<ModelManifest> empty = load_doc(doc);
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  // Has to stop the test when the config is absent, because the lines below dereference the
  // optional.
  ASSERT_TRUE(empty->trt.has_value());
  EXPECT_EQ(*empty->trt, TrtConfig{});
  // Comparing with TrtConfig{} alone would still pass if a default were changed in the struct, so
  // the values themselves are pinned here one by one.
  EXPECT_TRUE(empty->trt->enabled);
  EXPECT_FALSE(empty->trt->mode.has_value());
  EXPECT_EQ(empty->trt->precision, TrtPrecision::Fp16);
  EXPECT_EQ(empty->trt->builder_optimization_level, 3);
  EXPECT_FALSE(empty->trt->engine_hw_compatible);
  EXPECT_TRUE(empty->trt->cuda_tf32);

  // Beyond the two levels, the rows cover a mode with a capital letter, an unknown precision, an
  // integer where a boolean is expected, a fractional dimension and a dimension that is not a
  // list.
  for (const char* bad : {"builder_optimization_level = 300\n", "builder_optimization_level = -1\n", "mode = 'Off'\n",
                          "precision = 'bf16'\n", "enabled = 1\n", "profile_min = { x = [1.5] }\n",
                          "profile_min = { x = 3 }\n"}) {
    SCOPED_TRACE(bad);
    doc.inference = std::string("strategy = 'single'\n[inference.trt]\n") + bad;
    Result<ModelManifest> result = load_doc(doc);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), ErrorKind::Toml) << result.error().message();
  }
}

// Profiles have to come as a set of three, with the same input names, non-empty shapes of equal
// rank, positive dimensions and min <= opt <= max per dimension. Positivity is judged before the
// ordering: min=224, opt=0 breaks both and reports "must be positive". Dimensions are counted from
// 0, so the 200 in [8, 3, 200, 224] is dimension 2. In the last row input b has a zero but a is
// reported, since inputs are visited by name and not in the order written.
TEST(TrtSettings, LevelAndProfileRules) {
  const std::string full_min = "profile_min = { images = [1, 3, 224, 224] }\n";
  const std::string full_opt = "profile_opt = { images = [1, 3, 224, 224] }\n";
  const std::string full_max = "profile_max = { images = [8, 3, 224, 224] }\n";
  struct Case {
    const char* name;
    std::string trt;
    std::string failure;
  } cases[] = {
      {"level 0", "builder_optimization_level = 0\n", invalid("inference.trt.builder_optimization_level must be in 1..=5, got 0")},
      {"level 6", "builder_optimization_level = 6\n", invalid("inference.trt.builder_optimization_level must be in 1..=5, got 6")},
      {"level 5", "builder_optimization_level = 5\n", "loaded"},
      {"min alone", full_min, invalid("inference.trt profiles must set profile_min, profile_opt, and profile_max together")},
      {"three empty profiles", "profile_min = {}\nprofile_opt = {}\nprofile_max = {}\n", "loaded"},
      {"different inputs", "profile_min = { a = [1], b = [1] }\nprofile_opt = { a = [1] }\nprofile_max = { a = [1] }\n",
       invalid("inference.trt profile_min/profile_opt/profile_max must have identical input keys")},
      {"max names another input", "profile_min = { a = [1] }\nprofile_opt = { a = [1] }\nprofile_max = { b = [1] }\n",
       invalid("inference.trt profile_min/profile_opt/profile_max must have identical input keys")},
      {"valid", full_min + full_opt + full_max, "loaded"},
      {"empty dims", "profile_min = { x = [] }\nprofile_opt = { x = [] }\nprofile_max = { x = [] }\n",
       invalid("inference.trt profile for input 'x' must have non-empty dimensions")},
      {"ranks differ", "profile_min = { x = [1, 2] }\nprofile_opt = { x = [1, 2] }\nprofile_max = { x = [1] }\n",
       invalid("inference.trt profile for input 'x' must use equal ranks: min=2, opt=2, max=1")},
      {"zero opt", full_min + "profile_opt = { images = [1, 3, 0, 224] }\n" + full_max,
       invalid("inference.trt profile for input 'images' dimension 2 must be positive: min=224, opt=0, max=224")},
      {"max below opt", full_min + full_opt + "profile_max = { images = [8, 3, 200, 224] }\n",
       invalid("inference.trt profile for input 'images' dimension 2 must satisfy min <= opt <= max: min=224, opt=224, "
               "max=200")},
      {"inputs in byte order", "profile_min = { b = [0], a = [2] }\nprofile_opt = { b = [1], a = [1] }\n"
                               "profile_max = { b = [1], a = [1] }\n",
       invalid("inference.trt profile for input 'a' dimension 0 must satisfy min <= opt <= max: min=2, opt=1, max=1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestDoc doc;
    // The row follows the [inference.trt] header, so its bare keys land in that table.
    doc.inference = "strategy = 'single'\n[inference.trt]\n" + c.trt;
    EXPECT_EQ(failure_of(load_doc(doc)), c.failure);
  }
  ManifestDoc doc;
  doc.inference = "strategy = 'single'\n[inference.trt]\n" + full_min + full_opt + full_max;
  Result<ModelManifest> result = load_doc(doc);
  ASSERT_TRUE(result.ok());
  // Only the maximum has 8 as its first dimension; a mix-up with the minimum or the optimum, which
  // start with 1, would show here.
  EXPECT_EQ(result->trt->profile_max, std::optional<TrtProfile>(TrtProfile{{"images", {8, 3, 224, 224}}}));
}

// The overlap has to be strictly below the smaller tile side: 639 passes for 640 × 640, 640 does
// not, and 320 fails for 640 × 320 although it is below the wider side. With heatmap_peaks the
// tile must also equal the model input, here 640 × 640, while yolo_e2e loads with 512 × 512 tiles
// on the same input.
TEST(TiledGeometry, TilesMustFitTheirOverlapAndHeatmapInputs) {
  struct Case {
    const char* name;
    std::string tiles;
    std::string postprocessing;
    std::string failure;
  } cases[] = {
      {"zero tile", "tile_size = [0, 512]\ntile_overlap = 0\n", kHeatmap, invalid("tile_size dimensions must be > 0, got [0, 512]")},
      {"overlap equal to the tile", "tile_size = [640, 640]\ntile_overlap = 640\n", kHeatmap,
       invalid("tile_overlap (640) must be < min(tile_size) (640)")},
      {"overlap against the smaller side", "tile_size = [640, 320]\ntile_overlap = 320\n", "method = 'yolo_e2e'\n",
       invalid("tile_overlap (320) must be < min(tile_size) (320)")},
      {"overlap just below", "tile_size = [640, 640]\ntile_overlap = 639\n", kHeatmap, "loaded"},
      {"no overlap", "tile_size = [640, 640]\ntile_overlap = 0\n", kHeatmap, "loaded"},
      {"heatmap tiles differ from the input", "tile_size = [512, 512]\ntile_overlap = 64\n", kHeatmap,
       invalid("tiled + heatmap_peaks requires tile_size == input_size, got tile_size=[512, 512] input_size=Some([640, "
               "640])")},
      {"other decoders may tile freely", "tile_size = [512, 512]\ntile_overlap = 64\n", "method = 'yolo_e2e'\n",
       "loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestDoc doc;
    doc.inference = "strategy = 'tiled'\n" + c.tiles;
    doc.postprocessing = c.postprocessing;
    EXPECT_EQ(failure_of(load_doc(doc)), c.failure);
  }
}

// A warning is due when a written enabled contradicts a written mode: 'off' with true, or
// 'on_demand' or 'always' with false. Since enabled defaults to true, mode = 'off' alone would
// look like a contradiction if the loader compared the filled-in config instead of the keys
// present in the text.
TEST(LegacyTrtWarning, ContradictingModeAndEnabledWarnOnce) {
  struct Case {
    const char* trt;
    const char* fields;  // nullptr: no warning
  } cases[] = {
      {"mode = 'off'\nenabled = true\n", "mode=Off enabled=true"},
      {"mode = 'on_demand'\nenabled = false\n", "mode=OnDemand enabled=false"},
      {"mode = 'always'\nenabled = false\n", "mode=Always enabled=false"},
      {"mode = 'always'\nenabled = true\n", nullptr},
      {"mode = 'off'\nenabled = false\n", nullptr},
      // Only a written enabled key counts.
      {"mode = 'off'\n", nullptr},
      {"enabled = false\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trt);
    ManifestDoc doc;
    doc.inference = std::string("strategy = 'single'\n[inference.trt]\n") + c.trt;
    // Must come right before the load, or events left by an earlier row would be counted for this
    // one.
    testing::clear_captured_events();
    Result<ModelManifest> result = load_doc(doc);
    ASSERT_TRUE(result.ok()) << result.error().message();
    const auto events = testing::captured_events("zembrel_engine_types::manifest");
    // Also keeps the null pointer away from the string concatenation further down.
    if (c.fields == nullptr) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    // Checks for a single warning and guards the events[0] accesses below.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, LogLevel::Warn);
    EXPECT_EQ(events[0].text,
              std::string("inference.trt.mode contradicts legacy inference.trt.enabled; using mode ") + c.fields);
  }
}

// Loading does not reconcile the two keys: enabled stays true next to mode Off, and
// effective_mode_is_off() lets the mode win. Code that needs the real state has to ask that method
// and not read enabled.
TEST(LegacyTrtWarning, TheManifestKeepsBothValues) {
  ManifestDoc doc;
  doc.inference = "strategy = 'single'\n[inference.trt]\nmode = 'off'\nenabled = true\n";
  Result<ModelManifest> result = load_doc(doc);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->trt->mode, std::optional<TrtMode>(TrtMode::Off));
  EXPECT_TRUE(result->trt->enabled);
  EXPECT_TRUE(result->trt->effective_mode_is_off());
}

}  // namespace
}  // namespace zembrel
