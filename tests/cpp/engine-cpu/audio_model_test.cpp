/*
 * Checks how audio models are looked up by id, which window and stride are reported for a loaded
 * model, and which per-call overrides are rejected. The lookup and window tests build an engine
 * over the model directory that ZEMBREL_TEST_MODELS can redirect, so they need the model files on
 * disk; the override check needs neither. Most error texts are compared in full, directory
 * included, so rewording a message breaks these tests.
 */
#include "zembrel/cpu/audio_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "audio_fixtures.h"

namespace zembrel {
namespace {

// Folds both outcomes into one string, so an unexpected success shows up as "ok" in the failed
// comparison.
std::string lookup_error(const Engine& engine, const std::string& id) {
  auto handle = get_or_load_audio_model(engine, id);
  return handle ? "ok" : handle.error().message();
}

TEST(GetOrLoadAudioModel, ToldApartByTheManifestsOfTheDirectory) {
  auto engine = testing::make_audio_engine();
  ASSERT_TRUE(engine);
  const std::string dir = testing::audio_models().string();
  EXPECT_EQ(lookup_error(*engine, "both_manifests"),
            "Invalid audio frame ensemble manifest: model directory '" + dir +
                "/both_manifests' contains both manifest.toml and ensemble.toml");
  EXPECT_EQ(lookup_error(*engine, "missing"), "Model manifest not found: " + dir + "/missing/manifest.toml");
  EXPECT_EQ(lookup_error(*engine, "ensemble_only"), "Model manifest not found: " + dir + "/ensemble_only/manifest.toml");
  // The target exists beside the model directory or not, it makes no difference here: the id is
  // refused for its form, with the id itself quoted in the message.
  EXPECT_EQ(lookup_error(*engine, "../mel_sigmoid"),
            "Path traversal or absolute path rejected: model_id: parent directory traversal not allowed: '../mel_sigmoid'");

  auto handle = get_or_load_audio_model(*engine, "mel_sigmoid");
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  auto result = detect_audio_model(*handle, testing::samples_input(testing::tone_burst(1.0, 16000, 0.0, 1.0), 16000), {});
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->segments.size(), 1u);
  // Loaded once: the second lookup is served by the registry.
  EXPECT_TRUE(get_or_load_audio_model(*engine, "mel_sigmoid").ok());
}

TEST(ReportedAudioWindow, OverridesWinOverTheManifestOneByOne) {
  auto engine = testing::make_audio_engine();
  ASSERT_TRUE(engine);
  auto mel = get_or_load_audio_model(*engine, "mel_sigmoid");
  auto detector = get_or_load_audio_model(*engine, "detector");
  ASSERT_TRUE(mel.ok() && detector.ok());
  struct Case {
    const AudioModelHandle* handle;
    AudioDetectOptions options;
    float window, stride;
  };
  // Options are listed as threshold, duration, stride. In the second row only the duration is set,
  // so the window becomes 3.0 while the stride stays at the model's 0.5.
  const Case cases[] = {
      {&*mel, {}, 1.0f, 0.5f},
      {&*mel, {{}, 3.0f, {}}, 3.0f, 0.5f},
      {&*mel, {0.2f, 3.0f, 0.25f}, 3.0f, 0.25f},
      {&*detector, {}, 1.0f, 0.3f},
  };
  for (const Case& c : cases) {
    const AudioWindowReport report = reported_audio_window(*c.handle, c.options);
    EXPECT_EQ(report.window_s, c.window);
    EXPECT_EQ(report.stride_s, c.stride);
  }
}

TEST(AudioOverrideProblem, StrideFirstThenDuration) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(audio_override_problem({}), std::nullopt);
  // 1e-45f rounds to the smallest positive float, so there is no lower bound beyond being above
  // zero.
  EXPECT_EQ(audio_override_problem({{}, 1e-45f, 1e-45f}), std::nullopt);
  // Negative zero equals zero, and NaN makes every ordered comparison false, so a plain "<= 0"
  // test would let NaN through.
  for (const float bad : {0.0f, -0.0f, -1.0f, inf, nan}) {
    SCOPED_TRACE(bad);
    // Both values are bad here, so the message reveals which one is checked first.
    EXPECT_EQ(audio_override_problem({{}, bad, bad}), "stride_s must be a finite positive number");
    EXPECT_EQ(audio_override_problem({{}, bad, 1.0f}), "segment_duration_s must be a finite positive number");
  }
}

}  // namespace
}  // namespace zembrel
