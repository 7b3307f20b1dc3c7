/*
 * Tests windowed audio classification from recording to segments, using small models whose answers
 * follow from the input: tone or silence, loud or quiet, the source rate. A recording is decoded,
 * resampled to the model's rate, cut into windows, run in batches, and turned into segments with
 * ranked classes. The fixture gives each test its own engine, and run() and error_of() wrap the
 * single call under test. Some tests also read captured log events, which outlive a run and must
 * be cleared first. The closing tests call top_k_indices and merge_segments directly, without a
 * model.
 */
#include "zembrel/cpu/detect_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../log_capture.h"
#include "audio_fixtures.h"

namespace zembrel {
namespace {

using testing::samples_input;
using testing::tone_burst;

class DetectAudio : public ::testing::Test {
 protected:
  void SetUp() override { engine_ = testing::make_audio_engine(); }

  ModelHandle model(const std::string& id) {
    auto handle = engine_->get_or_load_model(id);
    EXPECT_TRUE(handle.ok()) << handle.error().message();
    return *std::move(handle);
  }

  // The options are positional throughout the tests: confidence threshold, segment duration in
  // seconds, segment stride in seconds. An empty {} leaves that setting to the model.
  Result<AudioDetectResult> run(const std::string& id, std::vector<float> samples, std::uint32_t rate,
                                AudioDetectOptions options = {}) {
    return detect_audio(model(id), samples_input(std::move(samples), rate), options);
  }

  // Success comes back as the text "ok", so a run that should have failed shows up as a plain
  // string mismatch.
  std::string error_of(const std::string& id, std::vector<float> samples, std::uint32_t rate,
                       AudioDetectOptions options = {}) {
    auto result = run(id, std::move(samples), rate, options);
    return result ? "ok" : result.error().message();
  }

  std::unique_ptr<Engine> engine_;
};

std::vector<float> starts_of(const AudioDetectResult& result) {
  std::vector<float> starts;
  for (const AudioSegment& s : result.segments) starts.push_back(s.start_time_s);
  return starts;
}

TEST_F(DetectAudio, MelSigmoidWindowsOverATheToneBecomeSegments) {
  // 4 s with a tone from 1.0 to 2.0 s; windows of 1 s every 0.5 s.
  auto result = run("mel_sigmoid", tone_burst(4.0, 16000, 1.0, 2.0), 16000);
  ASSERT_TRUE(result.ok()) << result.error().message();
  // The seven windows start at 0, 0.5 and so on up to 3.0 s. Those starting at 0.5, 1.0 and 1.5
  // overlap the tone; the windows 0 to 1.0 and 2.0 to 3.0 only touch its ends and must not appear.
  EXPECT_EQ(starts_of(*result), (std::vector<float>{0.5f, 1.0f, 1.5f}));
  const AudioSegment& first = result->segments.front();
  EXPECT_EQ(first.end_time_s, 1.5f);
  ASSERT_EQ(first.classes.size(), 1u);
  EXPECT_EQ(first.classes[0].class_idx, 0u);
  EXPECT_EQ(first.classes[0].label, "call");
  EXPECT_EQ(first.classes[0].probability, first.confidence);
  EXPECT_GT(first.confidence, 0.99f);
  EXPECT_EQ(result->duration_s, 4.0f);
  EXPECT_EQ(result->sample_rate, 16000u);
  EXPECT_GT(result->processing_time_ms, 0.0f);

  // A request threshold of 0 keeps every window; without labels the class has none.
  auto every = run("mel_sigmoid_unlabelled", tone_burst(4.0, 16000, 1.0, 2.0), 16000, {0.0f, {}, {}});
  ASSERT_TRUE(every.ok());
  // (64000 - 16000) / 8000 + 1 = 7 windows, the silent ones included.
  EXPECT_EQ(every->segments.size(), 7u);
  EXPECT_FALSE(every->segments[0].classes[0].label.has_value());
}

TEST_F(DetectAudio, RecordingsOfOtherRatesAreResampledAndShortOnesGetOnePaddedWindow) {
  // 28800 samples at 48 kHz become 9600 at 16 kHz, less than one window of 16000. The window is
  // padded to run, but the segment must end at the real 0.6 s and not at 1.0 s. The reported
  // sample rate is the one after resampling.
  auto result = run("mel_sigmoid", tone_burst(0.6, 48000, 0.1, 0.5), 48000);
  ASSERT_TRUE(result.ok()) << result.error().message();
  ASSERT_EQ(result->segments.size(), 1u);
  EXPECT_EQ(result->segments[0].start_time_s, 0.0f);
  EXPECT_EQ(result->segments[0].end_time_s, 0.6f);
  EXPECT_EQ(result->sample_rate, 16000u);

  // An empty recording succeeds with no segment at all; the single padded window is for short
  // recordings that hold some samples.
  auto empty = run("mel_sigmoid", {}, 16000);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->segments.empty());
  EXPECT_EQ(empty->duration_s, 0.0f);
}

TEST_F(DetectAudio, BatchesHoldAtMostSixteenWindowsAndEachStageIsTimed) {
  // Captured events accumulate across runs, so leftovers would break the exact list compared
  // below.
  testing::clear_captured_events();
  // 9 s with windows of 1 s every 0.5 s: 17 windows.
  auto result = run("mel_sigmoid", tone_burst(9.0, 16000, 0.0, 9.0), 16000);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->segments.size(), 17u);
  std::vector<std::string> seen;
  // Field 0 is the quoted stage name and field 2 the window count, so both the order and the
  // number of the logged fields matter here.
  for (const auto& event : testing::captured_events(kDetectAudioTarget))
    seen.push_back(event.fields[0].second + " " + event.fields[2].second);
  // 17 windows split into 16 and 1. The first batch passes through all three stages before the
  // second one is preprocessed.
  EXPECT_EQ(seen, (std::vector<std::string>{"\"audio.preprocess\" 16", "\"audio.ort\" 16", "\"audio.postprocess\" 16",
                                            "\"audio.preprocess\" 1", "\"audio.ort\" 1", "\"audio.postprocess\" 1"}));
}

