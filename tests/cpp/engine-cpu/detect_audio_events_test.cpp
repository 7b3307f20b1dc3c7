/*
 * Tests audio event detection at three levels: finding the model's outputs by name, checking the
 * output shapes seen at run time, and passing whole recordings through test models. The first two
 * call the helpers directly with handmade metadata and need no engine. The recording tests share
 * one engine, built before the first of them and released after the last, and feed it a generated
 * sine through run(). As the events model gives the same peaks for every clip, those tests assert
 * on clip counts, time offsets, limits and order.
 */
#include "zembrel/cpu/detect_audio_events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "support/test_models.h"

namespace zembrel {
namespace {

// The dimensions stay empty because the lookup tests turn on names alone.
ort::TensorMeta output(const std::string& name) { return ort::TensorMeta{name, true, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {}}; }

TEST(EventOutputs, AreFoundByNameInAnyOrder) {
  const std::vector<ort::TensorMeta> outputs = {output("class_probs"), output("extra"), output("detection_probs"),
                                                output("size_preds")};
  auto at = event_output_indices(outputs, "m");
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(at->detection, 2u);
  EXPECT_EQ(at->size, 3u);
  EXPECT_EQ(at->classes, 0u);

  // Neither detection_probs nor class_probs is present here, and the expected error names
  // detection_probs, so that output is reported first.
  const std::vector<ort::TensorMeta> renamed = {output("heat"), output("size_preds"), output("classes")};
  auto missing = event_output_indices(renamed, "m");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "ONNX Runtime error: audio event model 'm' is missing output 'detection_probs'");
  const std::vector<ort::TensorMeta> no_classes = {output("detection_probs"), output("size_preds")};
  EXPECT_EQ(event_output_indices(no_classes, "m").error().message(),
            "ONNX Runtime error: audio event model 'm' is missing output 'class_probs'");
}

TEST(EventOutputs, RuntimeShapesMustBeTheFixedModelShape) {
  using Dims = std::vector<std::int64_t>;
  struct Case {
    const char* name;
    Dims detection, size, classes;
    const char* message;
  } cases[] = {
      {"fits", {1, 1, 4, 5}, {1, 2, 4, 5}, {1, 3, 4, 5}, "ok"},
      {"frames", {1, 1, 4, 6}, {1, 2, 4, 6}, {1, 3, 4, 6},
       "Model 'm' clip 2 produced 6 time frames; expected fixed model shape 5"},
      {"classes", {1, 1, 4, 5}, {1, 2, 4, 5}, {1, 2, 4, 5},
       "Model 'm' clip 2 produced 5 time frames; expected fixed model shape 5"},
      {"rank", {4, 5}, {1, 2, 4, 5}, {1, 3, 4, 5}, "Model 'm' clip 2 produced 5 time frames; expected fixed model shape 5"},
      {"no dimensions", {}, {1, 2, 4, 5}, {1, 3, 4, 5},
       "Model 'm' clip 2 produced 0 time frames; expected fixed model shape 5"},
  };
  // 2 is the clip index for the message; 4, 5 and 3 are the expected rows, time frames and
  // classes. In the failing cases the reported count is the last detection dimension, or 0 when
  // there is none, so a wrong class count still reads as 5 against 5.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = validate_runtime_shapes("m", 2, c.detection, c.size, c.classes, 4, 5, 3);
    EXPECT_EQ(checked.ok() ? std::string("ok") : checked.error().message(), c.message);
  }
}

// The "events" model answers every clip with the same four peaks (0.9, 0.8, 0.7, 0.6).
class AudioEvents : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine_ = testing::make_test_engine(testing::test_models("events"));
    ASSERT_NE(engine_, nullptr);
  }
  static void TearDownTestSuite() { engine_.reset(); }

  static Result<AudioEventResult> run(const std::string& model, float seconds, std::uint32_t rate = 16000,
                                      const AudioEventOptions& options = {}) {
    ZEMBREL_ASSIGN(const ModelHandle handle, engine_->get_or_load_model(model));
    // Rounding rather than truncating keeps float error from losing a sample: 0.999 s at 16 kHz
    // gives 15984.
    const auto n = static_cast<std::size_t>(std::lround(seconds * static_cast<float>(rate)));
    std::vector<float> samples(n);
    for (std::size_t i = 0; i < n; ++i) samples[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
    return detect_audio_events(handle, AudioInput{AudioInput::Samples{std::move(samples), rate}}, options);
  }

  static inline std::unique_ptr<Engine> engine_;
};

TEST_F(AudioEvents, EachClipIsOneRunWhoseEventsAreOffsetByItsStart) {
  auto result = run("events", 3.0f);
  ASSERT_TRUE(result.ok()) << result.error().message();
  ASSERT_EQ(result->events.size(), 12u);
  // Three clips of four peaks make 12 events, strongest first within a clip, so indices 0, 4 and 8
  // open the clips. The peak sits at frame 3 of 25, which gives 0.12, 1.12 and 2.12 s.
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const AudioEvent& strongest = result->events[4 * k];
    EXPECT_EQ(strongest.confidence, 0.9f);
    EXPECT_FLOAT_EQ(strongest.peak_time_s, static_cast<float>(k) + 3.0f / 25.0f);
  }
  EXPECT_EQ(result->duration_s, 3.0f);
  EXPECT_EQ(result->analyzed_duration_s, 3.0f);
  EXPECT_EQ(result->sample_rate, 16000u);
}

TEST_F(AudioEvents, ShortRecordingsHaveNoClipAndLongOnesAreRefused) {
  // 15984 samples are 16 short of a one-second clip. The remainder is not padded, so nothing is
  // analyzed, yet duration_s still reports the full recording.
  auto short_one = run("events", 0.999f);
  ASSERT_TRUE(short_one.ok()) << short_one.error().message();
  EXPECT_TRUE(short_one->events.empty());
  EXPECT_EQ(short_one->analyzed_duration_s, 0.0f);
  EXPECT_EQ(short_one->duration_s, 0.999f);

  // 44.1 kHz, 2.5 clips long: two resampled clips.
  auto resampled = run("events", 2.5f, 44100);
  ASSERT_TRUE(resampled.ok()) << resampled.error().message();
  EXPECT_EQ(resampled->events.size(), 8u);
  EXPECT_EQ(resampled->analyzed_duration_s, 2.0f);

  // The limit is inclusive: exactly 60 s passes.
  EXPECT_TRUE(run("events", 60.0f).ok());
  auto too_long = run("events", 61.0f);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message(), "Model 'events' rejects 61.000s audio; maximum supported duration is 60.000s");
}

TEST_F(AudioEvents, MaxEventsCutsTheListInClipOrder) {
  auto five = run("events", 2.0f, 16000, AudioEventOptions{std::nullopt, std::nullopt, 5});
  ASSERT_TRUE(five.ok());
  std::vector<float> scores;
  // Two clips yield eight events. The cut keeps all four of the first clip and one of the second;
  // a cut by confidence would have kept both 0.9 and both 0.8 scores.
  for (const AudioEvent& e : five->events) scores.push_back(e.confidence);
  EXPECT_EQ(scores, (std::vector<float>{0.9f, 0.8f, 0.7f, 0.6f, 0.9f}));
}

TEST_F(AudioEvents, OutputsOfAnotherShapeAtRunTimeFailTheRecording) {
  auto result = run("short_frames", 1.0f);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "Model 'short_frames' clip 0 produced 24 time frames; expected fixed model shape 25");
}

}  // namespace
}  // namespace zembrel
