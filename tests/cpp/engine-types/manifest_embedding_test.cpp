/*
 * Checks the [embedding] and [crop] tables of a model manifest in two stages. The read functions
 * look only at types and integer ranges and report Toml errors, leaving absent keys empty. The
 * validate functions then apply the rules that depend on the model, fill in defaults and report
 * InvalidManifest errors. Many rows break more than one rule on purpose, because the order in
 * which rules are checked decides which message a user sees.
 */
#include "zembrel/types/manifest_embedding.h"

#include <gtest/gtest.h>

#include <string>

namespace zembrel {
namespace {

TomlDocument parse_ok(const std::string& text) {
  Result<TomlDocument> doc = parse_toml(text);
  // ASSERT macros need a function that returns void, so this one can only use EXPECT. The
  // conditional keeps error() from being called on a successful result.
  EXPECT_TRUE(doc.ok()) << (doc.ok() ? "" : doc.error().message());
  return std::move(doc).value();
}

TEST(EmbeddingTable, TypedReadingRefusesWrongTypesAndRanges) {
  // The ranges follow the field widths: dim accepts 64-bit unsigned values, while batch_size and
  // expand_pixels stop at 4294967295, so 4294967296 is refused. A float is not converted, even if
  // it is whole like 512.0. Unknown keys are ignored, and an inline table counts as a table.
  struct Case {
    const char* toml;
    const char* failure;  // nullptr: reads
  } cases[] = {
      {"[embedding]\nversion = 'v1'\ndim = 512\nmetric = 'l2'\nother = true\n", nullptr},
      {"[embedding]\ndim = -1\n", "TOML parse error: key 'dim' in [embedding] must be an integer in 0..=18446744073709551615, found -1"},
      {"[embedding]\ndim = 512.0\n", "TOML parse error: key 'dim' in [embedding] must be an integer, found float"},
      {"[embedding]\nversion = 1\n", "TOML parse error: key 'version' in [embedding] must be a string, found integer"},
      {"[embedding]\nmetric = true\n", "TOML parse error: key 'metric' in [embedding] must be a string, found boolean"},
      {"[crop]\nbatch_size = -1\n", "TOML parse error: key 'batch_size' in [crop] must be an integer in 0..=4294967295, found -1"},
      {"[crop]\nexpand_pixels = 4294967296\n", "TOML parse error: key 'expand_pixels' in [crop] must be an integer in 0..=4294967295, found 4294967296"},
      {"[crop]\nwindow = 1\n", "TOML parse error: key 'window' in [crop] must be a string, found integer"},
      {"crop = { batch_size = 2 }\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    TomlDocument doc = parse_ok(c.toml);
    // Both readers run on each document. The one whose table is absent succeeds with an empty
    // optional, so an error can only come from the table under test.
    Result<std::optional<RawEmbedding>> embedding = read_raw_embedding(doc.root());
    Result<std::optional<RawCrop>> crop = read_raw_crop(doc.root());
    if (c.failure == nullptr) {
      EXPECT_TRUE(embedding.ok() && crop.ok());
    } else {
      const Error& error = embedding.ok() ? crop.error() : embedding.error();
      EXPECT_EQ(error.kind(), ErrorKind::Toml);
      EXPECT_EQ(error.message(), c.failure);
    }
  }
  TomlDocument full = parse_ok("[embedding]\nversion = 'v1'\ndim = 512\nmetric = 'l2'\n");
  // The first dereference takes the value out of the Result, the second out of the optional.
  RawEmbedding raw = **read_raw_embedding(full.root());
  EXPECT_EQ(raw.version, std::optional<std::string>("v1"));
  EXPECT_EQ(raw.dim, std::optional<std::uint64_t>(512));
  EXPECT_EQ(raw.metric, std::optional<std::string>("l2"));
  EXPECT_FALSE(read_raw_embedding(parse_ok("[model]\n").root())->has_value());
}

TEST(ImageEncoderRules, RunInOrderAndFillTheMetric) {
  // The four flags are filled by position in the rows below. As the cases show, they stand for
  // normalization 'none', layout 'nhwc', a present onnx_sha256 and normalized output. The defaults
  // pass the first two rules, which lets the rows using good reach the version checks.
  const ImageEncoderFacts good{};
  const RawEmbedding complete{"v1", 512, std::nullopt};
  // The rules run as follows: normalization, layout, table, version, sha256, and then dim and
  // metric. The "empty version" row also carries the unknown metric "x", yet the version is what
  // gets reported.
  struct Case {
    const char* name;
    std::optional<RawEmbedding> raw;
    ImageEncoderFacts facts;
    const char* failure;  // nullptr: passes with `metric`
    // Without a given metric the default depends on the output: Cosine for normalized embeddings,
    // Dot for unnormalized ones. A given metric overrides both.
    EmbeddingMetric metric = EmbeddingMetric::Cosine;
  } cases[] = {
      {"normalization none comes first", std::nullopt, {true, true, false, true},
       "image encoders require preprocessing normalization 'unit' or 'imagenet'; normalization = 'none' is not supported"},
      {"nhwc layout", std::nullopt, {false, true, false, true},
       "image encoders require preprocessing layout = 'nchw'; layout = 'nhwc' is not supported"},
      {"no table", std::nullopt, good, "image encoders require an [embedding] section with version"},
      {"no version", RawEmbedding{}, good, "image encoders require [embedding] version"},
      {"empty version", RawEmbedding{"", 3, "x"}, good, "image encoders require [embedding] version"},
      {"no sha256", complete, {false, false, false, true}, "image encoders require [model] onnx_sha256"},
      {"dim zero", RawEmbedding{"v1", 0, std::nullopt}, {false, false, true, true}, "[embedding] dim must be > 0 when set"},
      {"metric in capitals", RawEmbedding{"v1", std::nullopt, "Cosine"}, {false, false, true, true},
       "Unknown embedding metric: 'Cosine' (expected 'cosine', 'l2', or 'dot')"},
      {"normalized default", complete, {false, false, true, true}, nullptr, EmbeddingMetric::Cosine},
      {"unnormalized default", complete, {false, false, true, false}, nullptr, EmbeddingMetric::Dot},
      {"given metric wins", RawEmbedding{"v1", 512, "l2"}, {false, false, true, true}, nullptr, EmbeddingMetric::L2},
      {"dot given", RawEmbedding{"v1", 512, "dot"}, {false, false, true, true}, nullptr, EmbeddingMetric::Dot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<EmbeddingSettings> settings = validate_image_encoder(c.raw, c.facts);
    if (c.failure == nullptr) {
      ASSERT_TRUE(settings.ok()) << settings.error().message();
      EXPECT_EQ(settings->metric, c.metric);
    } else {
      ASSERT_FALSE(settings.ok());
      EXPECT_EQ(settings.error().kind(), ErrorKind::InvalidManifest);
      EXPECT_EQ(settings.error().message(), std::string("Invalid manifest: ") + c.failure);
    }
  }
}

TEST(ImageEncoderRules, KeepABlankVersionAndAnAbsentDim) {
  Result<EmbeddingSettings> settings =
      validate_image_encoder(RawEmbedding{" ", std::nullopt, std::nullopt}, ImageEncoderFacts{false, false, true, true});
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(settings->version, " ");
  EXPECT_FALSE(settings->dim.has_value());
}

TEST(CropRules, SettingsComeBeforeTheClassifierRequirement) {
  // Window is checked first, then batch size, then the model type. A detector with window "x" and
  // batch size 0 therefore hears about the window, and with batch size 0 alone about the batch.
  struct Case {
    const char* name;
    RawCrop raw;
    ModelType type;
    const char* failure;  // nullptr: passes with `expected`
    // The two structs order their fields differently: RawCrop is window, expand_pixels,
    // batch_size, while CropConfig is expand_pixels, batch_size, window. An empty table becomes 0,
    // 1 and RoundClamp.
    CropConfig expected = {};
  } cases[] = {
      {"empty table defaults", RawCrop{}, ModelType::Classifier, nullptr, CropConfig{0, 1, CropWindowMode::RoundClamp}},
      {"all given", RawCrop{"truncate_extent", 4294967295u, 64}, ModelType::Classifier, nullptr,
       CropConfig{4294967295u, 64, CropWindowMode::TruncateExtent}},
      {"batch 65", RawCrop{std::nullopt, std::nullopt, 65}, ModelType::Classifier, "[crop] batch_size must be in 1..=64, got 65"},
      {"batch 0", RawCrop{std::nullopt, std::nullopt, 0}, ModelType::Classifier, "[crop] batch_size must be in 1..=64, got 0"},
      {"window in capitals", RawCrop{"ROUND_CLAMP", std::nullopt, std::nullopt}, ModelType::Classifier,
       "Unknown crop window: 'ROUND_CLAMP' (expected 'round_clamp' or 'truncate_extent')"},
      {"window before batch", RawCrop{"x", std::nullopt, 0}, ModelType::Detector,
       "Unknown crop window: 'x' (expected 'round_clamp' or 'truncate_extent')"},
      {"batch before kind", RawCrop{std::nullopt, std::nullopt, 0}, ModelType::Detector,
       "[crop] batch_size must be in 1..=64, got 0"},
      {"detector", RawCrop{}, ModelType::Detector,
       "[crop] is only valid on image classifiers; model 'm1' is not an image classifier"},
      {"image encoder", RawCrop{}, ModelType::ImageEncoder,
       "[crop] is only valid on image classifiers; model 'm1' is not an image classifier"},
      {"audio classifier", RawCrop{}, ModelType::AudioClassifier,
       "[crop] is only valid on image classifiers; model 'm1' is not an image classifier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::optional<CropConfig>> crop = validate_crop(c.raw, c.type, "m1");
    if (c.failure == nullptr) {
      ASSERT_TRUE(crop.ok()) << crop.error().message();
      EXPECT_EQ(**crop, c.expected);
    } else {
      ASSERT_FALSE(crop.ok());
      EXPECT_EQ(crop.error().kind(), ErrorKind::InvalidManifest);
      EXPECT_EQ(crop.error().message(), std::string("Invalid manifest: ") + c.failure);
    }
  }
  // Without a [crop] table no rule runs, whatever the kind.
  Result<std::optional<CropConfig>> none = validate_crop(std::nullopt, ModelType::Detector, "m1");
  // An absent table is a success with an empty optional, unlike an empty [crop] table, which is
  // refused for a detector.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace zembrel