TEST_F(DetectAudio, MelSoftmaxGivesEveryWindowItsTopClasses) {
  // A 6 kHz tone lies in the highest of the four band groups.
  auto result = run("mel_softmax", tone_burst(1.5, 16000, 0.0, 1.5, 6000.0), 16000, {0.99f, {}, {}});
  ASSERT_TRUE(result.ok()) << result.error().message();
  // 1.5 s holds windows starting at 0 and 0.5 s. Both must reach 0.99 to be kept.
  ASSERT_EQ(result->segments.size(), 2u);
  const AudioSegment& s = result->segments[0];
  // The threshold applies to the window's best class, not to each class: the other three stay
  // listed although they cannot reach 0.99 when all four sum to 1.
  ASSERT_EQ(s.classes.size(), 4u);
  EXPECT_EQ(s.classes[0].label, "b3");
  EXPECT_EQ(s.confidence, s.classes[0].probability);
  float sum = 0.0f;
  for (const AudioClass& c : s.classes) sum += c.probability;
  EXPECT_NEAR(sum, 1.0f, 1e-6);

  // Silence: four equal classes in index order.
  auto silent = run("mel_softmax", std::vector<float>(16000, 0.0f), 16000);
  ASSERT_TRUE(silent.ok());
  ASSERT_EQ(silent->segments.size(), 1u);
  // Equal logits give a softmax of 1 / 4 each. With no request threshold the window is still kept
  // at 0.25, and the tie is broken by the lower index.
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(silent->segments[0].classes[i].class_idx, i);
    EXPECT_EQ(silent->segments[0].classes[i].probability, 0.25f);
  }
}

