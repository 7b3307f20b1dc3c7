/*
 * Checks the image embedding path from finalising one vector up to whole batches run through small
 * ONNX models. Most tests write solid-colour PNGs to a fresh directory, load a model through the
 * fixture's engine and compare each vector with one computed from the input colour, so a swapped
 * or mixed-up result shows as a wrong direction. The fixture owns the engine, and the handles
 * taken from it are only usable while that engine lives. Worker-count tests set an environment
 * variable around each call and expect identical output whatever its value.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/image_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_models.h"
#include "zembrel/core/hash.h"
#include "zembrel/cpu/embed.h"

namespace zembrel {
namespace {

using namespace std::chrono_literals;


struct Colour {
  std::uint8_t r, g, b;
};

// A solid image has channel means equal to its colour whatever its size, so width and height can
// vary freely without changing the expected vector.
ImageInput image_file(const std::filesystem::path& dir, const std::string& name, std::uint32_t width,
                      std::uint32_t height, Colour c) {
  auto path = testing::write_file(dir / name, testing::encode_png(testing::solid_image(width, height, c.r, c.g, c.b)));
  return ImageInput{ImageInput::Path{path}};
}

// The unit vector of a colour's channel means, which the "mean" encoder should return.
std::vector<float> unit_colour(Colour c) {
  // The division by 255 cancels out in the normalised result. For example {200, 100, 50} gives the
  // same direction as {4, 2, 1}, about {0.873, 0.436, 0.218}. Black has norm 0 and must not be
  // passed here.
  const float v[] = {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f};
  const float norm = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  return {v[0] / norm, v[1] / norm, v[2] / norm};
}

void expect_near(const std::vector<float>& actual, const std::vector<float>& expected) {
  // The size check must come first, as the loop indexes both vectors by the actual size. A fatal
  // failure here leaves only this helper, and the calling test carries on.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-5f) << "element " << i;
}

// Nine images of different colours and widths, so each result can be matched to its input.
struct NineImages {
  std::vector<ImageInput> inputs;
  std::vector<Colour> colours;
};

NineImages nine_images(const std::filesystem::path& dir) {
  NineImages images;
  for (std::uint32_t i = 0; i < 9; ++i) {
    // With i from 0 to 8, red climbs from 20 to 220 and green falls from 200 to 40, so both stay
    // inside eight bits and the casts lose nothing. The red to green ratio differs for each image,
    // which keeps the directions distinct after normalisation.
    const Colour c{static_cast<std::uint8_t>(20 + 25 * i), static_cast<std::uint8_t>(200 - 20 * i), 90};
    images.colours.push_back(c);
    // Widths run from 10 to 18 at a fixed height of 12, so the reported image size also identifies
    // the input a result came from.
    images.inputs.push_back(image_file(dir, "image" + std::to_string(i) + ".png", 10 + i, 12, c));
  }
  return images;
}

// The table fixes three rules. Non-finite values are refused whether or not normalising is asked
// for, a norm that is too small is refused only when normalising, and an empty vector counts as
// having zero norm. The pair of 5e-13 values has a norm of about 7.1e-13 and is refused, while a
// single 2e-12 passes and becomes 1. In the last case 1.2e38 squared overflows a float, yet the
// norm of 2e38 fits, so the sum of squares needs a wider type.
TEST(FinalizeEmbedding, RefusesNonFiniteAndZeroNormVectors) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    std::vector<float> values;
    bool normalize;
    // Empty means the call must succeed and leave the vector equal to the expected values.
    std::optional<ErrorKind> error;
    std::vector<float> expected;
  } cases[] = {
      {"unit length", {3.0f, 4.0f}, true, std::nullopt, {0.6f, 0.8f}},
      {"left as is", {3.0f, 4.0f}, false, std::nullopt, {3.0f, 4.0f}},
      {"zeros", {0.0f, 0.0f, 0.0f}, true, ErrorKind::EmbeddingZeroNorm, {}},
      {"zeros unnormalised", {0.0f, 0.0f}, false, std::nullopt, {0.0f, 0.0f}},
      {"norm below 1e-12", {5e-13f, 5e-13f}, true, ErrorKind::EmbeddingZeroNorm, {}},
      {"norm at 2e-12", {2e-12f}, true, std::nullopt, {1.0f}},
      {"empty", {}, true, ErrorKind::EmbeddingZeroNorm, {}},
      {"empty unnormalised", {}, false, std::nullopt, {}},
      {"NaN", {1.0f, nan}, true, ErrorKind::EmbeddingNonFinite, {}},
      {"NaN unnormalised", {nan}, false, ErrorKind::EmbeddingNonFinite, {}},
      {"infinity", {-inf, 1.0f}, false, ErrorKind::EmbeddingNonFinite, {}},
      {"squares beyond single precision", {1.2e38f, -1.6e38f}, true, std::nullopt, {0.6f, -0.8f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Finalising rewrites the vector in place, so each case works on a copy of its constant input.
    std::vector<float> values = c.values;
    auto finalized = postprocess::finalize_embedding(values, c.normalize);
    if (c.error) {
      ASSERT_FALSE(finalized);
      EXPECT_EQ(finalized.error().kind(), *c.error);
      // No model id is passed to this function, so its own message says 'embedding'. Errors that
      // come back from a batch call name the real model instead.
      EXPECT_NE(finalized.error().message().find("model 'embedding'"), std::string::npos);
    } else {
      ASSERT_TRUE(finalized) << finalized.error().message();
      expect_near(values, c.expected);
    }
  }
}

// Each refused manifest is wrong in one respect only. The audio one has a valid embedding decoder,
// so its refusal must come from the preprocessing method, and the classifier has image
// preprocessing, so its refusal must come from the postprocessing method.
TEST(ValidateImageEncoder, RefusesAudioModelsAndOtherDecoders) {
  ModelManifest audio;
  audio.id = "birdsong";
  audio.preprocess.value = PreprocessMethod::MelSpectrogram{};
  audio.postprocess.value = PostprocessMethod::Embedding{};
  ModelManifest classifier;
  classifier.id = "species";
  classifier.preprocess.value = PreprocessMethod::Resize{};
  classifier.postprocess.value = PostprocessMethod::Softmax{};
  ModelManifest encoder;
  encoder.preprocess.value = PreprocessMethod::Letterbox{};
  encoder.postprocess.value = PostprocessMethod::Embedding{};

  auto refused_audio = embed::validate_image_encoder(audio);
  ASSERT_FALSE(refused_audio);
  EXPECT_EQ(refused_audio.error().message(),
            "Model 'birdsong' is an audio model (preprocessing: mel_spectrogram). Use detect() or classify() for "
            "vision models.");
  auto refused_classifier = embed::validate_image_encoder(classifier);
  ASSERT_FALSE(refused_classifier);
  EXPECT_EQ(refused_classifier.error().message(),
            "Model 'species' is not an image encoder (postprocessing: softmax). Use embed() only with encoder "
            "models.");
  EXPECT_TRUE(embed::validate_image_encoder(encoder));
}

// An engine over the embedding models and a fresh directory for the test's images.
class EmbedModels : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use the engine
  // without checking it again.
  void SetUp() override {
    engine_ = testing::make_test_engine(testing::test_models("embed"));
    ASSERT_NE(engine_, nullptr);
  }

  // The model's handle; a model that does not load fails the test.
  ModelHandle load(const std::string& id) {
    auto handle = engine_->get_or_load_model(id);
    // ASSERT macros need a function returning void, so a failed load is reported by throwing.
    // GoogleTest turns the exception into a test failure that shows the model id and the reason.
    if (!handle) throw std::runtime_error(id + ": " + handle.error().message());
    return std::move(*handle);
  }

  const std::filesystem::path dir_ = testing::test_dir("embed");
  // Held by pointer so that a test can destroy the engine early while it still holds a handle.
  std::unique_ptr<Engine> engine_;
};

// The derived fixtures add nothing; they exist so that the tests are grouped under separate suite
// names.
class EmbedBatch : public EmbedModels {};
class InferPrepared : public EmbedModels {};

TEST_F(EmbedBatch, ReturnsOneTaggedUnitVectorPerImageInInputOrder) {
  const ModelHandle handle = load("mean");
  const NineImages images = nine_images(dir_);

  testing::ScopedEnv env(kDecodeWorkersVariable, nullptr);
  auto results = embed::embed_batch(handle, images.inputs);
  ASSERT_TRUE(results) << results.error().message();
  ASSERT_EQ(results->size(), 9u);
  // The reported model hash must equal the digest of the model file on disk, so it is computed
  // here independently of the engine.
  auto digest = hash_file(testing::test_models("embed") / "mean" / "model.onnx");
  ASSERT_TRUE(digest);
  for (std::size_t i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    const EmbedResult& r = (*results)[i];
    expect_near(r.vector, unit_colour(images.colours[i]));
    EXPECT_EQ(r.dim, 3u);
    EXPECT_TRUE(r.normalized);
    EXPECT_EQ(r.metric, EmbeddingMetric::Cosine);
    EXPECT_EQ(r.model_id, "mean");
    EXPECT_EQ(r.embedding_version, "v1");
    EXPECT_EQ(r.model_hash, *digest);
    EXPECT_EQ(r.image_width, 10 + i);
    EXPECT_EQ(r.image_height, 12u);
  }
  // Two chunks: eight images share one run's time, the ninth's run ends later.
  for (std::size_t i = 1; i < 8; ++i) EXPECT_EQ((*results)[i].processing_time_ms, (*results)[0].processing_time_ms);
  EXPECT_GT((*results)[0].processing_time_ms, 0.0f);
  // Each image of the first chunk reports an eighth of the time elapsed when its run ended, while
  // the ninth, alone in its chunk, reports all the time since the call began. If the first run
  // ends at 40 ms, its images report 5 ms each and the ninth must report at least 40. The factor
  // is 7.99 rather than 8 to leave room for float rounding.
  EXPECT_GE((*results)[8].processing_time_ms, 7.99f * (*results)[0].processing_time_ms);

  auto single = embed::embed(handle, images.inputs[4]);
  ASSERT_TRUE(single) << single.error().message();
  // Compared exactly, not within a tolerance: running an image alone or among eight must give the
  // same bits.
  EXPECT_EQ(single->vector, (*results)[4].vector);
}

TEST_F(EmbedBatch, GivesTheSameVectorsWhateverTheWorkerSetting) {
  const ModelHandle handle = load("mean");
  const NineImages images = nine_images(dir_);
  std::optional<std::vector<EmbedResult>> reference;
  for (const char* workers : {"1", "2", "4", "16"}) {
    SCOPED_TRACE(workers);
    testing::ScopedEnv env(kDecodeWorkersVariable, workers);
    auto results = embed::embed_batch(handle, images.inputs);
    ASSERT_TRUE(results) << results.error().message();
    // The first setting's results become the reference, so the later worker counts are all
    // compared with one worker, bit for bit.
    if (!reference) reference = *results;
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ((*results)[i].vector, (*reference)[i].vector);
  }
}

TEST_F(EmbedBatch, OneUndecodableImageFailsTheWholeCallWithItsError) {
  const ModelHandle handle = load("mean");
  std::vector<ImageInput> inputs = nine_images(dir_).inputs;
  // Eight images fill a single chunk, so the broken one shares its run with seven good ones.
  inputs.resize(8);
  inputs[5] = ImageInput{ImageInput::Path{testing::write_file(dir_ / "broken.png", {'n', 'o', 't', ' ', 'p', 'n', 'g'})}};
  // Embedding the broken image alone supplies the expected message. The batch must then report
  // that same text with each worker count, with nothing added about position or batch.
  auto alone = embed::embed(handle, inputs[5]);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().kind(), ErrorKind::ImageDecode);
  for (const char* workers : {"1", "4", "8"}) {
    SCOPED_TRACE(workers);
    testing::ScopedEnv env(kDecodeWorkersVariable, workers);
    auto results = embed::embed_batch(handle, inputs);
    ASSERT_FALSE(results);
    EXPECT_EQ(results.error().message(), alone.error().message());
  }
  // The session stays usable after a failed batch.
  inputs.erase(inputs.begin() + 5);
  EXPECT_TRUE(embed::embed_batch(handle, inputs));
}

// All of these models load, since load() would throw otherwise, so each refusal listed comes from
// the embedding call itself. Some depend on the batch size: a rank-1 output is fine for one image
// but cannot be divided between two, and a fixed single row fits one image but not three.
TEST_F(EmbedBatch, EachOutputLayoutIsAcceptedOrRefusedWithItsReason) {
  const Colour colour{200, 100, 50};
  const ImageInput wide = image_file(dir_, "wide.png", 40, 20, colour);
  const ImageInput tall = image_file(dir_, "tall.png", 20, 40, colour);
  const ImageInput wide_too = image_file(dir_, "wide_too.png", 80, 40, {10, 20, 30});
  // Builds the engine's mismatch message around the part that varies. The shape argument is free
  // text, because some cases describe a rank or a dimension there instead of a plain shape.
  auto shape_error = [](const std::string& id, const std::string& shape) {
    return "Model '" + id + "' output shape " + shape + " does not match expected postprocessing method 'embedding'.";
  };
  const struct {
    const char* model;
    std::vector<ImageInput> images;
    std::string error;  // empty: succeeds
  } cases[] = {
      {"mean_batch_one", {wide, tall, wide_too}, ""},
      {"mean_rank_one", {wide}, ""},
      {"mean_rank_one", {wide, tall}, shape_error("mean_rank_one", "rank-1 output for a batch of 2; expected [2, dim]")},
      {"one_row", {wide}, ""},
      {"one_row", {wide, tall, wide_too}, shape_error("one_row", "[1, 3] for a batch of 3")},
      {"runtime_dim", {wide}, shape_error("runtime_dim", "runtime embedding dim 32 != manifest dim 4")},
      {"nan", {wide}, "Embedding output for model 'nan' contains a non-finite value"},
      {"nan_raw", {wide}, "Embedding output for model 'nan_raw' contains a non-finite value"},
      {"classifier", {wide},
       "Model 'classifier' is not an image encoder (postprocessing: softmax). Use embed() only with encoder models."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " with " + std::to_string(c.images.size()) + " images");
    // Loaded again for each case; a model that appears twice in the table is simply requested a
    // second time from the same engine.
    const ModelHandle handle = load(c.model);
    auto results = embed::embed_batch(handle, c.images);
    if (c.error.empty()) {
      ASSERT_TRUE(results) << results.error().message();
      ASSERT_EQ(results->size(), c.images.size());
      for (const EmbedResult& r : *results) EXPECT_EQ(r.dim, r.vector.size());
    } else {
      ASSERT_FALSE(results);
      EXPECT_EQ(results.error().message(), c.error);
    }
  }
}

// Calls the inference step directly with hand-made tensors, skipping decoding and preprocessing,
// as this is a simple way to get shapes that disagree.
TEST_F(InferPrepared, RefusesToStackTensorsOfDifferentShapes) {
  const ModelHandle handle = load("mean");
  std::vector<preprocess::PreprocessResult> prepared(2);
  prepared[0].tensor.assign(3 * 32 * 32, 0.5f);
  prepared[0].shape = {1, 3, 32, 32};
  // Half the height gives 1536 values against the first tensor's 3072. Each tensor agrees with its
  // own shape, so only the comparison between the two can fail. The first one sets the expected
  // shape, and the message counts images from zero.
  prepared[1].tensor.assign(3 * 16 * 32, 0.5f);
  prepared[1].shape = {1, 3, 16, 32};
  auto results = embed::infer_prepared(handle, prepared, embed::Clock::now());
  ASSERT_FALSE(results);
  EXPECT_EQ(results.error().message(),
            "ONNX Runtime error: concatenate encoder batch: image 1 has shape [1, 3, 16, 32], expected [1, 3, 32, 32]");
  // The first tensor is accepted on its own, which shows that the refusal was due to the mismatch
  // and not to the tensor's contents.
  prepared.resize(1);
  EXPECT_TRUE(embed::infer_prepared(handle, prepared, embed::Clock::now()));
}

TEST_F(EmbedBatch, AModelWithABatchOfOneRunsImageByImage) {
  const ModelHandle handle = load("mean_batch_one");
  const NineImages images = nine_images(dir_);
  auto results = embed::embed_batch(handle, images.inputs);
  ASSERT_TRUE(results) << results.error().message();
  ASSERT_EQ(results->size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) {
    expect_near((*results)[i].vector, unit_colour(images.colours[i]));
    // The metric differs from model to model: this one gives L2, where "mean" gives Cosine and
    // "mean_raw" gives Dot.
    EXPECT_EQ((*results)[i].metric, EmbeddingMetric::L2);
    // Each run of one reports the whole time since the call began.
    if (i > 0) {
      EXPECT_GE((*results)[i].processing_time_ms, (*results)[i - 1].processing_time_ms);
    }
  }
}

// Every half-precision value can be held exactly by a float, so the two models must agree bit for
// bit. The separate comparison with the colour guards against both being wrong in the same way.
TEST_F(EmbedBatch, HalfPrecisionOutputsAreWidenedExactly) {
  const ModelHandle single = load("rounded_f32");
  const ModelHandle half = load("rounded_f16");
  const NineImages images = nine_images(dir_);
  auto expected = embed::embed_batch(single, images.inputs);
  auto widened = embed::embed_batch(half, images.inputs);
  ASSERT_TRUE(expected) << expected.error().message();
  ASSERT_TRUE(widened) << widened.error().message();
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ((*widened)[i].vector, (*expected)[i].vector);
    const Colour c = images.colours[i];
    // The squares are summed as int, at most 3 * 255 * 255 = 195075, so nothing overflows before
    // the conversion to float.
    const float norm = std::sqrt(float(c.r * c.r + c.g * c.g + c.b * c.b));
    expect_near((*widened)[i].vector, {c.r / norm, c.g / norm, c.b / norm});
  }
}

// Black gives the vector {0, 0, 0}, which has no direction. The normalising model must refuse it,
// and the raw model must return the zeros unchanged.
TEST_F(EmbedBatch, ABlackImageIsRefusedOnlyWhenVectorsAreNormalised) {
  const ImageInput black = image_file(dir_, "black.png", 16, 16, {0, 0, 0});
  const ModelHandle normalised = load("mean");
  const ModelHandle raw = load("mean_raw");

  auto refused = embed::embed_batch(normalised, std::span(&black, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Embedding output for model 'mean' has zero L2 norm and cannot be normalized");
  auto kept = embed::embed(raw, black);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->vector, (std::vector<float>{0.0f, 0.0f, 0.0f}));
  EXPECT_FALSE(kept->normalized);
  EXPECT_EQ(kept->metric, EmbeddingMetric::Dot);
}

TEST_F(EmbedBatch, AnEmptyListReturnsAtOnceBeforeAnyCheck) {
  // This model is refused as soon as it is given an image, so success here proves that the empty
  // list is handled before the encoder check.
  const ModelHandle classifier = load("classifier");
  auto results = embed::embed_batch(classifier, {});
  ASSERT_TRUE(results);
  EXPECT_TRUE(results->empty());
}

TEST_F(EmbedBatch, AHandleThatOutlivesItsEngineReportsTheModelUnloaded) {
  const ImageInput image = image_file(dir_, "red.png", 8, 8, {255, 0, 0});
  const ModelHandle handle = load("mean");
  // Destroying the engine unloads its models even though a handle still exists. The handle must
  // then give an error rather than keep the session alive.
  engine_.reset();
  auto results = embed::embed_batch(handle, std::span(&image, 1));
  ASSERT_FALSE(results);
  EXPECT_EQ(results.error().message(), "Model has been unloaded");
}

TEST_F(EmbedBatch, SeveralCallersMayEmbedWithOneModelAtOnce) {
  const ModelHandle handle = load("mean");
  const NineImages images = nine_images(dir_);
  auto reference = embed::embed_batch(handle, images.inputs);
  ASSERT_TRUE(reference);

  constexpr int kCallers = 4;
  std::barrier start(kCallers);
  // Sized before the threads start, so the vector never reallocates, and each thread writes only
  // its own slot, so no lock is needed.
  std::vector<std::optional<Result<std::vector<EmbedResult>>>> outcomes(kCallers);
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < kCallers; ++t) {
      // The index is captured by value because the loop variable changes while earlier threads may
      // still be starting.
      callers.emplace_back([&, t] {
        // Holds every caller until all four have arrived, so that their calls overlap instead of
        // running one after another.
        start.arrive_and_wait();
        outcomes[t].emplace(embed::embed_batch(handle, images.inputs));
      });
    }
  }
  // The jthread destructors joined at the end of the block above, so every slot is filled before
  // it is read here.
  for (int t = 0; t < kCallers; ++t) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(*outcomes[t]) << outcomes[t]->error().message();
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ((**outcomes[t])[i].vector, (*reference)[i].vector);
  }
}

}  // namespace
}  // namespace zembrel