TEST_F(DetectAudio, RefusesWrongModelsAndSettingsBeforeAnyWindowRuns) {
  const std::vector<float> second(16000, 0.0f);
  struct Case {
    const char* model;
    AudioDetectOptions options;
    const char* text;
  };
  // Durations become sample counts at 16 kHz: 0.01 s is 160 samples, below n_fft; 0.00001 s is
  // 0.16 and rounds to 0; 0.05 s is 800, which would make windows of 1600 overlap. The same
  // threshold of 1.5 is worded differently for softmax and multi-label models. In the literals a
  // hex escape runs on through any hex digit that follows, so the space after each one has to
  // stay.
  const Case cases[] = {
      {"detector", {}, "Model 'detector' is not an audio model (preprocessing: letterbox). Use detect_audio() for audio models."},
      {"pcen_events", {},
       "Model 'pcen_events' is a time-frequency audio event detector (postprocessing: tf_event_peaks). Use "
       "detect_audio_events() instead of detect_audio()."},
      {"mel_softmax", {1.5f, {}, {}}, "Invalid manifest: confidence_threshold must be finite and in [0,1], got 1.5"},
      {"mel_sigmoid", {{}, 0.01f, {}},
       "Invalid manifest: segment_samples (160) must be >= n_fft (512) \xe2\x80\x94 adjust segment_duration_s or n_fft in "
       "the audio manifest"},
      {"mel_softmax_six", {},
       "Invalid manifest: labels count (6) does not match classifier output dim (4) \xe2\x80\x94 manifest labels file is out "
       "of sync with the ONNX model"},
      {"raw_softmax", {{}, {}, 0.00001f}, "Invalid manifest: stride_samples = 0; segment_stride_s \xc3\x97 sample_rate rounded down to zero"},
      {"raw_multi", {{}, {}, 0.05f},
       "Invalid manifest: multi-label frame outputs require non-overlapping windows; runtime stride resolves to 800 "
       "samples but window length is 1600"},
      {"raw_multi", {1.5f, {}, {}}, "Invalid manifest: multi-label confidence threshold must be finite and in [0, 1], got 1.5"},
      {"raw_multi_wide", {}, "Invalid manifest: multi_label max_classes (3) exceeds model class count (2)"},
      {"raw_seven_six_labels", {},
       "Invalid manifest: labels count (6) does not match classifier output dim (7) \xe2\x80\x94 manifest labels file is out "
       "of sync with the ONNX model"},
      {"raw_seven_no_labels", {},
       "Invalid manifest: audio classifiers require a non-empty labels file so class probabilities can be mapped to labels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + ": " + c.text);
    EXPECT_EQ(error_of(c.model, second, 16000, c.options), c.text);
  }
  // The probe runs on an empty recording too.
  EXPECT_NE(error_of("raw_seven_six_labels", {}, 16000).find("labels count (6)"), std::string::npos);
  // An undecodable input fails with the decoder's error before the probe.
  EXPECT_EQ(error_of("raw_seven_six_labels", {1.0f, std::nanf("")}, 16000),
            "Failed to decode audio: raw audio samples must be finite");
}

TEST_F(DetectAudio, ModelOutputsOfTheWrongSizeOrValueFailTheRecordingAndFreeTheSession) {
  // The recording has 17 windows, so the first batch holds 16, and a model that returns 17 values
  // is caught there.
  EXPECT_EQ(error_of("mel_seventeen", tone_burst(9.0, 16000, 0.0, 9.0), 16000),
            "ONNX Runtime error: Audio model returned 17 logits for batch of 16 segments; expected exactly 16");
  // The repeated run on one engine shows that the failure left the model usable: it must reach the
  // same error again.
  for (int attempt = 0; attempt < 2; ++attempt)
    EXPECT_EQ(error_of("raw_nan", std::vector<float>(100, 0.0f), 16000),
              "ONNX Runtime error: audio classifier returned non-finite logits");
  // 300 samples make three windows of 100, so 3 x 1 x 2 = 6 values are due and 2 arrive. The size
  // error wins over the non-finite one, so the count is checked before the values.
  EXPECT_EQ(error_of("raw_nan", std::vector<float>(300, 0.0f), 16000),
            "ONNX Runtime error: audio classifier returned 2 elements (shape [1, 2]) for batch of 3 segments \xc3\x97 1 "
            "frames \xc3\x97 2 classes; expected exactly 6");
}

TEST_F(DetectAudio, RawSoftmaxReadsTheLabelOutputAndKeepsItsFixedWindow) {
  // Three windows of 0.1 s: the tone fills just the middle one, so the labels must change from
  // quiet to loud.
  std::vector<float> samples = tone_burst(0.3, 16000, 0.1, 0.2, 440.0, 0.8);
  for (const char* id : {"raw_softmax", "raw_label_second"}) {
    SCOPED_TRACE(id);
    auto result = run(id, samples, 16000, {{}, {}, 0.1f});
    ASSERT_TRUE(result.ok()) << result.error().message();
    ASSERT_EQ(result->segments.size(), 3u);
    EXPECT_EQ(result->segments[0].classes[0].label, "quiet");
    EXPECT_EQ(result->segments[1].classes[0].label, "loud");
    EXPECT_EQ(result->segments[1].classes.size(), 2u);
  }
  // Two outputs, neither called "label": the first is read.
  auto first = run("mel_two_unnamed", std::vector<float>(16000, 0.0f), 16000);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The class count shows which output was read: three classes are expected from the first.
  EXPECT_EQ(first->segments[0].classes.size(), 3u);
  // Seven classes give the five best.
  auto seven = run("raw_seven", std::vector<float>(100, 0.0f), 16000);
  ASSERT_TRUE(seven.ok());
  ASSERT_EQ(seven->segments[0].classes.size(), 5u);
  EXPECT_EQ(seven->segments[0].classes[4].class_idx, 4u);
}

TEST_F(DetectAudio, ARawModelWarnsOnlyWhenTheDurationOverrideIsOffByMoreThanAMillisecond) {
  // Windows of 1600 samples (0.1 s); a stride of 0.00004 s rounds to 1 sample.
  auto tiny_stride = run("raw_softmax", std::vector<float>(1603, 0.0f), 16000, {{}, {}, 0.00004f});
  // 0.64 rounds up to 1, and 1603 - 1600 + 1 = 4 windows. Compare the refused stride of 0.00001 s,
  // which rounds to 0.
  ASSERT_TRUE(tiny_stride.ok()) << tiny_stride.error().message();
  EXPECT_EQ(tiny_stride->segments.size(), 4u);
  // The model's window is 0.1 s: 0.1005 is off by 0.5 ms and stays silent, 0.102 is off by 2 ms
  // and warns. Both requests give the same three segments.
  for (const auto& [requested, warned] : {std::pair{0.1005f, false}, std::pair{0.102f, true}}) {
    SCOPED_TRACE(requested);
    // Cleared on each pass, or a warning from an earlier run would be counted again.
    testing::clear_captured_events();
    auto result = run("raw_softmax", std::vector<float>(3200, 0.0f), 16000, {{}, requested, {}});
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->segments.size(), 3u);
    std::size_t warnings = 0;
    // Stage timings are logged under the same target, so only events at warning level count; each
    // comparison adds 0 or 1.
    for (const auto& event : testing::captured_events(kDetectAudioTarget)) warnings += event.level == LogLevel::Warn;
    EXPECT_EQ(warnings, warned ? 1u : 0u);
  }
}

TEST_F(DetectAudio, TheSourceRateReachesModelsThatAskForIt) {
  // The model's logits are [rate / 16000, 0]: p0 / p1 = e for a 16 kHz recording.
  auto result = run("raw_rate", std::vector<float>(400, 0.0f), 16000);
  ASSERT_TRUE(result.ok()) << result.error().message();
  const auto& classes = result->segments[0].classes;
  // Softmax of [1, 0] gives a ratio of e. Had the model been handed its own rate of 32000, the
  // first logit would be 2 and the ratio e squared.
  EXPECT_NEAR(classes[0].probability / classes[1].probability, std::exp(1.0f), 1e-4);
  EXPECT_EQ(result->sample_rate, 32000u);
}

TEST_F(DetectAudio, MultiLabelFramesBecomeSegmentsExceptThoseInThePadding) {
  // 2100 samples of silence, windows of 1600 in four frames: "quiet" in every frame that
  // starts inside the recording.
  auto result = run("raw_multi", std::vector<float>(2100, 0.0f), 16000);
  ASSERT_TRUE(result.ok()) << result.error().message();
  // Frames are 400 samples, or 0.025 s. The first window gives four; the second starts at 1600 and
  // its frames start at 1600, 2000, 2400 and 2800. The last two begin past sample 2100, so 4 + 2 =
  // 6 remain.
  ASSERT_EQ(result->segments.size(), 6u);
  EXPECT_EQ(result->segments[4].start_time_s, 0.1f);
  EXPECT_EQ(result->segments[4].end_time_s, 0.125f);
  EXPECT_EQ(result->segments[5].start_time_s, 0.125f);
  // The last frame would run to 0.15 s but is cut at the end of the recording, 0.13125 s.
  EXPECT_EQ(result->segments[5].end_time_s, 2100.0f / 16000.0f);
  EXPECT_EQ(result->segments[0].classes[0].label, "quiet");

  // A loud second frame of the first window.
  std::vector<float> loud(1600, 0.0f);
  // Samples 400 to 799 are exactly the second frame, so its neighbours must stay quiet.
  for (std::size_t i = 400; i < 800; ++i) loud[i] = (i % 2 == 0) ? 0.5f : -0.5f;
  auto frames = run("raw_multi", loud, 16000);
  ASSERT_TRUE(frames.ok());
  ASSERT_EQ(frames->segments.size(), 4u);
  EXPECT_EQ(frames->segments[1].classes[0].label, "loud");
  EXPECT_EQ(frames->segments[0].classes[0].label, "quiet");

  auto probabilities = run("raw_multi_probs", loud, 16000);
  ASSERT_TRUE(probabilities.ok()) << probabilities.error().message();
  ASSERT_EQ(probabilities->segments.size(), 1u);
  EXPECT_EQ(probabilities->segments[0].classes.size(), 1u);
}

TEST_F(DetectAudio, AWindowTooLargeToAllocateIsAnErrorNotAnAbort) {
  // At 16 kHz and four bytes a float, 1e8 s needs 6.4e12 bytes, and 1e15 s needs 6.4e19, which no
  // longer fits in 64 bits. So one value tests a refused allocation and the other a size that
  // overflows. Both must come back as a manifest error.
  for (const float seconds : {1e8f, 1e15f}) {
    SCOPED_TRACE(seconds);
    auto result = run("mel_sigmoid", std::vector<float>(16000, 0.0f), 16000, {{}, seconds, {}});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidManifest);
    EXPECT_NE(result.error().message().find("allocate"), std::string::npos) << result.error().message();
  }
}

TEST(TopKIndices, SortsDescendingWithTiesInIndexOrder) {
  const std::vector<float> p = {0.1f, 0.4f, 0.1f, 0.4f};
  // The cut at three falls inside a tie: indices 0 and 2 both hold 0.1, and the lower one is kept.
  EXPECT_EQ(top_k_indices(p, 3), (std::vector<std::pair<std::size_t, float>>{{1, 0.4f}, {3, 0.4f}, {0, 0.1f}}));
  // Asking for more than there are returns all four rather than reading past the end.
  EXPECT_EQ(top_k_indices(p, 9).size(), 4u);
}

TEST(MergeSegments, JoinsSegmentsThatStartWithinTheGap) {
  // Fields are start, end, confidence and classes. The second segment extends the first range to
  // 1.3 and raises its confidence to 0.9. The third starts at 1.7, which is 0.4 after that end and
  // beyond the 0.301 gap, so it opens a new range.
  const std::vector<AudioSegment> segments = {{0.0f, 1.0f, 0.5f, {}}, {0.3f, 1.3f, 0.9f, {}}, {1.7f, 2.7f, 0.2f, {}},
                                              {1.0f, 2.0f, 0.1f, {}}};
  const std::vector<AudioRange> ranges = merge_segments(segments, 0.301f);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], (AudioRange{std::nullopt, 0.0f, 1.3f, 0.9f}));
  // The last segment starts before its range and joins it without moving the start.
  EXPECT_EQ(ranges[1], (AudioRange{std::nullopt, 1.7f, 2.7f, 0.2f}));
  EXPECT_TRUE(merge_segments({}, 0.3f).empty());
  // Comparisons with NaN are false, so a NaN start never counts as within the gap, however large
  // that is, and gets a range of its own.
  const std::vector<AudioSegment> nan_start = {{0.0f, 1.0f, 0.5f, {}}, {std::nanf(""), 1.0f, 0.5f, {}}};
  EXPECT_EQ(merge_segments(nan_start, 10.0f).size(), 2u);
}

}  // namespace
}  // namespace zembrel
